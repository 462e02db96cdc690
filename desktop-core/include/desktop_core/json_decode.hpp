// Typed reads of parsed JSON values with the error texts users and tests see.
//
// The texts follow the wording of the serde family of readers ("missing
// field `x`", "invalid type: integer `5`, expected a string", ...), because
// the web UI and the cloud code compare against that wording. Every reader
// gives the first failure only and never a partial record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop_core/json.hpp"

namespace desktop_core::json {

template <class T>
using Decoded = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// ---- Error texts -----------------------------------------------------------

// How a found value is named: string "abc", integer `5`, floating point `1.0`,
// boolean `true`, null, sequence, map.
std::string describe(const Value& value);
// A float as the reader family prints it: shortest digits, always with a
// fraction or an exponent ("1.0", "1.5", "1e20", "1.5e-7").
std::string float_text(double value);
// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_type_of(const Value& found, std::string_view expected);  // describes the value
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// Command arguments: the frame around every reason, and the reason for an
// absent required key.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

// ---- Scalars ---------------------------------------------------------------

// Integers must be JSON integers (never a float, also not 1.0) in range.
Decoded<std::uint8_t> read_u8(const Value& value);
Decoded<std::uint32_t> read_u32(const Value& value);
Decoded<std::uint64_t> read_u64(const Value& value);
Decoded<std::int64_t> read_i64(const Value& value);
Decoded<std::string> read_string(const Value& value);
Decoded<bool> read_bool(const Value& value);
// Any value, kept as it is.
Decoded<Value> read_any(const Value& value);

// null gives none; anything else goes to Reader.
template <auto Reader>
auto read_optional(const Value& value)
    -> Decoded<std::optional<typename decltype(Reader(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(Reader(std::declval<const Value&>()))::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>{std::move(*read)};
}

// A JSON array, each element read by Reader in order.
template <auto Reader>
auto read_seq(const Value& value)
    -> Decoded<std::vector<typename decltype(Reader(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(Reader(std::declval<const Value&>()))::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type_of(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto read = Reader(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// ---- Enumerations ------------------------------------------------------------

// An externally tagged variant: a bare string names it, or an object with
// exactly one member whose key names it and whose value is the content.
struct ExternalTag {
  std::size_t index = 0;
  const Value* content = nullptr;  // null when given as a bare string
};
Decoded<ExternalTag> read_external_tag(const Value& value, std::span<const std::string_view> variants);
// A variant without data: the content, when given, must be null.
Decoded<std::size_t> read_unit_variant(const Value& value, std::span<const std::string_view> variants);
// The content of a variant with fields must be an object.
Decoded<const Value*> struct_variant_content(const ExternalTag& tag);

template <class E, std::size_t N>
Decoded<E> read_enum(const Value& value, const std::array<std::string_view, N>& names) {
  auto index = read_unit_variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

template <class E, std::size_t N>
std::string_view enum_name(E value, const std::array<std::string_view, N>& names) {
  return names.at(static_cast<std::size_t>(value));
}

// ---- Records -----------------------------------------------------------------

enum class Presence {
  Required,   // absent from an object: "missing field"; must be given in an array
  Optional,   // may be absent from an object; must be given in an array
  Defaulted,  // may be absent from an object and left off the end of an array
};

enum class UnknownFields { Skip, Refuse };

struct FieldKey {
  std::string_view key;
  Presence presence = Presence::Required;
};

struct RecordLayout {
  std::string_view name;  // "ClaimedTask": gives "struct ClaimedTask"
  std::span<const FieldKey> fields;
  UnknownFields unknown = UnknownFields::Skip;
  bool array_form = true;  // also read an array of the values in field order
};

// One member of an object as written. Text keeps repeated keys, so a record
// read from text can refuse them.
struct Member {
  std::string_view key;
  const Value* value = nullptr;
};

// Called with the field's index for every field value met, in the order met.
using FieldReader = std::function<Status(std::size_t, const Value&)>;

Status walk_record(const Value& value, const RecordLayout& layout, const FieldReader& read);
Status walk_members(std::span<const Member> members, const RecordLayout& layout, const FieldReader& read);

// A value parsed from text (strictly: only white space may follow) whose
// top-level object members are kept as written, repeated keys included.
struct Document {
  Value value;  // for an object the last of repeated keys wins here
  std::vector<std::pair<std::string, Value>> members;  // top-level object only
};
std::expected<Document, ParseError> parse_document(std::string_view text);
// Reads the document as a record; a repeated field key of the top-level
// object is "duplicate field".
Status walk_document(const Document& document, const RecordLayout& layout, const FieldReader& read);

// A field of Record: its key, how its value is read into the record and,
// for records that are also written, how it goes into the written object.
template <class Record>
struct Field {
  FieldKey key;
  Status (*read)(const Value&, Record&);
  // Null for a field that is only read.
  void (*write)(const Record&, std::string_view key, Ordered& out) = nullptr;
};

namespace detail {
template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;
template <auto Member>
using member_type = typename member_of<decltype(Member)>::type;
}  // namespace detail

// Reads a field value with Reader and stores it in the member.
template <auto Member, auto Reader>
Status into(const Value& value, typename detail::member_of<decltype(Member)>::record& record) {
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

// Writes the member as it converts to JSON; an empty optional as null.
template <auto Member>
void out(const detail::record_of<Member>& record, std::string_view key, Ordered& object) {
  const auto& value = record.*Member;
  if constexpr (detail::is_optional<detail::member_type<Member>>::value) {
    object[std::string(key)] = value ? Ordered(*value) : Ordered();
  } else {
    object[std::string(key)] = value;
  }
}

// Writes the member only when it says something: an optional that holds a
// value, a flag that is true. Otherwise the key is left out.
template <auto Member>
void out_if_set(const detail::record_of<Member>& record, std::string_view key, Ordered& object) {
  const auto& value = record.*Member;
  if (!value) return;
  if constexpr (detail::is_optional<detail::member_type<Member>>::value) {
    object[std::string(key)] = *value;
  } else {
    object[std::string(key)] = value;
  }
}

// Writes Writer(member): nested records, lists, enumerations by name.
template <auto Member, auto Writer>
void out_with(const detail::record_of<Member>& record, std::string_view key, Ordered& object) {
  object[std::string(key)] = Writer(record.*Member);
}

// One line of a field table. read_field: read into Member only. field: read
// into Member and written from it, by out<Member> unless Writer is given.
template <auto Member, auto Reader>
constexpr Field<detail::record_of<Member>> read_field(FieldKey key) {
  return {key, into<Member, Reader>};
}
template <auto Member, auto Reader, auto Writer = out<Member>>
constexpr Field<detail::record_of<Member>> field(FieldKey key) {
  return {key, into<Member, Reader>, Writer};
}

// The field table of a record, read from an object (or an array of the
// values in field order) and written as an object in field order:
//
//   constexpr json::RecordReader login("SavedLogin", std::array{
//       json::field<&SavedLogin::environment, json::read_string>({"environment"}),
//       json::field<&SavedLogin::token, json::read_string>({"token", json::Presence::Optional}),
//   });
//   auto read = login.read_text(text);     // Decoded<SavedLogin>
//   json::Ordered written = login.write(*read);
template <class Record, std::size_t N>
class RecordReader {
 public:
  constexpr RecordReader(std::string_view name, std::array<Field<Record>, N> fields,
                         UnknownFields unknown = UnknownFields::Skip, bool array_form = true)
      : name_(name), fields_(fields), unknown_(unknown), array_form_(array_form) {
    for (std::size_t i = 0; i < N; ++i) keys_[i] = fields_[i].key;
  }

  Decoded<Record> read(const Value& value) const {
    return run([&](const FieldReader& reader) { return walk_record(value, layout(), reader); });
  }
  Decoded<Record> read(std::span<const Member> members) const {
    return run([&](const FieldReader& reader) { return walk_members(members, layout(), reader); });
  }
  Decoded<Record> read(const Document& document) const {
    return run([&](const FieldReader& reader) { return walk_document(document, layout(), reader); });
  }
  // Text that is not one JSON value gives the parse's message.
  Decoded<Record> read_text(std::string_view text) const {
    auto document = parse_document(text);
    if (!document) return std::unexpected(std::move(document.error().message));
    return read(*document);
  }

  // The fields that have a writer, in table order.
  Ordered write(const Record& record) const {
    Ordered object = Ordered::object();
    for (const auto& field : fields_) {
      if (field.write != nullptr) field.write(record, field.key.key, object);
    }
    return object;
  }

 private:
  RecordLayout layout() const { return {name_, keys_, unknown_, array_form_}; }

  template <class Walk>
  Decoded<Record> run(Walk walk) const {
    Record record{};
    auto status = walk([&](std::size_t index, const Value& value) { return fields_[index].read(value, record); });
    if (!status) return std::unexpected(std::move(status.error()));
    return record;
  }

  std::string_view name_;
  std::array<Field<Record>, N> fields_;
  std::array<FieldKey, N> keys_{};
  UnknownFields unknown_;
  bool array_form_;
};

// ---- Command arguments ---------------------------------------------------------

// A required argument of a command: absent gives the missing-key reason, a
// value that does not read gives the reader's reason, both in the frame.
template <class Reader>
auto required_argument(const Value& payload, std::string_view command, std::string_view key, Reader reader)
    -> decltype(reader(payload)) {
  const Value* value = nullptr;
  if (payload.is_object()) {
    auto found = payload.find(key);
    if (found != payload.end()) value = &*found;
  }
  if (value == nullptr) return std::unexpected(invalid_args(key, command, missing_key(command, key)));
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_args(key, command, read.error()));
  return read;
}

// An optional argument: absent or null gives none.
template <class Reader>
auto optional_argument(const Value& payload, std::string_view command, std::string_view key, Reader reader)
    -> Decoded<std::optional<typename decltype(reader(payload))::value_type>> {
  using T = typename decltype(reader(payload))::value_type;
  if (!payload.is_object()) return std::optional<T>{};
  auto found = payload.find(key);
  if (found == payload.end() || found->is_null()) return std::optional<T>{};
  auto read = reader(*found);
  if (!read) return std::unexpected(invalid_args(key, command, read.error()));
  return std::optional<T>{std::move(*read)};
}

}  // namespace desktop_core::json
