/*
 * Converts a system clock time to unsigned Unix milliseconds.
 */
#include "tavoku/core/clock.hpp"

namespace tavoku::core {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // A negative count, from before the epoch, would wrap to a huge value if cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tavoku::core
