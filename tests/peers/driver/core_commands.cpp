// The desktop's lock, its state database, local tasks and secret protection.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "command.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/session.hpp"

extern char** environ;

namespace driver {

desktop_core::Result<desktop_core::StateStore> open_store() {
  auto path = desktop_core::state_database_path();
  if (!path) return std::unexpected(path.error());
  return desktop_core::open_state_database(*path);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (auto byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

Expected<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (error != std::errc{} || end != text.data() + i + 2) return std::unexpected("not hex: " + std::string(text));
    bytes.push_back(byte);
  }
  return bytes;
}

Expected<std::int64_t> to_int64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::unexpected("not an integer: " + std::string(text));
  return value;
}

namespace {

using desktop_core::json::Ordered;

// A program the desktop starts (as it starts browsers) while it holds the
// lock. Its standard streams go to /dev/null so only the lock ties it to us.
Expected<int> start_sleeping_child() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(std::string("cannot start sleep: ") + std::strerror(failed));
  return pid;
}

// Holds the lock as the running desktop does, until standard input ends.
Outcome hold_lock(Args args) {
  bool spawn_child = !args.empty() && args[0] == "--spawn-child";
  if (!args.empty() && !spawn_child) return std::unexpected("unknown option " + args[0]);
  ZARN_TRY(store, open_store());
  ZARN_TRY(lock, desktop_core::acquire_desktop_lock(store.path));
  Ordered held{{"ok", true}};
  if (spawn_child) {
    ZARN_TRY(child, start_sleeping_child());
    held["childPid"] = child;
  }
  print_line(held);
  while (std::fgetc(stdin) != EOF) {
  }
  (void)lock;
  return std::nullopt;
}

// Starts and stops the desktop again and again: every start must succeed
// while nobody else holds the lock, whatever hosts probe it meanwhile.
Outcome lock_cycle(Args args) {
  ZARN_TRY(count, to_int64(args[0]));
  ZARN_TRY(store, open_store());
  for (std::int64_t i = 0; i < count; ++i) {
    ZARN_TRY(lock, desktop_core::acquire_desktop_lock(store.path));
    (void)lock;
  }
  return Ordered{{"ok", true}, {"cycles", count}};
}

Outcome protect(Args args) {
  ZARN_TRY(blob, desktop_core::protect_with_dpapi(std::string_view(args[0])));
  return Ordered(to_hex(blob));
}

Outcome unprotect(Args args) {
  ZARN_TRY(blob, from_hex(args[0]));
  ZARN_TRY(text, desktop_core::unprotect_with_dpapi(blob));
  return Ordered(text);
}

Outcome open_db(Args) {
  ZARN_TRY(store, open_store());
  return Ordered(store.path.string());
}

Outcome create_task(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(id, desktop_core::create_task(store, args[0]));
  return Ordered(id);
}

// The desktop program opens its store once, at its start; its snapshot
// only reads, and so does this one, with no start-up writes of its own.
Outcome snapshot(Args) {
  ZARN_TRY(path, desktop_core::state_database_path());
  const desktop_core::StateStore store{path};
  ZARN_TRY(local, desktop_core::read_local_snapshot(store));
  return desktop_core::snapshot_to_json(local);
}

Outcome sessions(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(list, desktop_core::list_connection_sessions(store));
  Ordered out = Ordered::array();
  for (const auto& session : list) out.push_back(desktop_core::session_to_json(session));
  return out;
}

const Registrar core_commands{
    {"hold-lock", "[--spawn-child]", 0, 1, hold_lock},
    {"lock-cycle", "COUNT", 1, 1, lock_cycle},
    {"protect", "TEXT", 1, 1, protect},
    {"unprotect", "HEX", 1, 1, unprotect},
    {"open-db", "", 0, 0, open_db},
    {"create-task", "SUBJECT", 1, 1, create_task},
    {"snapshot", "", 0, 0, snapshot},
    {"sessions", "", 0, 0, sessions},
};

}  // namespace
}  // namespace driver
