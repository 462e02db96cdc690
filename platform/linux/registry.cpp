// The registry store of Linux: a JSON document in place of the Windows
// registry, so that the lookups that walk App Paths and Uninstall entries
// run unchanged and can be given entries in tests.
#include "platform/registry.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "shopdesk/build_settings.hpp"

namespace platform::registry {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of View in Store::open, so the order here has to match that
// enumeration.
constexpr std::array<const char*, 4> view_names{"HKCU64", "HKCU32", "HKLM64", "HKLM32"};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only ASCII letters; other bytes must match exactly, whatever the locale.
bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

struct Store::Data {
  Json document;
};

// The raw pointers reach into the JSON document, so the shared store pointer keeps it alive even
// after the Store is gone. The document must not change once keys exist.
struct Key::Data {
  std::shared_ptr<const Store::Data> store;
  const Json* view = nullptr;
  std::string path;
  const Json* values = nullptr;
};

Store Store::load() {
  Store store;
  auto data = std::make_shared<Data>();
  if constexpr (shopdesk::build::test_seams) {
    if (const char* file = std::getenv(shopdesk::build::seam::registry_file); file != nullptr && *file != '\0') {
      if (auto bytes = read_file(file)) {
        // With exceptions off, bad JSON yields a discarded value, which is not an object. The
        // document then stays null, and every open finds nothing.
        auto parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (parsed.is_object()) data->document = std::move(parsed);
      }
    }
  }
  store.data_ = std::move(data);
  return store;
}

std::optional<Key> Store::open(View view, std::string_view path) const {
  if (!data_) return std::nullopt;
  const auto found = data_->document.find(view_names[static_cast<std::size_t>(view)]);
  if (found == data_->document.end() || !found->is_object()) return std::nullopt;
  // Keys lie flat within a view, each under its full path, so opening one is a linear scan in
  // which the first match wins.
  for (const auto& [name, values] : found->items())
    if (values.is_object() && same_name(name, path)) {
      auto key = std::make_shared<Key::Data>();
      key->store = data_;
      key->view = &*found;
      // Keeps the document's spelling rather than the caller's.
      key->path = name;
      key->values = &values;
      return Key(std::move(key));
    }
  return std::nullopt;
}

std::optional<std::string> Key::value(std::string_view name) const {
  // A matching name whose value is not a string is passed over, and the search goes on.
  for (const auto& [value_name, value] : data_->values->items())
    if (same_name(value_name, name) && value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Finds direct children by prefix. For the path "Soft\App", the entry "Soft\App\One" gives "One",
// while "Soft\App\One\Two" is skipped because its remainder holds another backslash. A parent that
// exists only as part of a deeper path is therefore not listed.
std::vector<std::string> Key::subkeys() const {
  std::vector<std::string> names;
  const std::string prefix = data_->path + "\\";
  for (const auto& [name, values] : data_->view->items()) {
    // The trailing backslash in the prefix keeps "Soft\Apple" out, and the size test drops names
    // with nothing after it.
    if (name.size() <= prefix.size() || !same_name(std::string_view(name).substr(0, prefix.size()), prefix)) continue;
    const auto rest = std::string_view(name).substr(prefix.size());
    if (rest.find('\\') == std::string_view::npos && values.is_object()) names.emplace_back(rest);
  }
  return names;
}

}  // namespace platform::registry
