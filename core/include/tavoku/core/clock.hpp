#pragma once

#include <chrono>
#include <cstdint>

namespace tavoku::core {

// Milliseconds since 1970-01-01 UTC of a wall-clock instant; 0 for instants
// before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);

// Milliseconds since 1970-01-01 UTC now; 0 if the clock stands before 1970.
inline std::uint64_t now_unix_ms() {
  return unix_ms(std::chrono::system_clock::now());
}

}  // namespace tavoku::core
