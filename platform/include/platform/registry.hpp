// Read-only registry keys and text values, as browser discovery walks them:
// two roots, each in a 64-bit and a 32-bit view. Values are read as stored:
// no expansion of environment references.
//
// On Windows this is the registry itself. Linux has none, so there every
// key is missing, except in a test build: its store is a JSON file named by
// ZARN_REGISTRY_FILE, loaded afresh by `load`. File form: an object keyed by
// view ("HKCU64", "HKCU32", "HKLM64", "HKLM32"), each an object keyed by the
// key path (backslashes, compared ignoring ASCII case), each an object of
// text values ("" is the default value). A key's subkeys are the keys one
// component below it, in file order.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class View { CurrentUser64, CurrentUser32, LocalMachine64, LocalMachine32 };
// The order in which every lookup walks the views.
inline constexpr std::array<View, 4> view_order{View::CurrentUser64, View::CurrentUser32, View::LocalMachine64,
                                                View::LocalMachine32};

class Store;

class Key {
 public:
  // The unnamed value for an empty name; none when missing or not text.
  std::optional<std::string> value(std::string_view name) const;
  // Names of the direct subkeys, in enumeration order.
  std::vector<std::string> subkeys() const;

 private:
  friend class Store;
  struct Data;
  explicit Key(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

class Store {
 public:
  // Never fails: an unreadable or malformed file is an empty store.
  static Store load();
  // None when the key cannot be opened.
  std::optional<Key> open(View view, std::string_view path) const;

 private:
  friend class Key;
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace platform::registry
