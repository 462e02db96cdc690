// Browser discovery. The stages run in a fixed order and each works only on
// the kinds still missing, so a browser registered under App Paths costs a
// few key reads and nothing more. The stages are the same on both systems;
// the backend gives the known folders, the fixed drives and the running
// processes (on Linux the registry and the known-folder variables exist
// only in a test build, its test seams, and there are no fixed drives
// outside tests), and Linux adds one stage after them that looks for the
// Chromium-family commands on PATH, whose names its process stage also
// knows. Every stage's candidates pass the backend's `runnable`.
#include "platform/browser_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "browser_discovery_backend.hpp"
#include "platform/path_text.hpp"
#include "platform/registry.hpp"

namespace platform::browser_discovery {

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string_view>;

struct KindSearch {
  Kind kind;
  Names executables;
  Names install_subfolders;
  Names display_keywords;  // lower case, matched as prefixes
  Names path_commands;     // command names on PATH and of processes, where the backend has them
};

const std::vector<KindSearch>& search_table() {
  static const std::vector<KindSearch> table{
      {Kind::Chrome, {"chrome.exe"}, {"Google/Chrome/Application"}, {"google chrome"},
       {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"}},
      {Kind::Edge, {"msedge.exe"}, {"Microsoft/Edge/Application"}, {"microsoft edge"},
       {"microsoft-edge-stable", "microsoft-edge"}},
      {Kind::Browser360, {"360se.exe"}, {"360se6/Application", "360/360se6/Application"},
       {"360se", "360安全浏览器", "360 安全浏览器", "360 secure browser"}, {}},
      {Kind::Ziniao, {"ziniao.exe", "starter.exe"}, {"Ziniao", "Programs/Ziniao", "SuperBrowser", "Programs/SuperBrowser"},
       {"ziniao", "紫鸟", "superbrowser"}, {}},
      {Kind::Zhanfu, {"站斧.exe", "ZhanFu.exe"}, {"ZhanFu", "Programs/ZhanFu", "站斧浏览器"}, {"站斧", "zhanfu"}, {}},
  };
  return table;
}

const KindSearch& search_of(Kind kind) { return search_table()[static_cast<std::size_t>(kind)]; }

constexpr std::string_view app_paths_key = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr std::string_view uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Uninstall names are lowered by ASCII's rules: against the keywords above
// they match exactly the names that Unicode's lower-casing matches, since
// outside ASCII only two characters lower to ASCII letters: U+212A to "k",
// which no keyword holds, and U+0130 to "i" with a combining dot after it,
// which no keyword holds either. A keyword with a "k" or a final "i" would
// need Unicode's rules here.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// White space, then double quotes, off both ends.
std::string_view trim_value(std::string_view text) {
  text = trim_spaces(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool accept_executable_candidate(const fs::path& candidate, const Names& names, const Names& more = {}) {
  if (!candidate.is_absolute()) return false;
  const auto file_name = path_to_utf8(candidate.filename());
  const auto named = [&](std::string_view name) { return same_ascii_case_insensitive(file_name, name); };
  if (std::ranges::none_of(names, named) && std::ranges::none_of(more, named)) return false;
  std::error_code error;
  return fs::is_regular_file(candidate, error) && backend::runnable(candidate);
}

// The extra names of a kind that the backend's processes and PATH go by.
const Names& process_commands(const KindSearch& kind) {
  static const Names none;
  return backend::has_path_commands ? kind.path_commands : none;
}

class Search {
 public:
  explicit Search(std::span<const Kind> kinds) {
    for (const auto kind : kinds)
      if (std::ranges::find(pending_, kind) == pending_.end()) pending_.push_back(kind);
  }

  bool done() const { return pending_.empty(); }
  std::vector<Kind> pending() const { return pending_; }
  bool is_pending(Kind kind) const { return std::ranges::find(pending_, kind) != pending_.end(); }
  void found(Kind kind, fs::path path) {
    if (!is_pending(kind)) return;
    std::erase(pending_, kind);
    result_.emplace(kind, std::move(path));
  }
  std::map<Kind, fs::path> result() && { return std::move(result_); }

  const registry::Store& registry() {
    if (!registry_) registry_ = registry::Store::load();
    return *registry_;
  }

 private:
  std::vector<Kind> pending_;
  std::map<Kind, fs::path> result_;
  std::optional<registry::Store> registry_;
};

std::optional<fs::path> under_folders(const KindSearch& search, const std::vector<fs::path>& bases) {
  for (const auto& base : bases)
    for (const auto subfolder : search.install_subfolders) {
      const auto folder = base / subfolder;
      if (!folder.is_absolute()) continue;
      for (const auto name : search.executables)
        if (accept_executable_candidate(folder / path_from_utf8(name), search.executables))
          return folder / path_from_utf8(name);
    }
  return std::nullopt;
}

std::optional<fs::path> from_app_paths(Search& search, const KindSearch& kind) {
  for (const auto view : registry::view_order)
    for (const auto name : kind.executables) {
      if (name == "starter.exe") continue;
      const auto key = search.registry().open(view, std::string(app_paths_key) + "\\" + std::string(name));
      if (!key) continue;
      const auto value = key->value("");
      if (!value) continue;
      const fs::path candidate = path_from_utf8(trim_value(*value));
      if (accept_executable_candidate(candidate, kind.executables)) return candidate;
    }
  return std::nullopt;
}

bool is_icon_index(std::string_view text) {
  text = trim_spaces(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  std::int32_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  return error == std::errc{} && end == text.data() + text.size();
}

std::optional<fs::path> from_uninstall_entry(const registry::Key& entry, const KindSearch& kind) {
  const auto icon_value = entry.value("DisplayIcon").value_or("");
  std::string_view icon = icon_value;
  if (const auto comma = icon.rfind(','); comma != std::string_view::npos && is_icon_index(icon.substr(comma + 1)))
    icon = icon.substr(0, comma);
  const fs::path from_icon = path_from_utf8(trim_value(icon));
  if (accept_executable_candidate(from_icon, kind.executables)) return from_icon;

  const auto location_value = entry.value("InstallLocation");
  if (!location_value) return std::nullopt;
  const fs::path location = path_from_utf8(trim_value(*location_value));
  if (!location.is_absolute()) return std::nullopt;
  for (const auto name : kind.executables)
    if (accept_executable_candidate(location / path_from_utf8(name), kind.executables))
      return location / path_from_utf8(name);
  const auto application = location / "Application";
  if (application.is_absolute())
    for (const auto name : kind.executables)
      if (accept_executable_candidate(application / path_from_utf8(name), kind.executables))
        return application / path_from_utf8(name);
  return std::nullopt;
}

bool matches_entry(const KindSearch& kind, const std::string& subkey, const std::string& display_name) {
  return std::ranges::any_of(kind.display_keywords, [&](std::string_view keyword) {
    return subkey.starts_with(keyword) || display_name.starts_with(keyword);
  });
}

void search_uninstall_entries(Search& search) {
  for (const auto view : registry::view_order) {
    if (search.done()) return;
    const auto root = search.registry().open(view, uninstall_key);
    if (!root) continue;
    for (const auto& name : root->subkeys()) {
      if (search.done()) return;
      const auto entry = search.registry().open(view, std::string(uninstall_key) + "\\" + name);
      if (!entry) continue;
      const auto subkey = lowered(name);
      const auto display_name = lowered(entry->value("DisplayName").value_or(""));
      for (const auto kind : search.pending()) {
        const auto& table = search_of(kind);
        if (!matches_entry(table, subkey, display_name)) continue;
        if (auto path = from_uninstall_entry(*entry, table)) search.found(kind, std::move(*path));
      }
    }
  }
}

void search_fixed_drives(Search& search, const Sources& sources) {
  std::vector<fs::path> bases;
  for (const auto& root : sources.fixed_drive_roots()) {
    bases.push_back(root / "Program Files (x86)");
    bases.push_back(root / "Program Files");
  }
  for (const auto kind : search.pending())
    if (auto path = under_folders(search_of(kind), bases)) search.found(kind, std::move(*path));
}

void search_running_processes(Search& search, const Sources& sources) {
  std::vector<std::pair<Kind, std::uint32_t>> matched;
  for (const auto& process : sources.running_processes())
    for (const auto kind : search.pending()) {
      const auto& table = search_of(kind);
      const auto named = [&](std::string_view name) { return same_ascii_case_insensitive(process.name, name); };
      if (std::ranges::any_of(table.executables, named) || std::ranges::any_of(process_commands(table), named))
        matched.emplace_back(kind, process.pid);
    }
  for (const auto& [kind, pid] : matched) {
    if (!search.is_pending(kind)) continue;
    const auto& table = search_of(kind);
    if (auto path = sources.executable_of(pid);
        path && accept_executable_candidate(*path, table.executables, process_commands(table)))
      search.found(kind, std::move(*path));
  }
}

void search_path_commands(Search& search) {
  for (const auto& folder : backend::path_folders()) {
    if (search.done()) return;
    if (!folder.is_absolute()) continue;
    for (const auto kind : search.pending()) {
      const auto& table = search_of(kind);
      for (const auto name : process_commands(table))
        if (accept_executable_candidate(folder / path_from_utf8(name), process_commands(table))) {
          search.found(kind, folder / path_from_utf8(name));
          break;
        }
    }
  }
}

}  // namespace

std::map<Kind, fs::path> discover_browser_executables(std::span<const Kind> kinds) {
  return discover_browser_executables(kinds, system_sources());
}

std::map<Kind, fs::path> discover_browser_executables(std::span<const Kind> kinds, const Sources& sources) {
  Search search(kinds);
  if (search.done()) return std::move(search).result();
  const auto folders = backend::known_folders();
  for (const auto kind : search.pending()) {
    const auto& table = search_of(kind);
    if (auto path = from_app_paths(search, table)) {
      search.found(kind, std::move(*path));
    } else if (auto under = under_folders(table, folders)) {
      search.found(kind, std::move(*under));
    }
  }
  if (!search.done()) search_uninstall_entries(search);
  if (!search.done()) search_fixed_drives(search, sources);
  if (!search.done()) search_running_processes(search, sources);
  if (!search.done()) search_path_commands(search);
  return std::move(search).result();
}

}  // namespace platform::browser_discovery
