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

// Where time-window checks read the time, so tests can stand on every edge.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return now_unix_ms(); }
};

// a - b, or 0 when b is greater: time differences never wrap round.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
// |a - b|.
constexpr std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace tavoku::core
