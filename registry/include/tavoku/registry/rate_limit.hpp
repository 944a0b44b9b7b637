#pragma once

#include <cstdint>
#include <string_view>

#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

// Counts events per key (an address, a client, an account) in a sliding
// window and refuses past a limit: how the service asks, whether the counts
// live in this process (RateLimiter) or in a database that several
// processes share. Implementations are safe to call from any thread.
class RateLimit {
 public:
  virtual ~RateLimit() = default;

  // True, and the event counted, when the key had fewer events than the
  // limit in the window (and, for a key not seen in the window, fewer keys
  // than the limit's bound are active); false, counting nothing, otherwise.
  virtual StorageResult<bool> try_acquire(std::string_view key, std::int64_t now) = 0;
  // Whether try_acquire would allow it now, counting nothing.
  virtual StorageResult<bool> would_allow(std::string_view key, std::int64_t now) = 0;
  // Forgets the keys with no event inside the window; failures are logged.
  virtual void prune(std::int64_t now) = 0;
};

}  // namespace tavoku::registry
