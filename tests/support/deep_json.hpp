// Documents nested past what any reader of outside JSON takes (128 levels
// of arrays and objects), and a thread whose stack a recursive walk through
// such a document overruns at once, so that a reader that lets one through
// to a recursive copy or dump fails loudly instead of by chance.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/thread.hpp"

namespace test_support {

enum class Nesting { Arrays, Objects };

// A JSON value `depth` containers deep: [[...[]...]] or {"":{"":...{}...}}.
// Objects take five bytes a level, so 200,000 levels stay under 1 MiB.
inline std::string nested(std::size_t depth, Nesting kind) {
  const bool objects = kind == Nesting::Objects;
  std::string text;
  text.reserve(depth * 5);
  for (std::size_t i = 1; i < depth; ++i) text += objects ? "{\"\":" : "[";
  text += objects ? "{}" : "[]";
  text.append(depth - 1, objects ? '}' : ']');
  return text;
}

inline constexpr std::size_t small_stack_bytes = 256 * 1024;

// Runs `fn` on a thread with a 256 KiB stack and waits for it.
inline void on_small_stack(const std::function<void()>& fn) {
  ASSERT_TRUE(platform::run_on_thread_with_stack(small_stack_bytes, fn).has_value());
}

}  // namespace test_support
