// The factory of fakes for the Windows tests: a Linux program, since Debian's
// cpp-httplib has no Windows form, which Wine's programs reach on loopback.
// Each of their FakeCloud objects is one fake here, made and ended with it,
// so that a test meets a fresh port as on Linux and a request still on its
// way from an earlier test finds nothing listening.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "fake_cloud.hpp"

namespace fake_cloud {

int serve_factory(const std::string& port_file) {
  std::mutex mutex;
  std::map<int, std::unique_ptr<FakeCloud>> fakes;
  httplib::Server server;

  // The fake a request names; none answers 404.
  auto with_fake = [&](const httplib::Request& req, httplib::Response& res, auto&& use) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("port")) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex);
    const auto it = fakes.find(body.at("port").get<int>());
    if (it == fakes.end()) {
      res.status = 404;
      return;
    }
    use(*it->second, body, res);
  };
  server.Post("/new", [&](const httplib::Request&, httplib::Response& res) {
    auto fake = std::make_unique<FakeCloud>();
    // The Windows programs keep connections; a fake ends at once with none.
    fake->close_each_connection();
    const int port = fake->port();
    std::lock_guard lock(mutex);
    fakes[port] = std::move(fake);
    res.set_content(nlohmann::json{{"port", port}}.dump(), "application/json");
  });
  server.Post("/delete", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_ptr<FakeCloud> ending;
    with_fake(req, res, [&](FakeCloud&, const nlohmann::json& body, httplib::Response&) {
      ending = std::move(fakes.at(body.at("port").get<int>()));
      fakes.erase(body.at("port").get<int>());
    });
    // Stopped outside the lock: its requests still running finish first.
    ending.reset();
  });
  server.Post("/script", [&](const httplib::Request& req, httplib::Response& res) {
    with_fake(req, res, [](FakeCloud& fake, const nlohmann::json& body, httplib::Response&) {
      std::vector<Reply> replies;
      for (const auto& r : body.at("replies")) replies.push_back(reply_from_json(r));
      fake.script(body.at("method").get<std::string>(), body.at("path").get<std::string>(), std::move(replies));
    });
  });
  server.Post("/reset", [&](const httplib::Request& req, httplib::Response& res) {
    with_fake(req, res, [](FakeCloud& fake, const nlohmann::json&, httplib::Response&) { fake.reset(); });
  });
  server.Post("/journal", [&](const httplib::Request& req, httplib::Response& res) {
    with_fake(req, res, [](FakeCloud& fake, const nlohmann::json&, httplib::Response& out) {
      out.set_content(dump_journal(fake.journal()), "application/json");
    });
  });
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fake-cloud-server: could not listen on 127.0.0.1\n");
    return 1;
  }
  // Whole or not at all: the starter waits for the file to appear.
  const std::filesystem::path written = port_file + ".new";
  std::ofstream(written) << port << "\n";
  std::filesystem::rename(written, port_file);
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace fake_cloud
