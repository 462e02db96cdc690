// Compliance templates. One page loop serves the listing and the attach:
// the item step decides whether to keep going. The route switch on 20004
// lasts for the rest of one read only; the next read starts again from the
// login's device-only flag.
#include "dispatch/templates.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "cloud/device.hpp"
#include "cloud/device_requests.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/plugin_service.hpp"

namespace zarn::dispatch {

namespace {

using cloud::Json;
using desktop_core::json::at_path;
using desktop_core::json::is_integer_in;
namespace text = desktop_core::text;

// The largest signed 64-bit value. Besides bounding shop ids, it guards the signed conversion of
// task_type in template_content_for_shop.
constexpr std::uint64_t max_shop_id = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// These are the types removed, not kept, when a template of one shop is applied to another.
constexpr std::array<std::int64_t, 3> cross_shop_task_types = {25, 60, 84};

constexpr std::string_view list_invalid_text = "模板列表响应无效。";
constexpr std::string_view total_invalid_text = "模板列表分页响应无效。";
constexpr std::string_view item_invalid_text = "合规模板归属或内容无效。";
constexpr std::string_view no_device_token_text = "请先授权设备。";
constexpr std::string_view shops_unreadable_text = "无法读取当前工具箱账号的店铺。";

cloud::Result<std::vector<desktop_core::json::Value>> read_account_shops(const AccountShops& account_shops,
                                                                          const cloud::Cloud& cloud) {
  // An unset callback becomes an ordinary error here instead of an exception from calling it.
  if (!account_shops) return std::unexpected(std::string(shops_unreadable_text));
  return account_shops(cloud);
}

// "+"? digits, no overflow.
std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  // from_chars does not accept a leading plus, so one is stripped first. The digit check then
  // refuses a second sign, spaces and a lone plus: "+12" gives 12, "007" gives 7, "+" gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // 18446744073709551615 still reads; one more is out of range and gives none rather than a
  // wrapped number.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A non-negative JSON integer or a text that reads as one.
template <class J>
std::optional<std::uint64_t> shop_number(const J& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  // A signed value is converted only once it is known not to be negative, so -1 gives none instead
  // of a huge id.
  if (value.is_number_integer() && value.template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.template get<std::int64_t>());
  if (value.is_string()) return decimal_u64(value.template get_ref<const std::string&>());
  return std::nullopt;
}

// Passes an id on only within 1 to max_shop_id, so callers have a single none to test for a
// missing, unreadable, zero or oversized shop.
std::optional<std::uint64_t> valid_shop(std::optional<std::uint64_t> id) {
  return id && *id >= 1 && *id <= max_shop_id ? id : std::nullopt;
}

cloud::Result<Json> check_template_item(const Json& item, std::uint64_t shop) {
  // An unreadable mallId gives none, which differs from every shop number, so the comparison below
  // also refuses items without a usable shop.
  const auto mall = shop_number(at_path(item, {"mallId"}));
  const auto& data = at_path(item, {"data"});
  // The limit applies to the serialized array, measured in bytes, and not to its number of
  // entries.
  if (mall != shop || !is_integer_in(at_path(item, {"platform"}), 1, 1) || !data.is_array() || data.empty() ||
      data.dump().size() > template_content_limit)
    return std::unexpected(std::string(item_invalid_text));
  return data;
}

// Reads one page with the device token. The generation is taken before the token is loaded and
// compared again after the reply, so a page that arrives after the device or account changed is
// dropped as an error.
cloud::Result<Json> fetch_template_page_by_device(const cloud::Cloud& cloud, const cloud::LoginSession& login,
                                                  std::uint64_t shop, std::size_t page) {
  ZARN_TRY(base, cloud::check_device_environment(cloud, login.base_url));
  ZARN_TRY(generation, cloud::device_generation(cloud));
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(cloud, generation, login.account_id));
  ZARN_TRY(token, cloud::load_device_token(cloud.store_path, base, login.account_id));
  if (!token) return std::unexpected(std::string(no_device_token_text));
  const cloud::DeviceCall device{base + std::string(cloud::device_api_suffix), *token, generation, login.account_id};
  auto request = cloud::make_request(
      "GET", fmt::format("{}/compliance/templates?mallId={}&page={}", device.device_base, shop, page));
  ZARN_TRY(data, cloud::send_device_request(cloud, std::move(request), device));
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(cloud, generation, login.account_id));
  return std::move(data);
}

cloud::Result<Json> fetch_template_page_by_token(const cloud::Cloud& cloud, const cloud::LoginSession& login,
                                                 std::uint64_t shop, std::size_t page, bool& device_route) {
  ZARN_TRY(client, cloud::http_client(cloud));
  ZARN_TRY(url, plugin_service_url(login, "sign/getPage"));
  auto request = cloud::json_request("POST", url, Json{{"condition", shop}, {"page", page}, {"pageSize", template_page_size}});
  request.set_header("token", login.token);
  ZARN_TRY(reply, cloud::send_and_read_json(*client, std::move(request)));
  // The flag belongs to read_template_pages, so setting it sends the later pages straight to the
  // device route. The refused page itself is fetched again at once under the same number, so none
  // is skipped.
  if (cloud::integer_code(reply) == cloud::code_token_refused) {
    device_route = true;
    return fetch_template_page_by_device(cloud, login, shop, page);
  }
  return cloud::read_envelope_data(reply);
}

// Next goes on to the following item, and across the page end to the next page; Stop ends the
// whole read as a success. A failure is returned as the error of the Result instead.
enum class Step { Next, Stop };
using ItemStep = std::function<cloud::Result<Step>(const Json& item)>;

// Feeds the items of each page to the step in order. The read ends on Stop, an error, an empty
// page, the reported total or the page limit; reaching the limit counts as success, so the callers
// see only the items read so far.
cloud::Result<void> read_template_pages(const cloud::Cloud& cloud, const cloud::LoginSession& login,
                                        std::uint64_t shop, const ItemStep& step) {
  bool device_route = login.device_only;
  for (std::size_t page = 1; page <= template_page_limit; ++page) {
    cloud::Result<Json> data = device_route ? fetch_template_page_by_device(cloud, login, shop, page)
                                            : fetch_template_page_by_token(cloud, login, shop, page, device_route);
    if (!data) return std::unexpected(std::move(data).error());
    const auto& list = at_path(*data, {"list"});
    if (!list.is_array()) return std::unexpected(std::string(list_invalid_text));
    for (const auto& item : list) {
      // The step runs before the total is checked. A caller that collects items must therefore
      // discard them when the read fails later, while a Stop succeeds even if the total is
      // invalid.
      ZARN_TRY(next, step(item));
      if (next == Step::Stop) return {};
    }
    const auto& total_value = at_path(*data, {"total"});
    const auto total = total_value.is_number_float() ? std::nullopt : shop_number(total_value);
    if (!total) return std::unexpected(std::string(total_invalid_text));
    // Pages count from 1. With a page size of 50 and a total of 120, pages 1 and 2 cover 50 and
    // 100 and the read goes on; page 3 covers 150 and ends it.
    if (list.empty() || page * template_page_size >= *total) return {};
  }
  return {};
}

// None marks an item to leave out of the listing, not an error.
std::optional<std::string> listed_template_id(const Json& item) {
  const auto& id = at_path(item, {"templateId"});
  if (!id.is_string()) return std::nullopt;
  const auto& text_id = id.get_ref<const std::string&>();
  if (text_id.size() > template_id_limit || text::is_blank(text_id)) return std::nullopt;
  return text_id;
}

// Reads the shop a template belongs to. The current form must hold a usable number itself; only
// the legacy form may be absent and then falls back to the task's own shop.
cloud::Result<std::uint64_t> resolved_shop(const Json& value, std::uint64_t task_shop, bool legacy) {
  static constexpr std::string_view text = "模板所属店铺格式无效。";
  if (!legacy) {
    const auto id = valid_shop(value.is_number_float() ? std::nullopt : shop_number(value));
    if (!id) return std::unexpected(std::string(text));
    return *id;
  }
  if (value.is_null() || value == "") return task_shop;
  if (!value.is_string()) return std::unexpected(std::string(text));
  // The legacy text is itself JSON, a pair of a non-empty string and the shop: ["a", 123] gives
  // 123, while ["", 123] or a third element is refused. The string is only checked, not used.
  const auto read = desktop_core::json::parse_ordered(value.get_ref<const std::string&>(), {.skip_byte_order_mark = true});
  if (!read || !read->is_array() || read->size() != 2 || !(*read)[0].is_string() ||
      (*read)[0].get_ref<const std::string&>().empty())
    return std::unexpected(std::string(text));
  const auto& pair = *read;
  const auto id = valid_shop(pair[1].is_number_float() ? std::nullopt : shop_number(pair[1]));
  if (!id) return std::unexpected(std::string(text));
  return *id;
}

}  // namespace

Json to_json(std::span<const ComplianceTemplateItem> items) {
  Json out = Json::array();
  for (const auto& item : items)
    out.push_back(Json{{"templateId", item.template_id}, {"name", item.name}, {"remark", item.remark}});
  return out;
}

// Tells whether the account's shop list holds this shop on platform 1. Entries with missing fields
// are passed over, and mallId may be a number or a decimal text; an empty list never matches.
bool compliance_shops_match(std::span<const desktop_core::json::Value> shops, std::uint64_t shop_id) {
  for (const auto& shop : shops) {
    const auto platform = shop.find("platform");
    const auto mall = shop.find("mallId");
    if (platform == shop.end() || mall == shop.end() || !is_integer_in(*platform, 1, 1)) continue;
    if (!mall->is_number_float() && shop_number(*mall) == shop_id) return true;
  }
  return false;
}

// Finds which template the task wants and which shop owns it. For task shop 34, shared mode with
// sourceMallId 12 gives shop 12 and the common reference, perShop gives shop 34 and the entry of
// byShop under "34", and a scope without complianceTemplates is read by the legacy fields.
cloud::Result<ComplianceTemplateReference> resolve_template_reference(const Json& scope, std::uint64_t task_shop) {
  std::uint64_t shop = 0;
  Json id;
  if (scope.is_object() && scope.contains("complianceTemplates")) {
    const auto& templates = scope["complianceTemplates"];
    const auto& mode = at_path(templates, {"mode"});
    if (mode == "shared") {
      ZARN_TRY(source, resolved_shop(at_path(templates, {"sourceMallId"}), task_shop, false));
      shop = source;
      id = at_path(templates, {"reference"});
    } else if (mode == "perShop") {
      shop = task_shop;
      id = at_path(templates, {"byShop", std::to_string(task_shop)});
    } else {
      return std::unexpected(std::string("合规模板模式无效。"));
    }
  } else {
    ZARN_TRY(legacy, resolved_shop(at_path(scope, {"templateShop"}), task_shop, true));
    shop = legacy;
    id = at_path(scope, {"templateRef"});
  }
  // The perShop mode and the legacy fallback take over the task's shop unchecked, so zero or an
  // oversized id is refused only here.
  if (!valid_shop(shop)) return std::unexpected(std::string("模板所属店铺格式无效。"));
  // A reference that is not a string becomes empty and fails together with a blank one. The limit
  // counts characters after trimming, not bytes.
  const auto trimmed = id.is_string() ? text::trim(id.get_ref<const std::string&>()) : std::string_view();
  if (trimmed.empty() || text::scalar_count(trimmed) > template_id_limit)
    return std::unexpected(std::string("执行店铺的合规模板引用无效。"));
  return ComplianceTemplateReference{shop, std::string(trimmed)};
}

// Validates the item against the shop that owns the template, then returns its content whole for
// that same shop or filtered for another one.
cloud::Result<Json> template_content_for_shop(const Json& item, std::uint64_t template_shop, std::uint64_t task_shop) {
  ZARN_TRY(content, check_template_item(item, template_shop));
  if (template_shop == task_shop) return std::move(content);
  Json kept = Json::array();
  for (const auto& entry : content) {
    const auto& type = at_path(entry, {"task_type"});
    // The unsigned bound must come before the signed read below, where a larger value would not
    // fit. Entries without an integer type are dropped too.
    if (!type.is_number_integer() || (type.is_number_unsigned() && type.get<std::uint64_t>() > max_shop_id)) continue;
    // Types 25, 30 and 84 leave only the entry of type 30; if nothing remains, the call fails
    // rather than return an empty template.
    if (std::ranges::find(cross_shop_task_types, type.get<std::int64_t>()) != cross_shop_task_types.end()) continue;
    kept.push_back(entry);
  }
  if (kept.empty()) return std::unexpected(std::string("共用模板没有可跨店应用的合规信息。"));
  return kept;
}

cloud::Result<std::vector<ComplianceTemplateItem>> list_compliance_templates(const cloud::Cloud& cloud,
                                                                             std::string_view expected_account,
                                                                             std::string_view shop_id,
                                                                             const AccountShops& account_shops) {
  // The generation is taken before the login and the shops are read, so the later checks against
  // it cover everything in between.
  ZARN_TRY(generation, cloud::device_generation(cloud));
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(cloud, generation, expected_account));
  ZARN_TRY(login, cloud::current_login(cloud));
  if (!login) return std::unexpected(std::string("请先登录工具箱。"));
  const auto shop = valid_shop(decimal_u64(shop_id));
  if (!shop) return std::unexpected(std::string("店铺编号无效。"));
  ZARN_TRY(shops, read_account_shops(account_shops, cloud));
  if (!compliance_shops_match(shops, *shop)) return std::unexpected(std::string("当前工具箱账号未授权该全托店铺。"));
  // Checked again because the account could have changed while its shops were being read.
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(cloud, generation, expected_account));
  std::vector<ComplianceTemplateItem> items;
  ZARN_TRY_VOID(read_template_pages(cloud, *login, *shop, [&](const Json& item) -> cloud::Result<Step> {
    auto id = listed_template_id(item);
    // The listing skips a broken item so that it does not hide the others;
    // attach_compliance_template fails on one if it is the template asked for.
    if (!id || !check_template_item(item, *shop)) return Step::Next;
    const auto& name = at_path(item, {"templateName"});
    const auto& remark = at_path(item, {"remark"});
    items.push_back({std::move(*id), name.is_string() ? name.get<std::string>() : std::string("未命名模板"),
                     remark.is_string() ? remark.get<std::string>() : std::string()});
    return Step::Next;
  }));
  // The collected items are handed out only if device and account are still those the call began
  // with.
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(cloud, generation, expected_account));
  return items;
}

// Adds the template content to the task. The task is written only after every step succeeded, so
// on an error it is left as it came.
cloud::Result<void> attach_compliance_template(const cloud::Cloud& cloud, std::string_view account_id, Json& task,
                                               const AccountShops& account_shops) {
  ZARN_TRY(login, cloud::current_login(cloud));
  if (!login) return std::unexpected(std::string("工具箱登录已失效。"));
  if (login->account_id != account_id) return std::unexpected(std::string("工具箱账号已变更。"));
  const auto& shop_value = at_path(task, {"shopId"});
  const auto task_shop = shop_value.is_number_float() ? std::nullopt : shop_number(shop_value);
  if (!task_shop) return std::unexpected(std::string("执行店铺标识无效。"));
  ZARN_TRY(reference, resolve_template_reference(at_path(task, {"scope"}), *task_shop));
  ZARN_TRY(shops, read_account_shops(account_shops, cloud));
  // The check is on the shop that owns the template, which in shared mode can differ from the
  // task's shop, and it comes before any page is requested.
  if (!compliance_shops_match(shops, reference.shop_id))
    return std::unexpected(std::string("合规模板所属店铺已失去授权，任务已停止。"));
  std::optional<Json> content;
  ZARN_TRY_VOID(read_template_pages(cloud, *login, reference.shop_id, [&](const Json& item) -> cloud::Result<Step> {
    const auto& id = at_path(item, {"templateId"});
    if (!id.is_string() || id.get_ref<const std::string&>() != reference.template_id) return Step::Next;
    // A matching item with invalid content, or with nothing usable across shops, ends the read
    // with that error; later pages are not searched for a second match.
    ZARN_TRY(found, template_content_for_shop(item, reference.shop_id, *task_shop));
    content = std::move(found);
    return Step::Stop;
  }));
  // Reached when the read ended normally without a match, which is why content is an optional and
  // not an empty array.
  if (!content) return std::unexpected(std::string("当前工具箱账号在指定店铺中未找到该合规模板。"));
  task["complianceTemplate"] = std::move(*content);
  return {};
}

}  // namespace zarn::dispatch
