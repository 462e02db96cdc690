// The road of a program command: window allow-list, exact names, input
// kinds with their texts, gates and exactly one reply.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "blocking.hpp"
#include "shell/ipc.hpp"
#include "shell_fixture.hpp"

namespace zarn::testing {
namespace {

class RouterTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  // This is the gate the running app keeps as state, so slots taken through it count against the
  // commands under test.
  const app::BlockingGate& local_gate() { return *app_->app().state<app::BlockingGate>(); }
};

struct RouteCase {
  std::string label;
  std::string command;
  std::string body;
};

TEST_F(RouterTest, RefusedOrUnknownCallsGetTheNotFoundTextAndRunNothing) {
  // The first two rows fail on the name, which is case-sensitive. The others name commands that
  // exist but come from a window that may not call them: a local page asking for a main-window
  // command, the bare prefix, an unlisted page, and a label without the "local" part.
  const RouteCase cases[] = {
      {"main", "Snapshot", "{}"},
      {"main", "no_such_command", "{}"},
      {"toolbox-portal-local-help", "snapshot", "{}"},
      {"toolbox-portal-local-support", "toolbox_documents", "{}"},
      {"toolbox-portal-local-", "record_user_action", R"({"action":"update.check"})"},
      {"toolbox-portal-local-order", "record_user_action", R"({"action":"update.check"})"},
      {"toolbox-portal-order", "record_user_action", R"({"action":"update.check"})"},
      {"toolbox-portal-local-help", "set_autostart", R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    auto reply = app_->command(c.label, c.command, c.body);
    EXPECT_EQ(reply.status, 400) << c.label << " " << c.command;
    // A refused window reads the same text as a misspelt name, for example "Command snapshot not
    // found", so the reply does not reveal that the command exists.
    EXPECT_EQ(error_text(reply), "Command " + c.command + " not found") << c.label;
  }
  // The texts alone would not show that no body ran, so both side effects the rows could have had
  // are looked for.
  EXPECT_EQ(count_of(log_text("user-actions"), "update.check"), 0u);
  EXPECT_FALSE(autostart_entry_written());
}

TEST_F(RouterTest, ToolboxWindowsReachTheirAllowList) {
  for (const char* label : {"toolbox-portal-local-help", "toolbox-portal-local-announcement",
                            "toolbox-portal-local-support", "toolbox-portal-local-download"}) {
    auto reply = app_->command(label, "record_user_action", R"({"action":"toolbox.close"})");
    EXPECT_EQ(reply.status, 200) << label;
    EXPECT_EQ(reply.body, "null");
  }
  // One line for each of the four labels, so every window's call reached the body and not just a
  // 200.
  EXPECT_EQ(count_of(log_text("user-actions"), "action=toolbox.close"), 4u);
}

struct InputCase {
  std::string command;
  std::string body;
  std::string content_type;
  std::string text;
};

TEST_F(RouterTest, InputErrorsAnswerTheirTexts) {
  // An array counts as a missing key, like an empty object. A present value is never converted:
  // "true", null and 1 are each refused as a boolean, with the type and, where there is one, the
  // value in the text. The bytes row fails on its content type before any key is looked up.
  const InputCase cases[] = {
      {"set_autostart", "{}", "application/json",
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_autostart", "[true]", "application/json",
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_autostart", R"({"enabled":"true"})", "application/json",
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_autostart", R"({"enabled":null})", "application/json",
       "invalid args `enabled` for command `set_autostart`: invalid type: null, expected a boolean"},
      {"set_autostart", R"({"enabled":1})", "application/json",
       "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"record_user_action", "update.check", "application/octet-stream",
       "invalid args `action` for command `record_user_action`: command record_user_action expected a value for key "
       "action but the IPC call used a bytes payload"},
      {"enqueue_demo", R"({"subjectId":5})", "application/json",
       "invalid args `subjectId` for command `enqueue_demo`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    // The request is built by hand because the content type varies by row, which the command
    // helper used elsewhere does not take.
    auto reply = app_->backend().call(app_->backend().page_request("main", "cmd/" + c.command, c.body, c.content_type));
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(error_text(reply), c.text) << c.body;
  }
  // No slot is still held after the failed calls, and the set_autostart rows wrote nothing.
  EXPECT_EQ(local_gate().count(), 0u);
  EXPECT_FALSE(autostart_entry_written());
}

TEST_F(RouterTest, ExtraKeysAreIgnoredAndAnUnparsableBodyIsRefused) {
  auto reply = app_->command("main", "record_user_action", R"({"action":"update.check","extra":[1,2]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(count_of(log_text("user-actions"), "action=update.check"), 1u);

  auto broken = app_->command("main", "record_user_action", R"({"action":)");
  EXPECT_EQ(broken.status, 400);
  // Just the prefix is compared; what follows it is left open.
  EXPECT_TRUE(error_text(broken).starts_with("invalid IPC payload for command record_user_action: "));
}

TEST_F(RouterTest, AFullGateRefusesAtOnceAndInputErrorsComeFirst) {
  std::vector<app::GateSlot> held;
  // Dereferencing the result relies on a slot being free each time, which holds because nothing
  // else has used this gate yet.
  for (std::size_t i = 0; i < app::local_gate_limit; ++i) held.push_back(*app::try_take_slot(local_gate()));

  auto busy = app_->command("main", "set_autostart", R"({"enabled":true})");
  EXPECT_EQ(error_text(busy), "操作繁忙，请稍后重试。");
  // The refused call must leave the count at the limit: a higher count would mean it was admitted,
  // a lower one that it released a slot of the test's.
  EXPECT_EQ(local_gate().count(), app::local_gate_limit);
  EXPECT_FALSE(autostart_entry_written());

  // The input is read before any slot is asked for.
  auto invalid = app_->command("main", "set_autostart", R"({"enabled":"yes"})");
  EXPECT_TRUE(error_text(invalid).starts_with("invalid args `enabled`")) << error_text(invalid);

  // Dropping one GateSlot frees its place, which is all the next call needs.
  held.pop_back();
  auto admitted = app_->command("main", "set_autostart", R"({"enabled":true})");
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  // Back to the slots the test still holds, so the admitted call had returned its own by the time
  // its reply arrived.
  EXPECT_EQ(local_gate().count(), app::local_gate_limit - 1);
}

TEST_F(RouterTest, AStateNeverRegisteredIsNamedInTheReply) {
  HeadlessShell bare;
  shell::App unset(bare);
  (void)bare.init(unset);
  // The commands are configured but setup is never run on this second app, so the state that
  // desktop_data_directory needs is absent. The call must then answer with a text naming the field
  // and the command.
  app::configure_app(unset, app_->context());
  auto reply = bare.call(bare.page_request("main", "cmd/desktop_data_directory", "{}"));
  EXPECT_EQ(error_text(reply),
            "state not managed for field `directory` on command `desktop_data_directory`. You must call `.manage()` "
            "before using this command");
}

TEST_F(RouterTest, TwoCallsOfOneCommandRunSideBySide) {
  // std::launch::async gives each call a thread of its own; a deferred call would not start until
  // get() and the two would run in turn.
  auto first = std::async(std::launch::async, [&] { return app_->command("main", "snapshot"); });
  auto second = std::async(std::launch::async, [&] { return app_->command("main", "snapshot"); });
  EXPECT_EQ(error_text(first.get()), "请先登录Valtmoren跨境工具箱。");
  EXPECT_EQ(error_text(second.get()), "请先登录Valtmoren跨境工具箱。");
  EXPECT_EQ(local_gate().count(), 0u);
}

// ---- the gated pattern on its own -------------------------------------------

class GateTest : public ::testing::Test {
 protected:
  // The main loop ends before the App it serves.
  void TearDown() override { backend_.stop(); }

  // Starts a body through run_blocking and hands its result to the test as a future. The coroutine
  // keeps its own copy of the gate, yet the tests read the count from theirs, so copies of a gate
  // share one counter. It also uses app_ through this, so the fixture has to outlive it.
  template <class Body>
  std::future<shell::Result<int, std::string>> spawn(const app::BlockingGate& gate, Body body) {
    auto promise = std::make_shared<std::promise<shell::Result<int, std::string>>>();
    auto future = promise->get_future();
    asio::co_spawn(
        app_.runtime().executor(),
        [this, gate, body = std::move(body), promise]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await app::run_blocking(app_.runtime(), gate, std::move(body)));
        },
        asio::detached);
    return future;
  }

  // Declared before app_, which refers to it, so it is built first and destroyed last.
  HeadlessShell backend_;
  shell::App app_{backend_};
};

TEST_F(GateTest, BusyWhileBodiesHoldTheSlotsAndFreeOnceTheyEnd) {
  auto gate = app::new_blocking_gate(2);
  // A future, not std::latch: under Wine a body waiting on a latch once
  // slept through its count_down and the case never ended (libstdc++ waits
  // on an atomic without a futex there); a future waits on a mutex and a
  // condition variable.
  std::promise<void> opened;
  // Shared, because two bodies wait on the same signal and each copy of the lambda needs its own
  // handle to it.
  const auto release = opened.get_future().share();
  auto waiting = [release]() -> shell::Result<int, std::string> {
    release.wait();
    return 7;
  };
  auto a = spawn(gate, waiting);
  // The loop below must see both slots taken before the third call is made; otherwise that call
  // could find a free one and answer 1.
  auto b = spawn(gate, waiting);
  while (gate.count() < 2) std::this_thread::yield();

  // get() returns here although both bodies are still waiting, so the refusal does not queue
  // behind them.
  auto refused = spawn(gate, []() -> shell::Result<int, std::string> { return 1; }).get();
  EXPECT_EQ(refused.error(), "操作繁忙，请稍后重试。");
  EXPECT_EQ(gate.count(), 2u);

  // Has to come before the two get() calls, which would otherwise wait for bodies that cannot end.
  opened.set_value();
  EXPECT_EQ(*a.get(), 7);
  EXPECT_EQ(*b.get(), 7);
  EXPECT_EQ(gate.count(), 0u);
}

TEST_F(GateTest, AThrowingBodyAnswersInterruptedAndFreesItsSlot) {
  auto gate = app::new_blocking_gate(1);
  auto thrown = spawn(gate, []() -> shell::Result<int, std::string> { throw std::runtime_error("boom"); }).get();
  // The exception becomes an ordinary error with a fixed text; "boom" does not reach the caller.
  EXPECT_EQ(thrown.error(), "后台操作中断，请刷新确认结果。");
  // With a limit of 1, a slot lost to the throw would turn this answer into the busy text.
  auto next = spawn(gate, []() -> shell::Result<int, std::string> { return 3; }).get();
  EXPECT_EQ(*next, 3);
}

TEST_F(GateTest, TheSlotIsFreeBeforeTheResultIsSeen) {
  auto gate = app::new_blocking_gate(1);
  auto result = spawn(gate, []() -> shell::Result<int, std::string> { return 1; });
  // Checks that a value came back, not what it is. The count is then read without waiting, so
  // releasing the slot after the result was published would show up as 1.
  EXPECT_TRUE(result.get());
  // The caller saw the reply; a call made now must be admitted.
  EXPECT_EQ(gate.count(), 0u);
  EXPECT_TRUE(spawn(gate, []() -> shell::Result<int, std::string> { return 2; }).get());
}

// ---- replies -----------------------------------------------------------------

TEST(Replies, ExactlyOneReplyPerCallAlsoWhenTheResponderIsDropped) {
  HeadlessShell backend;
  shell::App app(backend);
  struct Case {
    bool answer;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{true, 200, "42"}, Case{false, 400, "\"后台操作中断，请刷新确认结果。\""}}) {
    // Shared with the callback, which may still run after the block below has ended.
    auto replies = std::make_shared<std::vector<shell::HttpReply>>();
    {
      shell::Responder responder(app, [replies](shell::HttpReply reply) { replies->push_back(std::move(reply)); });
      if (c.answer) responder.send(shell::Json(42));
      // Two responders are destroyed at the end of the block, but the moved-from one must stay
      // silent. If nothing was sent, the one holding the call answers 400 with the interrupted
      // text; if 42 was sent, neither may add a second reply.
      shell::Responder moved = std::move(responder);
    }
    backend.on_main([] {});  // the reply is finished on the main thread
    // Fatal, because front() on an empty vector would be undefined behaviour.
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->front().status, c.status);
    EXPECT_EQ(replies->front().body, c.body);
  }
}

}  // namespace
}  // namespace zarn::testing
