// A claimed task checked against the route it was claimed for, and the
// queries the extension receives for it: SYNC_OVERVIEW for a daily-sales
// task, UPLOAD_COMPLIANCE with its product filter for a compliance task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "dispatch/routes.hpp"
#include "model/task_records.hpp"

namespace zarn::dispatch {

inline constexpr std::string_view claim_mismatch_text = "领取结果与当前店铺会话不匹配";
inline constexpr std::string_view scope_unreadable_text = "执行范围无法读取";
inline constexpr std::string_view toolbox_login_expired_text = "工具箱登录已失效，请重新登录。";

struct ClaimedDispatch {
  std::string connection_id;
  std::string task_id;
  std::string attempt_id;
  std::string payload;  // the claim payload, compact JSON
  std::int64_t deadline = 0;
};

Result<ClaimedDispatch> read_claimed_task(const LivePluginRoute& route, std::string_view reported_profile_id,
                                          std::string_view account_id, model::ClaimedTask task);
// The current toolbox login when it is the account's and not device-only.
Result<cloud::LoginSession> account_login(const cloud::Cloud& cloud, std::string_view account_id);
Json sync_overview_query(const Json& claim);
Result<Json> build_extension_payload(const Json& claim);

}  // namespace zarn::dispatch
