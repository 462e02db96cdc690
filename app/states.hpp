// Managed states of the desktop program that are plain values; the richer
// ones (Cloud, the local BlockingGate, TaskDiagnosticsDirectory) sit with
// their own modules.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "blocking.hpp"
#include "desktop_core/state.hpp"
#include "platform/instance.hpp"

namespace zarn::app {

using StateStore = desktop_core::StateStore;

struct DesktopDataDirectory {
  std::filesystem::path path;
};

struct SingleInstanceMutex {
  std::shared_ptr<platform::instance::GlobalGuard> guard;
};

struct DesktopLockState {
  std::shared_ptr<desktop_core::DesktopLock> lock;
};

// The extension package folders and the lock of their import.
struct ExtensionPackage {
  std::filesystem::path package_folder;   // temu-extension-package
  std::filesystem::path profiles_folder;  // browser-profiles
  std::shared_ptr<std::mutex> lock;
};

}  // namespace zarn::app
