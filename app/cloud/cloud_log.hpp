// Log lines of the cloud code. They go to the program's log targets; test
// builds may also hand each line to an observer so the tests can read them.
#pragma once

#include <functional>
#include <string_view>

#include "diagnostics/task_diagnostics.hpp"

namespace zarn::cloud {

using LogObserver = std::function<void(std::string_view target, app::LogLevel level, std::string_view message)>;

void cloud_log(std::string_view target, app::LogLevel level, std::string_view message);

// Test builds only; in other builds the observer is never called.
void set_log_observer(LogObserver observer);

}  // namespace zarn::cloud
