// Compliance templates: the listing of one shop's templates for the UI, and
// the content of a compliance task's template attached to the task before
// its extension payload is built. Reads go with the toolbox token to the
// plug-in service, or device-authorised to the multistore service once the
// token is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/json.hpp"

namespace zarn::dispatch {

inline constexpr std::size_t template_page_size = 50;
inline constexpr std::size_t template_page_limit = 20;
inline constexpr std::size_t template_content_limit = 262'144;
inline constexpr std::size_t template_id_limit = 128;

// The signed-in account's shops as the account-shop listing reads them.
using AccountShops = std::function<cloud::Result<std::vector<desktop_core::json::Value>>(const cloud::Cloud&)>;

struct ComplianceTemplateItem {
  std::string template_id;
  std::string name;
  std::string remark;
};
cloud::Json to_json(std::span<const ComplianceTemplateItem> items);

bool compliance_shops_match(std::span<const desktop_core::json::Value> shops, std::uint64_t shop_id);

struct ComplianceTemplateReference {
  std::uint64_t shop_id = 0;
  std::string template_id;
};
cloud::Result<ComplianceTemplateReference> resolve_template_reference(const cloud::Json& scope,
                                                                      std::uint64_t task_shop);
cloud::Result<cloud::Json> template_content_for_shop(const cloud::Json& item, std::uint64_t template_shop,
                                                     std::uint64_t task_shop);

cloud::Result<std::vector<ComplianceTemplateItem>> list_compliance_templates(const cloud::Cloud& cloud,
                                                                             std::string_view expected_account,
                                                                             std::string_view shop_id,
                                                                             const AccountShops& account_shops);
cloud::Result<void> attach_compliance_template(const cloud::Cloud& cloud, std::string_view account_id,
                                               cloud::Json& task, const AccountShops& account_shops);

}  // namespace zarn::dispatch
