// Readers and writers of the task dispatch and category query records.
#include "model/task_records.hpp"

#include <charconv>
#include <system_error>

#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;

// All rows are required. The two times differ in what they take: leaseUntil may be a number or
// decimal text such as "1700000000", while deadline must be a JSON integer.
constexpr json::RecordReader claimed_task("ClaimedTask", std::array{
    json::read_field<&ClaimedTask::id, json::read_string>({"id"}),
    json::read_field<&ClaimedTask::attempt_id, json::read_string>({"attemptId"}),
    json::read_field<&ClaimedTask::profile_id, json::read_string>({"profileId"}),
    json::read_field<&ClaimedTask::platform, json::read_u8>({"platform"}),
    json::read_field<&ClaimedTask::mall_id, json::read_string>({"mallId"}),
    json::read_field<&ClaimedTask::subject_id, json::read_string>({"subjectId"}),
    json::read_field<&ClaimedTask::action, json::read_string>({"action"}),
    json::read_field<&ClaimedTask::scope_json, json::read_string>({"scopeJson"}),
    json::read_field<&ClaimedTask::deadline, json::read_i64>({"deadline"}),
    json::read_field<&ClaimedTask::lease_until, time_field_from_json>({"leaseUntil"}),
});

// Both rows are strings, so in the array form only their order tells them apart: ["s1", "m1"] is
// subject s1 and mall m1. Swapping the rows would exchange the two without an error.
constexpr json::RecordReader shop("Shop", std::array{
    json::read_field<&Shop::subject_id, json::read_string>({"subjectId"}),
    json::read_field<&Shop::mall_id, json::read_string>({"mallId"}),
});

// The shops are read by read_shops, and through it by the shop table above, so one rule covers a
// shop alone and in a list.
constexpr json::RecordReader shop_list("ShopList", std::array{
    json::read_field<&ShopList::platform, json::read_u8>({"platform"}),
    json::read_field<&ShopList::mall_list, read_shops>({"mallList"}),
});

constexpr json::RecordReader category_query("CategoryQuery", std::array{
    json::read_field<&CategoryQuery::profile_id, json::read_string>({"profileId"}),
    json::read_field<&CategoryQuery::mall_id, json::read_string>({"mallId"}),
    json::read_field<&CategoryQuery::parent_cat_id, json::read_u64>({"parentCatId"}),
});

// Compares directly because std::isdigit is undefined for negative char values, which bytes of
// non-ASCII text can be.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Gives none unless the whole text is an optional sign and digits whose value fits 64 bits;
// spaces, points and exponents are refused.
std::optional<std::int64_t> decimal_time(std::string_view text) {
  std::string_view digits = text;
  // Removes one sign at most. "+-5" leaves "-5", and the digit loop then refuses the minus.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Catches both the empty text and a lone sign. It also makes the later text.front() valid, since
  // the text has at least one character from here on.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // A minus sign stays with the digits so that the most negative value fits.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  // std::from_chars takes a minus but no plus, so "+42" is passed as "42" and "-42" whole. Since
  // the digits are already checked, what can still fail is the range: 9223372036854775808 is one
  // too large and gives none.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

json::Decoded<ClaimedTask> read_claimed_task(const json::Value& value) { return claimed_task.read(value); }
json::Decoded<Shop> read_shop(const json::Value& value) { return shop.read(value); }
json::Decoded<std::vector<Shop>> read_shops(const json::Value& value) { return json::read_seq<read_shop>(value); }
json::Decoded<ShopList> read_shop_list(const json::Value& value) { return shop_list.read(value); }
json::Decoded<CategoryQuery> read_category_query(const json::Value& value) { return category_query.read(value); }

json::Ordered to_json(const PluginConnectionInfo& connection) {
  json::Ordered out = json::Ordered::object();
  out["profileId"] = connection.profile_id;
  out["platform"] = connection.platform;
  out["mallId"] = connection.mall_id;
  out["subjectId"] = connection.subject_id;
  out["connectionId"] = connection.connection_id;
  // Set before the loop so that a connection without capabilities still shows an empty array.
  out["capabilities"] = json::Ordered::array();
  for (const auto& capability : connection.capabilities) out["capabilities"].push_back(capability);
  return out;
}

json::Ordered to_json(std::span<const PluginConnectionInfo> connections) { return array_json(connections); }

// Tries the number form, then the text form; what neither accepts falls through to the one error
// at the end, be it null, 12.5 or "soon".
json::Decoded<std::int64_t> time_field_from_json(const json::Value& value) {
  if (value.is_number_integer()) {
    // The range is tested before the conversion, because an unsigned JSON integer above INT64_MAX
    // would otherwise turn into a wrong, negative time.
    if (json::is_integer_in(value, INT64_MIN, INT64_MAX)) return value.get<std::int64_t>();
  } else if (value.is_string()) {
    if (auto parsed = decimal_time(value.get_ref<const std::string&>())) return *parsed;
  }
  return std::unexpected(std::string(invalid_time_field));
}

}  // namespace model
