// The real program set up over HeadlessShell: configuration, handlers,
// main window and `setup_app`, with a recording opener.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "app_context.hpp"
#include "headless_shell.hpp"
#include "lib.hpp"

namespace zarn::testing {

// A guard name of its own, so a test run never meets a real client or
// another test process.
inline std::string private_guard_name() {
  std::random_device random;
  return "shopdesk-test-guard-" + std::to_string(random()) + std::to_string(random());
}

class HeadlessApp {
 public:
  explicit HeadlessApp(app::SetupOptions options)
      : options_(std::move(options)), context_(ui_config::build_app_context(shell::embedded_assets())) {
    (void)backend_.init(app_);
    app::configure_app(app_, context_);
    app_.set_opener(opener_);
    setup_ = backend_.on_main([this]() -> shell::Result<void, std::string> {
      if (auto made = app::create_main_window(app_, context_); !made) return made;
      auto done = app::setup_app(app_, context_, options_);
      if (done) app::finish_start(app_, options_);
      return done;
    });
  }

  // The main loop ends before the App it serves.
  ~HeadlessApp() { backend_.stop(); }

  HeadlessShell& backend() { return backend_; }
  shell::App& app() { return app_; }
  const ui_config::AppContext& context() const { return context_; }
  const shell::Result<void, std::string>& setup() const { return setup_; }
  RecordingOpener& opener() { return *opener_; }

  // A program command from the page of `label`.
  shell::HttpReply command(std::string_view label, std::string_view name, std::string body = "{}") {
    return backend_.call(backend_.page_request(label, "cmd/" + std::string(name), std::move(body)));
  }

 private:
  app::SetupOptions options_;
  HeadlessShell backend_;
  shell::App app_{backend_};
  ui_config::AppContext context_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  shell::Result<void, std::string> setup_;
};

}  // namespace zarn::testing
