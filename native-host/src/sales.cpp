#include "native_host/sales.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_core/json_decode.hpp"
#include "desktop_core/sales.hpp"
#include "desktop_core/state.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

namespace json = desktop_core::json;
using json::Value;

constexpr std::int64_t sales_version = 2;
constexpr std::string_view sales_claim_type = "sales_claim";
constexpr std::string_view sales_complete_type = "sales_complete";

struct SalesComplete : MessageHead {
  std::int64_t task_id = 0;
  std::optional<std::int64_t> units;
};

// A claim reads nothing but its version and type; other keys are the
// extension's own and are ignored.
constexpr json::RecordReader header_reader("SalesClaim", std::array{
    version_field<MessageHead>, type_field<MessageHead>,
}, json::UnknownFields::Skip, /*array_form=*/false);

// A completion names nothing but these four keys; anything else means the
// extension speaks another protocol, so the message is not ours to serve.
constexpr json::RecordReader complete_reader("SalesComplete", std::array{
    version_field<SalesComplete>, type_field<SalesComplete>,
    json::read_field<&SalesComplete::task_id, json::read_i64>({"taskId"}),
    json::read_field<&SalesComplete::units, json::read_optional<json::read_i64>>(
        {"units", json::Presence::Optional}),
}, json::UnknownFields::Refuse, /*array_form=*/false);

using SalesCommand = std::variant<MessageHead, SalesComplete>;

// A version 2 sales request, or none when the message is not one.
std::optional<SalesCommand> read_sales_request(const json::Document& message) {
  auto header = header_reader.read(message);
  if (!header) return std::nullopt;
  if (header->is(sales_version, sales_claim_type)) return SalesCommand(std::move(*header));
  if (!header->is(sales_version, sales_complete_type)) return std::nullopt;
  auto complete = complete_reader.read(message);
  if (!complete) return std::nullopt;
  return SalesCommand(std::move(*complete));
}

Value failed(std::string_view type, const desktop_core::DesktopError& error) {
  auto reply = host_reply(sales_version, type, false);
  reply["error"] = error.message();
  return reply;
}

Value succeeded(std::string_view type, Value data) {
  auto reply = host_reply(sales_version, type, true);
  reply["data"] = std::move(data);
  return reply;
}

Value claim(const UnregisteredContext& context) {
  auto claimed = desktop_core::claim_sales_task(context.state_path, context.connection_id);
  if (!claimed) return failed(sales_claim_type, claimed.error());
  // Converted to the host's sorted form, like every object it writes.
  return succeeded(sales_claim_type, *claimed ? Value(desktop_core::sales_task_to_json(**claimed)) : Value(nullptr));
}

Value complete(const SalesComplete& request, const UnregisteredContext& context) {
  auto done = desktop_core::complete_sales_task(context.state_path, context.connection_id, request.task_id,
                                                request.units);
  if (!done) return failed(sales_complete_type, done.error());
  return succeeded(sales_complete_type, nullptr);
}

}  // namespace

std::optional<Value> handle_sales_message(const json::Document& message, const UnregisteredContext& context) {
  const auto command = read_sales_request(message);
  if (!command) return std::nullopt;
  if (auto running = desktop_core::require_desktop_running(context.state_path); !running) {
    return error_reply(sales_version, running.error().message());
  }
  if (const auto* request = std::get_if<SalesComplete>(&*command)) return complete(*request, context);
  return claim(context);
}

}  // namespace native_host
