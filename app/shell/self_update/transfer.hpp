// One GET for the self-update: TLS verification on, no redirects, plain
// http only to 127.0.0.1. transfer_curl.cpp (libcurl) or, in the Windows
// build, transfer_platform.cpp (the platform's HTTP exchange).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/self_update/self_update.hpp"

namespace zarn::shell::self_update {

struct Fetched {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// One GET; an error for transport failures, a body over `limit` and (with
// `chunk`) anything but a 2xx status.
std::expected<Fetched, std::string> fetch(const std::string& url, std::uint64_t limit,
                                          std::chrono::milliseconds timeout, const Updater::ChunkFn* chunk);

}  // namespace zarn::shell::self_update
