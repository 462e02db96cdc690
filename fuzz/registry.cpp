// Browser discovery on Linux from what it reads of the machine: the registry
// store (the JSON file of the test build) and the process table's texts.
// Input: the store's text, then optionally a line "#processes" and the
// processes, separated by lines "#process", each as procfs shows it: its
// `stat` text, then optionally a line "#cmdline" and its `cmdline` bytes,
// then optionally a line "#exe" and the target of its `exe` link (no such
// line: the link cannot be read). "@ROOT@" stands for a folder of this run
// that holds an executable of each kind's names, so an input can name real
// candidates. Checks: the store finds a key under any ASCII case of its
// path and lists only subkeys that open; the process texts read as procfs
// writes them (the fields of `stat` after the command name, whatever that
// name holds; the arguments of `cmdline` give its bytes back; a process's
// name is a plain file name taken from the end of its executable's path or
// of its first argument); discovery gives the same answer twice, and only
// executable files of the kind's names.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_discovery.hpp"
#include "platform/process_text.hpp"
#include "platform/registry.hpp"
#include "shopdesk/build_settings.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bd = platform::browser_discovery;
namespace reg = platform::registry;

constexpr std::string_view root_token = "@ROOT@";
constexpr std::string_view processes_line = "\n#processes\n";
constexpr std::string_view process_line = "\n#process\n";
constexpr std::string_view cmdline_line = "\n#cmdline\n";
constexpr std::string_view exe_line = "\n#exe\n";
constexpr std::array<bd::Kind, 5> every_kind{bd::Kind::Chrome, bd::Kind::Edge, bd::Kind::Browser360,
                                             bd::Kind::Ziniao, bd::Kind::Zhanfu};
// File names a found executable of each kind may have.
const std::map<bd::Kind, std::vector<std::string_view>>& kind_names() {
  static const std::map<bd::Kind, std::vector<std::string_view>> names{
      {bd::Kind::Chrome, {"chrome.exe", "google-chrome-stable", "google-chrome", "chromium", "chromium-browser"}},
      {bd::Kind::Edge, {"msedge.exe", "microsoft-edge-stable", "microsoft-edge"}},
      {bd::Kind::Browser360, {"360se.exe"}},
      {bd::Kind::Ziniao, {"ziniao.exe", "starter.exe"}},
      {bd::Kind::Zhanfu, {"站斧.exe", "ZhanFu.exe"}},
  };
  return names;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Machine {
  fs::path root;
  fs::path store_file;
};

// The candidates an input can point at, and the environment discovery reads:
// no known folders, and a PATH of one empty folder.
const Machine& machine() {
  static const Machine made = [] {
    Machine m{fuzz::private_folder() / "machine", fuzz::private_folder() / "registry.json"};
    for (const auto& [kind, names] : kind_names())
      for (const auto name : names) {
        const fs::path file = m.root / "Programs" / std::string(name);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, fs::perms::owner_all);
      }
    fs::create_directories(m.root / "empty");
    fs::create_directories(m.root / "Google/Chrome/Application");
    fs::copy_file(m.root / "Programs/chrome.exe", m.root / "Google/Chrome/Application/chrome.exe");
    ::setenv("PATH", (m.root / "empty").c_str(), 1);
    namespace seam = shopdesk::build::seam;
    for (const char* name : {seam::appdata, seam::local_appdata, seam::program_files_x86, seam::program_files})
      ::unsetenv(name);
    ::setenv(seam::registry_file, m.store_file.c_str(), 1);
    return m;
  }();
  return made;
}

std::string replaced(std::string_view text, std::string_view token, std::string_view by) {
  std::string out;
  for (;;) {
    const auto at = text.find(token);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(by);
    text.remove_prefix(at + token.size());
  }
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// The texts of one process, taken off the front of `block`.
struct ProcessTexts {
  std::string_view stat;
  std::string_view cmdline;
  std::optional<std::string_view> exe;
};

ProcessTexts process_texts(std::string_view block) {
  ProcessTexts texts;
  if (const auto at = block.find(exe_line); at != std::string_view::npos) {
    texts.exe = block.substr(at + exe_line.size());
    block = block.substr(0, at);
  }
  const auto at = block.find(cmdline_line);
  texts.stat = block.substr(0, at);
  if (at != std::string_view::npos) texts.cmdline = block.substr(at + cmdline_line.size());
  return texts;
}

// A stat text the kernel could write for a process that named itself
// `name`: parent 1, started 98765 ticks after boot.
constexpr std::string_view stat_tail = " S 1 4321 4321 0 -1 4194560 1042 0 0 0 12 3 0 0 20 0 1 0 98765 1830912 421 "
                                       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
constexpr platform::process_text::StatFields stat_tail_fields{.parent_pid = 1, .start_ticks = 98765};

void check_stat(std::string_view stat) {
  namespace pt = platform::process_text;
  fuzz::require(pt::parse_stat("4321 (" + std::string(stat) + ")" + std::string(stat_tail)) == stat_tail_fields,
                "a command name changed the fields of stat");
  const auto fields = pt::parse_stat(stat);
  if (const auto close = stat.rfind(')'); close != std::string_view::npos)
    fuzz::require(pt::parse_stat("1 (x)" + std::string(stat.substr(close + 1))) == fields,
                  "the text before the command name's end changed the fields of stat");
  else
    fuzz::require(!fields, "a stat without a command name reads");
  // The first "btime" line of /proc/stat is the boot time; without one,
  // the line we add is.
  const bool has_btime = std::ranges::any_of(split(stat, "\n"), [](std::string_view l) { return l.starts_with("btime "); });
  if (!has_btime)
    fuzz::require(pt::parse_boot_time(std::string(stat) + "\nbtime 1800000000\nprocesses 9\n") == 1'800'000'000u,
                  "a boot time line does not read");
}

void check_cmdline(std::string_view raw, const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) {
    fuzz::require(arg.find('\0') == std::string::npos, "an argument holds a NUL");
    joined += arg;
    joined.push_back('\0');
  }
  const bool ended = raw.empty() || raw.back() == '\0';
  fuzz::require(joined == (ended ? std::string(raw) : std::string(raw) + '\0'), "the arguments do not give cmdline back");
}

// `name` is the last component of `path`.
bool ends_path(std::string_view path, std::string_view name) {
  return path.ends_with(name) && (path.size() == name.size() || path[path.size() - name.size() - 1] == '/');
}

void check_name(const ProcessTexts& texts, const std::vector<std::string>& args, const std::string& name) {
  fuzz::require(name.find('/') == std::string::npos, "a process name holds a folder");
  std::optional<std::string_view> link = texts.exe;
  if (link && link->ends_with(" (deleted)")) link->remove_suffix(std::string_view(" (deleted)").size());
  const bool from_link = link && !link->empty() && link->back() != '/';
  const bool from_argument = !args.empty() && !args.front().empty() && args.front().back() != '/';
  if (from_link)
    fuzz::require(!name.empty() && ends_path(*link, name), "a process is not named by its executable");
  else if (from_argument)
    fuzz::require(!name.empty() && ends_path(args.front(), name), "a process is not named by its first argument");
  else
    fuzz::require(name.empty(), "a process without an executable or argument has a name");
}

std::vector<bd::RunningProcess> read_processes(std::string_view text, std::map<std::uint32_t, fs::path>& executables) {
  std::vector<bd::RunningProcess> processes;
  if (text.empty()) return processes;
  std::uint32_t pid = 1000;
  for (const auto block : split(text, process_line)) {
    ++pid;
    const auto texts = process_texts(block);
    check_stat(texts.stat);
    const auto args = platform::process_text::split_cmdline(texts.cmdline);
    check_cmdline(texts.cmdline, args);
    const auto name = platform::process_text::executable_name(texts.exe, args);
    check_name(texts, args, name);
    if (!name.empty()) processes.push_back({pid, name});
    if (texts.exe) executables[pid] = fs::path(std::string(*texts.exe));
  }
  return processes;
}

void check_store(const reg::Store& store, std::string_view document) {
  // Key paths the discovery opens, and whatever the input names.
  std::vector<std::string> paths{"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe",
                                 "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
  for (std::size_t at = document.find('"'); at != std::string_view::npos && paths.size() < 16;) {
    const auto end = document.find('"', at + 1);
    if (end == std::string_view::npos) break;
    paths.emplace_back(document.substr(at + 1, end - at - 1));
    at = document.find('"', end + 1);
  }
  for (const auto view : reg::view_order)
    for (const auto& path : paths) {
      const auto key = store.open(view, path);
      const auto low = store.open(view, lowered(path));
      const auto high = store.open(view, uppered(path));
      fuzz::require(key.has_value() == low.has_value() && key.has_value() == high.has_value(),
                    "a key opens under one case of its path only");
      if (!key) continue;
      fuzz::require(key->value("") == low->value(""), "a key's default value depends on the case of its path");
      for (const auto& sub : key->subkeys())
        fuzz::require(store.open(view, path + "\\" + sub).has_value(), "a listed subkey does not open");
    }
}

void check_found(const std::map<bd::Kind, fs::path>& found) {
  for (const auto& [kind, path] : found) {
    fuzz::require(path.is_absolute(), "a found browser has a relative path");
    std::error_code error;
    fuzz::require(fs::is_regular_file(path, error), "a found browser is no file");
    const auto& names = kind_names().at(kind);
    const auto name = lowered(path.filename().string());
    fuzz::require(std::ranges::any_of(names, [&](std::string_view n) { return lowered(n) == name; }),
                  "a found browser has another kind's name");
  }
}

}  // namespace

// The machine's files are made before the first input, outside libFuzzer's
// time limit per input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  machine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Machine& m = machine();
  const std::string input = replaced(fuzz::text_of(data, size), root_token, m.root.string());
  const auto split = input.find(processes_line);
  const std::string_view document = std::string_view(input).substr(0, split);
  const std::string_view process_text =
      split == std::string::npos ? std::string_view() : std::string_view(input).substr(split + processes_line.size());
  {
    std::ofstream out(m.store_file, std::ios::binary | std::ios::trunc);
    out.write(document.data(), static_cast<std::streamsize>(document.size()));
  }
  check_store(reg::Store::load(), document);

  std::map<std::uint32_t, fs::path> executables;
  const auto processes = read_processes(process_text, executables);
  const bd::Sources sources{
      .fixed_drive_roots = [] { return std::vector<fs::path>{}; },
      .running_processes = [&] { return processes; },
      .executable_of = [&](std::uint32_t pid) -> std::optional<fs::path> {
        const auto found = executables.find(pid);
        if (found == executables.end()) return std::nullopt;
        return found->second;
      }};
  const auto found = bd::discover_browser_executables(every_kind, sources);
  check_found(found);
  fuzz::require(bd::discover_browser_executables(every_kind, sources) == found, "discovery answers differently");
  return 0;
}
