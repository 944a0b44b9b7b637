#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavoku::p2p {

// A rate limit on bytes: rate bytes per second on average, bursts of at
// most burst bytes. Pure arithmetic on the times it is given, so callers
// decide how to wait and tests need no clock.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate 0 means no limit. The bucket starts full.
  TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(rate), burst_(std::max<std::uint64_t>(burst, 1)), tokens_(burst_), last_(now) {}

  // Takes n bytes' worth and returns how long the caller must wait before
  // sending them (zero when the bucket held enough). The debt is carried:
  // a caller that waits the returned time stays within the rate.
  Clock::duration take(std::uint64_t n, Clock::time_point now) {
    if (rate_ == 0) return Clock::duration::zero();
    refill(now);
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return Clock::duration::zero();
    const double seconds = -tokens_ / static_cast<double>(rate_);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= last_) return;
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }

  std::uint64_t rate_;
  std::uint64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tavoku::p2p
