// Small pieces shared by the record writers of the data model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/json.hpp"

namespace model {

// The value, or null for none.
template <class T>
desktop_core::json::Ordered or_null(const std::optional<T>& value) {
  if (!value) return desktop_core::json::Ordered();
  return desktop_core::json::Ordered(*value);
}

inline desktop_core::json::Ordered name_json(std::string_view name) {
  return desktop_core::json::Ordered(std::string(name));
}

// Writers of a list give an array in list order, also when empty.
template <class Range>
desktop_core::json::Ordered array_json(const Range& items) {
  desktop_core::json::Ordered out = desktop_core::json::Ordered::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace model
