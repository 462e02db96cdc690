// The WeChat binding records: the scan response and the report simulation,
// each read and written through one field table.
#include "model/wechat.hpp"

#include "desktop_core/try.hpp"
#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Presence;

constexpr std::string_view simulation_command = "wechat_report_simulation";
// The position in this list is the tag index that read_simulation_operation_value branches on: 0
// is "create", 1 is "status". Reordering it would send each body to the other reader.
constexpr std::array<std::string_view, 2> simulation_kinds{"create", "status"};

constexpr json::RecordReader wechat_profile("WechatProfile", std::array{
    json::field<&WechatProfile::nickname, json::read_optional<json::read_string>>({"nickname", Presence::Optional}),
    json::field<&WechatProfile::avatar_url, json::read_optional<json::read_string>>({"avatarUrl", Presence::Optional}),
});

// Writer for the nested profile, plugged into the scan_response table. An absent profile gives a
// default Ordered, so the "profile" key stays in the output as null.
json::Ordered profile_json(const std::optional<WechatProfile>& profile) {
  return profile ? to_json(*profile) : json::Ordered();
}

// "bound" is the one key not marked optional: {"bound": true} reads with the other six fields
// empty, and writing it back gives seven keys, six of them null. The nested profile goes through
// the public read_wechat_profile, so it follows the same rules as a profile read alone.
constexpr json::RecordReader scan_response("ScanResponse", std::array{
    json::field<&ScanResponse::bound, json::read_bool>({"bound"}),
    json::field<&ScanResponse::following, json::read_optional<json::read_bool>>({"following", Presence::Optional}),
    json::field<&ScanResponse::image_data, json::read_optional<json::read_string>>({"imageData", Presence::Optional}),
    json::field<&ScanResponse::expires_in_seconds, json::read_optional<json::read_u64>>(
        {"expiresInSeconds", Presence::Optional}),
    json::field<&ScanResponse::watch_id, json::read_optional<json::read_string>>({"watchId", Presence::Optional}),
    json::field<&ScanResponse::switch_status, json::read_optional<json::read_string>>(
        {"switchStatus", Presence::Optional}),
    json::field<&ScanResponse::profile, json::read_optional<read_wechat_profile>,
                json::out_with<&ScanResponse::profile, profile_json>>({"profile", Presence::Optional}),
});

// The delivery and receipt states stay plain strings, so a state this program doesn't know still
// passes through to the web UI instead of failing the whole reply.
constexpr json::RecordReader simulation_status("SimulationStatus", std::array{
    json::field<&SimulationStatus::report_id, json::read_string>({"reportId"}),
    json::field<&SimulationStatus::push_at, json::read_i64>({"pushAt"}),
    json::field<&SimulationStatus::delivery_state, json::read_string>({"deliveryState"}),
    json::field<&SimulationStatus::delivery_note, json::read_optional<json::read_string>>(
        {"deliveryNote", Presence::Optional}),
    json::field<&SimulationStatus::message_id, json::read_optional<json::read_string>>(
        {"messageId", Presence::Optional}),
    json::field<&SimulationStatus::receipt_status, json::read_optional<json::read_string>>(
        {"receiptStatus", Presence::Optional}),
    json::field<&SimulationStatus::receipt_at, json::read_optional<json::read_i64>>({"receiptAt", Presence::Optional}),
});

// Matches against task_outcome_names, the same list serialize_task_outcome writes from, so the two
// directions agree as long as the names keep the order of the enumerators.
json::Decoded<TaskOutcome> read_task_outcome(const json::Value& value) {
  return json::read_enum<TaskOutcome>(value, task_outcome_names);
}

constexpr json::RecordReader simulation_create("SimulationCreate", std::array{
    json::read_field<&SimulationCreate::id, json::read_string>({"id"}),
    json::read_field<&SimulationCreate::outcome, json::read_optional<read_task_outcome>>(
        {"outcome", Presence::Optional}),
}, json::UnknownFields::Skip, false);

constexpr json::RecordReader simulation_status_request("SimulationStatusRequest", std::array{
    json::read_field<&SimulationStatusRequest::id, json::read_string>({"id"}),
}, json::UnknownFields::Skip, false);

// Both request records hold an id, so the type of the record, not its content, picks the
// alternative of the variant. Passing the matching reader is therefore what tells create from
// status.
template <class Reader>
json::Decoded<SimulationOperation> read_variant_fields(const Reader& reader, const json::Value& content) {
  ZARN_TRY(fields, reader.read(content));
  return SimulationOperation{std::move(fields)};
}

// Expects the kind as the outer key: {"status": {"id": "r1"}} gives tag index 1, so the inner
// object is read as a SimulationStatusRequest with id r1. A failure at the tag or the content
// returns before a field is read.
json::Decoded<SimulationOperation> read_simulation_operation_value(const json::Value& value) {
  ZARN_TRY(tag, json::read_external_tag(value, simulation_kinds));
  ZARN_TRY(content, json::struct_variant_content(tag));
  // An index other than 0 falls through to the status reader; a third entry in simulation_kinds
  // needs its own branch here.
  if (tag.index == 0) return read_variant_fields(simulation_create, *content);
  return read_variant_fields(simulation_status_request, *content);
}

}  // namespace

json::Decoded<WechatProfile> read_wechat_profile(const json::Value& value) { return wechat_profile.read(value); }
json::Decoded<ScanResponse> read_scan_response(const json::Value& value) { return scan_response.read(value); }
json::Decoded<SimulationStatus> read_simulation_status(const json::Value& value) {
  return simulation_status.read(value);
}

json::Ordered to_json(const WechatProfile& profile) { return wechat_profile.write(profile); }
json::Ordered to_json(const ScanResponse& response) { return scan_response.write(response); }
json::Ordered to_json(const SimulationStatus& status) { return simulation_status.write(status); }

std::string serialize_scan_response(const ScanResponse& response) { return json::write(to_json(response)); }
std::string serialize_simulation_status(const SimulationStatus& status) { return json::write(to_json(status)); }

json::Decoded<SimulationOperation> read_simulation_operation(const json::Value& value) {
  return read_simulation_operation_value(value);
}

// Adds the lookup of "operation" in the payload around the same value reader that
// read_simulation_operation exposes.
json::Decoded<SimulationOperation> decode_simulation_operation(const json::Value& payload) {
  return json::required_argument(payload, simulation_command, "operation", read_simulation_operation_value);
}

json::Ordered serialize_task_outcome(TaskOutcome outcome) {
  return json::Ordered(json::enum_name(outcome, task_outcome_names));
}

}  // namespace model
