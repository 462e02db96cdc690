// The shop-context probe: proves that the extension of one live shop
// connection really shows that shop, by queueing a READ_SHOP_CONTEXT task for
// it and waiting for the page's shop context.
#pragma once

#include <chrono>

#include "cloud/cloud.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/state.hpp"

namespace zarn::queries {

inline constexpr std::chrono::seconds probe_timeout{30};
inline constexpr std::chrono::milliseconds probe_poll_interval{200};

inline constexpr std::string_view probe_account_mismatch_text = "执行店铺与当前工具箱账号不匹配。";
inline constexpr std::string_view probe_shop_unauthorized_text = "当前工具箱账号未授权此全托店铺，或本机设备授权已失效。";
inline constexpr std::string_view probe_changed_text = "账号或设备授权已变更，请重试。";
inline constexpr std::string_view probe_no_port_text = "没有唯一且空闲的在线插件，请检查浏览器店铺后重试。";
inline constexpr std::string_view probe_timeout_text = "插件读取店铺信息超时，请检查 Temu 页面后重试。";
inline constexpr std::string_view probe_gone_text = "插件已断开、店铺已变化或任务已过期。";

// Checks the account (and, for desktop dispatch, the device's shops), then
// queues the task under the device operation lock.
cloud::Result<desktop_core::DispatchPort> probe_shop_context(const cloud::Cloud& cloud,
                                                            const desktop_core::StateStore& store,
                                                            const desktop_core::ConnectionSession& session,
                                                            std::string_view task_id, std::string_view attempt_id);

// {taskId, context}; the task row is gone afterwards whatever the outcome.
cloud::Result<desktop_core::json::Ordered> run_probe(const desktop_core::StateStore& store, const cloud::Cloud& cloud,
                                                     const desktop_core::ConnectionSession& session);

}  // namespace zarn::queries
