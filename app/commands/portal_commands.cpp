// The toolbox commands: the portal windows, the help centre's notices, the
// help articles, the fixed outside pages and the downloads. Opening an
// address blocks on the desktop's handler, so the async commands do it on
// the blocking pool; the two sync ones answer from the main thread.
#include <memory>

#include "cloud/portal.hpp"
#include "cloud/toolbox_links.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"
#include "shell/plugins/plugins.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> open_toolbox_portal(AppRef app, CallingWindow window, State<Cloud> cloud,
                                             Arg<std::string> expected_account, Arg<model::PortalPage> page) {
  // Arguments named before the co_await: this compiler destroys temporaries
  // of a co_await expression twice.
  auto task = cloud::open_toolbox_portal(app.app, std::move(window.label), cloud::clone_cloud_state(cloud.value),
                                         std::move(expected_account.value), page.value);
  auto opened = co_await std::move(task);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> toolbox_documents(AppRef app, Arg<model::DocumentKind> kind) {
  auto body = [kind = kind.value]() -> Outcome { return cloud::fetch_toolbox_documents(kind); };
  co_return co_await app::run_blocking(app.app.runtime(), app::init_toolbox_documents_gate(), std::move(body));
}

Outcome open_toolbox_article(AppRef app, Arg<std::string> url) {
  ZARN_TRY(address, cloud::help_document_url(url.value));
  if (!app.app.opener().open(address)) return std::unexpected(std::string(cloud::browser_open_failed_text));
  return Json(nullptr);
}

Outcome open_toolbox_destination(AppRef app, Arg<model::ToolboxDestination> destination) {
  if (!app.app.opener().open(cloud::destination_url(destination.value)))
    return std::unexpected(std::string(cloud::browser_open_failed_text));
  return Json(nullptr);
}

// `browser` is only checked: every browser gets the same download.
asio::awaitable<Outcome> open_guide_download(AppRef app, State<Cloud> cloud, Arg<model::DownloadKind> kind,
                                             Opt<model::Browser> browser) {
  (void)browser;
  std::optional<std::string> version;
  if (kind.value == model::DownloadKind::Plugin) {
    auto latest = co_await cloud::latest_plugin_version(app.app.runtime(), cloud.value);
    if (!latest) co_return std::unexpected(std::move(latest).error());
    version = std::move(*latest);
  }
  auto address = cloud::guide_download_url(kind.value, version);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto opened = std::make_shared<bool>(false);
  auto open = [&opener = app.app.opener(), target = std::move(*address), opened] {
    *opened = opener.open(target).has_value();
  };
  co_await app::run_ungated(app.app.runtime(), std::move(open));
  if (!*opened) co_return std::unexpected(std::string(cloud::download_open_failed_text));
  co_return Json(nullptr);
}

}  // namespace zarn::commands
