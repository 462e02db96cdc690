// The host's side of the local task queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/session.hpp"

namespace desktop_core {

// Hosts claim a subject's tasks and report each outcome; the calls share no object, only the state
// path and subject id.
enum class LocalTaskOutcome { Succeeded, Failed };
std::string_view outcome_text(LocalTaskOutcome outcome) noexcept;

inline constexpr std::int64_t local_task_lease_seconds = 45;

Result<void> touch_subject(const std::filesystem::path& state_path, std::string_view subject_id);
// An empty optional means no task was claimed, which is not an error.
Result<std::optional<LocalTask>> claim_task(const std::filesystem::path& state_path, std::string_view subject_id);
// Takes the id and attempt from the claimed LocalTask, since the id alone does not tell attempts
// apart.
Result<void> complete_task(const std::filesystem::path& state_path, std::string_view subject_id,
                           std::int64_t task_id, std::int64_t attempt, LocalTaskOutcome outcome);

}  // namespace desktop_core
