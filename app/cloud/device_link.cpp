// The device link. Every operation reads the device-authorization
// generation first and re-checks it (with the signed-in account) after each
// reply it acts on, so a pairing, forgetting or token removal that happens
// meanwhile fails the operation instead of storing or reporting stale data.
// The device operation lock is never held across a request; pairing takes
// it only for the final compare, the store and the cancelling of dispatch
// work. The generation's own lock is held only to read or advance it.
#include "cloud/device_link.hpp"

#include <array>
#include <tuple>

#include "cloud/device.hpp"
#include "cloud/device_requests.hpp"
#include "cloud/login.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/crypto.hpp"

namespace zarn::cloud {

namespace {

using Value = desktop_core::json::Value;
using model::CloudLinkStatus;
using model::CloudStatus;

// Pairs this installation with an account in two requests, stores the encrypted device token in
// the desktop_cloud row, and uses it to report and bind shops. Pairing and forgetting both change
// the row through rewrite_link, then advance the generation, then cancel unfinished dispatch
// tasks. refresh_device_status turns the row and the service's reply into a status; pairing ends
// with it, and the account shop list falls back on it. live_shop_key joins binding and status: the
// key sent as a target when one shop is bound is recomputed to recognise that target in a later
// reply.
constexpr std::string_view account_shops_path = "/v1/temu-multistore/account/shops";

std::string fail_text(std::string_view text) { return std::string(text); }
auto failure(std::string_view text) { return std::unexpected(fail_text(text)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns each 3 bytes into 4 characters and writes no "=" at the end. A 32-byte SHA-256 gives 10
// full groups (40 characters) and 2 bytes left over (3 characters), so 43 in all, the length of a
// pairing verifier.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte makes 2 characters and two make 3, with the missing low bits as zero: "M"
  // becomes "TQ" and "Ma" becomes "TWE".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 0x3F]);
    out.push_back(alphabet[(n >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 0x3F]);
  }
  return out;
}

// A string member of exactly `size` bytes.
std::optional<std::string> text_of_size(const Json& data, std::string_view key, std::size_t size) {
  if (!data.is_object()) return std::nullopt;
  const auto found = data.find(key);
  // The length is counted in bytes and must match exactly; a missing key, another type or another
  // length all give nullopt, so the caller has one case to report.
  if (found == data.end() || !found->is_string() || found->get_ref<const std::string&>().size() != size)
    return std::nullopt;
  return found->get<std::string>();
}

Result<std::string> read_install_id(desktop_core::sql::Connection& db) {
  auto select = db.prepare("SELECT install_id FROM desktop_cloud WHERE id=1");
  if (!select) return failure(device_config_failed_text);
  auto row = select->next_row<std::string>();
  if (!row || !*row) return failure(device_config_failed_text);
  return std::get<0>(**row);
}

// One transaction on the row; any failure rolls back and gives the table's text.
template <class Update>
Result<void> rewrite_link(const std::filesystem::path& store_path, Update&& update) {
  // The row is made before the transaction starts, so the UPDATE of a caller finds row 1 to
  // change.
  ZARN_TRY(db, ensure_desktop_cloud_row(store_path));
  auto rolled_back = [&db] {
    // When BEGIN itself fails there is no transaction to undo, hence the test before the rollback.
    if (db.in_transaction()) db.rollback_quietly();
    return failure(device_config_failed_text);
  };
  // The chain stops at the first failure, so COMMIT is reached only after the pairing rows are
  // deleted and the update has succeeded; both changes land together or not at all. The update
  // callback must return something that tests as true on success.
  if (!db.exec("BEGIN DEFERRED") || !db.exec("DELETE FROM desktop_pairing") || !update(db) || !db.exec("COMMIT"))
    return rolled_back();
  return {};
}

// Does the cancelling for pairing and forgetting, and turns desktop_core errors into the plain
// text that this namespace's results carry.
Result<void> cancel_unfinished_dispatch(const Cloud& cloud) {
  auto store = desktop_core::open_state_database(cloud.store_path);
  if (!store) return std::unexpected(desktop_core::message_text(store.error()));
  auto cancelled = desktop_core::cancel_unfinished_dispatch_tasks(*store);
  if (!cancelled) return std::unexpected(desktop_core::message_text(cancelled.error()));
  return {};
}

CloudStatus plain_status(std::string base_url, CloudLinkStatus status, std::string_view message) {
  CloudStatus out;
  out.base_url = std::move(base_url);
  out.status = status;
  out.message = std::string(message);
  return out;
}

// A missing member or one that isn't an integer, such as "5" or 5.0, counts as 0 rather than
// failing the whole status.
std::int64_t count_of(const Json& data, std::string_view key) {
  const auto found = data.find(key);
  if (found == data.end() || !found->is_number_integer()) return 0;
  // Values above INT64_MAX would turn negative in the signed read below: 9223372036854775808 would
  // come out as the lowest int64. They give 0 instead.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  return found->get<std::int64_t>();
}

// Only a missing or malformed shop list is an error. Targets and counts are optional, and their
// absence leaves an empty list or 0.
Result<CloudStatus> connected_status(std::string base_url, const Json& data, std::string_view install_id) {
  if (!data.is_object()) return failure(device_shops_invalid_text);
  const auto shops = data.find("shops");
  if (shops == data.end() || !shops->is_array()) return failure(device_shops_invalid_text);
  CloudStatus out = plain_status(std::move(base_url), CloudLinkStatus::Connected, model::cloud_message_connected);
  for (const auto& shop : *shops) out.shops.emplace_back(shop);
  if (const auto targets = data.find("targets"); targets != data.end() && targets->is_array()) {
    for (const auto& target : *targets) {
      // The target is kept before its members are looked at, so the status also lists targets that
      // can't be matched to a live shop.
      out.targets.emplace_back(target);
      if (!target.is_object()) continue;
      const auto mall = target.find("mallId");
      const auto profile = target.find("profileId");
      if (mall == target.end() || !mall->is_string() || profile == target.end() || !profile->is_string()) continue;
      const auto& mall_id = mall->get_ref<const std::string&>();
      // The key hashes the install id together with the shop, so a target bound to a browser
      // profile or made by another installation doesn't match and stays out of session_profiles.
      if (profile->get_ref<const std::string&>() == live_shop_key(install_id, mall_id))
        out.session_profiles[mall_id] = profile->get<std::string>();
    }
  }
  out.allowed_shop_count = count_of(data, "allowedShopCount");
  out.configured_shop_count = count_of(data, "configuredShopCount");
  return out;
}

// A live connection of the snapshot that shows the shop for this account
// (or any account, when it takes desktop dispatch), and carries the profile
// when one was given.
bool has_matching_connection(std::span<const desktop_core::ConnectionSession> connections,
                             const model::BrowserShopInput& shop, std::string_view account_id,
                             const std::optional<std::string>& profile_id) {
  for (const auto& c : connections) {
    if (c.subject_id != shop.subject_id || c.shop_id != shop.mall_id) continue;
    // Subject and shop have to match in any case; desktop_dispatch lifts only the account
    // condition.
    if (!c.desktop_dispatch && c.account_id != account_id) continue;
    if (profile_id && c.profile_id != *profile_id) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string live_shop_key(std::string_view install_id, std::string_view shop_id) {
  const std::string seed = "live-shop:" + std::string(install_id) + ":" + std::string(shop_id);
  auto digest = platform::sha256(bytes_of(seed));
  // Sets the UUID version digit to 8 and, two bytes on, the variant bits to binary 10. For example
  // 0x3C in byte 6 becomes 0x8C, and 0xFF in byte 8 becomes 0xBF. The same install and shop have
  // to give the same key every time, since stored bindings are recognised by it.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  // Half of the 32-byte digest is used: 16 bytes give the 32 hex digits that are split 8-4-4-4-12.
  const std::string hex = desktop_core::text::lower_hex(std::span(digest).first(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The text is returned as it came, not rewritten to one form, so two spellings of the same UUID
// stay different strings.
std::optional<std::string> valid_device_id(std::string_view text) {
  if (!parse_uuid(text)) return std::nullopt;
  return std::string(text);
}

bool shops_match_platform(std::span<const Value> shops, std::string_view mall_id) {
  for (const auto& shop : shops) {
    if (!shop.is_object()) continue;
    const auto platform = shop.find("platform");
    const auto mall = shop.find("mallId");
    // The integer test matters because the JSON comparison would also take 1.0 as equal to 1.
    if (platform == shop.end() || !platform->is_number_integer() || *platform != temu_platform) continue;
    if (mall != shop.end() && mall->is_string() && mall->get_ref<const std::string&>() == mall_id) return true;
  }
  return false;
}

PairingVerifier new_pairing_verifier() {
  // Two random UUID texts are joined as the seed, and their digest, not the UUIDs, becomes the
  // verifier.
  const std::string seed = desktop_core::new_uuid_v4_text() + desktop_core::new_uuid_v4_text();
  const auto digest = platform::sha256(bytes_of(seed));
  PairingVerifier out;
  out.verifier = base64url_unpadded(digest);
  // The hash covers the 43 characters of the verifier text, not the 32 raw digest bytes behind it.
  out.hash = desktop_core::text::lower_hex(platform::sha256(bytes_of(out.verifier)));
  return out;
}

Result<CloudStatus> pair_device(const Cloud& cloud) {
  // Read before the login, so a change that falls between the two reads already shows up in the
  // later checks.
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return failure(sign_in_first_text);
  if (login->device_only) return failure(relogin_before_pairing_text);
  ZARN_TRY(base, normalize_multistore_base(login->base_url));
  const std::string device_base = base + std::string(device_api_suffix);
  const auto verifier = new_pairing_verifier();
  std::string install_id;
  {
    // The inner block ends the connection's life before the first request, so no database handle
    // stays open while waiting for the service.
    ZARN_TRY(db, ensure_desktop_cloud_row(cloud.store_path));
    ZARN_TRY(read, read_install_id(db));
    install_id = std::move(read);
  }
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));

  ZARN_TRY(client, http_client(cloud));
  // The first request carries the login token and only the hash. The verifier itself follows in
  // the exchange, which ties the two requests together without sending the login token again.
  auto start = json_request("POST", device_base + "/pairings",
                            Json{{"installId", install_id}, {"verifierHash", verifier.hash}});
  start.set_header("token", login->token);
  ZARN_TRY(started, send_and_read_envelope(*client, std::move(start)));
  const auto code = text_of_size(started, "pairingCode", pairing_secret_bytes);
  if (!code) return failure(pairing_code_invalid_text);
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));

  auto exchange = json_request("POST", device_base + "/pairings/exchange",
                               Json{{"installId", install_id}, {"pairingCode", *code}, {"verifier", verifier.verifier}});
  ZARN_TRY(exchanged, send_and_read_envelope(*client, std::move(exchange)));
  const auto device_token = text_of_size(exchanged, "deviceToken", pairing_secret_bytes);
  if (!device_token) return failure(device_token_invalid_text);
  const auto id_member = exchanged.is_object() ? exchanged.find("deviceId") : exchanged.end();
  const auto device_id = id_member != exchanged.end() && id_member->is_string()
                             ? valid_device_id(id_member->get_ref<const std::string&>())
                             : std::nullopt;
  if (!device_id) return failure(device_id_invalid_text);
  // Encryption comes before the lock is taken, so a failure here leaves the stored link untouched
  // and the lock is held for less time.
  ZARN_TRY(blob, desktop_core::protect_with_dpapi(*device_token));

  {
    // Held to the end of this block. The generation and account are compared again under it, so
    // another holder of the lock can't change the link between the compare and the store. The
    // block closes before the status refresh, which sends requests.
    const auto operation = lock_device_operation(cloud);
    if (!operation) return std::unexpected(operation.error());
    ZARN_TRY(current, device_generation(cloud));
    if (current != generation) return failure(pairing_changed_text);
    ZARN_TRY(account, current_account_id(cloud));
    if (!account || *account != login->account_id) return failure(pairing_changed_text);
    ZARN_TRY_VOID(rewrite_link(cloud.store_path, [&](desktop_core::sql::Connection& db) {
      auto update = db.prepare(
          "UPDATE desktop_cloud SET base_url=:base_url,account_id=:account_id,verifier=NULL,token=:token,"
          "device_id=:device_id WHERE id=1");
      return update &&
             update->bind_named(
                 {{":base_url", base}, {":account_id", login->account_id}, {":token", blob}, {":device_id", *device_id}}) &&
             update->step();
    }));
    // Advanced only after the commit: operations still holding the old generation now fail their
    // next check, and the refresh below reads the new one.
    ZARN_TRY_VOID(advance_device_generation(cloud));
    ZARN_TRY_VOID(cancel_unfinished_dispatch(cloud));
  }
  return refresh_device_status(cloud);
}

// Needs a signed-in account but doesn't ask that it be the linked one. Nothing is sent to the
// service; the link is cleared locally.
Result<void> forget_device(const Cloud& cloud) {
  const auto operation = lock_device_operation(cloud);
  if (!operation) return std::unexpected(operation.error());
  ZARN_TRY(account, current_account_id(cloud));
  if (!account) return failure(sign_in_first_text);
  ZARN_TRY_VOID(rewrite_link(cloud.store_path, [](desktop_core::sql::Connection& db) {
    // install_id is left in place, so a later pairing names the same installation and live shop
    // keys come out unchanged.
    return static_cast<bool>(db.exec(
        "UPDATE desktop_cloud SET base_url='',account_id='',verifier=NULL,token=NULL,device_id=NULL WHERE id=1"));
  }));
  ZARN_TRY_VOID(advance_device_generation(cloud));
  return cancel_unfinished_dispatch(cloud);
}

Result<CloudStatus> refresh_device_status(const Cloud& cloud) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return plain_status("", CloudLinkStatus::Disconnected, model::cloud_message_signed_out);
  ZARN_TRY(link, read_device_link_row(cloud.store_path));
  // A failed environment check is reported here as "not linked" instead of as an error. A new or
  // forgotten row has an empty account_id, which differs from a signed-in account's id and ends
  // here too.
  if (!check_device_environment(cloud, link.base_url) || link.account_id != login->account_id)
    return plain_status(login->base_url, CloudLinkStatus::Disconnected, model::cloud_message_not_linked);
  if (!link.token) {
    // A device id without a token means the device was paired and its token has since gone, so the
    // user is asked to authorize again; with neither, there is no link.
    if (!link.device_id)
      return plain_status(link.base_url, CloudLinkStatus::Disconnected, model::cloud_message_not_linked);
    return plain_status(link.base_url, CloudLinkStatus::ReauthorizationRequired, model::cloud_message_reauthorize);
  }
  ZARN_TRY(base, check_device_environment(cloud, link.base_url));
  ZARN_TRY(token, desktop_core::unprotect_with_dpapi(*link.token));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, link.account_id));
  const DeviceCall call{base + std::string(device_api_suffix), std::move(token), generation, link.account_id};
  ZARN_TRY(renewed, renew_device_if_due(cloud, call));
  if (std::holds_alternative<DeviceRejected>(renewed)) {
    // The encrypted token read above goes along with the generation, naming the token that was
    // rejected rather than whatever the row holds by now.
    ZARN_TRY_VOID(drop_rejected_device_token(cloud, generation, *link.token));
    return plain_status(link.base_url, CloudLinkStatus::ReauthorizationRequired, model::cloud_message_reauthorize);
  }
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, link.account_id));
  return connected_status(link.base_url, std::get<Json>(renewed), link.install_id);
}

Result<std::vector<Value>> fetch_account_shops(const Cloud& cloud) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return failure(model::cloud_message_signed_out);
  ZARN_TRY(base, normalize_multistore_base(login->base_url));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
  // A device-only login takes its list from the device link. When that link isn't connected the
  // status has no shops, so the result is an empty list, not an error.
  if (login->device_only) {
    ZARN_TRY(status, refresh_device_status(cloud));
    return std::move(status.shops);
  }
  ZARN_TRY(client, http_client(cloud));
  auto request = make_request("GET", base + std::string(account_shops_path));
  request.set_header("token", login->token);
  // The result is kept unopened until the check below, so a changed login or link is reported
  // ahead of any request error it may have caused.
  auto sent = send_and_read_json(*client, std::move(request));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
  ZARN_TRY(reply, std::move(sent));
  // A refused login token isn't final: a working device link can still supply the shops. If the
  // link isn't connected, the original reply goes on to the usual envelope handling.
  if (integer_code(reply) == code_token_refused) {
    ZARN_TRY(status, refresh_device_status(cloud));
    if (status.status == CloudLinkStatus::Connected) return std::move(status.shops);
  }
  ZARN_TRY(data, read_envelope_data(reply));
  if (!data.is_array()) return failure(account_shops_invalid_text);
  std::vector<Value> shops;
  for (const auto& shop : data) shops.emplace_back(shop);
  return shops;
}

Result<void> bind_browser_shops(const Cloud& cloud, std::optional<std::string> profile_id, std::optional<std::string> expected_account,
                                std::span<const model::BrowserShopInput> shops) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(account_id, require_account_id(cloud));
  ZARN_TRY(link, read_device_link_row(cloud.store_path));
  if (link.account_id != account_id) return failure(binding_account_mismatch_text);

  std::string target;
  // Without a profile the caller must name the expected account; with one, the account is compared
  // only if given. So a profile alone skips this block, while neither a profile nor an account
  // fails at the first test.
  if (!profile_id || expected_account) {
    if (!expected_account || *expected_account != account_id) return failure(binding_account_changed_text);
    if (!profile_id) {
      // A live shop key stands for a single shop, so exactly one is accepted; front() relies on
      // this.
      if (shops.size() != 1) return failure(binding_choose_one_shop_text);
      target = live_shop_key(link.install_id, shops.front().mall_id);
    }
  }
  if (profile_id) {
    // The profile is looked up under the owner key of the current login, so an id that exists only
    // for another owner is refused.
    ZARN_TRY(owner_key, login_owner_key(cloud));
    const auto profiles = app::browser_profiles_state(cloud.store_path.parent_path());
    ZARN_TRY(exists, app::browser_profile_exists(profiles, owner_key, *profile_id));
    if (!exists) return failure(binding_profile_missing_text);
    target = *profile_id;
  }

  auto store = desktop_core::open_state_database(cloud.store_path);
  if (!store) return failure(binding_connections_unreadable_text);
  auto snapshot = desktop_core::read_local_snapshot(*store);
  if (!snapshot) return failure(binding_connections_unreadable_text);
  // The limit is tested before the loop, which scans the connections for each shop. An empty list
  // passes when a profile is given and is sent as such.
  if (shops.size() > max_bound_shops) return failure(binding_shops_refused_text);
  for (const auto& shop : shops) {
    // One shop without a matching connection refuses the whole request, since the list is sent as
    // a replacement and not shop by shop.
    if (shop.platform != temu_platform || !has_matching_connection(snapshot->connections, shop, account_id, profile_id))
      return failure(binding_shops_refused_text);
  }

  if (!link.token) return failure(binding_not_paired_text);
  ZARN_TRY(token, desktop_core::unprotect_with_dpapi(*link.token));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, account_id));
  ZARN_TRY(base, check_device_environment(cloud, link.base_url));
  const DeviceCall call{base + std::string(device_api_suffix), std::move(token), generation, account_id};
  // Only the error matters here: it stops the binding early if no client can be had, and the
  // client itself isn't used.
  ZARN_TRY_VOID(http_client(cloud));
  auto request = json_request("POST", call.device_base + "/browser-shops/replace",
                              Json{{"profileId", target}, {"shops", model::to_json(shops)}});
  // As with the account shops, the generation and account are checked before the reply's own error
  // is passed on.
  auto sent = send_device_request(cloud, std::move(request), call);
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, account_id));
  ZARN_TRY_VOID(std::move(sent));
  return {};
}

}  // namespace zarn::cloud
