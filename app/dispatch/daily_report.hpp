// The daily report of a daily-sales task: the figures the cloud asked for,
// fetched from the plug-in service with the user's toolbox login for the
// shop and business date the extension's overview context names.
#pragma once

#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"

namespace zarn::dispatch {

cloud::Result<std::string> previous_business_day(std::string_view business_date);
cloud::Result<cloud::Json> report_request(const cloud::Cloud& cloud, const cloud::LoginSession& login,
                                          std::string_view path, const cloud::Json& body);
cloud::Result<cloud::Json> build_daily_report(const cloud::Cloud& cloud, std::string_view account_id,
                                              const cloud::Json& overview_context);

}  // namespace zarn::dispatch
