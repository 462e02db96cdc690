// Browser discovery on Linux from what it reads of the machine: the registry
// store (the JSON file of the test build) and the list of running processes.
// Input: the store's text, then optionally a line "#processes" and one
// process a line as "<pid> <name> <executable path>". "@ROOT@" stands for a
// folder of this run that holds an executable of each kind's names, so an
// input can name real candidates. Checks: the store finds a key under any
// ASCII case of its path and lists only subkeys that open; discovery gives
// the same answer twice, and only executable files of the kind's names.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_discovery.hpp"
#include "platform/registry.hpp"
#include "shopdesk/build_settings.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bd = platform::browser_discovery;
namespace reg = platform::registry;

constexpr std::string_view root_token = "@ROOT@";
constexpr std::string_view processes_line = "\n#processes\n";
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

std::vector<bd::RunningProcess> read_processes(std::string_view text,
                                               std::map<std::uint32_t, fs::path>& executables) {
  std::vector<bd::RunningProcess> processes;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::uint32_t pid = 0;
    for (const char c : line.substr(0, first)) pid = pid * 10 + static_cast<std::uint32_t>(c - '0');
    line.remove_prefix(first + 1);
    const auto second = line.find(' ');
    processes.push_back({pid, std::string(line.substr(0, second))});
    if (second != std::string_view::npos) executables[pid] = fs::path(std::string(line.substr(second + 1)));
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
