// The system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Fills the buffer; aborts the process if the system has no usable source,
// since no caller can do anything sensible without one.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace platform
