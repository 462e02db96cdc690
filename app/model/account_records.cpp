#include "model/account_records.hpp"

#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Field;

constexpr json::RecordReader saved_login("SavedLogin", std::array{
    Field<SavedLogin>{{"environment"}, json::into<&SavedLogin::environment, json::read_string>},
    Field<SavedLogin>{{"account_id"}, json::into<&SavedLogin::account_id, json::read_string>},
    Field<SavedLogin>{{"account_label"}, json::into<&SavedLogin::account_label, json::read_string>},
    Field<SavedLogin>{{"token"}, json::into<&SavedLogin::token, json::read_string>},
});

constexpr json::RecordReader release_announcement("ReleaseAnnouncement", std::array{
    Field<ReleaseAnnouncement>{{"version"}, json::into<&ReleaseAnnouncement::version, json::read_string>},
    Field<ReleaseAnnouncement>{{"title"}, json::into<&ReleaseAnnouncement::title, json::read_string>},
    Field<ReleaseAnnouncement>{{"notes"}, json::into<&ReleaseAnnouncement::notes, json::read_string>},
    Field<ReleaseAnnouncement>{{"publishedAt"}, json::into<&ReleaseAnnouncement::published_at, json::read_i64>},
});

constexpr json::RecordReader release_page("ReleasePage", std::array{
    Field<ReleasePage>{{"items"}, json::into<&ReleasePage::items, json::read_seq<read_release_announcement>>},
    Field<ReleasePage>{{"hasMore"}, json::into<&ReleasePage::has_more, json::read_bool>},
});

json::Ordered values_json(const std::vector<json::Value>& values) {
  json::Ordered out = json::Ordered::array();
  for (const auto& value : values) out.push_back(json::Ordered(value));
  return out;
}

}  // namespace

json::Decoded<SavedLogin> read_saved_login(std::string_view text) {
  return saved_login.read_text(text);
}

std::string write_saved_login(const SavedLogin& login) {
  json::Ordered out = json::Ordered::object();
  out["environment"] = login.environment;
  out["account_id"] = login.account_id;
  out["account_label"] = login.account_label;
  out["token"] = login.token;
  return json::write(out);
}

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

json::Ordered to_json(const CloudStatus& status) {
  json::Ordered out = json::Ordered::object();
  out["baseUrl"] = status.base_url;
  out["status"] = name_json(json::enum_name(status.status, cloud_link_status_names));
  out["message"] = status.message;
  out["shops"] = values_json(status.shops);
  out["targets"] = values_json(status.targets);
  // The map keeps its keys in byte order, which is the order written.
  json::Ordered profiles = json::Ordered::object();
  for (const auto& [mall, profile] : status.session_profiles) profiles[mall] = profile;
  out["sessionProfiles"] = std::move(profiles);
  out["allowedShopCount"] = status.allowed_shop_count;
  out["configuredShopCount"] = status.configured_shop_count;
  return out;
}

json::Ordered to_json(const ServiceCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["requestId"] = check.request_id;
  out["status"] = name_json(json::enum_name(check.status, service_check_status_names));
  return out;
}

json::Decoded<AccountAction> read_account_action(const json::Value& value) {
  return json::read_enum<AccountAction>(value, account_action_names);
}

json::Decoded<ReleaseAnnouncement> read_release_announcement(const json::Value& value) {
  return release_announcement.read(value);
}
json::Decoded<ReleasePage> read_release_page(const json::Value& value) { return release_page.read(value); }

json::Ordered to_json(const ReleaseAnnouncement& announcement) {
  json::Ordered out = json::Ordered::object();
  out["version"] = announcement.version;
  out["title"] = announcement.title;
  out["notes"] = announcement.notes;
  out["publishedAt"] = announcement.published_at;
  return out;
}

json::Ordered to_json(const ReleasePage& page) {
  json::Ordered out = json::Ordered::object();
  out["items"] = array_json(page.items);
  out["hasMore"] = page.has_more;
  return out;
}

}  // namespace model
