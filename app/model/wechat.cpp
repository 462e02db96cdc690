#include "model/wechat.hpp"

#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Field;
using json::Presence;

constexpr std::string_view simulation_command = "wechat_report_simulation";
constexpr std::array<std::string_view, 2> simulation_kinds{"create", "status"};

constexpr json::RecordReader wechat_profile("WechatProfile", std::array{
    Field<WechatProfile>{{"nickname", Presence::Optional},
                         json::into<&WechatProfile::nickname, json::read_optional<json::read_string>>,
                         json::out<&WechatProfile::nickname>},
    Field<WechatProfile>{{"avatarUrl", Presence::Optional},
                         json::into<&WechatProfile::avatar_url, json::read_optional<json::read_string>>,
                         json::out<&WechatProfile::avatar_url>},
});

json::Ordered profile_json(const std::optional<WechatProfile>& profile) {
  return profile ? to_json(*profile) : json::Ordered();
}

constexpr json::RecordReader scan_response("ScanResponse", std::array{
    Field<ScanResponse>{{"bound"}, json::into<&ScanResponse::bound, json::read_bool>,
                        json::out<&ScanResponse::bound>},
    Field<ScanResponse>{{"following", Presence::Optional},
                        json::into<&ScanResponse::following, json::read_optional<json::read_bool>>,
                        json::out<&ScanResponse::following>},
    Field<ScanResponse>{{"imageData", Presence::Optional},
                        json::into<&ScanResponse::image_data, json::read_optional<json::read_string>>,
                        json::out<&ScanResponse::image_data>},
    Field<ScanResponse>{{"expiresInSeconds", Presence::Optional},
                        json::into<&ScanResponse::expires_in_seconds, json::read_optional<json::read_u64>>,
                        json::out<&ScanResponse::expires_in_seconds>},
    Field<ScanResponse>{{"watchId", Presence::Optional},
                        json::into<&ScanResponse::watch_id, json::read_optional<json::read_string>>,
                        json::out<&ScanResponse::watch_id>},
    Field<ScanResponse>{{"switchStatus", Presence::Optional},
                        json::into<&ScanResponse::switch_status, json::read_optional<json::read_string>>,
                        json::out<&ScanResponse::switch_status>},
    Field<ScanResponse>{{"profile", Presence::Optional},
                        json::into<&ScanResponse::profile, json::read_optional<read_wechat_profile>>,
                        json::out_with<&ScanResponse::profile, profile_json>},
});

constexpr json::RecordReader simulation_status("SimulationStatus", std::array{
    Field<SimulationStatus>{{"reportId"}, json::into<&SimulationStatus::report_id, json::read_string>,
                            json::out<&SimulationStatus::report_id>},
    Field<SimulationStatus>{{"pushAt"}, json::into<&SimulationStatus::push_at, json::read_i64>,
                            json::out<&SimulationStatus::push_at>},
    Field<SimulationStatus>{{"deliveryState"}, json::into<&SimulationStatus::delivery_state, json::read_string>,
                            json::out<&SimulationStatus::delivery_state>},
    Field<SimulationStatus>{{"deliveryNote", Presence::Optional},
                            json::into<&SimulationStatus::delivery_note, json::read_optional<json::read_string>>,
                            json::out<&SimulationStatus::delivery_note>},
    Field<SimulationStatus>{{"messageId", Presence::Optional},
                            json::into<&SimulationStatus::message_id, json::read_optional<json::read_string>>,
                            json::out<&SimulationStatus::message_id>},
    Field<SimulationStatus>{{"receiptStatus", Presence::Optional},
                            json::into<&SimulationStatus::receipt_status, json::read_optional<json::read_string>>,
                            json::out<&SimulationStatus::receipt_status>},
    Field<SimulationStatus>{{"receiptAt", Presence::Optional},
                            json::into<&SimulationStatus::receipt_at, json::read_optional<json::read_i64>>,
                            json::out<&SimulationStatus::receipt_at>},
});

json::Decoded<TaskOutcome> read_task_outcome(const json::Value& value) {
  return json::read_enum<TaskOutcome>(value, task_outcome_names);
}

constexpr json::RecordReader simulation_create("SimulationCreate", std::array{
    Field<SimulationCreate>{{"id"}, json::into<&SimulationCreate::id, json::read_string>},
    Field<SimulationCreate>{{"outcome", Presence::Optional},
                            json::into<&SimulationCreate::outcome, json::read_optional<read_task_outcome>>},
}, json::UnknownFields::Skip, false);

constexpr json::RecordReader simulation_status_request("SimulationStatusRequest", std::array{
    Field<SimulationStatusRequest>{{"id"}, json::into<&SimulationStatusRequest::id, json::read_string>},
}, json::UnknownFields::Skip, false);

template <class Reader>
json::Decoded<SimulationOperation> read_variant_fields(const Reader& reader, const json::Value& content) {
  auto fields = reader.read(content);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return SimulationOperation{std::move(*fields)};
}

json::Decoded<SimulationOperation> read_simulation_operation(const json::Value& value) {
  auto tag = json::read_external_tag(value, simulation_kinds);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto content = json::struct_variant_content(*tag);
  if (!content) return std::unexpected(std::move(content.error()));
  if (tag->index == 0) return read_variant_fields(simulation_create, **content);
  return read_variant_fields(simulation_status_request, **content);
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

json::Decoded<SimulationOperation> decode_simulation_operation(const json::Value& payload) {
  return json::required_argument(payload, simulation_command, "operation", read_simulation_operation);
}

json::Ordered serialize_task_outcome(TaskOutcome outcome) {
  return json::Ordered(json::enum_name(outcome, task_outcome_names));
}

}  // namespace model
