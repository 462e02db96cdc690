// One message of the extension to its reply, through both message families
// the host serves before any registration (the built-in dispatcher origins
// and the local task queue), against a real state database with the desktop
// running. Every input starts from the same fresh database, so a finding
// replays on its own.
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "desktop_core/state.hpp"
#include "native_host/unregistered_route.hpp"
#include "native_host/framing.hpp"
#include "native_host/v1.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path state_path;
  std::vector<char> fresh_database;
  std::optional<desktop_core::DesktopLock> desktop;
  native_host::UnregisteredContext context;
};

Fixture* fixture = nullptr;

std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void restore_database() {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(fs::path(fixture->state_path.string() + suffix), ignored);
  }
  std::ofstream out(fixture->state_path, std::ios::binary | std::ios::trunc);
  out.write(fixture->fresh_database.data(), static_cast<std::streamsize>(fixture->fresh_database.size()));
}

void set_user(const fs::path& root) {
  // Whatever the handlers look up in the user's folders stays in ours.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::path folder = root / name;
    fs::create_directories(folder);
    ::setenv(name, folder.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& root = fuzz::private_folder();
  set_user(root);
  auto path = desktop_core::state_database_path();
  fuzz::require(path.has_value(), "no state database path");
  auto store = desktop_core::open_state_database(*path);
  fuzz::require(store.has_value(), "state database does not open");
  auto lock = desktop_core::acquire_desktop_lock(store->path);
  fuzz::require(lock.has_value(), "desktop lock not taken");

  fixture = new Fixture{store->path, read_bytes(store->path), std::move(*lock), {}};
  fixture->context = native_host::UnregisteredContext{
      .state_path = store->path,
      .connection_id = "4242-SystemTime { intervals: 134000000000000000 }",
      .delivery = {},
      .browser_login_allowed = true,
      .managed_profile_id = "fuzz-profile",
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > native_host::max_incoming_message) return 0;
  const std::span<const std::uint8_t> message(data, size);
  for (const bool dispatcher_origin : {true, false}) {
    restore_database();
    fixture->context.delivery = {};
    const auto reply = dispatcher_origin ? native_host::handle_unregistered_message(message, fixture->context)
                                         : native_host::handle_v1_message(message, fixture->state_path);
    fuzz::require(reply.is_object(), "reply is not an object");
    // The reply must be one the host can write as a frame.
    std::vector<std::uint8_t> written;
    const native_host::ByteSink sink{[&](std::span<const std::uint8_t> bytes) -> platform::IoResult<void> {
      written.assign(bytes.begin(), bytes.end());
      return {};
    }};
    fuzz::require(native_host::write_native_message(reply, sink).has_value(), "reply cannot be written");
  }
  return 0;
}
