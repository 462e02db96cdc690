// Log lines of the cloud code, and the observer test builds may hand them to.
#include "cloud/cloud_log.hpp"

#include <mutex>

#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

namespace {
struct ObserverSlot {
  std::mutex mutex;
  LogObserver observer;
};
ObserverSlot& observer_slot() {
  static ObserverSlot slot;
  return slot;
}
}  // namespace

void cloud_log(std::string_view target, app::LogLevel level, std::string_view message) {
  app::log_event(target, level, message);
  if constexpr (shopdesk::build::test_seams) {
    auto& slot = observer_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.observer) slot.observer(target, level, message);
  }
}

void set_log_observer(LogObserver observer) {
  if constexpr (shopdesk::build::test_seams) {
    auto& slot = observer_slot();
    std::lock_guard lock(slot.mutex);
    slot.observer = std::move(observer);
  }
}

}  // namespace zarn::cloud
