// Readers and writers of the account, device link and release-note records.
#include "model/account_records.hpp"

#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;

// The saved log-in file is read and written through this one table.
constexpr json::RecordReader saved_login("SavedLogin", std::array{
    json::field<&SavedLogin::environment, json::read_string>({"environment"}),
    json::field<&SavedLogin::account_id, json::read_string>({"account_id"}),
    json::field<&SavedLogin::account_label, json::read_string>({"account_label"}),
    json::field<&SavedLogin::token, json::read_string>({"token"}),
});

// One table serves both directions, through read_release_announcement and to_json, so a changed
// key changes what is accepted and what is sent. The time's key is "publishedAt", unlike the
// member's name.
constexpr json::RecordReader release_announcement("ReleaseAnnouncement", std::array{
    json::field<&ReleaseAnnouncement::version, json::read_string>({"version"}),
    json::field<&ReleaseAnnouncement::title, json::read_string>({"title"}),
    json::field<&ReleaseAnnouncement::notes, json::read_string>({"notes"}),
    json::field<&ReleaseAnnouncement::published_at, json::read_i64>({"publishedAt"}),
});

// The writing half of the `items` field below; it is named there as a template argument, so it
// must be declared first.
json::Ordered announcements_json(const std::vector<ReleaseAnnouncement>& items) { return array_json(items); }

// `items` needs a function for each direction: elements are read one by one with
// read_release_announcement, and the whole list is written by announcements_json.
constexpr json::RecordReader release_page("ReleasePage", std::array{
    json::field<&ReleasePage::items,
        json::read_seq<read_release_announcement>, json::out_with<&ReleasePage::items, announcements_json>>(
        {"items"}),
    json::field<&ReleasePage::has_more, json::read_bool>({"hasMore"}),
});

// Starts from an explicit array, so an empty list is written as [] and not as null.
json::Ordered values_json(const std::vector<json::Value>& values) {
  json::Ordered out = json::Ordered::array();
  for (const auto& value : values) out.push_back(json::Ordered(value));
  return out;
}

}  // namespace

json::Decoded<SavedLogin> read_saved_login(std::string_view text) {
  return saved_login.read_text(text);
}

std::string write_saved_login(const SavedLogin& login) { return json::write(saved_login.write(login)); }

// LoginSummary has no token member, so unlike write_saved_login this output carries none.
json::Ordered to_json(const LoginSummary& summary) {
  json::Ordered out = json::Ordered::object();
  out["accountId"] = summary.account_id;
  out["accountLabel"] = summary.account_label;
  out["baseUrl"] = summary.base_url;
  return out;
}

json::Ordered to_json(const std::optional<LoginSummary>& summary) {
  return summary ? to_json(*summary) : json::Ordered();
}

// Every key is written in every state: signed out, baseUrl is an empty string and the lists are
// empty arrays, so a reader need not handle absent keys.
json::Ordered to_json(const CloudStatus& status) {
  json::Ordered out = json::Ordered::object();
  out["baseUrl"] = status.base_url;
  out["status"] = name_json(json::enum_name(status.status, cloud_link_status_names));
  out["message"] = status.message;
  out["shops"] = values_json(status.shops);
  out["targets"] = values_json(status.targets);
  // The map keeps its keys in byte order, which is the order written.
  json::Ordered profiles = json::Ordered::object();
  // An entry "m1" to "p7" becomes {"m1":"p7"}; with no entries the object made above stays {}.
  for (const auto& [mall, profile] : status.session_profiles) profiles[mall] = profile;
  out["sessionProfiles"] = std::move(profiles);
  out["allowedShopCount"] = status.allowed_shop_count;
  out["configuredShopCount"] = status.configured_shop_count;
  return out;
}

json::Ordered to_json(const ServiceCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["requestId"] = check.request_id;
  // The names stand in the order of the enumerators, so a new status needs its name at the same
  // position: HttpError is second, as is "httpError".
  out["status"] = name_json(json::enum_name(check.status, service_check_status_names));
  return out;
}

// Turns the web UI's name into the enumerator through account_action_names, whose order must
// follow AccountAction in the same way.
json::Decoded<AccountAction> read_account_action(const json::Value& value) {
  return json::read_enum<AccountAction>(value, account_action_names);
}

json::Decoded<ReleaseAnnouncement> read_release_announcement(const json::Value& value) {
  return release_announcement.read(value);
}
json::Decoded<ReleasePage> read_release_page(const json::Value& value) { return release_page.read(value); }

json::Ordered to_json(const ReleaseAnnouncement& announcement) { return release_announcement.write(announcement); }

// Written through the table that read_release_page reads with, so both use the keys "items" and
// "hasMore".
json::Ordered to_json(const ReleasePage& page) { return release_page.write(page); }

}  // namespace model
