// Managed states by type: one value per type, written while the program sets
// itself up and only read afterwards, so reads take no lock.
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace zarn::shell {

class StateRegistry {
 public:
  // False, and `value` dropped, when a value of the type is already managed
  // or the registry is frozen.
  template <class T>
  bool manage(T value) {
    if (frozen_ || values_.contains(typeid(T))) return false;
    values_.emplace(typeid(T), std::shared_ptr<void>(std::make_shared<T>(std::move(value))));
    return true;
  }

  template <class T>
  const T* get() const noexcept {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

  // After this no value is added; the program calls it once set-up is done.
  void freeze() noexcept { frozen_ = true; }
  bool frozen() const noexcept { return frozen_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  bool frozen_ = false;
};

}  // namespace zarn::shell
