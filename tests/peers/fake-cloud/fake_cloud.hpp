// A stand-in for the user and multistore services on 127.0.0.1: each
// method and path answers from a script (status, body, content type, a
// delay), anything unscripted answers 404 with an HTML page, and every
// request lands in a journal (method, path, raw query, headers, body).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_cloud {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply reply(int status, std::string body);
Reply delayed(Reply reply, std::chrono::milliseconds delay);
// A 200 JSON reply.
Reply json(const nlohmann::ordered_json& body);
// A reply with an HTML page and that status (for 404, 500, 302 ...).
Reply html(int status);
// A 200 reply holding valid JSON of exactly `size` bytes (at least 30).
Reply json_of_size(std::size_t size);

struct Request {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (names compare without case), or "".
  std::string header(std::string_view name) const;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // http://127.0.0.1:PORT

  // The replies of one method and path, used in turn; the last one stays.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  void script(std::string method, std::string path, Reply reply) {
    script(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
  }
  void reset();

  std::vector<Request> journal() const;
  std::vector<Request> requests_to(std::string_view path) const;

  // Serves the control API under /__fake/ as well (the standalone program).
  void enable_control_api();
  // Closes the connection after each reply. A client that keeps idle
  // connections for reuse (WinHTTP does, for the whole process) would
  // otherwise hold the fake's end for its keep-alive time, some seconds.
  void close_each_connection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An origin on 127.0.0.1 where nothing listens.
std::string refused_origin();

// The script and the journal as JSON, for a program that runs the fake apart
// (the control API, and the Windows tests' client of the factory, below).
nlohmann::json reply_to_json(const Reply& reply);
Reply reply_from_json(const nlohmann::json& reply);
nlohmann::json request_to_json(const Request& request);
Request request_from_json(const nlohmann::json& request);
std::string dump_journal(const std::vector<Request>& journal);

// The factory: a program of its own (fake-cloud-server --factory PORT_FILE)
// that makes and ends fakes on request, one port each. The Windows tests run
// their fakes there, a Linux program beside Wine, through these calls on its
// port: POST /new -> {"port":N}; POST /delete, /reset, /journal with
// {"port":N}; POST /script with {"port","method","path","replies"}.
int serve_factory(const std::string& port_file);

}  // namespace fake_cloud
