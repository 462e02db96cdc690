// The toolbox portal. Checks and the web session run off the main thread;
// every window operation hops to it through `on_main`. The device state is
// read once at the start and confirmed again after each step that waited
// (the web request, each window build), so a login or device change in
// between never leaves a window of the old account standing.
#include "cloud/portal.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "blocking.hpp"
#include "cloud/cloud_log.hpp"
#include "cloud/toolbox_windows.hpp"
#include "cloud/url.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "shell/runtime.hpp"
#include "shopdesk/build_settings.hpp"
#include "app_context.hpp"

namespace zarn::cloud {

namespace {

using model::PortalPage;

// One row of the allow-list in toolbox_window_allows. The initializer_list refers to a backing
// array and owns nothing, so a row has to be initialised in place with static storage, as the
// table there is; a row filled from a temporary list would dangle.
struct SectionGrant {
  std::string_view section;
  std::initializer_list<std::string_view> commands;
};

// The site sizes also apply to the online support window, because portal_window_spec sets them
// before it looks at the session. Child windows get a size but no minimum.
constexpr int site_width = 1400;
constexpr int site_height = 850;
constexpr int site_min_width = 620;
constexpr int site_min_height = 520;
constexpr int local_width = 680;
constexpr int local_height = 460;
constexpr int support_width = 720;
constexpr int support_height = 510;
constexpr int local_min_width = 420;
constexpr int local_min_height = 320;
constexpr int child_width = 1180;
constexpr int child_height = 780;

// The local windows all load this one page; the init script from local_window_script tells it
// which section to show.
constexpr std::string_view local_page_path = "/index.html";
constexpr std::string_view payment_path = "/buy/payHtml";
constexpr std::string_view payment_title = "订单支付";
constexpr std::string_view child_title = "Valtmoren跨境工具箱";
constexpr std::string_view user_info_path = "/getUserInfo";

// Compared with the whole parsed path, so a longer path under one of these does not match. The
// script in portal_session_script has a list of its own, without /tool/toolEntry; a path added
// here does not get the session stored until it is added there too.
constexpr std::array<std::string_view, 6> portal_paths = {"/buy/pay",         "/buy/payHtml",       "/tool/toolEntry",
                                                          "/buy/memberPrice", "/recommend/center", "/buy/limitConsume"};
// The WeChat Pay web host and the Alipay and Tenpay domains.
constexpr std::array<std::string_view, 3> payment_hosts = {"pay.weixin.qq.com", "alipay.com", "tenpay.com"};

// Returns the text as a quoted, escaped JSON string, which lets it stand as a literal inside a
// script. dump() throws when the text is not valid UTF-8.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// One fixed label per page, so a second request for the same page finds the window that is already
// open.
std::string portal_label(std::string_view id) { return std::string(toolbox_portal_prefix) + std::string(id); }
std::string local_label(std::string_view id) { return std::string(toolbox_local_prefix) + std::string(id); }

// Runs `fn` on the main thread and hands its result back to the task.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_main(shell::App& app, F fn) {
  // The optional lets the job deliver a value whose type has no default constructor. The job
  // writes through references into this coroutine's frame and *result is read unchecked, so the
  // awaited call has to finish after the job has run. `fn` must return a value, since an optional
  // of void does not compile.
  std::optional<std::invoke_result_t<F&>> result;
  std::function<void()> job = [&result, &fn] { result.emplace(fn()); };
  co_await app.runtime().on_main(std::move(job));
  co_return std::move(*result);
}

Result<void> focus_existing_window(shell::App& app, const std::string& label) {
  auto& backend = app.backend();
  if (!backend.find_window(label)) return std::unexpected(std::string(toolbox_window_focus_failed_text));
  backend.unminimize(label);
  backend.focus(label);
  return {};
}

// The window just built goes again when the device or account changed meanwhile.
Result<void> recheck_new_window(shell::App& app, const Cloud& cloud, std::uint64_t generation,
                                std::string_view account, const std::string& label) {
  // The check's own error goes back to the caller, which then reports the changed device or
  // account and not a failed window. Call it on the main thread right after create_window, as it
  // may destroy the window.
  auto unchanged = ensure_device_unchanged(cloud, generation, account);
  if (!unchanged) app.backend().destroy(label);
  return unchanged;
}

// Runs on the main thread and builds the window without checking the account; the caller does that
// next with recheck_new_window.
Result<void> open_local_toolbox_window(shell::App& app, std::string_view calling_label, std::string_view section,
                                       std::string_view title, std::string_view account) {
  auto& backend = app.backend();
  const auto caller = backend.find_window(calling_label);
  // The origin comes from the calling window's current URL, so the new window's script and
  // navigation rule follow wherever the client's own pages are served from. A missing caller and
  // an unreadable URL end in the same error.
  const auto address = caller ? parse_url(caller->url) : std::nullopt;
  if (!address) return std::unexpected(std::string(calling_window_url_invalid_text));
  const bool support = section == portal_page_info(PortalPage::Support).id;
  shell::WindowSpec spec;
  spec.label = local_label(section);
  spec.title = std::string(title);
  spec.icon_png = app.config().icon_png;
  spec.width = support ? support_width : local_width;
  spec.height = support ? support_height : local_height;
  spec.min_width = local_min_width;
  spec.min_height = local_min_height;
  spec.page = shell::AppPage{std::string(local_page_path)};
  spec.init_scripts = {local_window_script(address->origin(), account, section)};
  spec.allow_navigation = [reference = caller->url](std::string_view target) {
    if (!same_origin_url(target, reference)) return false;
    const auto url = parse_url(target);
    return url && (url->path == "/" || url->path == local_page_path);
  };
  if (!backend.create_window(spec)) return std::unexpected(std::string(toolbox_window_failed_text));
  return {};
}

// The presence of a session picks the rules: with one, the window gets the session script, the
// path list and a handler for new windows; without one, as for online support, it gets a plain
// same-origin rule.
shell::WindowSpec portal_window_spec(shell::App& app, PortalPage page, const std::string& start,
                                     const std::optional<PortalSession>& session) {
  const auto info = portal_page_info(page);
  shell::WindowSpec spec;
  spec.label = portal_label(info.id);
  spec.title = std::string(info.title);
  spec.icon_png = app.config().icon_png;
  spec.width = site_width;
  spec.height = site_height;
  spec.min_width = site_min_width;
  spec.min_height = site_min_height;
  spec.page = shell::SitePage{start};
  if (!session) {
    // Any path on the start page's origin is allowed here, and no script is injected, so no token
    // reaches this page.
    spec.allow_navigation = [start](std::string_view target) { return same_origin_url(target, start); };
    return spec;
  }
  spec.init_scripts = {session->script};
  spec.allow_navigation = [base = session->site_base](std::string_view target) { return is_portal_page(target, base); };
  // The handler holds its own copy of the session, since it can fire long after the opening call
  // has returned. `app` is held by reference and must outlive the window.
  spec.on_new_window = [&app, held = *session](std::string_view url) { on_portal_new_window(app, held, url); };
  return spec;
}

// Session and URL are taken by value because the task is spawned detached and runs on after the
// callback that started it has returned.
asio::awaitable<void> portal_child_window_task(shell::App& app, PortalSession session, std::string url) {
  const Cloud* cloud = app.state<Cloud>();
  // The session may be old by the time the page asks for a child window. A changed device or
  // account ends the task quietly, as no caller waits for an answer.
  if (cloud == nullptr || !ensure_device_unchanged(*cloud, session.generation, session.account)) co_return;
  const auto requested = parse_url(url);
  // Decided once, from the URL the window was requested with. /buy/payHtml gives a payment window;
  // /buy/pay gives an ordinary child that cannot leave for the payment hosts.
  const bool payment = requested && requested->path == payment_path;
  shell::WindowSpec spec;
  // A fresh UUID per window lets several children stand side by side, unlike the portal pages with
  // their fixed labels.
  spec.label = std::string(toolbox_portal_prefix) + desktop_core::new_uuid_v4_text();
  spec.title = std::string(payment ? payment_title : child_title);
  spec.icon_png = app.config().icon_png;
  spec.width = child_width;
  spec.height = child_height;
  spec.page = shell::SitePage{url};
  spec.init_scripts = {session.script};
  // The payment window still accepts portal pages, so it can return to the site after the payment
  // host.
  spec.allow_navigation = [base = session.site_base, payment](std::string_view target) {
    return is_portal_page(target, base) || (payment && is_payment_page(target));
  };
  // Returns bool just to give on_main a value; nothing reads it. Capturing by reference works
  // because this coroutine stays suspended while the job runs.
  auto build = [&]() -> bool {
    if (!app.backend().create_window(spec)) {
      cloud_log(portal_log_target, app::LogLevel::Warn, child_window_failed_message);
      return false;
    }
    (void)recheck_new_window(app, *cloud, session.generation, session.account, spec.label);
    return true;
  };
  co_await on_main(app, std::move(build));
}

}  // namespace

// Takes the section from the label and looks for the command in that section's row.
// "toolbox-portal-local-support" may call open_toolbox_portal but not open_guide_download. A label
// without the local prefix or with an unknown section gets false, so site and child windows are
// refused.
bool toolbox_window_allows(std::string_view label, std::string_view command) noexcept {
  static const SectionGrant grants[] = {
      {"help", {"toolbox_documents", "record_user_action", "open_toolbox_article"}},
      {"announcement", {"toolbox_documents", "record_user_action", "open_toolbox_article"}},
      {"support", {"record_user_action", "open_toolbox_portal"}},
      {"download", {"record_user_action", "open_guide_download", "open_toolbox_article", "open_toolbox_destination"}},
  };
  if (!label.starts_with(toolbox_local_prefix)) return false;
  const auto section = label.substr(toolbox_local_prefix.size());
  for (const auto& grant : grants)
    if (grant.section == section) return std::ranges::find(grant.commands, command) != grant.commands.end();
  return false;
}

PortalPageInfo portal_page_info(PortalPage page) noexcept {
  // The enum value is the index, so the titles must stay in the order of the PortalPage
  // enumerators.
  const auto title = model::portal_page_titles[static_cast<std::size_t>(page)];
  switch (page) {
    case PortalPage::Order:
      return {"order", title, PortalKind::Site, "/buy/memberPrice?activeTab=1"};
    case PortalPage::Support:
      return {"support", title, PortalKind::Local, ""};
    case PortalPage::OnlineSupport:
      return {"online-support", title, PortalKind::External, ""};
    case PortalPage::Download:
      return {"download", title, PortalKind::Local, ""};
    case PortalPage::Promotion:
      return {"promotion", title, PortalKind::Site, "/recommend/center"};
    case PortalPage::Help:
      return {"help", title, PortalKind::Local, ""};
    case PortalPage::Announcement:
      return {"announcement", title, PortalKind::Local, ""};
  }
  return {"help", title, PortalKind::Local, ""};
}

bool same_origin_url(std::string_view url, std::string_view reference) {
  const auto target = parse_url(url);
  const auto base = parse_url(reference);
  return target && base && target->origin() == base->origin() && target->password.empty() && target->user.empty();
}

bool is_portal_page(std::string_view url, std::string_view site_base) {
  if (!same_origin_url(url, site_base)) return false;
  // Dereferenced below without a test, because same_origin_url has already parsed this same text.
  const auto target = parse_url(url);
  return std::ranges::find(portal_paths, target->path) != portal_paths.end();
}

// Accepts https with no user, password or parsed port, on a listed host or a subdomain of one.
bool is_payment_page(std::string_view url) {
  const auto target = parse_url(url);
  if (!target || target->scheme != "https" || !target->user.empty() || !target->password.empty() || target->port)
    return false;
  const std::string_view host = target->host;
  // The dot test keeps the suffix match on a label boundary. For mclient.alipay.com the character
  // before the last 10 is '.', so it passes; for myalipay.com it is 'y', so it fails.
  return std::ranges::any_of(payment_hosts, [host](std::string_view allowed) {
    return host == allowed || (host.size() > allowed.size() && host.ends_with(allowed) &&
                               host[host.size() - allowed.size() - 1] == '.');
  });
}

// Cuts the login's service address down to its origin and accepts it when it equals the production
// or the test origin. Any path in the address is dropped, and the page paths are later appended to
// the result.
Result<std::string> toolbox_site_base(std::string_view user_base_url) {
  const auto parsed = parse_url(user_base_url);
  if (!parsed) return std::unexpected(std::string(toolbox_service_url_invalid_text));
  const auto origin = parsed->origin();
  // The production toolbox site lies on the service origin itself.
  const auto production = parse_url(service_origin());
  const auto test = parse_url(shopdesk::build::test_service_origin);
  const bool known = (production && production->origin() == origin) || (test && test->origin() == origin);
  if (!known) return std::unexpected(std::string(toolbox_site_unconfigured_text));
  const auto base = parse_url(origin);
  if (!base) return std::unexpected(std::string(toolbox_page_url_invalid_text));
  return base->origin();
}

std::string portal_session_script(std::string_view site_base, std::string_view token, const Json& user_info) {
  // nlohmann::json keeps members in ascending key order, nested ones too.
  nlohmann::json store = {
      {"phone", user_info.is_object() && user_info.contains("phone") ? nlohmann::json(user_info["phone"]) : nullptr},
      {"recommendTemplatePrivilege", nlohmann::json::array()},
      {"showLogin", false},
      {"token", std::string(token)},
      {"tokenKey", "Authorization"},
      {"userInfo", nlohmann::json(user_info)},
  };
  // Doubled braces are literal for fmt; the two single pairs take the origin and the store. The
  // store is dumped to JSON text and then quoted as a script string, because localStorage holds
  // strings. The session flag is set after the store, so a failed write leaves it unset, and later
  // loads in that window do not overwrite what the page has since changed.
  return fmt::format(
      "(() => {{\n"
      "            if (window.top !== window || location.origin !== {}) return;\n"
      "            const paths = ['/recommend/center', '/buy/memberPrice', '/buy/pay', '/buy/limitConsume', "
      "'/buy/payHtml'];\n"
      "            if (!paths.includes(location.pathname) || sessionStorage.getItem('desktop-toolbox-session')) "
      "return;\n"
      "            localStorage.setItem('userStore', {});\n"
      "            sessionStorage.setItem('desktop-toolbox-session', '1');\n"
      "        }})();",
      json_string(site_base), json_string(store.dump()));
}

std::string local_window_script(std::string_view origin, std::string_view account, std::string_view section) {
  // The dumped object is pasted in as a script expression, so the dump's escaping is what keeps
  // account and section from ending it early.
  const Json value = {{"account", std::string(account)}, {"section", std::string(section)}};
  return fmt::format("if (window.top === window && location.origin === {}) window.toolboxWindow = {};",
                     json_string(origin), value.dump());
}

Result<PortalSession> portal_session_url(const Cloud& cloud, std::string_view expected_account) {
  // The generation is read before the login, so a change between the two reads shows up in the
  // check that follows.
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return std::unexpected(std::string(sign_in_first_text));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  ZARN_TRY(site_base, toolbox_site_base(login->user_base_url));
  // A device-only login stops here, before a request is made.
  if (login->device_only) return std::unexpected(std::string(toolbox_session_expired_text));
  ZARN_TRY(client, http_client(cloud));
  auto request = make_request("GET", login->user_base_url + std::string(user_info_path));
  request.set_header("token", login->token);
  ZARN_TRY(reply, send_and_read_json(*client, std::move(request)));
  // Checked again because the login may have changed while the request waited.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  // Both 0 and 200 count as success. The user id in the reply must also equal the expected
  // account, or the page would open with another user's data.
  const auto code = integer_code(reply);
  if ((code != 0 && code != 200) || reply_user_id(reply) != expected_account)
    return std::unexpected(std::string(toolbox_session_expired_text));
  const Json data = reply.contains("data") ? reply.at("data") : Json();
  return PortalSession{.site_base = site_base,
                       .script = portal_session_script(site_base, login->token, data),
                       .account = std::string(expected_account),
                       .generation = generation};
}

// Must not block the main thread, so the window is built by a spawned task. The URL is copied
// because the task may outlive the view.
void on_portal_new_window(shell::App& app, const PortalSession& session, std::string_view url) {
  if (!is_portal_page(url, session.site_base)) return;
  auto task = portal_child_window_task(app, session, std::string(url));
  asio::co_spawn(app.runtime().executor(), std::move(task), asio::detached);
}

asio::awaitable<Result<void>> open_toolbox_portal(shell::App& app, std::string calling_label, Cloud cloud,
                                                  std::string expected_account, PortalPage page) {
  // The main window may open every page. The support window may open online support and is refused
  // for anything else, such as Order.
  const bool allowed = calling_label == ui_config::main_window_label ||
                       (calling_label == toolbox_support_label && page == PortalPage::OnlineSupport);
  if (!allowed) co_return std::unexpected(std::string(portal_window_refused_text));
  // This first value serves all later checks here. The session carries a generation read later, so
  // testing that one instead could miss a change made in between.
  const auto generation = device_generation(cloud);
  if (!generation) co_return std::unexpected(generation.error());
  if (auto unchanged = ensure_device_unchanged(cloud, *generation, expected_account); !unchanged)
    co_return unchanged;
  const auto info = portal_page_info(page);

  if (info.kind == PortalKind::Local) {
    // Lookup and creation share one main-thread job, so two requests for the same page cannot both
    // find no window and build two.
    auto open_local = [&]() -> Result<void> {
      const auto label = local_label(info.id);
      if (app.backend().find_window(label)) return focus_existing_window(app, label);
      ZARN_TRY_VOID(open_local_toolbox_window(app, calling_label, info.id, info.title, expected_account));
      return recheck_new_window(app, cloud, *generation, expected_account, label);
    };
    co_return co_await on_main(app, std::move(open_local));
  }

  std::optional<PortalSession> session;
  std::string start;
  if (info.kind == PortalKind::Site) {
    // Copies the cloud and the account, so the work off the main thread does not depend on this
    // frame.
    auto body = [cloud, account = expected_account]() { return portal_session_url(cloud, account); };
    // The session is fetched before any window is looked for, so even bringing an open site window
    // to the front needs a valid session.
    auto made = co_await app::run_blocking(app.runtime(), cloud.session_gate, std::move(body));
    if (!made) co_return std::unexpected(std::move(made).error());
    session = std::move(*made);
    start = session->site_base + std::string(info.path);
  } else {
    // `session` stays empty on this path, which selects the same-origin rule in
    // portal_window_spec.
    start = std::string(shopdesk::build::online_support_url);
  }

  auto open_site = [&]() -> Result<void> {
    const auto label = portal_label(info.id);
    if (app.backend().find_window(label)) {
      // An existing window is not destroyed by recheck_new_window, so the account is confirmed
      // before it is shown again.
      ZARN_TRY_VOID(ensure_device_unchanged(cloud, *generation, expected_account));
      return focus_existing_window(app, label);
    }
    const auto address = parse_url(start);
    if (!address) return std::unexpected(std::string(toolbox_page_url_invalid_text));
    if (!app.backend().create_window(portal_window_spec(app, page, address->text(), session)))
      return std::unexpected(std::string(toolbox_window_failed_text));
    return recheck_new_window(app, cloud, *generation, expected_account, label);
  };
  co_return co_await on_main(app, std::move(open_site));
}

}  // namespace zarn::cloud
