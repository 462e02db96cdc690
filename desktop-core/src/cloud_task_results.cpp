// How the extension's replies to the two cloud actions become the stored
// task results that the dispatch pass forwards to the cloud, and the toolbox
// token's way from its protected form into the one message that needs it.

#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/secret.hpp"

namespace desktop_core {
namespace {

// Up to here every integer survives a reader that keeps JSON numbers as doubles; above it,
// neighbours such as 2^53 and 2^53 + 1 become equal.
constexpr std::int64_t max_exact_count = 9'007'199'254'740'991;  // 2^53 - 1

struct OverviewModule {
  std::string_view name;
  std::string_view label;
  bool may_be_closed;  // "SKIPPED" with the module's code "close" passes
};
// The order here is the order of the labels in the failure text. ADS is left out because
// map_sync_overview_result judges it by a looser rule.
constexpr std::array<OverviewModule, 3> labelled_modules = {{
    {"SALE_BASE", "销售数据", false},
    {"SALES_TREND", "销售趋势", true},
    {"ACTIVITY", "活动价格", true},
}};

struct CodeText {
  std::string_view code;
  std::string_view text;
};

// SYNC_FAILED is not listed, as its text depends on which modules failed.
constexpr std::array<CodeText, 5> overview_failures = {{
    {"TOKEN_EXPIRED", "工具箱登录已失效"},
    {"INVALID_PARAMS", "插件拒绝了同步任务参数"},
    {"TEMU_NOT_LOGGED_IN", "Temu 登录已失效"},
    {"SYNC_SETTING_FAILED", "读取店铺同步配置失败"},
    {"SHOP_CONTEXT_MISMATCH", "Temu 登录账号或店铺权限与同步计划不匹配"},
}};
constexpr std::string_view overview_invalid_reply = "插件同步回执无效";
constexpr std::string_view overview_sync_failed = "店铺同步失败";

// Being listed decides the status too, not just the text: a known code makes the upload FAILED,
// any other leaves it UNCERTAIN.
constexpr std::array<CodeText, 6> compliance_failures = {{
    {"MALL_MISMATCH", "Temu 登录账号与任务配置不一致，或该账号无法访问目标店铺。"},
    {"UPLOAD_FAILED", "部分或全部商品合规信息上传失败"},
    {"INVALID_PARAMS", "插件拒绝了合规任务参数"},
    {"TEMU_NOT_LOGGED_IN", "Temu 登录已失效"},
    {"PAGE_CONTEXT_TIMEOUT", "核验 Temu 页面超时"},
    {"PAGE_CONTEXT_UNAVAILABLE", "无法核验 Temu 页面"},
}};
constexpr std::string_view compliance_unconfirmed = "Temu 合规提交结果待核对";

// Empty when the code is missing, not a string or not listed; the match is exact, case included.
template <std::size_t N>
std::optional<std::string_view> text_of(const std::array<CodeText, N>& table, const json::Value* code) {
  if (!code || !code->is_string()) return std::nullopt;
  for (const CodeText& entry : table) {
    if (entry.code == code->get_ref<const std::string&>()) return entry.text;
  }
  return std::nullopt;
}


bool is_true(const json::Value* value) { return value && value->is_boolean() && value->get<bool>(); }

// A missing or non-string status becomes "", which equals none of the expected ones. The view
// points into `modules`, which must outlive it.
std::string_view status_of(const json::Value& modules, std::string_view name) {
  const json::Value* status = json::find_path(modules, {name, "status"});
  return status && status->is_string() ? std::string_view(status->get_ref<const std::string&>()) : "";
}

// ACTIVITY with "SKIPPED" and error code "close" passes; SALE_BASE with the same reply fails.
bool module_passes(const json::Value& modules, const OverviewModule& module) {
  const std::string_view status = status_of(modules, module.name);
  if (status == "SUCCESS") return true;
  return module.may_be_closed && status == "SKIPPED" &&
         json::is_string_equal(json::find_path(modules, {module.name, "error", "code"}), "close");
}

// The reply may leave an id out or blank; when it names one, it must be the
// task's own, of the same JSON type.
bool same_or_unnamed(const json::Value& stored_payload, const json::Value& reply, std::string_view key) {
  // Only the empty string counts as blank. The string "12" does not match a stored number 12, and
  // an id the task never had fails as well.
  const json::Value* given = json::find_path(reply, {"data", key});
  if (!given || given->is_null() || (given->is_string() && given->get_ref<const std::string&>().empty())) return true;
  const json::Value* expected = json::find_path(stored_payload, {"data", key});
  return expected && given->type() == expected->type() && *given == *expected;
}

// A count that is negative or too large is dropped, not clamped.
std::optional<std::uint64_t> exact_count(const json::Value* value) {
  if (!value || !json::is_integer_in(*value, 0, max_exact_count)) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace

// The blob is stored as a JSON array of byte values. One bad element, a failed decryption and an
// empty token all end in the same empty result, which next_dispatch_delivery turns into a
// credential failure.
std::optional<std::string> decrypt_protected_token(const json::Value& protected_token) {
  if (!protected_token.is_array()) return std::nullopt;
  std::vector<std::uint8_t> blob;
  blob.reserve(protected_token.size());
  for (const json::Value& byte : protected_token) {
    // Must precede the conversion, which would wrap 256 to 0.
    if (!json::is_integer_in(byte, 0, 255)) return std::nullopt;
    blob.push_back(byte.get<std::uint8_t>());
  }
  auto token = unprotect_with_dpapi(blob);
  if (!token) return std::nullopt;
  if (token->empty()) return std::nullopt;
  return std::move(*token);
}

// Works on its own copy of the payload, so the one the caller goes on to store never contains the
// plain token. A token already present in `data` is overwritten.
std::optional<json::Value> insert_toolbox_token(json::Value payload, std::string_view token) {
  const auto data = payload.is_object() ? payload.find("data") : payload.end();
  if (data == payload.end() || !data->is_object()) return std::nullopt;
  (*data)["token"] = token;
  return payload;
}

std::string credential_failure_result(std::string_view task_id, std::string_view attempt_id) {
  return json::write(json::Value{{"attemptId", attempt_id},
                                 {"failureReason", credential_unavailable_text},
                                 {"status", "FAILED"},
                                 {"taskId", task_id}});
}

// The caller adds taskId and attemptId to the object returned here.
json::Value map_sync_overview_result(const json::Value& stored_payload, const json::Value& reply) {
  const json::Value* modules = json::find_path(reply, {"data", "modules"});
  // Without a modules object every labelled module counts as failed.
  const json::Value no_modules = json::Value::object();
  const json::Value& listed = modules ? *modules : no_modules;
  std::vector<std::string_view> failed;
  for (const OverviewModule& module : labelled_modules) {
    if (!module_passes(listed, module)) failed.push_back(module.label);
  }
  // Failed ads do not fail the sync, but a missing or unknown ads status does. It is not added to
  // `failed`, so the reason text does not name it.
  const std::string_view ads = status_of(listed, "ADS");
  const bool succeeded = is_true(json::find_path(reply, {"ok"})) && same_or_unnamed(stored_payload, reply, "subjectId") &&
                         same_or_unnamed(stored_payload, reply, "mallId") && failed.empty() &&
                         (ads == "FAILED" || ads == "SUCCESS" || ads == "SKIPPED");
  if (succeeded) {
    // A context that is not an object does not come from the dispatch pass;
    // it counts as missing.
    const json::Value* queued_context = json::find_path(stored_payload, {"overviewContext"});
    json::Value context = queued_context && queued_context->is_object() ? *queued_context : json::Value::object();
    // Taken from the stored task, since the reply may leave the id out.
    const json::Value* mall = json::find_path(stored_payload, {"data", "mallId"});
    context["mallId"] = mall ? *mall : json::Value(nullptr);
    return {{"overviewContext", std::move(context)}, {"status", "SUCCEEDED"}};
  }
  const json::Value* code = json::find_path(reply, {"error", "code"});
  std::string reason;
  // With SALES_TREND and ACTIVITY failed the reason reads "店铺同步失败（销售趋势、活动价格）".
  if (json::is_string_equal(code, "SYNC_FAILED")) {
    reason = failed.empty() ? std::string(overview_sync_failed)
                            : fmt::format("{}（{}）", overview_sync_failed, fmt::join(failed, "、"));
  } else {
    // Also reached when `ok` is true but an id or a module is wrong: with no error code to look
    // up, the reply counts as invalid.
    reason = std::string(text_of(overview_failures, code).value_or(overview_invalid_reply));
  }
  return {{"failureReason", std::move(reason)}, {"status", "FAILED"}};
}

// FAILED needs both a boolean `ok` and a listed code. Anything less clear is UNCERTAIN, because
// items may already have been submitted.
ComplianceOutcome map_upload_compliance_result(const json::Value& reply) {
  const json::Value* ok = json::find_path(reply, {"ok"});
  // A missing or unusable count does not undo the success; the units just stay empty.
  if (is_true(ok)) return {"SUCCEEDED", exact_count(json::find_path(reply, {"data", "submittedCount"})), std::nullopt};
  // Failed and uncertain uploads keep their count too, as part of the items may have gone through.
  const auto units = exact_count(json::find_path(reply, {"error", "submittedCount"}));
  if (ok && ok->is_boolean()) {
    if (auto reason = text_of(compliance_failures, json::find_path(reply, {"error", "code"}))) {
      return {"FAILED", units, reason};
    }
  }
  return {"UNCERTAIN", units, compliance_unconfirmed};
}

}  // namespace desktop_core
