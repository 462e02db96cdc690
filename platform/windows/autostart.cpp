// Start with Windows: the Run value and its StartupApproved\Run mark.
// Written machine-wide when the process may write there, else for the user;
// read machine-wide first. A StartupApproved\Run value marks the entry
// disabled when it is at least 8 bytes long and its last 8 bytes are not all
// zero; enabling writes 02 and eleven 00 bytes where that key exists.
#include "platform/autostart.hpp"

#include <array>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/process_start.hpp"
#include "win.hpp"

namespace platform::autostart {

namespace {

constexpr const wchar_t* run_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr std::array<BYTE, 12> approved_enabled{0x02};

std::unexpected<IoError> failure(LSTATUS status) { return std::unexpected(IoError::from_os(static_cast<int>(status))); }

class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() noexcept { return &key_; }
  HKEY get() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool missing(LSTATUS status) noexcept { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

LSTATUS write_run_value(HKEY hive, const std::wstring& name, const std::wstring& data) {
  OpenKey key;
  LSTATUS status = ::RegCreateKeyExW(hive, run_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

LSTATUS approve(HKEY hive, const std::wstring& name) {
  OpenKey key;
  LSTATUS status = ::RegOpenKeyExW(hive, approved_key, 0, KEY_SET_VALUE, key.out());
  if (missing(status)) return ERROR_SUCCESS;  // no key: nothing to clear
  if (status != ERROR_SUCCESS) return status;
  return ::RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, approved_enabled.data(),
                          static_cast<DWORD>(approved_enabled.size()));
}

LSTATUS delete_run_value(HKEY hive, const std::wstring& name) {
  OpenKey key;
  LSTATUS status = ::RegOpenKeyExW(hive, run_key, 0, KEY_SET_VALUE, key.out());
  if (status == ERROR_SUCCESS) status = ::RegDeleteValueW(key.get(), name.c_str());
  return missing(status) ? ERROR_SUCCESS : status;
}

// Whether the hive's Run key holds the value; an error other than a missing
// key or value is the answer.
IoResult<bool> has_run_value(HKEY hive, const std::wstring& name) {
  const LSTATUS status = ::RegGetValueW(hive, run_key, name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) return true;
  if (missing(status)) return false;
  return failure(status);
}

IoResult<bool> marked_disabled(HKEY hive, const std::wstring& name) {
  DWORD size = 0;
  LSTATUS status = ::RegGetValueW(hive, approved_key, name.c_str(), RRF_RT_ANY, nullptr, nullptr, &size);
  if (missing(status)) return false;
  if (status != ERROR_SUCCESS) return failure(status);
  std::vector<BYTE> bytes(size);
  status = ::RegGetValueW(hive, approved_key, name.c_str(), RRF_RT_ANY, nullptr, bytes.data(), &size);
  if (missing(status)) return false;
  if (status != ERROR_SUCCESS) return failure(status);
  bytes.resize(size);
  if (bytes.size() < 8) return false;
  for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i)
    if (bytes[i] != 0) return true;
  return false;
}

}  // namespace

IoResult<void> enable(std::string_view, std::string_view name, const std::filesystem::path& program,
                      std::span<const std::string> args) {
  std::string command = "\"" + path_to_utf8(program) + "\"";
  for (const auto& arg : args) command += " " + quote_windows_argument(arg);
  const std::wstring value_name = win::widen(name);
  const std::wstring data = win::widen(command);

  HKEY hive = HKEY_LOCAL_MACHINE;
  LSTATUS status = write_run_value(hive, value_name, data);
  if (status == ERROR_ACCESS_DENIED) {
    hive = HKEY_CURRENT_USER;
    status = write_run_value(hive, value_name, data);
  }
  if (status != ERROR_SUCCESS) return failure(status);
  if (status = approve(hive, value_name); status != ERROR_SUCCESS) return failure(status);
  return {};
}

IoResult<void> disable(std::string_view, std::string_view name) {
  const std::wstring value_name = win::widen(name);
  if (const LSTATUS status = delete_run_value(HKEY_LOCAL_MACHINE, value_name);
      status != ERROR_SUCCESS && status != ERROR_ACCESS_DENIED)
    return failure(status);
  if (const LSTATUS status = delete_run_value(HKEY_CURRENT_USER, value_name); status != ERROR_SUCCESS)
    return failure(status);
  return {};
}

IoResult<bool> is_enabled(std::string_view, std::string_view name) {
  const std::wstring value_name = win::widen(name);
  bool registered = false;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto found = has_run_value(hive, value_name);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      registered = true;
      break;
    }
  }
  if (!registered) return false;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto disabled = marked_disabled(hive, value_name);
    if (!disabled) return std::unexpected(disabled.error());
    if (*disabled) return false;
  }
  return true;
}

}  // namespace platform::autostart
