// shopdesk-test-bridge: the real set-up and command router over
// HeadlessShell, reachable on loopback HTTP so the page runs in a real
// browser against the real C++ side. Prints {"port":N,"token":"<hex>"} when
// ready and ends when its standard input closes. The control API under
// /__test needs the master token; bridge calls under /__ipc need a page
// token from /__test/attach, which fixes the caller's window label the way
// the native window registry does in the program.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/task_diagnostics.hpp"
#include "headless_app.hpp"
#include "platform/random.hpp"
#include "shell/assets.hpp"
#include "shell/ipc.hpp"

namespace {

using namespace zarn;
using shell::Json;

// A bridge call holds its server thread until the reply comes or `HeadlessShell::call` gives up
// after 60 seconds, so this bounds how many calls can wait at once.
constexpr std::size_t bridge_threads = 48;
constexpr int io_timeout_seconds = 90;

// Sixteen bytes give 32 digits; the padding keeps each byte at two, so 10 becomes "0a". The master
// token and the page tokens are both made here.
std::string random_hex() {
  std::uint8_t bytes[16];
  platform::random_bytes(bytes);
  std::string out;
  for (auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// The left column must match the names HEADLESS_OP and `request_close` record. "request_close"
// becomes "close", while an operation such as "show" has no entry and is left out of the window
// report.
std::optional<std::string_view> builtin_name(std::string_view operation) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"minimize", "minimize"},
      {"toggle_maximize", "toggle_maximize"},
      {"double_click_maximize", "double_click_maximize"},
      {"request_close", "close"},
      {"begin_move_drag", "start_dragging"}};
  for (const auto& [op, name] : names)
    if (op == operation) return name;
  return std::nullopt;
}

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Its handlers run on the server's threads, so they reach windows and program state through the
// backend's main thread, and `mutex_` guards the page tokens. The backend, App and opener are held
// by reference and must outlive the server.
class Bridge {
 public:
  Bridge(testing::HeadlessShell& backend, shell::App& app, testing::RecordingOpener& opener)
      : backend_(backend), app_(app), opener_(opener), token_(random_hex()) {}

  const std::string& token() const { return token_; }

  void install(httplib::Server& server, int& port) {
    // The port isn't known until the server is bound, after this call, so the handlers read it
    // through the pointer on each request. The caller's variable must live as long as the server.
    port_ = &port;
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Host") != fmt::format("127.0.0.1:{}", *port_)) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path.starts_with("/__test/") && req.get_header_value("x-shell-test-token") != token_) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      // A foreign page in the browser carries the page token too (it rides on
      // every request of the context); its Origin gives it away.
      if (req.path.starts_with("/__ipc/") &&
          (!label_of(req) ||
           (req.has_header("Origin") && req.get_header_value("Origin") != fmt::format("http://127.0.0.1:{}", *port_)))) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post("/__test/attach", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("label") || !body["label"].is_string()) return bad(res, "label missing");
      const auto label = body["label"].get<std::string>();
      // The label is judged by its form alone, so a page can attach whether or not its window is
      // open yet.
      if (label != "main" && !label.starts_with("toolbox-portal-local-")) return bad(res, "no such window");
      const auto page = random_hex();
      {
        std::lock_guard lock(mutex_);
        // Attaching again adds a token and leaves earlier ones for the same label valid, as
        // entries are never removed.
        pages_[page] = label;
      }
      json(res, Json{{"pageToken", page}});
    });
    server.Get("/__test/windows", [this](const httplib::Request&, httplib::Response& res) {
      // The list and each window's record are fetched in separate trips to the main thread.
      // `window` makes its own trip, so calling it inside this lambda would block for good. A
      // window that closes in between is still listed, with no operations.
      auto windows = backend_.on_main([this] { return backend_.list_windows(); });
      Json out = Json::array();
      for (const auto& w : windows) {
        // The page's window built-ins that reached the window, by built-in name.
        Json operations = Json::array();
        if (auto state = backend_.window(w.label))
          for (const auto& op : state->operations)
            if (auto name = builtin_name(op)) operations.push_back(*name);
        out.push_back(Json{{"label", w.label}, {"url", w.url}, {"title", w.title}, {"visible", w.visible},
                           {"initScripts", w.init_scripts}, {"operations", operations}});
      }
      json(res, out);
    });
    server.Post("/__test/pointer", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = Json::parse(req.body, nullptr, false);
      if (!body.is_object()) return bad(res, "object expected");
      // Fields left out fall back to the main window, unfocused, with the pointer outside.
      backend_.set_pointer(body.value("label", std::string("main")), body.value("focused", false),
                           body.value("inside", false));
      json(res, nullptr);
    });
    server.Post("/__test/tray", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return bad(res, "id missing");
      json(res, nullptr);
      const auto id = body["id"].get<std::string>();
      // Posted without waiting, so the answer doesn't depend on what the item does, which may be
      // to quit. `id` is captured by value because the handler may return before the item runs.
      backend_.post_main([this, id] { shell::tray_item(app_, id); });
    });
    server.Get("/__test/opener", [this](const httplib::Request&, httplib::Response& res) {
      json(res, Json{{"opened", opener_.opened()}, {"revealed", opener_.revealed()}});
    });
    server.Get("/__test/events", [this](const httplib::Request& req, httplib::Response& res) {
      const auto label = req.get_param_value("label");
      // Capturing `label` by reference works because `on_main` blocks until the lambda has run.
      auto pending = backend_.on_main([this, &label] { return app_.ipc().pending(label); });
      json(res, Json(pending));
    });

    // Serves both POST and OPTIONS. The path loses its prefix, so "/__ipc/cmd/x" reaches the shell
    // as "cmd/x". Origin and caller are set here as the program's own page would have them; the
    // label comes from the page token, never from the body. Dereferencing `label_of` relies on the
    // pre-routing check having refused unknown tokens, and on tokens never being removed.
    auto bridge_call = [this](const httplib::Request& req, httplib::Response& res) {
      shell::IpcRequest request{.method = req.method,
                                .path = req.path.substr(std::string_view("/__ipc/").size()),
                                .origin = std::string(shell::app_origin),
                                .caller = shell::CallerView{.label = *label_of(req),
                                                            .kind = shell::WindowKind::AppPage,
                                                            .url = std::string(shell::app_origin) + "/index.html"},
                                .headers = {},
                                .body = shell::Bytes(req.body.begin(), req.body.end())};
      // Lower case puts "Content-Type" under the same key that `page_request` uses.
      for (const auto& [name, value] : req.headers) request.headers.emplace(lower(name), value);
      auto reply = backend_.call(std::move(request));
      res.status = reply.status;
      std::string type = "application/json; charset=utf-8";
      // The content type goes to `set_content` instead, so that it isn't sent twice. The
      // allow-origin header is dropped: the page comes from this same server, so its calls are
      // same-origin and don't need it.
      for (const auto& [name, value] : reply.headers) {
        if (lower(name) == "content-type")
          type = value;
        else if (lower(name) != "access-control-allow-origin")
          res.set_header(name, value);
      }
      res.set_content(reply.body, type);
    };
    server.Post(R"(/__ipc/.*)", bridge_call);
    server.Options(R"(/__ipc/.*)", bridge_call);

    // Registered last because routes are tried in order and this pattern would also match the GET
    // routes under /__test. "no-store" makes the browser fetch the assets afresh on each load.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto asset = shell::serve_asset(app_, req.path);
      res.status = asset.status;
      for (const auto& [name, value] : asset.headers) res.set_header(name, value);
      res.set_header("Cache-Control", "no-store");
      res.set_content(asset.body, asset.mime);
    });
  }

 private:
  std::optional<std::string> label_of(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(req.get_header_value("x-shell-page-token"));
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  static void json(httplib::Response& res, const Json& value) {
    res.set_content(value.dump(), "application/json; charset=utf-8");
  }
  static void bad(httplib::Response& res, std::string_view text) {
    res.status = 400;
    json(res, Json(std::string(text)));
  }

  testing::HeadlessShell& backend_;
  shell::App& app_;
  testing::RecordingOpener& opener_;
  std::string token_;
  // Null until `install`, then points at the caller's variable.
  int* port_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;  // page token -> window label
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Beside a real client on the same machine, keep to a guard name of our own.
  app::SetupOptions options{.args = args, .guard_name = testing::private_guard_name()};
  // An empty variable counts as unset and keeps the private name.
  if (const char* guard = std::getenv("ZARN_TEST_BRIDGE_GUARD"); guard && *guard) options.guard_name = guard;

  testing::HeadlessShell backend;
  shell::App app(backend);
  (void)backend.init(app);
  const auto context = ui_config::build_app_context(shell::embedded_assets());
  app::configure_app(app, context);
  auto opener = std::make_shared<testing::RecordingOpener>();
  app.set_opener(opener);

  // Window creation and set-up run on the backend's main thread, with the window made before
  // `setup_app`. `finish_start` follows only a successful set-up, and the first error ends the
  // sequence.
  auto set_up = backend.on_main([&]() -> shell::Result<void, std::string> {
    if (auto made = app::create_main_window(app, context); !made) return made;
    auto done = app::setup_app(app, context, options);
    if (done) app::finish_start(app, options);
    return done;
  });
  if (!set_up) {
    std::fputs(fmt::format("{}{}\n", app::setup_failed_prefix, set_up.error()).c_str(), stderr);
    std::fflush(stderr);
    // `_Exit` skips destructors, as threads begun by set-up may still be running. It doesn't flush
    // streams either, hence the explicit flush before it.
    std::_Exit(101);
  }

  httplib::Server server;
  // The server takes ownership of the pool and deletes it.
  server.new_task_queue = [] { return new httplib::ThreadPool(bridge_threads); };
  server.set_read_timeout(io_timeout_seconds, 0);
  server.set_write_timeout(io_timeout_seconds, 0);
  int port = 0;
  Bridge bridge(backend, app, *opener);
  bridge.install(server, port);
  // Written before the serving thread starts, so the handlers see a settled port without a lock.
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("cannot bind 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  // The socket is already bound, so a reader can connect as soon as it has this line. `std::endl`
  // flushes it, which matters when standard output is a pipe.
  std::cout << Json{{"port", port}, {"token", bridge.token()}}.dump() << std::endl;

  // Ends with its standard input, or with the tray's quit.
  std::thread([] {
    std::string ignored;
    // Input is read and thrown away; only its end counts, and it ends the process with code 0 even
    // while `run_loop` is waiting.
    while (std::getline(std::cin, ignored)) {
    }
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  // Blocks until something calls `quit` on the backend. The serving thread is never joined, so
  // `main` must leave through `_Exit`: destroying a joinable `std::thread` would terminate the
  // program.
  const int code = backend.run_loop([] {});
  app::on_exit(code);
  std::fflush(stdout);
  std::_Exit(code);
}
