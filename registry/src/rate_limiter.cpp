/*
 * Limits how many events a key may have within a sliding time window, kept in memory under one
 * mutex. try_acquire records an event only if it is allowed, would_allow asks without recording,
 * and prune forgets keys whose events have all aged out.
 */
#include "tavoku/registry/rate_limiter.hpp"

#include <algorithm>

namespace tavoku::registry {

// Stops at the first event still in the window, so events must be in time order. With window 60
// and now 100, an event at 40 goes and one at 41 stays.
void RateLimiter::drop_old(std::vector<std::int64_t>& events, std::int64_t now) const {
  const auto cutoff = now - limits_.window;
  events.erase(events.begin(), std::find_if(events.begin(), events.end(),
                                            [&](std::int64_t t) { return t > cutoff; }));
}

bool RateLimiter::allowed(const std::vector<std::int64_t>& events, std::int64_t now) const {
  const auto cutoff = now - limits_.window;
  const auto in_window = static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](std::int64_t t) { return t > cutoff; }));
  return in_window < limits_.max_per_window;
}

bool RateLimiter::try_acquire(std::string_view key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(std::string(key));
  if (it == events_.end()) {
    if (limits_.max_per_window == 0) return false;
    // Sweeps out idle keys only when the map is full; if none can go, the new key is refused.
    if (events_.size() >= limits_.max_keys) {
      for (auto i = events_.begin(); i != events_.end();) {
        drop_old(i->second, now);
        i = i->second.empty() ? events_.erase(i) : std::next(i);
      }
      if (events_.size() >= limits_.max_keys) return false;
    }
    events_.emplace(std::string(key), std::vector<std::int64_t>{now});
    return true;
  }
  if (!allowed(it->second, now)) return false;
  drop_old(it->second, now);
  it->second.push_back(now);
  return true;
}

bool RateLimiter::would_allow(std::string_view key, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = events_.find(std::string(key));
  if (it == events_.end()) return limits_.max_per_window > 0;
  return allowed(it->second, now);
}

void RateLimiter::prune(std::int64_t now) {
  std::lock_guard lock(mutex_);
  for (auto i = events_.begin(); i != events_.end();) {
    drop_old(i->second, now);
    i = i->second.empty() ? events_.erase(i) : std::next(i);
  }
}

}  // namespace tavoku::registry
