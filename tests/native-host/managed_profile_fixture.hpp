// Black-box tests of the registered route: the host's log lines, a copy of
// the host beside a registration file, and a managed browser profile as the
// desktop program leaves it in browser-profiles.sqlite3.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox_fixture.hpp"

namespace blackbox {

inline constexpr std::string_view host_name = "zarn-temu-native-host";
inline constexpr std::string_view managed_profile_id = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
inline constexpr std::string_view managed_account = "+8613800138000";
inline constexpr std::string_view managed_password = "pw-秘密";

std::string read_text(const fs::path& path);

class HostLogTest : public HostTest {
 protected:
  fs::path logs() const { return user.data_dir() / "logs"; }

  // The plug-in messaging log, line by line in the order written (through
  // every file of it: a run across midnight UTC+8 leaves two days' files),
  // with everything up to the process id cut off: "INFO event=...".
  // `file_names` gets the names of its files in that order.
  std::vector<std::string> log_events(std::vector<std::string>* file_names = nullptr) const;

  // A copy of the host in its own folder, with the registration file given.
  fs::path registered_copy(const std::string& registration) const;
  static std::string registration(std::string_view path, std::string_view origins = "",
                                  std::string_view type = "stdio");

  peers::FakeExtension start(const fs::path& host, std::optional<std::string> origin,
                             std::vector<std::string> wrapper = {}) const;
};

// The desktop runs (the driver holds its lock) and the profile database holds
// profile 12 at revision 3 with its folder browser-profiles/12/3.
class ManagedProfileTest : public HostLogTest {
 protected:
  void SetUp() override;

  // The hex text of the protected form, as the driver gives it.
  std::string protect(const std::string& text) const;
  fs::path profiles() const { return user.data_dir() / "browser-profiles.sqlite3"; }
  fs::path profile_folder() const { return user.data_dir() / "browser-profiles" / "12" / "3"; }

  std::unique_ptr<LockHolder> lock_;
};

}  // namespace blackbox
