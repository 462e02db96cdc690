// The real program in a real X window: start-up, the page's title bar
// reaching the router through the bridge, close to tray, second start,
// tray quit, dragging, the start-up refusals and a screenshot. Clicks are
// xdotool's, so the page sees trusted events exactly as from a user.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop_harness.hpp"

namespace {

namespace fs = std::filesystem;
using smoke::Desktop;
using smoke::Process;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Valtmoren跨境工具箱桌面端 · v0.1.1";
constexpr const char* kAlreadyRunning =
    "Failed to setup app: error encountered during setup hook: 桌面客户端已在运行";

// The page's title bar is 34 px high; the window buttons are 42 px wide,
// flush right, in the order "−", "□", "×".
constexpr int kBarY = 17;
int button_x(const smoke::Geometry& window, int from_right) { return window.width - 21 - 42 * from_right; }
constexpr int kMinimise = 2;
constexpr int kClose = 0;

std::string pid_text(const Process& process) { return "pid=" + std::to_string(process.pid()); }

// The program's one window once it is mapped, or "".
std::string wait_for_window(Process& process) {
  std::string window;
  smoke::poll([&] {
    const auto windows = smoke::visible_windows(process.pid());
    if (!windows.empty()) window = windows.front();
    return !window.empty() || !process.running();
  });
  return window;
}

bool wait_unmapped(Process& process) {
  return smoke::poll([&] { return smoke::visible_windows(process.pid()).empty(); });
}

// The page has drawn something: the view (title bar included, which the page
// draws) is not one colour, as it is before the first paint.
bool view_not_uniform(const std::string& window, const fs::path& shot) {
  smoke::sh("import -window " + window + " " + shot.string());
  const smoke::Shell deviation = smoke::sh("convert " + shot.string() +
                                           " -colorspace Gray -format '%[fx:standard_deviation]' info:");
  return deviation.status == 0 && std::atof(deviation.out.c_str()) > 0.001;
}

// The page has booted (its first call, the web view's session read, reached
// the program) and drawn. A loaded machine can take long to start the web
// process, so the wait is for that state, not a share of one deadline.
constexpr auto kPageBootDeadline = 120s;
bool page_drawn(const Desktop& desktop, const std::string& window, const fs::path& shot) {
  return smoke::poll([&] { return desktop.log_has("task-diagnostics", "event=desktop_webview_session_read"); },
                     kPageBootDeadline) &&
         smoke::poll([&] { return view_not_uniform(window, shot); });
}

void quit_from_tray(const Desktop& desktop, Process& process) {
  ASSERT_TRUE(desktop.tray("quit")) << "the tray never came up";
  EXPECT_EQ(process.wait(), 0);
}

class DesktopSmoke : public ::testing::Test {
 protected:
  Desktop desktop{SHOPDESK_DESKTOP_PATH};
};

TEST_F(DesktopSmoke, StartsWithItsWindowPageAndTray) {
  Process program = desktop.start();
  const std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << program.stderr_text();

  EXPECT_TRUE(smoke::poll([&] {
    return desktop.log_has("task-diagnostics",
                           "[desktop][INFO] " + pid_text(program) + " event=desktop_started version=0.1.1 " +
                               pid_text(program));
  })) << desktop.log("task-diagnostics");
  EXPECT_TRUE(fs::exists(desktop.data_dir() / "state.sqlite3"));
  EXPECT_EQ(smoke::window_name(window), kTitle);
  EXPECT_TRUE(smoke::window_undecorated(window));
  // Docks and task switchers join the window to its menu entry by its class:
  // the entry's id, which the entry also names.
  const std::string id = fs::path(SHOPDESK_DESKTOP_ENTRY).stem().string();
  EXPECT_NE(smoke::read_file(SHOPDESK_DESKTOP_ENTRY).find("\nStartupWMClass=" + id + "\n"), std::string::npos);
  EXPECT_EQ(smoke::window_class(window), std::make_pair(id, id));
  const auto geometry = smoke::window_geometry(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1500);
  EXPECT_EQ(geometry->height, 850);
  EXPECT_EQ(geometry->x, (1920 - 1500) / 2) << "centred";
  EXPECT_EQ(geometry->y, (1080 - 850) / 2) << "centred";

  const std::string tray = smoke::read_file(desktop.tray_dir() / "tray.txt");
  EXPECT_EQ(tray, std::string("tooltip=") + kTitle + "\nitem=show 打开窗口\nitem=quit 退出\n");
  // The indicator names its picture by file: the program's icon, as PNG.
  const std::string image =
      smoke::read_file(desktop.root() / "runtime" / "com.zarn.shopdesk-tray" / "com.zarn.shopdesk.png");
  EXPECT_TRUE(image.starts_with("\x89PNG")) << "tray image missing";

  for (const char* folder : {"webview/data", "webview/cache"}) {
    const fs::path path = desktop.data_dir() / folder;
    EXPECT_TRUE(fs::is_directory(path)) << folder;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }

  // Kept for a person to look at; the suite only checks that a page is drawn.
  const fs::path shot = fs::path(SHOPDESK_SMOKE_ARTIFACTS) / "main-window.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(page_drawn(desktop, window, shot)) << "page area stays uniform";

  quit_from_tray(desktop, program);
  const std::string diagnostics = desktop.log("task-diagnostics");
  const std::size_t requested = diagnostics.find("event=desktop_exit_requested " + pid_text(program) + " reason=tray_menu");
  const std::size_t exited = diagnostics.find("event=desktop_exited " + pid_text(program));
  EXPECT_NE(requested, std::string::npos) << diagnostics;
  EXPECT_NE(exited, std::string::npos) << diagnostics;
  EXPECT_LT(requested, exited);
  EXPECT_TRUE(desktop.log_has("user-actions", "event=user_action source=tray action=tray.quit"));
}

TEST_F(DesktopSmoke, TitleBarButtonsCloseToTrayAndSecondStart) {
  Process program = desktop.start();
  std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << program.stderr_text();
  const auto geometry = smoke::window_geometry(window);
  ASSERT_TRUE(geometry);
  // The page must be up before its buttons can be clicked.
  ASSERT_TRUE(page_drawn(desktop, window, desktop.root() / "shot.png"));

  const std::string minimised = "event=user_action source=webview action=window.minimize";
  EXPECT_TRUE(smoke::poll([&] {
    smoke::click(window, button_x(*geometry, kMinimise), kBarY);
    return desktop.log_has("user-actions", minimised);
  })) << desktop.log("user-actions");

  const std::string hidden = "event=desktop_window_hidden " + pid_text(program) + " reason=close_to_tray";
  smoke::click(window, button_x(*geometry, kClose), kBarY);
  EXPECT_TRUE(smoke::poll([&] { return desktop.log_has("task-diagnostics", hidden); }))
      << desktop.log("task-diagnostics");
  EXPECT_TRUE(wait_unmapped(program));
  EXPECT_TRUE(program.running());

  struct SecondStart {
    std::vector<std::string> args;
    bool shows;
  };
  const SecondStart starts[] = {{{"--tray"}, false}, {{}, true}};
  for (const SecondStart& start : starts) {
    Process second = desktop.start(start.args);
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
    if (start.shows) {
      EXPECT_FALSE(wait_for_window(program).empty()) << "a second start shows the window";
    } else {
      // Nothing to wait for: the window must simply stay unmapped a while.
      EXPECT_FALSE(smoke::poll([&] { return !smoke::visible_windows(program.pid()).empty(); }, 1500ms))
          << "a second start with --tray leaves the window hidden";
    }
  }
  quit_from_tray(desktop, program);
}

TEST_F(DesktopSmoke, StartedWithTrayStaysHidden) {
  Process program = desktop.start({"--tray"});
  ASSERT_TRUE(smoke::poll([&] { return desktop.log_has("task-diagnostics", "event=desktop_started"); }))
      << program.stderr_text();
  EXPECT_TRUE(smoke::visible_windows(program.pid()).empty());
  ASSERT_TRUE(desktop.tray("show")) << "the tray never came up";
  EXPECT_FALSE(wait_for_window(program).empty()) << "the tray item shows the window";
  EXPECT_TRUE(desktop.log_has("user-actions", "event=user_action source=tray action=tray.show"));
  quit_from_tray(desktop, program);
}

// Press, move in small steps until the window follows, release. The title
// bar's drag starts on the page's first motion, through the bridge; the
// frame's 6 px band starts a resize natively, held to the minimum size.
TEST_F(DesktopSmoke, DraggingTheTitleBarMovesAndTheEdgeResizes) {
  Process program = desktop.start();
  const std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << program.stderr_text();
  ASSERT_TRUE(page_drawn(desktop, window, desktop.root() / "shot.png"));

  struct Drag {
    const char* what;
    int x_from_right, y_from_bottom;  // the press, from the far edges; negative: from the left/top
    int step_x, step_y;
    std::function<bool(const smoke::Geometry& before, const smoke::Geometry& now)> done;
  };
  const Drag drags[] = {
      {"a blank stretch of the title bar moves the window", -600, -kBarY, 4, 2,
       [](const auto& before, const auto& now) {
         return now.x > before.x && now.y > before.y && now.width == before.width && now.height == before.height;
       }},
      {"the bottom-right corner resizes, never below 620x520", 3, 3, -60, -40,
       [](const auto& before, const auto& now) {
         return now.width == 620 && now.height == 520 && now.x == before.x && now.y == before.y;
       }},
  };
  for (const Drag& drag : drags) {
    const auto before = smoke::window_geometry(window);
    ASSERT_TRUE(before) << drag.what;
    const int x = drag.x_from_right < 0 ? -drag.x_from_right : before->width - drag.x_from_right;
    const int y = drag.y_from_bottom < 0 ? -drag.y_from_bottom : before->height - drag.y_from_bottom;
    smoke::sh("xdotool mousemove --window " + window + " --sync " + std::to_string(x) + " " + std::to_string(y) +
              " mousedown 1");
    std::optional<smoke::Geometry> now;
    const bool done = smoke::poll([&] {
      smoke::sh("xdotool mousemove_relative --sync -- " + std::to_string(drag.step_x) + " " +
                std::to_string(drag.step_y));
      now = smoke::window_geometry(window);
      return now && drag.done(*before, *now);
    });
    smoke::sh("xdotool mouseup 1");
    EXPECT_TRUE(done) << drag.what << ": from " << before->x << "," << before->y << " " << before->width << "x"
                      << before->height << " to " << (now ? now->x : -1) << "," << (now ? now->y : -1) << " "
                      << (now ? now->width : -1) << "x" << (now ? now->height : -1);
  }
  quit_from_tray(desktop, program);
}

// A right click shows no engine menu (its "Back / Forward / Stop / Reload"
// would reload the whole page), but in a text field the editing items stay.
// The field's menu also shows that the clicks before it were handled: the
// page answers them in order, and a menu still open would have taken that
// click and closed.
TEST_F(DesktopSmoke, ARightClickShowsNoEngineMenuOutsideATextField) {
  Process program = desktop.start();
  const std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << program.stderr_text();
  const auto geometry = smoke::window_geometry(window);
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(page_drawn(desktop, window, desktop.root() / "shot.png"));
  const auto menus = [&] {
    std::vector<std::string> found;
    for (const std::string& shown : smoke::visible_windows(program.pid()))
      if (shown != window && smoke::is_popup_menu(shown)) found.push_back(shown);
    return found;
  };
  const auto right_click = [&](int x, int y) {
    smoke::sh("xdotool mousemove --window " + window + " --sync " + std::to_string(x) + " " + std::to_string(y) +
              " click 3");
  };

  // The sign-in screen: a blank stretch of the title bar, the page's
  // background, the card's picture side; its phone field right of centre.
  const int centre_x = geometry->width / 2;
  const int centre_y = geometry->height / 2;
  const std::pair<int, int> blanks[] = {{600, kBarY}, {120, centre_y}, {centre_x - 190, centre_y}};
  for (const auto& [x, y] : blanks) {
    right_click(x, y);
    EXPECT_FALSE(smoke::poll([&] { return !menus().empty(); }, 1500ms)) << "a menu at " << x << "," << y;
    smoke::sh("xdotool key Escape");
  }
  right_click(centre_x + 167, centre_y - 114);
  EXPECT_TRUE(smoke::poll([&] { return menus().size() == 1; })) << "no editing menu in the phone field";
  smoke::sh("xdotool key Escape");
  EXPECT_TRUE(smoke::poll([&] { return menus().empty(); }));
  quit_from_tray(desktop, program);
}

// The page's engine process killed from outside, as the software GL driver
// once ended it: the window loads its page again, which answers a click.
// Ended again right after, the program asks instead, and "退出" ends it.
TEST_F(DesktopSmoke, APageWhoseProcessEndsComesBackAndEndingAgainOffersToQuit) {
  Process program = desktop.start({}, {{"ZARN_DIALOG_CHOICE", "退出"}});
  const std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << program.stderr_text();
  const auto geometry = smoke::window_geometry(window);
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(page_drawn(desktop, window, desktop.root() / "shot.png"));

  std::vector<int> killed;
  // Kills the page processes running now; false when there is none yet.
  const auto kill_page_processes = [&] {
    const auto pages = smoke::descendants_named(program.pid(), "WebKitWebProcess");
    for (const int page : pages) {
      ::kill(page, SIGKILL);
      killed.push_back(page);
    }
    return !pages.empty();
  };
  // A page process that was not killed yet, or the box.
  const auto new_page_process = [&] {
    for (const int page : smoke::descendants_named(program.pid(), "WebKitWebProcess"))
      if (std::ranges::find(killed, page) == killed.end()) return true;
    return fs::exists(desktop.dialog_record());
  };

  ASSERT_TRUE(kill_page_processes()) << "no page process below the program";
  const std::string ended = "event=desktop_webview_process_ended " + pid_text(program) + " window=main reason=crashed";
  EXPECT_TRUE(smoke::poll([&] { return desktop.log_has("task-diagnostics", ended + " next=reload"); }))
      << desktop.log("task-diagnostics");
  const std::string minimised = "event=user_action source=webview action=window.minimize";
  EXPECT_TRUE(smoke::poll(
      [&] {
        smoke::click(window, button_x(*geometry, kMinimise), kBarY);
        return desktop.log_has("user-actions", minimised);
      },
      kPageBootDeadline))
      << "the page did not come back: " << desktop.log("user-actions");
  EXPECT_FALSE(fs::exists(desktop.dialog_record())) << "a first end asks nothing";

  // Ended again while the page is this fresh: once the reload has brought up
  // a new process, or at once when the first reload is still that recent.
  for (int round = 0; round < 4 && !fs::exists(desktop.dialog_record()); ++round) {
    ASSERT_TRUE(smoke::poll(new_page_process)) << "no new page process";
    kill_page_processes();
    smoke::poll([&] { return fs::exists(desktop.dialog_record()) || !program.running(); }, 10s);
  }
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(smoke::read_file(desktop.dialog_record()),
            "warning\tValtmoren跨境工具箱\t页面接连意外停止运行。可以重新加载页面，或退出程序后重新打开。\t退出\t重新加载\n");
  const std::string diagnostics = desktop.log("task-diagnostics");
  EXPECT_NE(diagnostics.find(ended + " next=ask"), std::string::npos) << diagnostics;
  const std::size_t requested = diagnostics.find("event=desktop_exit_requested " + pid_text(program) +
                                                 " reason=webview_failed");
  EXPECT_NE(requested, std::string::npos) << diagnostics;
  EXPECT_LT(requested, diagnostics.find("event=desktop_exited " + pid_text(program)));
}

// Another process holds the desktop lock: the start fails without a box.
TEST_F(DesktopSmoke, DesktopLockHeldElsewhereExits101) {
  fs::create_directories(desktop.data_dir());
  const fs::path lock = desktop.data_dir() / "state.desktop.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &hold), 0);

  Process program = desktop.start();
  EXPECT_EQ(program.wait(), 101);
  EXPECT_EQ(program.stderr_text(), std::string(kAlreadyRunning) + "\n");
  EXPECT_FALSE(fs::exists(desktop.dialog_record()));
  ::close(fd);
}

// Another build holds the machine-wide guard: the message box, then the failure.
TEST_F(DesktopSmoke, GlobalGuardTakenShowsTheBoxAndExits101) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = SHOPDESK_GLOBAL_GUARD_NAME;
  std::copy(name.begin(), name.end(), address.sun_path + 1);  // abstract: leading NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << "guard already taken on this machine";

  Process program = desktop.start();
  EXPECT_EQ(program.wait(), 101);
  EXPECT_EQ(program.stderr_text(), std::string(kAlreadyRunning) + "\n");
  const std::string box = smoke::read_file(desktop.dialog_record());
  EXPECT_NE(box.find("Valtmoren跨境工具箱"), std::string::npos) << box;
  EXPECT_NE(box.find("这台设备已有客户端运行。请从托盘退出已有客户端，再打开此版本。"), std::string::npos) << box;
  EXPECT_FALSE(fs::exists(desktop.data_dir() / "state.sqlite3"));
  ::close(fd);
}

}  // namespace
