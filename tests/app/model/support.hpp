// Helpers shared by the data model tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model_test {

inline desktop_core::json::Value parse(std::string_view text) {
  auto parsed = desktop_core::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << "fixture is not JSON: " << text;
  return parsed ? *parsed : desktop_core::json::Value();
}

// The error text of a read, or "" when it succeeded.
template <class T>
std::string error_of(const desktop_core::json::Decoded<T>& read) {
  return read ? std::string() : read.error();
}

// A reader case: input and the expected error ("" means it reads).
struct ReadCase {
  std::string_view input;
  std::string_view error;
};

inline std::string case_name(const ReadCase& c) { return std::string(c.input); }

}  // namespace model_test
