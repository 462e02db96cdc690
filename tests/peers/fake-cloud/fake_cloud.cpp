// The fake cloud on cpp-httplib. Every method goes through one handler so
// the journal sees requests in arrival order; the raw target keeps the query
// as sent (httplib's parsed parameters would sort it). The control API is the
// same script and journal as JSON, for programs that run the fake apart.
#include "fake_cloud.hpp"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace fake_cloud {

// The state shared by the test thread and the server's worker threads. The mutex guards scripts,
// turns and journal; both maps are keyed by method and path, and turns counts how many replies a
// key has already given.
struct FakeCloud::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts;
  std::map<std::pair<std::string, std::string>, std::size_t> turns;
  std::vector<Request> journal;
  bool control = false;

  // Runs on a worker thread, one call per request. Control calls return before the journal is
  // touched, so a test reads back just the requests its subject made.
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (control && req.path.starts_with("/__fake/")) return handle_control(req, res);
    Request entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.body = req.body;
    // The parsed path has no query, so it is cut from the raw target: "/a?b=2&a=1" is kept as
    // "b=2&a=1". A target without "?" leaves query empty.
    if (const auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
    // httplib puts these four entries among the headers itself; the client never sent them, so
    // they stay out of the journal.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        entry.headers.emplace_back(k, v);
    Reply answer = html(404);
    {
      // One lock covers the journal entry and the turn, so two requests to the same key take their
      // replies in the order the journal shows.
      std::lock_guard lock(mutex);
      journal.push_back(std::move(entry));
      const auto key = std::make_pair(req.method, req.path);
      if (auto it = scripts.find(key); it != scripts.end() && !it->second.empty()) {
        auto& turn = turns[key];
        // The index stops at the last reply. With two replies, turns 0, 1, 2, 3 give replies 0, 1,
        // 1, 1. The size is at least 1 here, since an empty list was ruled out above and keeps the
        // 404.
        answer = it->second[std::min(turn, it->second.size() - 1)];
        ++turn;
      }
    }
    // Sleeps after the lock is released, so a slow reply holds up neither other requests nor a
    // test reading the journal.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, answer.content_type);
  }

  void handle_control(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/__fake/script" && req.method == "POST") {
      const auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        res.status = 400;
        return;
      }
      std::vector<Reply> replies;
      // A missing "replies" becomes an empty list, which makes the key answer 404 again.
      for (const auto& r : j.value("replies", nlohmann::json::array())) replies.push_back(reply_from_json(r));
      std::lock_guard lock(mutex);
      const auto key = std::make_pair(j.value("method", std::string("GET")), j.value("path", std::string("/")));
      scripts[key] = std::move(replies);
      // Without this a key scripted anew would go on from its old turn and skip the first new
      // replies.
      turns[key] = 0;
      res.set_content("{}", "application/json");
    } else if (req.path == "/__fake/journal") {
      std::lock_guard lock(mutex);
      res.set_content(dump_journal(journal), "application/json");
    } else if (req.path == "/__fake/reset" && req.method == "POST") {
      std::lock_guard lock(mutex);
      scripts.clear();
      turns.clear();
      journal.clear();
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // A reply goes out in more than one write; without this the second waits
  // for the client's delayed acknowledgement (some 40 ms a request).
  impl_->server.set_tcp_nodelay(true);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so port() is valid as soon as the constructor
  // returns. The loop below waits until the server runs, so that neither a first request nor
  // stop() comes too early.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread uses impl_, so it must be joined before the members are destroyed.
FakeCloud::~FakeCloud() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeCloud::port() const { return static_cast<std::uint16_t>(impl_->port); }

void FakeCloud::script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  auto key = std::make_pair(std::move(method), std::move(path));
  // Must come before the next line, which moves key away.
  impl_->turns[key] = 0;
  impl_->scripts[std::move(key)] = std::move(replies);
}

void FakeCloud::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->turns.clear();
  impl_->journal.clear();
}

// Returns a copy, so the caller can walk it while new requests arrive.
std::vector<Request> FakeCloud::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

void FakeCloud::close_each_connection() { impl_->server.set_keep_alive_max_count(1); }

void FakeCloud::enable_control_api() {
  std::lock_guard lock(impl_->mutex);
  impl_->control = true;
}

}  // namespace fake_cloud
