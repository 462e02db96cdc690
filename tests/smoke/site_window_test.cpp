// A toolbox site window of the real WebKitGTK backend, on a page served from
// loopback: the page cannot reach the ipc: bridge at all, what it keeps in
// local storage (the toolbox token, in the program) never lands on disk, and
// a file it offers for download is never saved.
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

bool holds(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// One home for the process: GLib reads HOME and the XDG folders (the
// Downloads folder among them) once, at their first use.
class SiteWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = fs::temp_directory_path() / ("site-window-" + std::to_string(::getpid()));
    fs::remove_all(home);
    for (const char* dir : {"data", "cache", "config", "Downloads"}) fs::create_directories(home / dir);
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home); }

  void SetUp() override {
    app.config().identifier = "com.zarn.shopdesk.sitetest";
    app.handlers().invoke = [this](zarn::shell::Call&) {
      ++commands;
      return false;
    };
    ASSERT_TRUE(backend.init(app).has_value());
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Serves, opens a site window on `start` that may go anywhere on the
  // server, runs the loop until something quits it (1 after 60 s) and
  // destroys the window.
  int run_site_window(const std::string& start) {
    if (!serving.joinable()) serving = std::thread([this] { server.listen_after_bind(); });
    guint timeout = 0;
    const int code = backend.run_loop([&] {
      zarn::shell::WindowSpec spec;
      spec.label = std::string(label);
      spec.title = "site";
      spec.page = zarn::shell::SitePage{start};
      spec.allow_navigation = [base = origin() + "/"](std::string_view url) { return url.starts_with(base); };
      ASSERT_TRUE(backend.create_window(spec).has_value());
      timeout = g_timeout_add_seconds(
          60, [](gpointer data) -> gboolean {
            static_cast<zarn::shell::gtk::GtkBackend*>(data)->quit(1);
            return G_SOURCE_REMOVE;
          },
          &backend);
    });
    // A later loop must not end by this one's time-out.
    if (code == 0 && timeout != 0) g_source_remove(timeout);
    backend.destroy(label);
    return code;
  }

  static constexpr std::string_view label = "toolbox-portal-order";
  static inline fs::path home;
  zarn::shell::gtk::GtkBackend backend;
  zarn::shell::App app{backend};
  std::atomic<int> commands{0};
  httplib::Server server;
  std::thread serving;
  int port = 0;
};

TEST_F(SiteWindow, ReachesNoBridgeAndKeepsItsStorageOffTheDisk) {
  std::mutex mutex;
  std::string report;
  server.Get("/buy/pay", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(page), "text/html; charset=utf-8");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      report = req.body;
    }
    res.set_content("null", "application/json");
    backend.post_main([this] { backend.quit(0); });
  });
  ASSERT_EQ(run_site_window(origin() + "/buy/pay"), 0) << "the site page never reported";

  nlohmann::json seen;
  {
    std::lock_guard lock(mutex);
    seen = nlohmann::json::parse(report, nullptr, false);
  }
  EXPECT_EQ(seen.value("stored", ""), secret) << "the page itself has its storage";
  EXPECT_EQ(seen.value("ipc", ""), "unreachable");
  EXPECT_EQ(commands.load(), 0);

  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (entry.is_regular_file()) {
      EXPECT_FALSE(holds(entry.path(), secret)) << entry.path();
    }
}

// What a payment page or the toolbox site may offer: a navigation to an
// attachment, a link with a download attribute. The engine's own signal
// tells when a download has ended, saved or not; an emission hook sees each
// one before any handler of the program does.
constexpr std::string_view offered = "statement-7d41c0e9";

struct Downloads {
  zarn::shell::gtk::GtkBackend* backend;
  int ended = 0;
};

gboolean on_download_started(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(g_value_get_object(&values[1]));
  g_signal_connect(download, "finished", reinterpret_cast<GCallback>(+[](WebKitDownload*, gpointer state) {
                     auto* downloads = static_cast<Downloads*>(state);
                     ++downloads->ended;
                     downloads->backend->quit(0);
                   }),
                   data);
  return TRUE;  // stay hooked
}

TEST_F(SiteWindow, SavesNoDownload) {
  struct Case {
    std::string name;
    std::string path;
    std::string page;
  };
  const Case cases[] = {
      {"a navigation to an attachment", "/bill", "<!doctype html><title>bill</title><script>location.href = '/statement.csv';</script>"},
      {"a link with a download attribute", "/export",
       "<!doctype html><title>bill</title><a id=\"export\" href=\"/export.csv\" download>export</a>"
       "<script>document.getElementById('export').click();</script>"},
  };
  for (const auto& c : cases) {
    server.Get(c.path, [page = c.page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
  }
  server.Get(R"(/(statement|export)\.csv)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + req.path.substr(1) + "\"");
    res.set_content(std::string(offered) + ",1,2,3\n", "text/csv");
  });
  const guint started = g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Downloads downloads{&backend};
    const gulong hook = g_signal_add_emission_hook(started, 0, &on_download_started, &downloads, nullptr);
    const int code = run_site_window(origin() + c.path);
    g_signal_remove_emission_hook(started, hook);
    EXPECT_EQ(code, 0) << "no download ended";
    EXPECT_EQ(downloads.ended, 1);
    EXPECT_TRUE(fs::is_empty(home / "Downloads"));
    for (const auto& entry : fs::recursive_directory_iterator(home))
      if (entry.is_regular_file()) {
        EXPECT_FALSE(holds(entry.path(), offered)) << entry.path();
      }
  }
}

}  // namespace
