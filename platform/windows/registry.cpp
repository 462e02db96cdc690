// The registry itself: each key opened read-only in the view asked for
// (KEY_WOW64_64KEY or KEY_WOW64_32KEY), closed when the last copy of the
// Key goes. Text values are read as stored; REG_EXPAND_SZ is not expanded
// and a REG_MULTI_SZ gives its first string.
#include "platform/registry.hpp"

#include "win.hpp"

namespace platform::registry {

namespace {

struct ViewAccess {
  HKEY root;
  REGSAM access;
};

ViewAccess access_of(View view) noexcept {
  switch (view) {
    case View::CurrentUser64: return {HKEY_CURRENT_USER, KEY_READ | KEY_WOW64_64KEY};
    case View::CurrentUser32: return {HKEY_CURRENT_USER, KEY_READ | KEY_WOW64_32KEY};
    case View::LocalMachine64: return {HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY};
    case View::LocalMachine32: break;
  }
  return {HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_32KEY};
}

}  // namespace

struct Store::Data {};

struct Key::Data {
  HKEY key = nullptr;
  Data() = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  ~Data() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

Store Store::load() {
  Store store;
  store.data_ = std::make_shared<const Data>();
  return store;
}

std::optional<Key> Store::open(View view, std::string_view path) const {
  const auto [root, access] = access_of(view);
  auto data = std::make_shared<Key::Data>();
  if (::RegOpenKeyExW(root, win::widen(path).c_str(), 0, access, &data->key) != ERROR_SUCCESS) return std::nullopt;
  return Key(std::move(data));
}

std::optional<std::string> Key::value(std::string_view name) const {
  const std::wstring wide_name = win::widen(name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(data_->key, wide_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    const LSTATUS status = ::RegQueryValueExW(data_->key, wide_name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(text.data()), &got);
    if (status == ERROR_MORE_DATA) continue;  // grew between the two reads
    if (status != ERROR_SUCCESS) return std::nullopt;
    text.resize(got / sizeof(wchar_t));
    // Stored strings may or may not carry their terminator; a multi-string
    // ends at its first one.
    if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return win::narrow(text);
  }
  return std::nullopt;
}

std::vector<std::string> Key::subkeys() const {
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(std::size(name));
    const LSTATUS status = ::RegEnumKeyExW(data_->key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) break;
    names.push_back(win::narrow(std::wstring_view(name, length)));
  }
  return names;
}

}  // namespace platform::registry
