// The typed readers behind json_decode.hpp: the error texts in the wording
// the web UI and the cloud compare against, the scalar readers, the variant
// tags and the walk over a record's fields in object or array form.
#include "desktop_core/json_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace desktop_core::json {
namespace {

// A string as the reader family quotes it: Rust's debug form, so quotes,
// back-slashes and control characters are escaped and the rest stays as is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Each escape case ends in continue, which moves the for loop on and skips the append further
    // down; other bytes leave the switch and are sorted below.
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080 to U+009F) are not printable either.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string integer_text(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string integer_text(std::int64_t value) { return fmt::format("integer `{}`", value); }

// Shared range check for the unsigned readers; name is the type as it appears in the error. For
// u8, 300 gives "invalid value: integer `300`, expected u8", while 1.0 or "1" is a wrong type, not
// a wrong value.
Decoded<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name) {
  // Must come before the is_number_integer test, which is also true for unsigned numbers: a value
  // above the int64 maximum would otherwise be read as signed.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return std::unexpected(invalid_value(integer_text(number), name));
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The sign is tested first because a negative number cast to uint64 turns into a huge one. A
    // signed value can still be non-negative when it was built in code and not parsed.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
      return std::unexpected(invalid_value(integer_text(number), name));
    }
    return static_cast<std::uint64_t>(number);
  }
  return std::unexpected(invalid_type_of(value, name));
}

// Linear search that also reports the position through index. On a miss it returns null and index
// equals the number of fields, so it must not be used to subscript anything.
const FieldKey* find_field(const RecordLayout& layout, std::string_view key, std::size_t& index) {
  for (index = 0; index < layout.fields.size(); ++index) {
    if (layout.fields[index].key == key) return &layout.fields[index];
  }
  return nullptr;
}

std::vector<std::string_view> field_keys(const RecordLayout& layout) {
  std::vector<std::string_view> keys;
  keys.reserve(layout.fields.size());
  for (const auto& field : layout.fields) keys.push_back(field.key);
  return keys;
}

// Reads a record given by position: element i belongs to layout field i. Elements are read before
// surplus ones are counted, so a bad element is reported ahead of an array that is too long.
Status walk_array(const Value& array, const RecordLayout& layout, const FieldReader& read) {
  const std::size_t count = layout.fields.size();
  const auto wrong_length = [&](std::size_t length) {
    return std::unexpected(invalid_length(length, fmt::format("struct {} with {} elements", layout.name, count)));
  };
  for (std::size_t index = 0; index < count; ++index) {
    if (index >= array.size()) {
      // A defaulted field beyond the end is skipped without calling read, but the loop goes on,
      // since a required field after it must still be reported. The length in that error is the
      // index of the missing field.
      if (layout.fields[index].presence == Presence::Defaulted) continue;
      return wrong_length(index);
    }
    if (auto status = read(index, array[index]); !status) return status;
  }
  if (array.size() > count) return wrong_length(array.size());
  return {};
}

}  // namespace

std::string float_text(double value) {
  // Shortest round-trip digits, laid out as the ryu printer does: plain
  // decimals for moderate magnitudes, an exponent (no plus sign) otherwise.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  std::size_t pos = 0;
  if (scientific[pos] == '-') {
    out += '-';
    ++pos;
  }
  const auto e = scientific.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  int exponent = 0;
  const auto* exp_begin = scientific.data() + e + 1;
  // std::from_chars accepts a leading minus but not a plus, so the plus has to be stepped over or
  // the exponent would stay 0.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, scientific.data() + scientific.size(), exponent);

  const auto length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // power of ten of the last digit
  // Whole numbers below 10^16: the digits are padded with k zeros and keep a ".0" to show they are
  // floating point. 1e15 has kk 16 and k 15 and is written out in full; 1e16 has kk 17 and takes
  // the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: for 1234.5, kk is 4 and k is -1, which splits 12345 into
    // 1234 and 5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point. 0.00001 has kk -4 and prints as 0.00001,
    // while 0.000001 has kk -5 and prints as 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Names what was found, for the "invalid type" texts. Scalars are shown with their value, strings
// in full and escaped; arrays and objects are named by kind alone, so their contents do not end up
// in the message.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned: return integer_text(value.get<std::uint64_t>());
    case Value::value_t::number_integer: return integer_text(value.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "unit value";
}

// Lists the accepted names: two are joined as `a` or `b`, three or more read one of `a`, `b`, `c`.
// The unknown_field and unknown_variant texts handle an empty list themselves before calling this.
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(variants));
}

// For a value of the wrong kind, such as a string where a number belongs. A value of the right
// kind that is out of range goes through invalid_value instead.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_type_of(const Value& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
// Takes the command first, the reverse of invalid_args. Both parameters are string views, so the
// compiler will not notice a swapped call.
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Decoded<std::uint8_t> read_u8(const Value& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!read) return std::unexpected(std::move(read.error()));
  // The narrowing cast loses nothing because read_unsigned has already refused anything above the
  // uint8 maximum.
  return static_cast<std::uint8_t>(*read);
}
Decoded<std::uint32_t> read_u32(const Value& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<std::uint32_t>(*read);
}
Decoded<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<std::int64_t> read_i64(const Value& value) {
  // Unsigned numbers are handled first, as is_number_integer covers them too. 9223372036854775808,
  // one above the int64 maximum, is refused here instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(integer_text(number), "i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type_of(value, "i64"));
}

Decoded<std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_of(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_of(value, "a boolean"));
  return value.get<bool>();
}

// Accepts every kind of value and returns a copy, giving raw JSON the same reader signature as the
// typed ones.
Decoded<Value> read_any(const Value& value) { return value; }

// Resolves a variant written as a bare string "a" or as a one-member object {"a": ...} to its
// index in variants. The returned content points into value, which must outlive the tag; it is
// null for the bare string.
Decoded<ExternalTag> read_external_tag(const Value& value, std::span<const std::string_view> variants) {
  const std::string* name = nullptr;
  const Value* content = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Covers the empty object as well, so that begin() below refers to a real member.
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    name = &value.begin().key();
    content = &value.begin().value();
  } else {
    return std::unexpected(invalid_type_of(value, "string or map"));
  }
  for (std::size_t index = 0; index < variants.size(); ++index) {
    if (variants[index] == *name) return ExternalTag{index, content};
  }
  return std::unexpected(unknown_variant(*name, variants));
}

Decoded<std::size_t> read_unit_variant(const Value& value, std::span<const std::string_view> variants) {
  auto tag = read_external_tag(value, variants);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Both "a" and {"a": null} name a unit variant; {"a": 1} fails with "invalid type: integer `1`,
  // expected unit variant".
  if (tag->content != nullptr && !tag->content->is_null()) {
    return std::unexpected(invalid_type_of(*tag->content, "unit variant"));
  }
  return tag->index;
}

Decoded<const Value*> struct_variant_content(const ExternalTag& tag) {
  // A null content means the variant was written as a bare string, which has no fields to read. An
  // array is refused on the next line, even though walk_record can take one for a plain record.
  if (tag.content == nullptr) return std::unexpected(invalid_type("unit variant", "struct variant"));
  if (!tag.content->is_object()) return std::unexpected(invalid_type_of(*tag.content, "struct variant"));
  return tag.content;
}

// Matches members to layout fields by key and calls read at most once per field, in member order.
// The first failure stops the walk, so a bad, unknown or repeated member is reported before a
// missing one.
Status walk_members(std::span<const Member> members, const RecordLayout& layout, const FieldReader& read) {
  std::vector<bool> seen(layout.fields.size(), false);
  for (const auto& member : members) {
    std::size_t index = 0;
    if (find_field(layout, member.key, index) == nullptr) {
      if (layout.unknown == UnknownFields::Refuse) {
        return std::unexpected(unknown_field(member.key, field_keys(layout)));
      }
      // An ignored key is not recorded in seen, so repeating it is no error either.
      continue;
    }
    // Tested before read runs, so a repeated member cannot overwrite what the first one delivered.
    if (seen[index]) return std::unexpected(duplicate_field(member.key));
    seen[index] = true;
    if (auto status = read(index, *member.value); !status) return status;
  }
  // Missing required fields are reported in layout order. For an absent defaulted field read is
  // not called, leaving its default to the caller.
  for (std::size_t index = 0; index < layout.fields.size(); ++index) {
    if (!seen[index] && layout.fields[index].presence == Presence::Required) {
      return std::unexpected(missing_field(layout.fields[index].key));
    }
  }
  return {};
}

Status walk_record(const Value& value, const RecordLayout& layout, const FieldReader& read) {
  if (value.is_object()) {
    std::vector<Member> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.push_back({it.key(), &it.value()});
    // The members point into value and are used just for the duration of this call.
    return walk_members(members, layout, read);
  }
  // Arrays are accepted only by layouts that allow the positional form; otherwise they get the
  // same type error as a scalar.
  if (value.is_array() && layout.array_form) return walk_array(value, layout, read);
  return std::unexpected(invalid_type_of(value, fmt::format("struct {}", layout.name)));
}

std::expected<Document, ParseError> parse_document(std::string_view text) {
  // The strict parse decides what is valid text; a second pass only lists
  // the top-level members as written, which a parsed object cannot show.
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Document document{std::move(*parsed), {}};
  // For anything but an object the member list stays empty, and walk_document goes by value alone.
  if (!document.value.is_object()) return document;

  std::string pending_key;
  auto collect = [&](int depth, Value::parse_event_t event, Value& node) {
    // Depth 1 is where the parser reports the members of the outermost object. Keys further down
    // are passed over, so they cannot replace pending_key while a nested value is being built.
    if (depth != 1) return true;
    switch (event) {
      case Value::parse_event_t::key:
        pending_key = node.get<std::string>();
        return true;
      case Value::parse_event_t::value:
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        // A nested value is complete at its end event. For {"a":{"b":1}} the start of the inner
        // object falls to the default branch and is kept, b is built at depth 2, and the end event
        // stores a with the whole inner object.
        document.members.emplace_back(std::move(pending_key), std::move(node));
        return false;  // kept in the list, not in the throw-away tree
      default:
        return true;
    }
  };
  // The result is not needed, as the callback has moved each member into the list.
  [[maybe_unused]] const Value rest = Value::parse(text.begin(), text.end(), collect, /*allow_exceptions=*/false);
  return document;
}

Status walk_document(const Document& document, const RecordLayout& layout, const FieldReader& read) {
  // Objects are walked from the member list, in the order and number written, so a key the parsed
  // value holds once can still be found to be repeated. Other kinds have no such list and go
  // through walk_record.
  if (!document.value.is_object()) return walk_record(document.value, layout, read);
  std::vector<Member> members;
  members.reserve(document.members.size());
  for (const auto& [key, value] : document.members) members.push_back({key, &value});
  return walk_members(members, layout, read);
}

}  // namespace desktop_core::json
