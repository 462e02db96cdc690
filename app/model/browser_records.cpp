// Readers and writers of the records of browser profiles, their launch, shop links and extension.
#include "model/browser_records.hpp"

#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Presence;

// The tables drive the decoding: each row ties a JSON key to a member and to the reader that
// checks its value. Row order matters too, since a record may also come as an array of values in
// field order. The id row alone is Optional; without it, id stays none, which stands for a new
// profile.
constexpr json::RecordReader profile_input("ProfileInput", std::array{
    json::read_field<&ProfileInput::id, json::read_optional<json::read_i64>>({"id", Presence::Optional}),
    json::read_field<&ProfileInput::browser, read_browser>({"browser"}),
    json::read_field<&ProfileInput::account, json::read_string>({"account"}),
    json::read_field<&ProfileInput::password, json::read_string>({"password"}),
});

// One table serves both directions: read_browser_shop_input reads through it and to_json writes
// through it, so a renamed key changes what is accepted and what is sent.
constexpr json::RecordReader browser_shop_input("BrowserShopInput", std::array{
    json::field<&BrowserShopInput::platform, json::read_u8>({"platform"}),
    json::field<&BrowserShopInput::mall_id, json::read_string>({"mallId"}),
    json::field<&BrowserShopInput::subject_id, json::read_string>({"subjectId"}),
});

}  // namespace

// Names pair with enumerators by position: "browser360" is at index 2, as is Browser::Browser360.
// A new enumerator needs its name at the same index, and the same holds for the other enum tables.
json::Decoded<Browser> read_browser(const json::Value& value) { return json::read_enum<Browser>(value, browser_names); }
json::Decoded<BrowserOpen> read_browser_open(const json::Value& value) {
  return json::read_enum<BrowserOpen>(value, browser_open_names);
}
json::Decoded<DownloadKind> read_download_kind(const json::Value& value) {
  return json::read_enum<DownloadKind>(value, download_kind_names);
}

json::Decoded<ProfileInput> read_profile_input(const json::Value& value) { return profile_input.read(value); }
json::Decoded<BrowserShopInput> read_browser_shop_input(const json::Value& value) {
  return browser_shop_input.read(value);
}
json::Decoded<std::vector<BrowserShopInput>> read_browser_shop_inputs(const json::Value& value) {
  return json::read_seq<read_browser_shop_input>(value);
}

json::Ordered to_json(const BrowserShopInput& shop) { return browser_shop_input.write(shop); }

// array_json calls to_json on each item, which resolves to the single-shop overload above.
json::Ordered to_json(std::span<const BrowserShopInput> shops) { return array_json(shops); }

json::Ordered to_json(ProfileLaunchMode mode) { return name_json(json::enum_name(mode, profile_launch_mode_names)); }

// The browser is written as the stored text without a check against browser_names, so a name
// outside that list still reaches the UI.
json::Ordered to_json(const BrowserProfileRecord& record) {
  json::Ordered out = json::Ordered::object();
  out["id"] = record.id;
  out["browser"] = record.browser;
  out["accountLabel"] = record.account_label;
  out["profileId"] = record.profile_id;
  out["officialPlugin"] = name_json(json::enum_name(record.official_plugin, official_plugin_status_names));
  out["officialPort"] = record.official_port;
  return out;
}

// The five flags use the same spellings as browser_names, but nothing ties them together: a new
// browser needs a member and a line here as well.
json::Ordered to_json(const BrowserManagementView& view) {
  json::Ordered out = json::Ordered::object();
  out["profiles"] = array_json(view.profiles);
  out["chrome"] = view.chrome;
  out["edge"] = view.edge;
  out["browser360"] = view.browser360;
  out["ziniao"] = view.ziniao;
  out["zhanfu"] = view.zhanfu;
  return out;
}

json::Ordered to_json(const ExtensionProfileStatus& status) {
  json::Ordered out = json::Ordered::object();
  out["id"] = status.id;
  out["browser"] = status.browser;
  out["accountLabel"] = status.account_label;
  out["source"] = name_json(json::enum_name(status.source, extension_source_names));
  // A missing key and a null differ here. A managed extension gets no directoryVersion at all,
  // while a drag-installed one whose version could not be read gets directoryVersion null.
  if (status.source == ExtensionSource::DragInstalled) out["directoryVersion"] = or_null(status.directory_version);
  return out;
}

json::Ordered to_json(std::span<const ExtensionProfileStatus> statuses) { return array_json(statuses); }

}  // namespace model
