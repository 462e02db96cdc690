// Rules, task photos and WeChat commands. Each body runs on the blocking
// pool in a slot of its gate; `cloud_rules` picks its gate from the
// operation through the fixed gate table, and the photo upload checks its
// raw body and header before any slot is taken.
#include <algorithm>
#include <variant>

#include "automation/rules.hpp"
#include "automation/task_photos.hpp"
#include "automation/wechat_binding.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"

namespace zarn::commands {

namespace {

constexpr std::string_view photo_needs_bytes_text = "实拍图请求需发送图片字节。";
constexpr std::string_view photo_too_large_text = "实拍图最多 700 KiB。";
constexpr std::string_view photo_account_header = "x-expected-account";
constexpr std::string_view photo_account_missing_text = "实拍图请求缺少有效的工具箱账号。";

// Tab and printable ASCII pass. A byte of a multi-byte UTF-8 character fails whether `char` is
// signed or not: 0xE5 reads as -27 or as 229, both outside 32 to 126.
bool header_text_char(char c) noexcept { return c == '\t' || (c >= 32 && c <= 126); }

shell::Result<std::string, std::string> photo_account(const shell::Headers& headers) {
  // Header names arrive in lower case.
  const auto it = headers.find(std::string(photo_account_header));
  // The end test has to come first, before `it->second` is read. The empty test is needed as well,
  // because `all_of` is true for an empty string.
  if (it == headers.end() || it->second.empty() || !std::ranges::all_of(it->second, header_text_char))
    return std::unexpected(std::string(photo_account_missing_text));
  return it->second;
}

// Shared by the three WeChat binding commands, each choosing its own gate. `cloud` and `gate` are
// references, so a caller must keep them alive until this is done, which awaiting it does;
// `operation` comes by value and moves on into the body.
asio::awaitable<Outcome> wechat_call(AppRef app, const Cloud& cloud, const BlockingGate& gate,
                                     cloud::WechatOperation operation) {
  const bool cancel = std::holds_alternative<cloud::wechat_op::Cancel>(operation);
  auto body = [cloud = cloud::clone_cloud_state(cloud), operation = std::move(operation), cancel]() -> Outcome {
    ZARN_TRY(response, cloud::wechat_binding_request(cloud, operation));
    // A cancel that went through answers null, and its response is dropped.
    if (cancel) return Json(nullptr);
    return model::to_json(response);
  };
  co_return co_await app::run_blocking(app.app.runtime(), gate, std::move(body));
}

// The rule or plan of a save as the page wrote it, members in its order;
// the decoded one stays when the text gives none.
void keep_page_order(model::RuleOperation& operation, std::string_view json_text) {
  // `value` points into `operation`, so the move at the end changes the operation in place. It is
  // set together with `member`: a Save looks for "rule", a SaveReport for "plan", and any other
  // operation returns untouched.
  Json* value = nullptr;
  std::string_view member;
  if (auto* save = std::get_if<model::rule_op::Save>(&operation)) {
    value = &save->rule;
    member = "rule";
  } else if (auto* report = std::get_if<model::rule_op::SaveReport>(&operation)) {
    value = &report->plan;
    member = "plan";
  } else {
    return;
  }
  // The last argument turns exceptions off, so bad text comes back discarded and the decoded value
  // stays. For {"operation":{"rule":{"b":1,"a":2}}} the lookups below reach {"b":1,"a":2}, which
  // replaces a decoded rule holding the same a and b and puts b first again.
  Json sent = Json::parse(json_text, nullptr, false);
  if (sent.is_discarded() || !sent.is_object()) return;
  const auto op = sent.find("operation");
  if (op == sent.end() || !op->is_object()) return;
  const auto found = op->find(member);
  // Equal once key order is set aside: the same value the decoding read.
  if (found != op->end() && Value(*found) == Value(*value)) *value = std::move(*found);
}

}  // namespace

asio::awaitable<Outcome> cloud_rules(AppRef app, State<Cloud> cloud, Arg<std::string> expected_account,
                                     Arg<model::RuleOperation> operation, Raw raw) {
  // Has to come before the body takes `operation.value` by move.
  keep_page_order(operation.value, raw.json_text);
  // The variant's index picks a pointer to a gate member, so the gate table must follow the order
  // of the alternatives of `RuleOperation`; `at` throws for an index past its end.
  const auto& gate = cloud.value.*cloud::rule_operation_gates.at(operation.value.index());
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), expected = std::move(expected_account.value),
               operation = std::move(operation.value)]() mutable -> Outcome {
    return cloud::run_rule_operation(cloud, expected, std::move(operation));
  };
  co_return co_await app::run_blocking(app.app.runtime(), gate, std::move(body));
}

// The checks run as bytes, size, account, and a call failing several gets the text of the first. A
// photo of exactly `photo_size_limit` bytes still passes.
asio::awaitable<Outcome> cloud_save_task_photo(AppRef app, State<Cloud> cloud, Raw body) {
  const auto* bytes = std::get_if<shell::Bytes>(&body.body);
  if (!bytes) co_return std::unexpected(std::string(photo_needs_bytes_text));
  if (bytes->size() > cloud::photo_size_limit) co_return std::unexpected(std::string(photo_too_large_text));
  // The account comes in a header because the payload is the image itself, and `payload_value`
  // fails for a key on a bytes payload.
  auto account = photo_account(body.headers);
  if (!account) co_return std::unexpected(std::move(account).error());
  auto save = [cloud = cloud::clone_cloud_state(cloud.value), account = std::move(*account),
               image = *bytes]() -> Outcome {
    ZARN_TRY(reference, cloud::save_task_photo(cloud, account, image));
    return Json(reference);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.write_gate, std::move(save));
}

// Takes its slot from the managed local gate, so a preview uses up neither a read nor a write slot
// of the cloud state.
asio::awaitable<Outcome> cloud_task_photo_preview(AppRef app, State<Cloud> cloud, State<BlockingGate> local,
                                                  Arg<std::string> expected_account, Arg<std::string> reference) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), account = std::move(expected_account.value),
               reference = std::move(reference.value)]() -> Outcome {
    ZARN_TRY(url, cloud::task_photo_preview(cloud, account, reference));
    return Json(url);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> create_wechat_binding_qr(AppRef app, State<Cloud> cloud, Opt<bool> replace,
                                                  Opt<bool> profile) {
  // Named before the co_await: this compiler destroys a temporary of a
  // co_await expression twice.
  cloud::WechatOperation operation = cloud::wechat_op::Create{replace.value.value_or(false), profile.value.value_or(false)};
  co_return co_await wechat_call(app, cloud.value, cloud.value.write_gate, std::move(operation));
}

// A missing `watch_id` is passed on as missing, while a missing `check_following` counts as false.
// Unlike create and cancel, this takes a read slot.
asio::awaitable<Outcome> wechat_binding_status(AppRef app, State<Cloud> cloud, Opt<std::string> watch_id,
                                               Opt<bool> check_following) {
  cloud::WechatOperation operation =
      cloud::wechat_op::Status{std::move(watch_id.value), check_following.value.value_or(false)};
  co_return co_await wechat_call(app, cloud.value, cloud.value.read_gate, std::move(operation));
}

asio::awaitable<Outcome> cancel_wechat_binding_switch(AppRef app, State<Cloud> cloud, Arg<std::string> watch_id) {
  cloud::WechatOperation operation = cloud::wechat_op::Cancel{std::move(watch_id.value)};
  co_return co_await wechat_call(app, cloud.value, cloud.value.write_gate, std::move(operation));
}

asio::awaitable<Outcome> wechat_report_simulation(AppRef app, State<Cloud> cloud, Arg<std::string> owner,
                                                  Arg<model::SimulationOperation> operation) {
  // Only `SimulationCreate` takes a write slot. Every other alternative falls to the read gate, a
  // new one included, so one that writes must be added to this test.
  const bool create = std::holds_alternative<model::SimulationCreate>(operation.value);
  const auto& gate = create ? cloud.value.write_gate : cloud.value.read_gate;
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), owner = std::move(owner.value),
               operation = std::move(operation.value)]() -> Outcome {
    ZARN_TRY(status, cloud::run_report_simulation(cloud, owner, operation));
    return model::to_json(status);
  };
  co_return co_await app::run_blocking(app.app.runtime(), gate, std::move(body));
}

}  // namespace zarn::commands
