// Toolbox links. The article test is strict on purpose: the page hands us
// addresses that came from the help centre's own list, and only plain
// article pages on that host (or its start page, exactly) are opened.
#include "cloud/toolbox_links.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "blocking.hpp"
#include "cloud/release_notes.hpp"
#include "cloud/url.hpp"
#include "desktop_core/try.hpp"
#include "shopdesk/build_settings.hpp"
#include "app_context.hpp"

namespace zarn::cloud {

namespace {

constexpr std::string_view article_prefix = "/front/docDetail/";
constexpr std::string_view help_start_path = "/front/helpCenterDetail/text/799";
constexpr std::string_view product_name = "Valtmoren跨境工具箱";
constexpr std::string_view text_help_label = "文本帮助";
constexpr std::string_view installer_path = "/desktop-updates/shopdesk-x64-setup.exe";
constexpr std::string_view plugin_folder = "/qtrp-plugin/";
constexpr std::string_view plugin_stem = "Temu全托-Valtmoren跨境工具箱-无需解压";
constexpr std::string_view platform_plugin_path = "/platformPlugin/platform-plugin-dist.zip";
constexpr std::string_view latest_plugin_path = "/data/getLatestPluginVersion";
constexpr std::string_view notices_path = "/front/openApi/getNotices";
constexpr std::string_view notices_port = "30005";

std::string host_of(std::string_view origin) {
  const auto url = parse_url(origin);
  return url ? url->host : std::string();
}

std::string help_host() { return host_of(shopdesk::build::help_origin); }

// The notices service on the help-centre host; a test gives it a peer of its
// own, apart from the service's, so that no road can borrow another's host.
std::string notices_origin() {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* origin = std::getenv(shopdesk::build::seam::notices_origin); origin && *origin) return origin;
  }
  return fmt::format("https://{}:{}", help_host(), notices_port);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The two Chinese texts are percent-encoded because help_document_url compares this string with
// the text of a parsed address, character for character.
std::string help_centre_start_page() {
  return fmt::format("https://{}{}?programId=803&projectId=12&projectName={}&label={}", help_host(), help_start_path,
                     percent_encode(product_name), percent_encode(text_help_label));
}

// Returns the address as the parser writes it, not the caller's spelling, so what was checked is
// also what is opened.
Result<std::string> help_document_url(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::string(article_refused_text));
  const auto text = parsed->text();
  // Must come before the article test, which refuses any query, and the start page has one.
  if (text == help_centre_start_page()) return text;
  const std::string_view path = parsed->path;
  // Requiring more than the prefix leaves something for the digit test. "/front/docDetail/123"
  // passes; "/front/docDetail/", "/front/docDetail/12a" and "/front/docDetail/123/" do not. A
  // port, query or fragment is also enough for refusal.
  const bool article = path.size() > article_prefix.size() && path.starts_with(article_prefix) &&
                       parsed->scheme == "https" && parsed->host == help_host() && parsed->user.empty() &&
                       parsed->password.empty() && !parsed->port && !parsed->query && !parsed->fragment &&
                       all_digits(path.substr(article_prefix.size()));
  if (!article) return std::unexpected(std::string(article_refused_text));
  return text;
}

std::string destination_url(model::ToolboxDestination destination) {
  switch (destination) {
    case model::ToolboxDestination::PlatformPlugin:
      // Built on service_origin(), so the replacement origin of a test build applies here, while
      // the seller pages are fixed build settings.
      return service_origin() + std::string(platform_plugin_path);
    case model::ToolboxDestination::TemuSeller:
      return std::string(shopdesk::build::seller_centre_url);
    case model::ToolboxDestination::SemiTemuSeller:
      return std::string(shopdesk::build::semi_seller_url);
    case model::ToolboxDestination::SheinSeller:
      return std::string(shopdesk::build::shein_seller_url);
  }
  // Reached only by a value outside the four cases, which then opens the same page as TemuSeller.
  return std::string(shopdesk::build::seller_centre_url);
}

Result<std::string> fetch_latest_plugin_version(const Cloud& cloud) {
  // Read before the login and the request, so that the later ensure_device_unchanged call compares
  // against the state from before the blocking work.
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return std::unexpected(std::string(sign_in_first_text));
  // Turns the user-service address into its neighbour: a base ending in "/api/tool_api/user" leads
  // to "/api/tool_api/data/getLatestPluginVersion". An address without the final "/user" stops
  // here, before anything is sent.
  const auto account_base = account_service_base(login->user_base_url);
  if (!account_base) return std::unexpected(std::string(account_service_url_invalid_text));
  ZARN_TRY(client, http_client(cloud));
  auto request = make_request("POST", std::string(*account_base) + std::string(latest_plugin_path));
  request.set_header("token", login->token);
  ZARN_TRY(reply, send_and_read_json(*client, std::move(request)));
  // Placed before the code is read, so a reply that belongs to an earlier device state or account
  // is not interpreted, not even as an expired login.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
  const auto code = integer_code(reply);
  if (code == code_token_refused) return std::unexpected(std::string(plugin_login_expired_text));
  if (code == 0) {
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      const auto temu = data->find("temu");
      // The version is handed on unchecked; guide_download_url tests its form. A missing field, a
      // value that is no string and any other code all end in the same text below.
      if (temu != data->end() && temu->is_string()) return temu->get<std::string>();
    }
  }
  return std::unexpected(std::string(plugin_version_missing_text));
}

// The job owns a clone of the cloud state, so it does not depend on the caller's object while it
// runs. The coroutine holds `runtime` and `cloud` by reference and starts only when awaited, so
// both must stay alive until it ends.
asio::awaitable<Result<std::string>> latest_plugin_version(shell::Runtime& runtime, const Cloud& cloud) {
  auto body = [cloud = clone_cloud_state(cloud)]() { return fetch_latest_plugin_version(cloud); };
  co_return co_await app::run_blocking(runtime, cloud.read_gate, std::move(body));
}

Result<std::string> guide_download_url(model::DownloadKind kind, std::optional<std::string_view> plugin_version) {
  std::string address;
  if (kind == model::DownloadKind::Client) {
    // The installer lies on the update host, beside the feed.
    const auto feed = parse_url(ui_config::update_feed_url());
    if (!feed) return std::unexpected(std::string(download_url_invalid_text));
    // Only the feed's origin is used; its own path is dropped. `plugin_version` is ignored for
    // this kind.
    address = feed->origin() + std::string(installer_path);
  } else {
    // Checked for its form, then written as received: a leading "v" stays.
    if (!plugin_version || !parse_release_version(*plugin_version))
      return std::unexpected(std::string(plugin_version_invalid_text));
    // Only the stem needs encoding, for its Chinese characters; the version has passed its form
    // test and goes in unchanged, so "v1.2.3" ends the address with "v1.2.3.zip".
    address = fmt::format("{}{}{}{}.zip", shopdesk::build::download_origin, plugin_folder, percent_encode(plugin_stem),
                          *plugin_version);
  }
  // Both branches meet here, so a build setting without https or a host, or with a user name,
  // gives an error and not a link.
  const auto url = parse_url(address);
  if (!url || url->scheme != "https" || url->host.empty() || !url->user.empty() || !url->password.empty())
    return std::unexpected(std::string(download_url_invalid_text));
  return address;
}

Result<Json> fetch_toolbox_documents(model::DocumentKind kind) {
  // There is no Cloud to borrow the shared client from, so each call builds its own. No token
  // header is set on this request.
  auto client = build_http_client();
  if (!client) return std::unexpected(std::string(help_centre_unreachable_text));
  // Every kind other than Help asks for type "3".
  const std::string_view notice_type = kind == model::DocumentKind::Help ? "1" : "3";
  auto request = make_request(
      "GET", fmt::format("{}{}?projectValue=12&platformValue=8&isWeb=true&noticeType={}&count={}", notices_origin(),
                         notices_path, notice_type, notices_per_list));
  ZARN_TRY(reply, send_and_read_json(**client, std::move(request)));
  // The service is asked for notices_per_list entries, and read_notice_list applies the same limit
  // again in case it sends more.
  return read_notice_list(reply);
}

Result<Json> read_notice_list(const Json& reply) {
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return std::unexpected(std::string(help_centre_list_unreadable_text));
  Json notices = Json::array();
  // Copies at most five entries in their order without looking inside them. A shorter list is
  // taken whole, and an empty one is a success with an empty array.
  for (std::size_t i = 0; i < data->size() && i < notices_per_list; ++i) notices.push_back((*data)[i]);
  return notices;
}

}  // namespace zarn::cloud
