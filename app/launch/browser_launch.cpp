// The profile launch in the order the decision is made: the row, the
// executable, the launch intent (pre-fill needs the extension or a live
// port), then either a stored pre-fill for the connected extension, a vendor
// client, guidance to open by hand, or a browser on the page the target
// decision picked. One connection to the profile database serves every step.
// Each failure is answered with one text; those with a reason also write one
// Warn line, so `fail` is the only place that pairs the two.
#include "launch/browser_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "blocking.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/browser_login.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "diagnostics/task_diagnostics.hpp"
#include "launch/extension_setup_page.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/process_start.hpp"
#include "platform/secret.hpp"
#include "release_package/layout.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace {

using model::Browser;
using model::BrowserOpen;
using model::ProfileLaunchMode;

// Indexed by the numeric value of BrowserOpen in launch_browser_profile, so the order and count
// here must follow that enum; a new intent needs its name added in the same position.
constexpr std::array<std::string_view, 6> intent_debug_names{"Open",     "Login",   "Manual",
                                                             "ConfirmExtension", "Prefill", "Extensions"};
// Indexed by the numeric value of ProfileLaunchMode. Four names are enough because
// PrefillConnected, VendorClient and ManualInBrowser return from launch_browser_profile before the
// lookup; the modes that reach it must keep the enum values 0 to 3 in this order.
constexpr std::array<std::string_view, 4> started_mode_debug_names{"Manual", "Assisted", "Setup", "Prefill"};

// Both queries also filter by owner key, so a profile of another owner looks the same as one that
// does not exist.
constexpr std::string_view read_row_sql =
    "SELECT browser, profile_revision, profile_id FROM browser_profile WHERE id = :id AND owner_key = :owner_key";
constexpr std::string_view read_account_sql =
    "SELECT account_blob FROM browser_profile WHERE profile_id = :profile_id AND owner_key = :owner_key";

// The position of the text in browser_names is the enum value, so that array must list the names
// in the order of Browser. Text not in the array gives nullopt, which the launch later answers as
// a missing browser.
std::optional<Browser> browser_kind(std::string_view text) {
  const auto found = std::ranges::find(model::browser_names, text);
  if (found == model::browser_names.end()) return std::nullopt;
  return static_cast<Browser>(found - model::browser_names.begin());
}

// An empty kind compares unequal to every enumerator, so a true result here or in is_vendor_kind
// also means the optional may be dereferenced.
bool is_chromium_kind(std::optional<Browser> kind) {
  return kind == Browser::Chrome || kind == Browser::Edge || kind == Browser::Browser360;
}
bool is_vendor_kind(std::optional<Browser> kind) { return kind == Browser::Ziniao || kind == Browser::Zhanfu; }
// The intents a person can complete without help from the program. ConfirmExtension, Prefill and
// Extensions are left out, so for them a vendor client is not started and no by-hand guidance is
// given.
bool opens_by_hand(BrowserOpen intent) { return intent == BrowserOpen::Open || intent == BrowserOpen::Manual; }

void log_failure(const LaunchLogContext& context, std::string_view reason) {
  log_event(task_target, LogLevel::Warn,
            fmt::format("event=browser_open_failed profile={} browser={} intent={} reason={}", context.profile,
                        context.browser, context.intent, reason));
}

// The reason goes to the log and the text to the caller. The result converts to any cloud::Result,
// so a failing step can log and return in one statement.
std::unexpected<std::string> fail(const LaunchLogContext& context, std::string_view reason, std::string text) {
  log_failure(context, reason);
  return std::unexpected(std::move(text));
}

// An unreadable store is an error of its own rather than "not connected"; otherwise a log-in would
// silently fall back to opening the browser.
cloud::Result<bool> plugin_connected(const desktop_core::StateStore& store, std::string_view profile_id,
                                     const LaunchLogContext& context) {
  auto live = desktop_core::live_plugin_profiles(store);
  if (!live) return fail(context, "plugin_status_unavailable", std::string(plugin_ports_unreadable_text));
  return live->contains(std::string(profile_id));
}

// The pre-fill for the extension that is already connected: nothing starts.
cloud::Result<ProfileLaunchMode> prefill_connected(desktop_core::sql::Connection& db, std::string_view owner_key,
                                                   std::string_view profile_id, std::int64_t login_expiry,
                                                   const LaunchLogContext& context) {
  // Two levels of answer: an error means the account could not be read, false means it was read
  // but is not a supported number. The check is made here too because a direct Prefill request
  // arrives without having read the account.
  auto supported = read_profile_account(db, owner_key, profile_id);
  if (!supported) return fail(context, "browser_target_unavailable", std::move(supported).error());
  if (!*supported) return fail(context, "browser_target_unavailable", std::string(prefill_unsupported_text));
  // Whatever hand-over record an earlier launch left for this profile goes first, so that the new
  // request replaces it.
  if (auto cleared = desktop_core::clear_browser_login_for_profile(db, profile_id); !cleared)
    return fail(context, "browser_target_unavailable", std::move(cleared).error());
  // A failure is already logged inside schedule_profile_prefill, so it is passed on here without a
  // second Warn line.
  ZARN_TRY_VOID(schedule_profile_prefill(db, owner_key, profile_id, login_expiry, context));
  log_event(task_target, LogLevel::Info,
            fmt::format("event=browser_prefill_requested profile={} browser={}", context.profile, context.browser));
  return ProfileLaunchMode::PrefillConnected;
}

// The ticket page applies only to an Edge profile without the managed
// extension whose log-in extension is enabled and carries the page.
bool has_ticket_page(const LaunchServices& services, const std::filesystem::path& folder) {
  // The lookup also yields the folder the extension is loaded from, and the page is checked on
  // disk there: an enabled extension that lacks the page, or has a directory under that name, does
  // not count.
  const auto lookup = services.read_preferences(folder, shopdesk::build::dispatch_login_extension_id);
  if (lookup.outcome != ExtensionPreferences::Outcome::Enabled) return false;
  const auto kind = platform::entry_kind(lookup.folder / login_page_file_name);
  return kind && *kind == platform::EntryKind::Regular;
}

// The installed host: beside this program, named through `current` when the
// program runs from its installed layout, so that a browser left running
// across an update still finds a host. Test builds may name another.
std::filesystem::path installed_native_host() {
  // In builds without the test seams this branch is discarded at compile time and the environment
  // is not consulted. An empty variable counts as unset.
  if constexpr (shopdesk::build::test_seams) {
    if (const char* host = std::getenv(shopdesk::build::seam::native_host); host && *host) return host;
  }
  // If the program's own path cannot be found, the bare file name is returned, without a folder.
  auto program = platform::current_exe();
  if (!program) return std::filesystem::path(native_host_file_name);
  return release_package::stable_program_path(*program).parent_path() / native_host_file_name;
}

}  // namespace

LaunchServices system_launch_services() {
  // The host path is worked out once, when the services are built; the callbacks look at the disk
  // afresh on each call.
  return LaunchServices{
      .discover = [](Browser kind) -> std::optional<std::filesystem::path> {
        const std::array kinds{kind};
        // Discovery takes a list of kinds and returns a map, so one kind is asked for and its
        // entry, if present, is moved out.
        auto found = discover_browser_executables(kinds);
        if (auto at = found.find(kind); at != found.end()) return std::move(at->second);
        return std::nullopt;
      },
      .install_state = [](const std::filesystem::path& folder) { return extension_install_state(folder); },
      .read_preferences = [](const std::filesystem::path& folder,
                             std::string_view id) { return read_extension_preferences(folder, id); },
      .start = [](const std::filesystem::path& program, std::span<const std::string> args,
                  const std::optional<std::filesystem::path>& folder) -> cloud::Result<void> {
        auto started = platform::start_detached(program, args, folder);
        if (!started) return std::unexpected(started.error().message);
        return {};
      },
      .native_host = installed_native_host(),
  };
}

std::string seller_centre_home_page() { return std::string(shopdesk::build::seller_centre_url); }

// The slash is added only when the configured address lacks one, so both ".../" and "..." end as
// ".../login" and never as "...//login".
std::string seller_centre_login_page() {
  std::string home(shopdesk::build::seller_centre_url);
  if (!home.ends_with('/')) home.push_back('/');
  return home + "login";
}

// The ticket is the URL fragment: the part after "#" does not take part in finding the page file,
// and the page's script can read it from its location. It is inserted without escaping.
std::string login_ticket_page(std::string_view ticket) {
  return fmt::format("chrome-extension://{}/{}#{}", shopdesk::build::dispatch_login_extension_id,
                     login_page_file_name, ticket);
}

// The parsed UUID is printed, not the stored text, so a malformed id becomes "None" and cannot put
// spaces or extra fields into the key=value log line.
std::string profile_log_value(std::string_view profile_id) {
  const auto uuid = cloud::parse_uuid(profile_id);
  return uuid ? fmt::format("Some({})", *uuid) : std::string("None");
}

// Builds the text without writing anything. The registration file beside the host is preferred; if
// it is absent, is not a JSON object or has an unacceptable name, the built-in manifest is used
// and no error is reported.
NativeHostManifest native_host_manifest(const std::filesystem::path& host) {
  const std::string host_path = platform::path_to_utf8(host);
  // The name becomes a file name, so it is held to lower-case letters, digits, "_" and ".", with
  // no dot at either end and no two in a row. "com.zarn.shopdesk" passes; ".a", "a..b", "A.b" and
  // "a/b" fail, so the file cannot land outside the manifest folder.
  auto valid_name = [](std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
      return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; });
  };
  // An installation that registers the host for the official extension puts
  // the manifest beside it; a browser needs only the absolute path added.
  if (auto bytes = platform::read_file(host.parent_path() / "official-native-host.json")) {
    // Parsing with exceptions turned off gives a discarded value for bad JSON, which fails
    // is_object() and leads to the built-in manifest. The ordered type keeps the keys in the order
    // of the source file.
    auto parsed = desktop_core::json::Ordered::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string() &&
        valid_name(parsed["name"].get<std::string>())) {
      // Just the path is replaced; the remaining keys, including the origins the file allows, are
      // kept as registered.
      parsed["path"] = host_path;
      return {parsed["name"].get<std::string>() + ".json", parsed.dump()};
    }
  }
  desktop_core::json::Ordered manifest = {
      {"name", native_host_name},
      {"description", "ShopDesk native host"},
      {"path", host_path},
      {"type", "stdio"},
      {"allowed_origins", desktop_core::json::Ordered::array()},
  };
  // Chromium expects each allowed origin in full, with the trailing slash and without wildcards;
  // an extension not listed is refused when it tries to connect to the host.
  for (const auto id : {shopdesk::build::v1_extension_id, shopdesk::build::dispatch_login_extension_id,
                        shopdesk::build::dispatch_extension_id, shopdesk::build::greeting_extension_id})
    manifest["allowed_origins"].push_back(fmt::format("chrome-extension://{}/", id));
  return {std::string(native_host_name) + ".json", manifest.dump()};
}

// Called before each browser start, so the manifest follows the host's current path even if it has
// moved since the last launch.
cloud::Result<void> write_native_host_manifest(const std::filesystem::path& user_data,
                                               const std::filesystem::path& host) {
  const auto folder = user_data / "NativeMessagingHosts";
  const auto manifest = native_host_manifest(host);
  if (auto made = platform::create_private_dirs(folder); !made) return std::unexpected(made.error().message);
  // Truncation matters when the new manifest is shorter than the old one: leftover bytes after the
  // closing brace would make the JSON invalid. The other flags refuse a link or anything but a
  // regular file at this path.
  auto file = platform::File::open(folder / manifest.file_name,
                                   {.write = true, .create = true, .truncate = true, .no_follow = true,
                                    .regular_only = true});
  if (!file) return std::unexpected(file.error().message);
  if (auto written = file->write_all(manifest.text); !written) return std::unexpected(written.error().message);
  return {};
}

// The account is decrypted just long enough to test its form. Callers learn yes or no, and the
// number itself does not leave this function.
cloud::Result<bool> read_profile_account(desktop_core::sql::Connection& db, std::string_view owner_key,
                                         std::string_view profile_id) {
  const auto unavailable = [] { return std::unexpected(std::string(browser_profiles_failed_text)); };
  auto select = db.prepare(read_account_sql);
  if (!select || !select->bind_named({{":profile_id", profile_id}, {":owner_key", owner_key}})) return unavailable();
  auto row = select->next_row<std::optional<std::vector<std::uint8_t>>>();
  // A failed step, no matching row and a NULL account column all give the same general text; the
  // order of the tests keeps each dereference valid.
  if (!row || !*row || !std::get<0>(**row)) return unavailable();
  auto account = desktop_core::unprotect_with_dpapi(*std::get<0>(**row));
  if (!account) return std::unexpected(std::move(account).error());
  const bool mobile = desktop_core::normalize_mobile_number(*account).has_value();
  // The plain text is overwritten before the string releases its memory, and after the check
  // above, which still needs to read it.
  platform::secure_wipe(account->data(), account->size());
  return mobile;
}

// Picks the mode and page and prepares the hand-over records, but starts nothing. With the
// extension enabled, Open, Manual and ConfirmExtension lead to the home page and Prefill to the
// log-in page. Without it, Edge may get the ticket page for Open or ConfirmExtension; otherwise
// Open leads to the setup page (the home page for Browser360), Manual to the home page, and
// ConfirmExtension and Prefill fail.
cloud::Result<BrowserTarget> resolve_browser_target(desktop_core::sql::Connection& db, const LaunchServices& services,
                                                    std::string_view owner_key, std::string_view profile_id,
                                                    std::int64_t login_expiry, const std::filesystem::path& folder,
                                                    Browser kind, BrowserOpen intent) {
  // The launcher turns login into open or prefill and serves extensions
  // itself; reaching here with either is a fault of ours, not the user's.
  if (intent == BrowserOpen::Login || intent == BrowserOpen::Extensions)
    return std::unexpected(std::string(interrupted_text));
  // Any state other than Enabled, such as one that could not be determined, is treated as having
  // no usable extension.
  const bool enabled = services.install_state(folder) == model::OfficialPluginStatus::Enabled;
  if (intent == BrowserOpen::Prefill) {
    if (!enabled) return std::unexpected(std::string(prefill_needs_extension_text));
    ZARN_TRY(supported, read_profile_account(db, owner_key, profile_id));
    if (!supported) return std::unexpected(std::string(prefill_unsupported_text));
    // This only removes the old record. The new request is stored by launch_browser_profile once
    // the browser has started, so a failed start leaves none behind.
    ZARN_TRY_VOID(desktop_core::clear_browser_login_for_profile(db, profile_id));
    return BrowserTarget{ProfileLaunchMode::Prefill, seller_centre_login_page()};
  }
  // Manual is excluded because that intent asks for a plain page without assistance.
  // ConfirmExtension is let through, so an Edge profile with the ticket page need not fail the
  // check for the managed extension.
  if (intent != BrowserOpen::Manual && kind == Browser::Edge && !enabled && has_ticket_page(services, folder)) {
    ZARN_TRY(ticket, desktop_core::issue_login_ticket(db, owner_key, profile_id, login_expiry));
    return BrowserTarget{ProfileLaunchMode::Assisted, login_ticket_page(ticket)};
  }
  // From here on no hand-over is wanted, so a ticket or pre-fill left by an earlier launch must
  // not be redeemed by the browser about to open.
  ZARN_TRY_VOID(desktop_core::clear_browser_login_for_profile(db, profile_id));
  // The empty page tells the caller to write the setup page, which needs the profile folder to
  // exist. Browser360 skips the setup and continues to the home page below.
  if (intent == BrowserOpen::Open && kind != Browser::Browser360 && !enabled)
    return BrowserTarget{ProfileLaunchMode::Setup, std::nullopt};
  if (intent == BrowserOpen::Open || intent == BrowserOpen::Manual || enabled)
    return BrowserTarget{ProfileLaunchMode::Manual, seller_centre_home_page()};
  // Reached by ConfirmExtension alone, when the extension is still not enabled: the other intents
  // have returned by now.
  return std::unexpected(std::string(extension_still_missing_text));
}

// The one place that stores a pre-fill request, shared by the connected extension and the freshly
// started browser, so both log a failure with the same reason.
cloud::Result<void> schedule_profile_prefill(desktop_core::sql::Connection& db, std::string_view owner_key,
                                             std::string_view profile_id, std::int64_t login_expiry,
                                             const LaunchLogContext& context) {
  auto scheduled = desktop_core::schedule_login_prefill(db, owner_key, profile_id, login_expiry);
  if (!scheduled) return fail(context, "prefill_schedule_failed", std::move(scheduled).error());
  return {};
}

cloud::Result<ProfileLaunchMode> launch_browser_profile(const BrowserProfiles& profiles,
                                                        const desktop_core::StateStore& store,
                                                        const LaunchServices& services, std::string_view owner_key,
                                                        std::int64_t login_expiry, std::int64_t id,
                                                        BrowserOpen intent) {
  ZARN_TRY(db, open_browser_profiles_db(profiles));
  std::string browser;
  std::int64_t revision = 0;
  std::string profile_id;
  {
    // The statement lives in this block so that it is destroyed before later steps write through
    // the same connection.
    auto select = db.prepare(read_row_sql);
    if (!select || !select->bind_named({{":id", id}, {":owner_key", owner_key}}))
      return std::unexpected(std::string(browser_profiles_failed_text));
    // The types, and the std::tie below, follow the column order of read_row_sql. A failed read
    // and an absent row are told apart: the latter means the profile was deleted.
    auto row = select->next_row<std::string, std::int64_t, std::string>();
    if (!row) return std::unexpected(std::string(browser_profiles_failed_text));
    if (!*row) return std::unexpected(std::string(profile_deleted_text));
    std::tie(browser, revision, profile_id) = std::move(**row);
  }
  // Keeps the intent as requested. A log-in that turns into a pre-fill is still logged as
  // intent=Login, with the outcome in the mode field.
  const LaunchLogContext context{profile_log_value(profile_id), browser,
                                 std::string(intent_debug_names[static_cast<std::size_t>(intent)])};
  const auto folder = browser_profile_directory(profiles, id, revision);
  const auto kind = browser_kind(browser);
  // Filled for Chromium kinds only. It stays empty for a vendor kind even when its client is
  // installed; that client is looked up separately below. A value here also proves that kind is
  // set, which the later dereferences rely on.
  const auto executable = is_chromium_kind(kind) ? services.discover(*kind) : std::nullopt;
  // Evaluated on demand, so intents that do not ask leave the folder's preferences unread. Without
  // an executable the extension counts as not enabled, whatever the folder holds.
  const auto extension_enabled = [&] {
    return executable && services.install_state(folder) == model::OfficialPluginStatus::Enabled;
  };

  // The working intent, which the steps below may change; `intent` keeps the request, and a few
  // decisions still depend on it.
  BrowserOpen launch_intent = intent;
  if (intent == BrowserOpen::Login || intent == BrowserOpen::Prefill) {
    bool try_connected = false;
    // Login never goes further as Login. An unsupported account becomes Open, an enabled extension
    // makes it Prefill, and otherwise a live plug-in connection is tried. For a vendor kind the
    // extension test is always false, so a supported account goes to the connection test.
    if (intent == BrowserOpen::Login) {
      ZARN_TRY(supported, read_profile_account(db, owner_key, profile_id));
      if (!supported)
        launch_intent = BrowserOpen::Open;
      else if (extension_enabled())
        launch_intent = BrowserOpen::Prefill;
      else
        try_connected = true;
    } else if (!extension_enabled()) {
      try_connected = true;
    }
    if (try_connected) {
      ZARN_TRY(connected, plugin_connected(store, profile_id, context));
      if (connected) return prefill_connected(db, owner_key, profile_id, login_expiry, context);
      // With no live connection a direct Prefill request ends here, because it has no other
      // meaning; a Login falls back to Open and the user signs in by hand.
      if (intent == BrowserOpen::Prefill) return fail(context, "plugin_not_connected", std::string(plugin_not_connected_text));
      launch_intent = BrowserOpen::Open;
    }
  }

  if (is_vendor_kind(kind) && opens_by_hand(launch_intent)) {
    // If no client is found, control falls through to the by-hand guidance below instead of
    // failing.
    if (const auto client = services.discover(*kind)) {
      // The client gets no arguments, so neither the managed folder nor a page is handed to it; it
      // runs with its own folder as working directory.
      if (!services.start(*client, {}, client->parent_path()))
        return fail(context, "vendor_client_spawn_failed", std::string(vendor_client_spawn_failed_text));
      log_event(task_target, LogLevel::Info,
                fmt::format("event=browser_open_requested profile={} browser={} intent={} mode=vendor_client",
                            context.profile, context.browser, context.intent));
      return ProfileLaunchMode::VendorClient;
    }
  }

  if (!executable) {
    // Guidance counts as success, since the user can open these browsers alone. A missing Chrome
    // or Edge, an unknown browser name, and intents such as ConfirmExtension go on to the error
    // below.
    if ((kind == Browser::Browser360 || is_vendor_kind(kind)) && opens_by_hand(launch_intent)) {
      log_event(task_target, LogLevel::Info,
                fmt::format("event=browser_open_guided profile={} browser={} intent={}", context.profile,
                            context.browser, context.intent));
      return ProfileLaunchMode::ManualInBrowser;
    }
    return fail(context, "browser_executable_missing", std::string(browser_missing_text));
  }

  // A browser started on its own user-data folder looks for native hosts
  // only inside it, so the host's manifest goes there before every start.
  if (!platform::create_private_dirs(folder) || !write_native_host_manifest(folder, services.native_host))
    return fail(context, "profile_directory_unavailable", std::string(profile_directory_failed_text));

  BrowserTarget target;
  // Handled here because resolve_browser_target rejects this intent. No hand-over record is
  // cleared or issued on this path.
  if (intent == BrowserOpen::Extensions) {
    target = {ProfileLaunchMode::Manual, kind == Browser::Edge ? "edge://extensions/" : "chrome://extensions/"};
  } else {
    auto resolved = resolve_browser_target(db, services, owner_key, profile_id, login_expiry, folder, *kind,
                                           launch_intent);
    // resolve_browser_target returns plain texts without logging, so its failures get their Warn
    // line here.
    if (!resolved) return fail(context, "browser_target_unavailable", std::move(resolved).error());
    target = std::move(*resolved);
    // The Setup mode arrives without a page. It is filled in here, after the folder has been
    // created, so the page is set in every case when the arguments are built.
    if (!target.page) {
      auto page = write_extension_setup_page(folder, *kind);
      if (!page) return fail(context, "extension_setup_unavailable", std::move(page).error());
      target.page = std::move(*page);
    }
  }

  // The folder keeps this browser's cookies and extensions apart from the user's own, and the
  // fixed "Default" profile avoids a profile picker. Each argument is a separate string, so spaces
  // in the path need no quoting here.
  const std::array<std::string, 3> args{"--user-data-dir=" + platform::path_to_utf8(folder),
                                        "--profile-directory=Default", *target.page};
  if (!services.start(*executable, args, std::nullopt)) {
    // Logged without `fail` because the clean-up must come before the return. A ticket issued
    // above would otherwise outlive a browser that never opened; if the clean-up itself fails, its
    // error is returned instead.
    log_failure(context, "browser_spawn_failed");
    if (intent != BrowserOpen::Extensions) ZARN_TRY_VOID(desktop_core::clear_browser_login_for_profile(db, profile_id));
    return std::unexpected(std::string(browser_spawn_failed_text));
  }
  // Stored after the start has succeeded. The event below is then logged only when the request is
  // in place as well.
  if (target.mode == ProfileLaunchMode::Prefill)
    ZARN_TRY_VOID(schedule_profile_prefill(db, owner_key, profile_id, login_expiry, context));
  log_event(task_target, LogLevel::Info,
            fmt::format("event=browser_open_requested profile={} browser={} intent={} mode={}", context.profile,
                        context.browser, context.intent,
                        started_mode_debug_names[static_cast<std::size_t>(target.mode)]));
  return target.mode;
}

cloud::Result<ProfileLaunchMode> open_browser_profile_as_owner(const BrowserProfiles& profiles,
                                                               const desktop_core::StateStore& store,
                                                               const LaunchServices& services,
                                                               std::string_view owner_key, std::int64_t login_expiry,
                                                               std::int64_t id, std::optional<BrowserOpen> intent) {
  return launch_browser_profile(profiles, store, services, owner_key, login_expiry, id,
                                intent.value_or(BrowserOpen::Open));
}

}  // namespace zarn::app
