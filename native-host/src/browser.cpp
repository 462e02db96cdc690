// Which browser started the host and which profile it runs: the walk up the
// process tree (stepping over known wrapper programs), the user-data folder
// read from the browser's command line, and the managed profile it maps to.
// Every step fails closed: an unknown parent is no browser.
#include "native_host/browser.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/text.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "shopdesk/build_settings.hpp"

namespace native_host {
namespace {

// The starting process counts too if its name is on the list. With 3, two wrappers can be passed
// and a third ends the walk, so the browser is at the latest the third process looked up.
constexpr int stepped_over_limit = 3;
// The "=" belongs to the match, so a folder given as a separate argument is not recognised.
constexpr std::string_view user_data_dir_switch = "--user-data-dir=";

// Folds A to Z alone; other bytes must match exactly. The sizes are compared first because
// std::equal takes its length from `a` and would otherwise read past a shorter `b`.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return fold(x) == fold(y);
         });
}

// A positive decimal, as ordinary integer parsing reads it ("+12" is 12).
std::optional<std::int64_t> positive_component(std::string_view text) noexcept {
  // std::from_chars does not accept a plus sign, so one is removed here. The minus test comes
  // after that, which also refuses "+-5"; "++5" fails in the parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12a", "0" and values beyond 64 bits are refused, while
  // "007" passes as 7.
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

platform::IoResult<std::optional<platform::ProcessInfo>> system_lookup(std::uint32_t pid) {
  return platform::process_info(pid);
}

}  // namespace

std::string_view reason_text(BrowserResolutionFailure failure) noexcept {
  switch (failure) {
    case BrowserResolutionFailure::ProcessInspectionFailed: return "process_inspection_failed";
    case BrowserResolutionFailure::ProcessUnavailable: return "process_unavailable";
    case BrowserResolutionFailure::ParentUnavailable: return "parent_unavailable";
    case BrowserResolutionFailure::ParentPidReused: return "parent_pid_reused";
    case BrowserResolutionFailure::UnexpectedProcess: return "unexpected_process";
    case BrowserResolutionFailure::AncestryLimitReached: return "ancestry_limit_reached";
    case BrowserResolutionFailure::BrowserCommandLineUnavailable: return "browser_command_line_unavailable";
    case BrowserResolutionFailure::BrowserUserDataDirMissing: return "browser_user_data_dir_missing";
    case BrowserResolutionFailure::BrowserUserDataDirEmpty: return "browser_user_data_dir_empty";
  }
  // Reached only by a value outside the enumeration.
  return "process_inspection_failed";
}

std::string_view observation_text(BrowserObservation observation) noexcept {
  switch (observation) {
    case BrowserObservation::Observed: return "observed";
    case BrowserObservation::PidReused: return "pid_reused";
    case BrowserObservation::NotObserved: return "not_observed";
    case BrowserObservation::Unknown: return "unknown";
  }
  return "unknown";
}

bool is_stepped_over(std::string_view process_name) noexcept {
  return std::any_of(std::begin(shopdesk::build::host_step_over_names), std::end(shopdesk::build::host_step_over_names),
                     [&](std::string_view name) { return equals_ascii_case_insensitive(process_name, name); });
}

// Each turn looks up one process. A listed wrapper sends the walk to its parent; the first process
// not on the list is taken as the browser, and its arguments decide the result without a further
// climb.
std::expected<ManagedBrowser, BrowserResolutionFailure> resolve_managed_browser_from(std::uint32_t own_pid,
                                                                                     const ProcessLookup& lookup) {
  std::uint32_t pid = own_pid;
  int stepped_over = 0;
  // Empty for the starting process, which has no child to be compared with. Later a child started
  // at 500 refuses a parent started at 700; equal times pass.
  std::optional<std::uint64_t> child_start;
  for (;;) {
    auto found = lookup(pid);
    // An error from the lookup and a process that does not exist are told apart, and both end the
    // walk.
    if (!found) return std::unexpected(BrowserResolutionFailure::ProcessInspectionFailed);
    if (!*found) return std::unexpected(BrowserResolutionFailure::ProcessUnavailable);
    const platform::ProcessInfo& process = **found;
    // A parent younger than its child is another process under a reused id.
    if (child_start && process.start_time > *child_start) {
      return std::unexpected(BrowserResolutionFailure::ParentPidReused);
    }
    if (!desktop_core::text::is_utf8(process.name)) return std::unexpected(BrowserResolutionFailure::UnexpectedProcess);

    if (is_stepped_over(process.name)) {
      // Tested before the limit, so a third wrapper without a parent reports the missing parent,
      // not the limit.
      if (!process.parent_pid) return std::unexpected(BrowserResolutionFailure::ParentUnavailable);
      if (++stepped_over == stepped_over_limit) {
        return std::unexpected(BrowserResolutionFailure::AncestryLimitReached);
      }
      // Both values are copied out before the next turn, because `process` refers into this turn's
      // lookup result.
      child_start = process.start_time;
      pid = *process.parent_pid;
      continue;
    }

    if (process.args.empty()) return std::unexpected(BrowserResolutionFailure::BrowserCommandLineUnavailable);
    // The first argument carrying the switch decides: an empty value ends the search even if a
    // later argument has a folder. Arguments that are not UTF-8 are skipped.
    for (const std::string& arg : process.args) {
      if (arg.size() < user_data_dir_switch.size() || !desktop_core::text::is_utf8(arg)) continue;
      if (!arg.starts_with(user_data_dir_switch)) continue;
      if (arg.size() == user_data_dir_switch.size()) {
        return std::unexpected(BrowserResolutionFailure::BrowserUserDataDirEmpty);
      }
      // Drops the 16 characters of the switch and keeps the rest as the path. The start time goes
      // along with the pid so that observe_browser_at_exit can later recognise a reused id.
      return ManagedBrowser{platform::path_from_utf8(arg.substr(user_data_dir_switch.size())), pid,
                            process.start_time};
    }
    return std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing);
  }
}

std::expected<ManagedBrowser, BrowserResolutionFailure> resolve_managed_browser() {
  return resolve_managed_browser_from(platform::current_pid(), system_lookup);
}

// Id and revision must both match one row that has an owner key, so a folder of another revision
// finds nothing. SQL errors, no row and unreadable columns all come back as no profile.
std::optional<ManagedProfile> query_managed_profile(desktop_core::sql::Connection& db, std::int64_t id,
                                                    std::int64_t revision) {
  auto select = db.prepare(
      "SELECT profile_id,browser FROM browser_profile "
      "WHERE id=:id AND profile_revision=:revision AND owner_key IS NOT NULL");
  if (!select || !select->bind_named({{":id", id}, {":revision", revision}})) return std::nullopt;
  auto row = select->step();
  if (!row || !*row) return std::nullopt;
  auto profile_id = select->column_text(0);
  auto browser = select->column_text(1);
  if (!profile_id || !browser) return std::nullopt;
  return ManagedProfile{std::move(*profile_id), std::move(*browser)};
}

// Maps a folder to a profile by its place below the profile root. With root /data/profiles, the
// folder /data/profiles/12/3 means id 12, revision 3; /data/profiles/12 and /data/profiles/12/3/x
// are refused.
std::optional<ManagedProfile> find_managed_profile(const std::filesystem::path& state_path,
                                                   const std::filesystem::path& user_data_dir) {
  // Both paths are brought to canonical form first, since the comparison below is component by
  // component and would miss two spellings of one folder.
  auto root = platform::canonicalize(desktop_core::profile_root_path(state_path));
  auto folder = platform::canonicalize(user_data_dir);
  if (!root || !folder) return std::nullopt;

  // Comparing whole components keeps /data/profiles2 from counting as below /data/profiles, as a
  // text prefix test would. Afterwards `below` stands at the first component under the root.
  auto below = folder->begin();
  for (const auto& component : *root) {
    if (below == folder->end() || *below != component) return std::nullopt;
    ++below;
  }
  std::vector<std::optional<std::int64_t>> numbers;
  for (; below != folder->end(); ++below) numbers.push_back(positive_component(platform::path_to_utf8(*below)));
  if (numbers.size() != 2 || !numbers[0] || !numbers[1]) return std::nullopt;

  // Opened only once the path has the right shape, and read-only, as this is a pure lookup.
  auto db = desktop_core::open_profile_database_read_only(state_path);
  if (!db) return std::nullopt;
  return query_managed_profile(*db, *numbers[0], *numbers[1]);
}

// The reason for a failed walk is dropped here; resolve_managed_browser gives it.
std::optional<ManagedProfile> resolve_managed_profile(const std::filesystem::path& state_path) {
  auto browser = resolve_managed_browser();
  if (!browser) return std::nullopt;
  return find_managed_profile(state_path, browser->user_data_dir);
}

// The pid alone proves nothing, since the system may hand it out again, so the start time must
// match too. A failed lookup gives Unknown, not NotObserved, because it says nothing about the
// process.
BrowserObservation observe_browser_at_exit(const ManagedBrowser& browser, const ProcessLookup& lookup) {
  auto found = lookup(browser.pid);
  if (!found) return BrowserObservation::Unknown;
  if (!*found) return BrowserObservation::NotObserved;
  return (*found)->start_time == browser.start_time ? BrowserObservation::Observed : BrowserObservation::PidReused;
}

BrowserObservation observe_browser_at_exit(const ManagedBrowser& browser) {
  return observe_browser_at_exit(browser, system_lookup);
}

}  // namespace native_host
