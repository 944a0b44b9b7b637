#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "tavoku/registry/rate_limit.hpp"
#include "tavoku/registry/rate_limiter.hpp"
#include "tavoku/registry/replay_record.hpp"

namespace tavoku::registry {

// Where the service keeps the counts and records that decide whether a call
// may run. One process (SQLite) keeps them in memory; processes that serve
// one PostgreSQL database keep them there, so that they count and remember
// as one service.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // A rate limit; `name` keeps it apart from the others where they share a
  // table.
  virtual std::unique_ptr<RateLimit> rate_limit(std::string_view name,
                                                const RateLimiter::Limits& limits) = 0;
  // The record of signed changes, holding at most `capacity` live entries.
  virtual std::unique_ptr<ReplayRecord> replay_record(std::size_t capacity) = 0;
};

// Counts and records in this process's memory.
std::unique_ptr<StateStore> make_memory_state_store();

}  // namespace tavoku::registry
