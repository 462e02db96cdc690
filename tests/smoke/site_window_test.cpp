// A toolbox site window of the real WebKitGTK backend, on a page served from
// loopback: the page cannot reach the ipc: bridge at all, and what it keeps
// in local storage (the toolbox token, in the program) never lands on disk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "gtk_shell.hpp"
#include "shell/ipc.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view secret = "tok-site-7e1c94b2";

constexpr std::string_view page = R"(<!doctype html><meta charset="utf-8"><title>site</title><script>
(async () => {
  const r = {};
  localStorage.setItem('userStore', 'tok-site-7e1c94b2');
  r.stored = localStorage.getItem('userStore');
  try {
    // no-cors: where the scheme exists at all, even a refusal resolves (opaquely).
    await fetch('ipc://localhost/cmd/record_user_action',
      { method: 'POST', mode: 'no-cors', body: '{"action":"site.probe"}' });
    r.ipc = 'answered';
  } catch (e) { r.ipc = 'unreachable'; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();
</script>)";

bool holds_secret(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(secret) != std::string::npos;
}

TEST(SiteWindow, ReachesNoBridgeAndKeepsItsStorageOffTheDisk) {
  const fs::path home = fs::temp_directory_path() / ("site-window-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (const char* dir : {"data", "cache", "config"}) fs::create_directories(home / dir);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  zarn::shell::gtk::GtkBackend backend;
  zarn::shell::App app(backend);
  app.config().identifier = "com.zarn.shopdesk.sitetest";
  std::atomic<int> commands{0};
  app.handlers().invoke = [&commands](zarn::shell::Call&) {
    ++commands;
    return false;
  };
  ASSERT_TRUE(backend.init(app).has_value());

  std::mutex mutex;
  std::string report;
  httplib::Server server;
  server.Get("/buy/pay", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(page), "text/html; charset=utf-8");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      report = req.body;
    }
    res.set_content("null", "application/json");
    backend.post_main([&backend] { backend.quit(0); });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/buy/pay";

  const int code = backend.run_loop([&] {
    zarn::shell::WindowSpec spec;
    spec.label = "toolbox-portal-order";
    spec.title = "site";
    spec.page = zarn::shell::SitePage{start};
    spec.allow_navigation = [start](std::string_view url) { return url == start; };
    ASSERT_TRUE(backend.create_window(spec).has_value());
    g_timeout_add_seconds(
        60, [](gpointer data) -> gboolean {
          static_cast<zarn::shell::gtk::GtkBackend*>(data)->quit(1);
          return G_SOURCE_REMOVE;
        },
        &backend);
  });
  server.stop();
  serving.join();
  ASSERT_EQ(code, 0) << "the site page never reported";

  nlohmann::json seen;
  {
    std::lock_guard lock(mutex);
    seen = nlohmann::json::parse(report, nullptr, false);
  }
  EXPECT_EQ(seen.value("stored", ""), secret) << "the page itself has its storage";
  EXPECT_EQ(seen.value("ipc", ""), "unreachable");
  EXPECT_EQ(commands.load(), 0);

  backend.destroy("toolbox-portal-order");
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (entry.is_regular_file()) {
      EXPECT_FALSE(holds_secret(entry.path())) << entry.path();
    }
  fs::remove_all(home);
}

}  // namespace
