// How a second start's working folder and arguments travel to the running
// instance, on both systems: the working folder and then each argument,
// every field ended by a NUL byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/instance.hpp"

namespace platform::instance {

inline std::string encode(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& arg : start.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

inline SecondStart decode(std::string_view data) {
  SecondStart start;
  bool first = true;
  while (!data.empty()) {
    auto end = data.find('\0');
    if (end == std::string_view::npos) break;
    std::string field(data.substr(0, end));
    if (first)
      start.cwd = std::move(field);
    else
      start.args.push_back(std::move(field));
    first = false;
    data.remove_prefix(end + 1);
  }
  return start;
}


}  // namespace platform::instance
