// The compliance product filter. The snapshot is built as a sorted-key
// value so that its text is the same for the same filter whatever order the
// UI saved the keys in; the conditions keep the fixed filter order.
#include "dispatch/compliance_filter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop_core/json.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"

namespace zarn::dispatch {

namespace {

namespace text = desktop_core::text;
using Sorted = desktop_core::json::Value;
using desktop_core::json::at_path;

// Checks a saved product filter and derives two results from it: the conditions object the
// extension selects by, and a snapshot text with the normalised values and their display texts.
// build_compliance_conditions first rejects old or malformed values, then reads the SPU ids, then
// walks known_filters and hands each filled-in field to the parser for its kind. Every parser
// returns a Parsed, whose parts go to the conditions, the normalised values and the display items.
// The first error ends the whole build, so a partly understood filter never yields a wider
// selection.
constexpr std::string_view refilter_text = "请重新设置合规任务的商品筛选。";
constexpr std::string_view legacy_values_text = "请清除旧版筛选条件后重新设置。";
constexpr std::string_view spu_not_text = "商品 SPU ID 无效。";
constexpr std::string_view spu_count_text = "请填写 1～50 个有效的商品 SPU。";
constexpr std::string_view best_selling_text = "请选择是否热销款。";
constexpr std::string_view invalid_id_text = "商品筛选包含无效 ID。";
constexpr std::string_view empty_list_suffix = "请填写有效 ID。";
constexpr std::size_t max_spu_ids = 50;
// SPU ids stay text and are not converted to numbers, so they may be longer than max_filter_id
// allows for the other ids.
constexpr std::size_t max_spu_digits = 19;
constexpr std::uint64_t max_filter_id = 9'007'199'254'740'991;  // 2^53 - 1

enum class FilterKind { List, Categories, Boolean };
// key names the filter in the saved values and in the snapshot, condition names it in the
// conditions object, and label appears in the display item and in the empty-list error.
struct Filter {
  std::string_view key;
  std::string_view condition;
  std::string_view label;
  FilterKind kind;
};
// The table order is the order of displayItems, so moving a row changes the snapshot text for the
// same filter.
constexpr std::array<Filter, 5> known_filters = {{
    {"taskTypeList", "task_type_list", "商品合规信息", FilterKind::List},
    {"taskStatusList", "task_status_list", "状态", FilterKind::List},
    {"categoryPaths", "cat_ids", "商品分类", FilterKind::Categories},
    {"isBestSelling", "is_best_selling", "是否热销款", FilterKind::Boolean},
    {"goodsStatusList", "goods_status_list", "商品状态", FilterKind::List},
}};

// Fallback display names for parse_list, used when the saved names have no text for an id.
struct BuiltInName {
  std::string_view filter;
  std::uint64_t value;
  std::string_view name;
};
constexpr std::array<BuiltInName, 4> built_in_names = {{
    {"taskStatusList", 2, "待上传"},
    {"taskTypeList", 25, "欧盟负责人"},
    {"taskTypeList", 60, "制造商"},
    {"taskTypeList", 84, "土耳其负责人"},
}};

bool is_list_separator(char32_t c) { return c == U',' || c == U';' || c == U'，' || c == U'；'; }

// Splits at the separators (and white space when asked); pieces keep their
// own white space and empty pieces stay.
std::vector<std::string_view> split(std::string_view s, bool at_white_space) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_scalar(s, pos);
    // at is the first byte of the character and pos the byte after it, so a full-width separator
    // of several bytes is dropped whole.
    if (is_list_separator(c) || (at_white_space && text::is_white_space(c))) {
      pieces.push_back(s.substr(start, at - start));
      start = pos;
    }
  }
  // The remainder is pushed even when empty: "1,,2" gives "1", "" and "2", and "1," ends in an
  // empty piece. Callers decide whether empty pieces are skipped or refused. The pieces are views
  // into s and must not outlive its text.
  pieces.push_back(s.substr(start));
  return pieces;
}

bool all_digits_no_leading_zero(std::string_view s) {
  // A lone "0" is refused together with leading zeros, so an accepted id has exactly one spelling
  // and comparing texts finds repeats.
  return !s.empty() && s.front() != '0' && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> filter_id(std::string_view s) {
  if (!all_digits_no_leading_zero(s)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports a number beyond 64 bits as an error; the last test then refuses
  // 9007199254740992 and above.
  if (error != std::errc() || end != s.data() + s.size() || value > max_filter_id) return std::nullopt;
  return value;
}

// A stored display name when it is a text that is not blank.
std::optional<std::string> saved_name(const cloud::Json& names, std::string_view key) {
  if (!names.is_object()) return std::nullopt;
  const auto found = names.find(key);
  if (found == names.end() || !found->is_string() || text::is_blank(found->get_ref<const std::string&>()))
    return std::nullopt;
  return found->get<std::string>();
}

// A null or blank field means no SPU filter, but separators alone, such as ",", are an error. "12,
// 12 34" splits into "12", "", "12" and "34" and yields "12" and "34".
cloud::Result<std::vector<std::string>> spu_ids(const cloud::Json& ids) {
  if (ids.is_null()) return std::vector<std::string>{};
  if (!ids.is_string()) return std::unexpected(std::string(spu_not_text));
  const auto trimmed = text::trim(ids.get_ref<const std::string&>());
  if (trimmed.empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto piece : split(trimmed, true)) {
    if (piece.empty() || std::ranges::find(out, piece) != out.end()) continue;
    if (!all_digits_no_leading_zero(piece) || piece.size() > max_spu_digits)
      return std::unexpected(std::string(spu_count_text));
    out.emplace_back(piece);
  }
  // Counted after repeats are dropped, so 60 entries of which 10 are repeats still pass.
  if (out.empty() || out.size() > max_spu_ids) return std::unexpected(std::string(spu_count_text));
  return out;
}

// Must run before the filter loop, which takes a non-string value as unset: without this check a
// saved number or boolean would silently drop its filter. Unknown keys are tolerated only while
// null or blank.
cloud::Result<void> check_values(const cloud::Json& values) {
  if (values.is_null()) return {};
  if (!values.is_object()) return std::unexpected(std::string(legacy_values_text));
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) continue;
    if (!value.is_string()) return std::unexpected(std::string(legacy_values_text));
    if (text::is_blank(value.get_ref<const std::string&>())) continue;
    if (std::ranges::none_of(known_filters, [&](const Filter& f) { return f.key == key; }))
      return std::unexpected(std::string(legacy_values_text));
  }
  return {};
}

// condition goes to the extension, normalised and display into the snapshot. The first two hold
// the same values except for categories, where the condition has leaf ids and normalised has whole
// paths.
struct Parsed {
  cloud::Json condition;
  Sorted normalised;
  std::vector<std::string> display;
};

cloud::Result<Parsed> parse_list(const Filter& filter, std::string_view trimmed, const cloud::Json& names) {
  std::vector<std::uint64_t> ids;
  for (const auto piece : split(trimmed, true)) {
    if (piece.empty()) continue;
    const auto id = filter_id(piece);
    if (!id) return std::unexpected(std::string(invalid_id_text));
    // Ids keep the place of their first mention: "25, 60 25" gives [25, 60].
    if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
  }
  if (ids.empty()) return std::unexpected(std::string(filter.label) + std::string(empty_list_suffix));
  Parsed out{cloud::Json::array(), Sorted::array(), {}};
  const auto& filter_names = at_path(names, {filter.key});
  for (const auto id : ids) {
    out.condition.push_back(id);
    out.normalised.push_back(id);
    const auto decimal = std::to_string(id);
    // A saved name wins over a built-in one, and the bare number is the last resort. The built-in
    // match needs filter and value together, so 25 has a name under taskTypeList but shows as "25"
    // under taskStatusList.
    if (auto name = saved_name(filter_names, decimal)) {
      out.display.push_back(std::move(*name));
      continue;
    }
    const auto built_in = std::ranges::find_if(
        built_in_names, [&](const BuiltInName& b) { return b.filter == filter.key && b.value == id; });
    out.display.push_back(built_in != built_in_names.end() ? std::string(built_in->name) : decimal);
  }
  return out;
}

// White space does not split here, so "1 / 2" is one path of two ids. An empty piece or segment,
// as in "1/2,,3" or "1/", fails filter_id and is refused, whereas parse_list skips empty pieces.
cloud::Result<Parsed> parse_categories(std::string_view trimmed, const cloud::Json& category_names) {
  std::vector<std::vector<std::uint64_t>> paths;
  for (const auto piece : split(trimmed, false)) {
    std::vector<std::uint64_t> path;
    std::size_t start = 0;
    while (true) {
      const auto slash = piece.find('/', start);
      const auto segment = text::trim(piece.substr(start, slash == std::string_view::npos ? piece.npos : slash - start));
      const auto id = filter_id(segment);
      if (!id) return std::unexpected(std::string(invalid_id_text));
      path.push_back(*id);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
  }
  Parsed out{cloud::Json::array(), Sorted::array(), {}};
  std::vector<std::uint64_t> leaves;
  for (const auto& path : paths) {
    // Only the last id of a path becomes a condition. "1/2,3/2" gives the condition [2], while the
    // snapshot keeps [1,2] and [3,2]. Each path holds at least one id by now, as back() requires.
    if (std::ranges::find(leaves, path.back()) == leaves.end()) leaves.push_back(path.back());
    std::string key;
    std::string shown;
    for (std::size_t i = 0; i < path.size(); ++i) {
      // Saved names are looked up by the tight form "1/2"; the spaced "1 / 2" is shown when no
      // name is saved.
      key += (i ? "/" : "") + std::to_string(path[i]);
      shown += (i ? " / " : "") + std::to_string(path[i]);
    }
    out.normalised.push_back(path);
    out.display.push_back(saved_name(category_names, key).value_or(shown));
  }
  for (const auto leaf : leaves) out.condition.push_back(leaf);
  return out;
}

cloud::Result<Parsed> parse_boolean(std::string_view trimmed, const cloud::Json& names) {
  // Only these exact lower-case words pass; the same word then serves as the key of its saved
  // name.
  if (trimmed != "true" && trimmed != "false") return std::unexpected(std::string(best_selling_text));
  const bool value = trimmed == "true";
  const auto shown = saved_name(at_path(names, {"isBestSelling"}), trimmed);
  return Parsed{value, value, {shown.value_or(value ? "是" : "否")}};
}

Sorted display_item(std::string_view field, std::string_view label, const std::vector<std::string>& values) {
  return Sorted{{"field", field}, {"label", label}, {"values", values}};
}

}  // namespace

cloud::Result<ComplianceConditions> build_compliance_conditions(const cloud::Json& filter) {
  const auto& kind = at_path(filter, {"idKind"});
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "SPU") return std::unexpected(std::string(refilter_text));
  const auto& values = at_path(filter, {"values"});
  ZARN_TRY_VOID(check_values(values));
  ZARN_TRY(ids, spu_ids(at_path(filter, {"ids"})));

  cloud::Json conditions = cloud::Json::object();
  // The snapshot lists every known key even when unset, as [] or, for isBestSelling, null.
  // conditions gets a key only for a filter that is set, so an empty object tells the caller that
  // nothing is filtered.
  Sorted normalised{{"spuIdList", ids},        {"taskTypeList", Sorted::array()}, {"taskStatusList", Sorted::array()},
                    {"categoryPaths", Sorted::array()}, {"goodsStatusList", Sorted::array()}, {"isBestSelling", nullptr}};
  Sorted display = Sorted::array();
  if (!ids.empty()) {
    conditions["spu_id_list"] = ids;
    display.push_back(display_item("spuIdList", "商品 SPU ID", ids));
  }
  const auto& option_names = at_path(filter, {"optionNames"});
  for (const auto& f : known_filters) {
    const auto& raw = at_path(values, {f.key});
    const auto trimmed = raw.is_string() ? text::trim(raw.get_ref<const std::string&>()) : std::string_view();
    if (trimmed.empty()) continue;
    cloud::Result<Parsed> parsed = f.kind == FilterKind::List ? parse_list(f, trimmed, option_names)
                                   : f.kind == FilterKind::Categories
                                       ? parse_categories(trimmed, at_path(filter, {"categoryNames"}))
                                       : parse_boolean(trimmed, option_names);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    conditions[std::string(f.condition)] = std::move(parsed->condition);
    normalised[std::string(f.key)] = std::move(parsed->normalised);
    display.push_back(display_item(f.key, f.label, parsed->display));
  }
  // Sorting settles the order of keys, not of array elements, so "1,2" and "2,1" still give
  // different snapshots.
  const Sorted snapshot{{"displayItems", std::move(display)}, {"values", std::move(normalised)}};
  return ComplianceConditions{std::move(conditions), desktop_core::json::write(snapshot)};
}

}  // namespace zarn::dispatch
