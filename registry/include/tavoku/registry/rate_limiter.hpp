#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavoku::registry {

// Counts events per key (an address, a client) in a sliding window: an
// event is allowed when the key had fewer than `max_per_window` events in
// the last `window` seconds.
// Tracks at most `max_keys` keys; when that many are active it refuses new
// keys rather than forgetting active ones. Thread-safe.
class RateLimiter {
 public:
  struct Limits {
    std::size_t max_per_window = 10;
    std::int64_t window = 3600;
    std::size_t max_keys = 100000;
  };

  explicit RateLimiter(Limits limits) : limits_(limits) {}

  // True and the event recorded when allowed; false, recording nothing,
  // otherwise.
  bool try_acquire(std::string_view key, std::int64_t now);
  // Whether try_acquire would allow it now, without recording anything.
  bool would_allow(std::string_view key, std::int64_t now) const;

  // Forgets keys with no event inside the window.
  void prune(std::int64_t now);

 private:
  bool allowed(const std::vector<std::int64_t>& events, std::int64_t now) const;
  void drop_old(std::vector<std::int64_t>& events, std::int64_t now) const;

  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::int64_t>> events_;  // oldest first
};

}  // namespace tavoku::registry
