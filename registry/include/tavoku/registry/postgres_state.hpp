#pragma once

#include <memory>

#include "tavoku/registry/postgres_storage.hpp"
#include "tavoku/registry/state_store.hpp"

namespace tavoku::registry {

// Rate limits and the record of signed changes in the PostgreSQL database
// of `pool`, shared by every process that serves it.
//
// A rate limit is one row per key holding the times of its events in the
// window; an event is counted by one UPDATE that appends only while the
// count is below the limit, so concurrent callers cannot overshoot. Active
// keys per limit are bounded as in memory.
//
// A signed change claims its signature's row inside a transaction that
// stays open while the change runs and commits with the reply. A copy
// arriving meanwhile, on this process or another, waits on that row and
// then reads the reply; when the first process dies halfway its claim rolls
// back and the copy runs instead. The claim holds one pooled connection
// while the change uses others, so the pool needs two per concurrent call.
// How many live entries there are is counted at each prune (once a minute),
// so the capacity is enforced up to that late.
std::unique_ptr<StateStore> make_postgres_state_store(std::shared_ptr<pg::Pool> pool);

}  // namespace tavoku::registry
