// Several hosts and the desktop on one data folder, hosts killed with SIGKILL
// at random moments (inside a transaction as often as not): no local task is
// ever handed to two connections at once, none is lost or held past its
// lease, and the database stays sound. Beside the local queue, dispatcher
// hosts take the desktop's shop-context requests through their delivery
// threads: each is handed out once, to the connection it was queued for.
//
// Every claim and completion a host acknowledges goes into a ledger; the
// database is compared with it at the end. A lease that a killed host leaves
// behind is aged instead of waited out (45 s each), which is exactly what
// the passing time would do to the row.
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <shopdesk/build_settings.hpp>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 4> subjects = {"A", "B", "C", "D"};
constexpr std::size_t hosts_per_subject = 2;
constexpr std::size_t worker_count = subjects.size() * hosts_per_subject;
constexpr int tasks_per_subject = 500;
constexpr int desktop_tasks = 100;  // created by the driver while the hosts work
constexpr auto round_length = 2s;
constexpr int max_rounds = 10;
constexpr std::int64_t lease_seconds = 45;
constexpr int busy_tries = 20;  // a request the busy database refused, asked again
constexpr std::size_t dispatcher_count = 3;
// A live host answers a request within a few delivery turns; this only
// catches one that never does.
constexpr int answer_polls = 150;
constexpr auto answer_poll_interval = 100ms;
const std::string stale_text = "任务不存在、归属不符或领取已失效";

std::string claim_request(std::string_view subject) {
  return json{{"version", 1}, {"type", "claim"}, {"subjectId", subject}}.dump();
}

std::string complete_request(std::string_view subject, std::int64_t task, std::int64_t attempt,
                             std::string_view outcome) {
  return json{{"version", 1},   {"type", "complete"}, {"subjectId", subject},
              {"taskId", task}, {"attempt", attempt}, {"outcome", outcome}}
      .dump();
}

// Every host generation of a dispatcher slot speaks for a shop of its own:
// the desktop routes a request to the one live port of its shop, and a killed
// host's port stays live for a while.
std::string shop_of(std::size_t slot, int generation) {
  return "shop-" + std::to_string(slot) + "-" + std::to_string(generation);
}

// One host process: a worker's n-th host.
struct Holder {
  std::size_t worker = 0;
  int generation = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

std::string name(const Holder& h) { return "host " + std::to_string(h.worker) + "/" + std::to_string(h.generation); }

struct Claim {
  std::int64_t task = 0;
  std::int64_t attempt = 0;
  std::int64_t lease_bound = 0;  // the latest lease_until this claim may have set
};

class Ledger {
 public:
  void claimed(const Claim& claim, Holder by) {
    std::lock_guard lock(mutex_);
    auto& task = tasks_[claim.task];
    if (task.holder) {
      fail("task " + std::to_string(claim.task) + " attempt " + std::to_string(claim.attempt) + " handed to " +
           name(by) + " while " + name(*task.holder) + " holds attempt " + std::to_string(task.held_attempt));
    }
    if (!task.attempts.empty() && claim.attempt <= *task.attempts.rbegin()) {
      fail("task " + std::to_string(claim.task) + " attempt " + std::to_string(claim.attempt) +
           " not above earlier attempt " + std::to_string(*task.attempts.rbegin()));
    }
    task.attempts.insert(claim.attempt);
    task.holder = by;
    task.held_attempt = claim.attempt;
  }

  void settled(const Claim& claim, std::string_view outcome, Holder by) {
    std::lock_guard lock(mutex_);
    auto& task = tasks_[claim.task];
    if (task.holder != by || task.held_attempt != claim.attempt) {
      fail("completion of task " + std::to_string(claim.task) + " attempt " + std::to_string(claim.attempt) +
           " accepted from " + name(by) + ", which does not hold it");
    }
    task.settled.emplace_back(claim.attempt, std::string(outcome));
    task.holder.reset();
  }

  // The holder is gone (killed) or its lease ran out: the task is free.
  void release(std::int64_t task) {
    std::lock_guard lock(mutex_);
    tasks_[task].holder.reset();
  }

  bool held(std::int64_t task) {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task);
    return found != tasks_.end() && found->second.holder.has_value();
  }

  void fail(std::string what) {
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(std::move(what));
  }

  std::vector<std::string> failures() {
    std::lock_guard lock(failures_mutex_);
    return failures_;
  }

  struct Task {
    std::set<std::int64_t> attempts;
    std::optional<Holder> holder;
    std::int64_t held_attempt = 0;
    std::vector<std::pair<std::int64_t, std::string>> settled;  // attempt, outcome
  };
  std::map<std::int64_t, Task> tasks() {
    std::lock_guard lock(mutex_);
    return tasks_;
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, Task> tasks_;
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
};

// Workers stop at the top of their loop when a pause is asked for, holding
// nothing; the test then looks at the database with no claim in flight.
class Gate {
 public:
  void pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    cv_.wait(lock, [&] { return waiting_ == worker_count; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    cv_.notify_all();
  }
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == worker_count; });
  }
  // False once stopped.
  bool pass() {
    std::unique_lock lock(mutex_);
    if (!paused_) return !stopped_;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !paused_ || stopped_; });
    if (stopped_) return false;
    --waiting_;
    return true;
  }
  bool running() {
    std::lock_guard lock(mutex_);
    return !paused_ && !stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;
  bool paused_ = false;
  bool stopped_ = false;
};

struct Slot {
  std::mutex mutex;  // the host's life: spawned, killed, reaped
  std::optional<peers::FakeExtension> host;
  int generation = 0;
  bool killed = false;
};

// What the dispatcher side saw of one shop-context request.
struct Request {
  std::string shop;
  std::string connection;
  std::vector<std::string> delivered_to;  // shops of the hosts it reached
  std::optional<json> answer;
};

enum class Exchange { Reply, Died };

class HostStress : public HostTest {
 protected:
  void SetUp() override {
    desktop_ = hold_lock();
    // Two more subjects than the seeds, so four queues run side by side.
    execute(user.state_path(),
            "INSERT INTO subject (id, name, shop_id) VALUES ('C', 'C', 'shop C'), ('D', 'D', 'shop D')");
    // The rows the desktop's create_task writes, all in one statement:
    // thousands of single commits would only make the set-up slow. The
    // driver creates more the desktop's way while the hosts work.
    const auto created_at = unix_now();
    execute(user.state_path(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(tasks_per_subject) +
                ") INSERT INTO task (subject_id, shop_id, status, created_at) "
                "SELECT s.id, s.shop_id, 'pending', " + std::to_string(created_at) +
                " FROM n, subject s WHERE s.id IN ('A', 'B', 'C', 'D') ORDER BY n.i, s.id");
    for (const auto& row : query(user.state_path(), "SELECT id FROM task")) add_created(std::stoll(row[0].value()));
  }

  void add_created(std::int64_t id) {
    std::lock_guard lock(created_mutex_);
    if (!created_.insert(id).second) ledger_.fail("task id " + std::to_string(id) + " created twice");
  }

  Holder holder_of(std::size_t worker) { return {worker, slots_[worker].generation}; }

  peers::FakeExtension& host_of(std::size_t worker) {
    Slot& slot = slots_[worker];
    std::lock_guard lock(slot.mutex);
    if (!slot.host) {
      slot.host.emplace(start_host());
      ++slot.generation;
      slot.killed = false;
    }
    return *slot.host;
  }

  // One request and its reply; a host that dies on the way is reaped, and
  // a death nobody caused is a failure.
  Exchange exchange(std::size_t worker, const std::string& request, json& reply) {
    auto& host = host_of(worker);
    std::optional<peers::Frame> frame;
    if (host.send(request)) {
      if (auto received = host.recv()) frame = std::move(*received);
    }
    if (frame && frame->json.is_object()) {
      reply = frame->json;
      return Exchange::Reply;
    }
    Slot& slot = slots_[worker];
    std::lock_guard lock(slot.mutex);
    const auto exit = slot.host->wait(5s);
    if (!slot.killed) {
      const auto stderr_text = slot.host->stderr_text(1s);
      if (!busy_start(exit, stderr_text, frame.has_value())) {
        ledger_.fail(name(holder_of(worker)) + " ended by itself (exit " + (exit ? std::to_string(*exit) : "none") +
                     ") after " + request + (frame ? ", last frame " + frame->body : "") + ", stderr: " + stderr_text);
      }
    }
    slot.host.reset();
    ++deaths_;
    return Exchange::Died;
  }

  // What the passing of the lease would do to a claim nobody can finish.
  void age_lease(const Claim& claim) {
    const auto rows = query(user.state_path(), "SELECT lease_until FROM task WHERE status = 'running' AND id = " +
                                                   std::to_string(claim.task) +
                                                   " AND attempt = " + std::to_string(claim.attempt));
    if (rows.empty()) return;  // settled before the host died
    const auto lease = rows[0][0] ? std::stoll(*rows[0][0]) : -1;
    if (lease < 0 || lease > claim.lease_bound) {
      ledger_.fail("task " + std::to_string(claim.task) + " leased until " + std::to_string(lease) +
                   ", past its bound " + std::to_string(claim.lease_bound));
    }
    execute(user.state_path(), "UPDATE task SET lease_until = " + std::to_string(unix_now() - 1) +
                                   " WHERE status = 'running' AND id = " + std::to_string(claim.task) +
                                   " AND attempt = " + std::to_string(claim.attempt));
  }

  // A claim for the worker's subject: the task handed out, nothing to do
  // (nullopt), or the host died (also nullopt, with *died set). A claim the
  // busy database refused changed nothing, so it is simply asked again.
  std::optional<Claim> claim(std::size_t worker, bool* died) {
    const auto subject = subjects[worker % subjects.size()];
    json reply;
    for (int attempt = 0;; ++attempt) {
      *died = exchange(worker, claim_request(subject), reply) == Exchange::Died;
      if (*died) return std::nullopt;
      if (reply.value("ok", false) == true) break;
      refused(reply);
      if (attempt + 1 == busy_tries) {
        ledger_.fail("claim for " + std::string(subject) + " kept failing: " + reply.dump());
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    const json& data = reply["data"];
    if (data.is_null()) return std::nullopt;
    if (!data.is_object() || data.value("subjectId", "") != subject || data.value("status", "") != "running") {
      ledger_.fail("claim for " + std::string(subject) + " answered " + reply.dump());
      return std::nullopt;
    }
    Claim claim{data["id"].get<std::int64_t>(), data["attempt"].get<std::int64_t>(), unix_now() + lease_seconds};
    ledger_.claimed(claim, holder_of(worker));
    return claim;
  }

  // A host that could not open the state database within the busy time-out
  // ends at start-up with Database, before it answers anything: with nine
  // hosts writing on a loaded machine that is the designed outcome, not a
  // fault. It changed nothing, so the slot simply starts its next host.
  bool busy_start(const std::optional<peers::ExitCode>& exit, const std::string& stderr_text, bool answered) {
    static constexpr std::string_view busy = R"(Error: Database(SqliteFailure { code: 5, message: "database is locked" }))";
    if (answered || exit != 1 || stderr_text.find(busy) != 0) return false;
    std::lock_guard lock(created_mutex_);
    ++refusals_["host start-up: database busy"];
    return true;
  }

  // Refusals other than a stale claim: a database busy past its time-out.
  void refused(const json& reply) {
    std::lock_guard lock(created_mutex_);
    ++refusals_[reply.value("error", reply.dump())];
  }

  enum class Completion { Settled, Refused, Died };

  Completion complete(std::size_t worker, const Claim& claim, std::string_view outcome) {
    const auto subject = subjects[worker % subjects.size()];
    for (int attempt = 0; attempt < busy_tries; ++attempt) {
      json reply;
      if (exchange(worker, complete_request(subject, claim.task, claim.attempt, outcome), reply) == Exchange::Died) {
        return Completion::Died;
      }
      if (reply.value("ok", false) == true) return Completion::Settled;
      if (reply.value("error", "") == stale_text) return Completion::Refused;
      // A busy database: the completion is idempotent, so try again.
      refused(reply);
      std::this_thread::sleep_for(5ms);
    }
    ledger_.fail("completion of task " + std::to_string(claim.task) + " kept failing");
    return Completion::Refused;
  }

  void work(std::size_t worker) {
    try {
      work_until_stopped(worker);
    } catch (const std::exception& e) {
      ledger_.fail(name(holder_of(worker)) + ": " + e.what());
      while (gate_.pass()) {
      }
    }
  }

  void work_until_stopped(std::size_t worker) {
    std::mt19937 random(static_cast<unsigned>(worker) * 7919u + 17u);
    while (gate_.pass()) {
      bool died = false;
      auto held = claim(worker, &died);
      if (!held) {
        if (!died) std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
        continue;
      }
      const Holder by = holder_of(worker);
      const std::string_view outcome = random() % 4 == 0 ? "failed" : "succeeded";
      switch (complete(worker, *held, outcome)) {
        case Completion::Settled:
          ledger_.settled(*held, outcome, by);
          ++settled_;
          break;
        case Completion::Refused:
          ledger_.fail("completion of task " + std::to_string(held->task) + " refused though " + name(by) +
                       " holds it");
          ledger_.release(held->task);
          break;
        case Completion::Died:
          ledger_.release(held->task);
          age_lease(*held);
          break;
      }
    }
  }

  void kill_hosts() {
    std::mt19937 random(4242);
    while (!stop_killing_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
      if (!gate_.running()) continue;
      const std::size_t pick = random() % (worker_count + dispatcher_count);
      Slot& slot = pick < worker_count ? slots_[pick] : dispatchers_[pick - worker_count];
      std::lock_guard lock(slot.mutex);
      if (!slot.host || slot.killed) continue;
      peers::kill_process(slot.host->process().pid(), peers::Signal::Kill);
      slot.killed = true;
      ++kills_;
    }
  }

  // The desktop creates tasks and reads its snapshot while the hosts work.
  void run_desktop() {
    for (int i = 0; i < desktop_tasks; ++i) {
      const std::string subject(subjects[static_cast<std::size_t>(i) % subjects.size()]);
      // After its 3-second wait a busy database refuses the desktop's write
      // as it does a host's, storing nothing: asked again, as theirs are.
      DriverOutput out;
      for (int attempt = 0; attempt < busy_tries; ++attempt) {
        out = driver({"create-task", subject});
        if (out.exit == 0 || out.diagnostics.find("database is locked") == std::string::npos) break;
        std::lock_guard lock(created_mutex_);
        ++refusals_["desktop create-task: database busy"];
      }
      if (out.exit != 0 || !out.value.is_number_integer()) {
        ledger_.fail("driver create-task: " + out.line + out.diagnostics);
      } else {
        add_created(out.value.get<std::int64_t>());
      }
      if (i % 10 == 0) {
        const auto snapshot = driver({"snapshot"});
        if (snapshot.exit != 0 || !snapshot.value.is_object()) ledger_.fail("driver snapshot: " + snapshot.line + snapshot.diagnostics);
      }
      std::this_thread::sleep_for(20ms);
    }
    desktop_done_ = true;
  }

  // With every worker paused nobody holds a task: a running row is a claim
  // whose host died before its reply arrived. Its lease must be bounded.
  void age_orphans() {
    const auto now = unix_now();
    for (const auto& row : query(user.state_path(), "SELECT id, attempt, lease_until FROM task WHERE status = 'running'")) {
      const Claim orphan{std::stoll(row[0].value()), std::stoll(row[1].value()), now + lease_seconds};
      if (ledger_.held(orphan.task)) {
        ledger_.fail("task " + row[0].value() + " running and held while every host is idle");
        continue;
      }
      age_lease(orphan);
      ++orphans_;
    }
  }

  // A host that outlives its lease loses the task: the next claim hands it
  // out again with the next attempt, and the late completion is refused.
  void overrun_lease(std::size_t round) {
    const std::size_t first = round % subjects.size();
    const std::size_t second = first + subjects.size();
    bool died = false;
    auto slow = claim(first, &died);
    if (!slow) return;
    ledger_.release(slow->task);
    age_lease(*slow);
    auto fresh = claim(second, &died);
    if (!fresh) {
      if (!died) ledger_.fail("task " + std::to_string(slow->task) + " not handed out again after its lease");
      return;
    }
    if (fresh->task != slow->task || fresh->attempt != slow->attempt + 1) {
      ledger_.fail("after the lease of task " + std::to_string(slow->task) + " ran out the next claim got task " +
                   std::to_string(fresh->task) + " attempt " + std::to_string(fresh->attempt));
    }
    if (complete(first, *slow, "succeeded") == Completion::Settled) {
      ledger_.fail("late completion of task " + std::to_string(slow->task) + " accepted");
    }
    if (complete(second, *fresh, "succeeded") == Completion::Settled) {
      ledger_.settled(*fresh, "succeeded", holder_of(second));
      ++overruns_;
    } else {
      ledger_.release(fresh->task);
    }
  }

  std::int64_t count(const std::string& sql) { return std::stoll(query(user.state_path(), sql).at(0).at(0).value()); }

  // ---- Dispatcher hosts: the extension side -------------------------------

  // Spawns the slot's next host and registers its port: the session of the
  // generation's shop, then dispatch_ready.
  bool register_dispatcher(std::size_t d) {
    Slot& slot = dispatchers_[d];
    {
      std::lock_guard lock(slot.mutex);
      slot.host.emplace(start_host(dispatch_origin()));
      ++slot.generation;
      slot.killed = false;
    }
    const std::string shop = shop_of(d, slot.generation);
    json message = session_of(shop);
    message["version"] = 2;
    message["type"] = "session";
    for (const auto& request : {message.dump(), std::string(ready_message)}) {
      if (!slot.host->send(request)) return false;
      auto reply = slot.host->recv_reply();
      if (!reply) return false;
      if (reply->json.value("ok", false) != true) {
        ledger_.fail(shop + ": " + request + " answered " + reply->body);
        return false;
      }
    }
    std::lock_guard lock(dispatch_mutex_);
    current_shop_[d] = shop;
    return true;
  }

  void reap_dispatcher(std::size_t d, const std::string& last) {
    Slot& slot = dispatchers_[d];
    {
      std::lock_guard lock(dispatch_mutex_);
      current_shop_[d].clear();
    }
    std::lock_guard lock(slot.mutex);
    const auto exit = slot.host->wait(5s);
    if (!slot.killed) {
      const auto stderr_text = slot.host->stderr_text(1s);
      if (!busy_start(exit, stderr_text, last != "while registering")) {
        ledger_.fail("dispatcher " + shop_of(d, slot.generation) + " ended by itself (exit " +
                     (exit ? std::to_string(*exit) : "none") + ") " + last + ", stderr: " + stderr_text);
      }
    }
    slot.host.reset();
    ++deaths_;
  }

  // Answers every task handed out with the shop's context, as the page would.
  void serve_dispatcher(std::size_t d) {
    Slot& slot = dispatchers_[d];
    while (!stop_serving_) {
      if (!slot.host) {
        if (!register_dispatcher(d)) reap_dispatcher(d, "while registering");
        continue;
      }
      auto frame = slot.host->recv(200ms);
      if (!frame) {
        if (frame.error() != peers::RecvError::TimedOut) reap_dispatcher(d, "while serving");
        continue;
      }
      if (peers::is_reply(frame->json) && frame->json.value("ok", false) != true) refused(frame->json);
      if (!peers::is_delivery(frame->json) || frame->json.value("type", "") != "task_dispatch") continue;
      const json& task = frame->json["task"];
      const std::string task_id = task.value("taskId", "");
      const std::string shop = shop_of(d, slot.generation);
      {
        std::lock_guard lock(dispatch_mutex_);
        auto found = requests_.find(task_id);
        if (found == requests_.end()) {
          ledger_.fail(shop + " was handed task " + task_id + ", which nobody queued: " + frame->body);
          continue;
        }
        found->second.delivered_to.push_back(shop);
      }
      json context = session_of(shop);
      context["profileId"] = "profile-" + shop;
      (void)slot.host->send(json{{"version", 4},
                                 {"type", "probe_result"},
                                 {"taskId", task_id},
                                 {"attemptId", task.value("attemptId", "")},
                                 {"context", context}}
                                .dump());
    }
  }

  // ---- Dispatcher hosts: the desktop side ---------------------------------

  // Queues requests for the slot's current shop one after another, reads
  // each answer, and removes the row; a request whose host died is removed
  // unanswered.
  void request_contexts(std::size_t d) {
    for (int n = 0; !stop_requests_; ++n) {
      std::string shop;
      {
        std::lock_guard lock(dispatch_mutex_);
        shop = current_shop_[d];
      }
      if (shop.empty()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string task_id = "t-" + std::to_string(d) + "-" + std::to_string(n);
      {
        std::lock_guard lock(dispatch_mutex_);
        requests_[task_id].shop = shop;
      }
      const auto queued = driver({"request-shop-context", session_of(shop).dump(), task_id, "a1"});
      if (queued.exit != 0 || !queued.value.is_object()) {
        // No live idle port of the shop: its host is being replaced.
        std::lock_guard lock(dispatch_mutex_);
        requests_.erase(task_id);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string connection = queued.value.value("connection", "");
      {
        std::lock_guard lock(dispatch_mutex_);
        requests_[task_id].connection = connection;
      }
      for (int poll = 0; poll < answer_polls; ++poll) {
        const auto answer = driver({"read-shop-context", connection, task_id, "a1"});
        if (answer.exit == 0 && answer.value.is_object()) {
          std::lock_guard lock(dispatch_mutex_);
          requests_[task_id].answer = answer.value;
          ++answered_;
          break;
        }
        bool replaced = false;
        {
          std::lock_guard lock(dispatch_mutex_);
          replaced = current_shop_[d] != shop;
        }
        if (replaced) break;
        if (poll + 1 == answer_polls) {
          std::string rows;
          for (const auto& row : query(user.state_path(),
                                       "SELECT task_id, delivered, cancelled, progress_at, result FROM "
                                       "desktop_dispatch_task WHERE connection = '" + connection + "'")) {
            for (const auto& column : row) rows += column.value_or("NULL") + " ";
          }
          std::string reached;
          {
            std::lock_guard lock(dispatch_mutex_);
            for (const auto& to : requests_[task_id].delivered_to) reached += to + " ";
          }
          ledger_.fail("task " + task_id + " for live " + shop + " never answered; row: " + rows +
                       "; handed to: " + reached + "; last read: " + answer.line);
        }
        std::this_thread::sleep_for(answer_poll_interval);
      }
      DriverOutput removed;
      for (int attempt = 0; attempt < busy_tries; ++attempt) {
        removed = driver({"cancel", connection, task_id, "a1", "delete"});
        if (removed.exit == 0) break;
        std::this_thread::sleep_for(5ms);
      }
      if (removed.exit != 0) ledger_.fail("task " + task_id + " not removed: " + removed.line);
    }
  }

  void check_requests() {
    std::lock_guard lock(dispatch_mutex_);
    for (const auto& [task_id, request] : requests_) {
      if (request.delivered_to.size() > 1) {
        ledger_.fail("task " + task_id + " handed out " + std::to_string(request.delivered_to.size()) + " times");
      }
      for (const auto& shop : request.delivered_to) {
        if (shop != request.shop) ledger_.fail("task " + task_id + " of " + request.shop + " handed to " + shop);
      }
      if (request.answer) {
        json expected = session_of(request.shop);
        expected["profileId"] = "profile-" + request.shop;
        if (*request.answer != expected) {
          ledger_.fail("task " + task_id + " answered " + request.answer->dump() + ", sent " + expected.dump());
        }
      }
    }
  }

  static constexpr std::string_view ready_message =
      R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})";

  std::optional<LockHolder> desktop_;
  std::array<Slot, worker_count> slots_;
  std::array<Slot, dispatcher_count> dispatchers_;
  std::mutex dispatch_mutex_;
  std::array<std::string, dispatcher_count> current_shop_;
  std::map<std::string, Request> requests_;
  // The desktop side stops first, so every request it waits on is answered.
  std::atomic<bool> stop_requests_{false};
  std::atomic<bool> stop_serving_{false};
  std::atomic<int> answered_{0};
  Ledger ledger_;
  Gate gate_;
  std::mutex created_mutex_;
  std::set<std::int64_t> created_;
  std::atomic<bool> stop_killing_{false};
  std::atomic<bool> desktop_done_{false};
  std::atomic<int> kills_{0}, deaths_{0}, settled_{0}, orphans_{0}, overruns_{0};
  std::map<std::string, int> refusals_;
};

TEST_F(HostStress, KilledHostsLoseNoTaskAndNeverShareOne) {
  const auto began = std::chrono::steady_clock::now();
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < worker_count; ++w) threads.emplace_back([this, w] { work(w); });
  std::vector<std::thread> serving, requesting;
  for (std::size_t d = 0; d < dispatcher_count; ++d) {
    serving.emplace_back([this, d] { serve_dispatcher(d); });
    requesting.emplace_back([this, d] { request_contexts(d); });
  }
  std::thread killer([this] { kill_hosts(); });
  std::thread desktop([this] { run_desktop(); });

  for (int round = 0; round < max_rounds; ++round) {
    std::this_thread::sleep_for(round_length);
    gate_.pause();
    age_orphans();
    overrun_lease(static_cast<std::size_t>(round));
    const bool drained = desktop_done_ && count("SELECT count(*) FROM task WHERE status = 'pending'") == 0;
    if (drained) break;
    gate_.resume();
  }
  stop_killing_ = true;
  gate_.stop();
  for (auto& t : threads) t.join();
  killer.join();
  desktop.join();
  stop_requests_ = true;
  for (auto& t : requesting) t.join();
  stop_serving_ = true;
  for (auto& t : serving) t.join();
  check_requests();

  const double under_fire = seconds_since(began);
  const auto drain_began = std::chrono::steady_clock::now();
  // Whatever is left runs through live hosts that nobody kills.
  age_orphans();
  std::vector<std::thread> drains;
  for (std::size_t w = 0; w < subjects.size(); ++w) {
    drains.emplace_back([this, w] {
      // A host killed just before the end is reaped by its first exchange.
      for (int dead = 0; dead < 2;) {
        bool died = false;
        auto left = claim(w, &died);
        if (died) {
          ++dead;
          continue;
        }
        if (!left) break;
        if (complete(w, *left, "succeeded") == Completion::Settled) ledger_.settled(*left, "succeeded", holder_of(w));
      }
    });
  }
  for (auto& t : drains) t.join();
  for (auto& slot : slots_) slot.host.reset();
  for (auto& slot : dispatchers_) slot.host.reset();
  const double drain = seconds_since(drain_began);

  for (const auto& failure : ledger_.failures()) ADD_FAILURE() << failure;

  EXPECT_EQ(query(user.state_path(), "PRAGMA integrity_check"), std::vector<Row>{{"ok"}});
  EXPECT_TRUE(query(user.state_path(), "PRAGMA foreign_key_check").empty());

  // Every task created is there, settled, and as the acknowledged completion says.
  std::set<std::int64_t> stored;
  const auto ledger = ledger_.tasks();
  for (const auto& row : query(user.state_path(), "SELECT id, status, attempt FROM task")) {
    const auto id = std::stoll(row[0].value());
    const auto attempt = std::stoll(row[2].value());
    stored.insert(id);
    EXPECT_TRUE(row[1] == "succeeded" || row[1] == "failed") << "task " << id << " left " << row[1].value();
    const auto found = ledger.find(id);
    if (found == ledger.end()) {
      ADD_FAILURE() << "task " << id << " was never handed out";
      continue;
    }
    const auto& task = found->second;
    EXPECT_GE(attempt, *task.attempts.rbegin()) << "task " << id;
    EXPECT_LE(task.settled.size(), 1u) << "task " << id << " settled more than once";
    for (const auto& [settled_attempt, outcome] : task.settled) {
      EXPECT_EQ(settled_attempt, attempt) << "task " << id;
      EXPECT_EQ(outcome, row[1].value()) << "task " << id;
    }
  }
  EXPECT_EQ(stored, created_);
  EXPECT_EQ(count("SELECT count(*) FROM desktop_dispatch_task"), 0) << "dispatch rows left behind";
  EXPECT_EQ(created_.size(), subjects.size() * tasks_per_subject + desktop_tasks);

  // The run only proves something if hosts died mid-run and tasks moved.
  EXPECT_GT(kills_.load(), 0);
  EXPECT_GT(settled_.load(), 0);
  EXPECT_GT(overruns_.load(), 0);
  EXPECT_GT(answered_.load(), 0);
  std::printf("stress: %zu tasks, %d settled in %.1f s under fire, the rest in %.1f s; %d hosts killed, "
              "%d deaths, %d orphaned leases, %d overrun leases; %zu shop-context requests, %d answered\n",
              created_.size(), settled_.load(), under_fire, drain, kills_.load(), deaths_.load(), orphans_.load(),
              overruns_.load(), requests_.size(), answered_.load());
  for (const auto& [text, times] : refusals_) std::printf("stress: refused %d times: %s\n", times, text.c_str());
}

}  // namespace
}  // namespace blackbox
