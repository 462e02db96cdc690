// The results step of the dispatch pass: heartbeats that keep the leases of
// queued tasks alive, and the completions of the tasks whose result the
// host stored, with the daily report built once and stored before it is
// sent.
#pragma once

#include <filesystem>
#include <string_view>

#include "cloud/device_requests.hpp"
#include "cloud/server_requests.hpp"
#include "dispatch/templates.hpp"

namespace zarn::dispatch {

using cloud::Result;

inline constexpr std::string_view task_result_invalid_text = "本机任务回报无效";

// What every cloud call of one pass shares.
struct PassContext {
  const cloud::Cloud* cloud = nullptr;
  std::filesystem::path state_path;
  cloud::DeviceCall device;  // base, token, generation, account id
  cloud::HttpTransport* client = nullptr;
  const AccountShops* account_shops = nullptr;
};

cloud::HttpRequest device_post(const PassContext& pass, std::string_view path, const cloud::Json& body);
Result<void> forward_task_results(const PassContext& pass);

}  // namespace zarn::dispatch
