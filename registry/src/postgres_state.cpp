/*
 * Keeps rate-limit windows and the record of signed changes in PostgreSQL tables, so processes
 * using the same database share them. The store hands one connection pool to each limiter and
 * record it makes, and every call leases a connection for its own duration. A limiter decides with
 * single SQL statements, whereas `once` holds a transaction open around the caller's change so
 * that copies wait for its outcome. Limiter failures come back as storage errors and `once` turns
 * its own into replies. Whether the replay record is full is learned only in `prune`, which must
 * therefore run regularly.
 */
#include "tavoku/registry/postgres_state.hpp"

#include <array>
#include <atomic>
#include <string>

#include "pg_connection.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::registry {
namespace {

using pg::Params;
using pg::Statement;

constexpr const char* kTarget = "tavoku_registry::postgres";

// Replies longer than this are not kept (as in memory): copies of their
// call are refused as replays.
constexpr std::size_t kMaxKeptReply = 1024;

// $1 name, $2 key, $3 the window's cutoff (events after it count), $4 now,
// $5 the limit. Appends only while the window holds fewer events than the
// limit; an UPDATE re-reads a row another caller changed meanwhile, so the
// check and the append are one step.
constexpr Statement kRateTake{
    "rate_take",
    "UPDATE rate_limits r SET events = array_append("
    "ARRAY(SELECT e FROM unnest(r.events) AS e WHERE e > $3), $4::bigint),"
    " last_at = GREATEST(r.last_at, $4::bigint)"
    " WHERE r.name = $1 AND r.key = $2"
    " AND (SELECT count(*) FROM unnest(r.events) AS e WHERE e > $3) < $5"
    " RETURNING 1"};
constexpr Statement kRateExists{"rate_exists",
                                "SELECT 1 FROM rate_limits WHERE name = $1 AND key = $2"};
// $1 name, $2 key, $3 now, $4 cutoff, $5 the bound on active keys.
constexpr Statement kRateInsert{
    "rate_insert",
    "INSERT INTO rate_limits (name, key, events, last_at)"
    " SELECT $1::text, $2::text, ARRAY[$3::bigint], $3::bigint"
    " WHERE (SELECT count(*) FROM (SELECT 1 FROM rate_limits WHERE name = $1 AND last_at > $4"
    " LIMIT $5) AS active) < $5"
    " ON CONFLICT (name, key) DO NOTHING RETURNING 1"};
// Counts without writing. A key that has no row gives no row here either, which `would_allow`
// handles apart.
constexpr Statement kRateWouldAllow{
    "rate_would_allow",
    "SELECT (SELECT count(*) FROM unnest(events) AS e WHERE e > $3) < $4"
    " FROM rate_limits WHERE name = $1 AND key = $2"};
// `last_at` is the newest event of the row, so once it reaches the cutoff no older event can count
// either.
constexpr Statement kRatePrune{"rate_prune",
                               "DELETE FROM rate_limits WHERE name = $1 AND last_at <= $2"};

// $1 digest, $2 expiry, $3 now. Takes a free or expired entry; waits while
// another transaction holds a claim on it.
constexpr Statement kReplayClaim{
    "replay_claim",
    "INSERT INTO replays (digest, expires_at) VALUES ($1, $2)"
    " ON CONFLICT (digest) DO UPDATE SET expires_at = excluded.expires_at, status = NULL,"
    " body = NULL WHERE replays.expires_at <= $3 RETURNING 1"};
constexpr Statement kReplayKeep{"replay_keep",
                                "UPDATE replays SET status = $2, body = $3 WHERE digest = $1"};
constexpr Statement kReplayReply{"replay_reply",
                                 "SELECT status, body FROM replays WHERE digest = $1"};
constexpr Statement kReplayPrune{"replay_prune", "DELETE FROM replays WHERE expires_at <= $1"};
// The inner LIMIT stops the count at the bound: with a capacity of 1000 and 5000 rows, it counts
// 1000 and answers true. Expired rows count as well, so they have to be deleted first.
constexpr Statement kReplayFull{
    "replay_full", "SELECT count(*) >= $1 FROM (SELECT 1 FROM replays LIMIT $1) AS live"};

StorageError failure(std::string detail) {
  return {StorageError::Kind::Failure, std::move(detail)};
}

// The database's own message goes to the log only; the client sees a general text.
ApiReply internal_error(std::string_view what, const std::string& detail) {
  TLOG(ERROR, kTarget, "signed change record failed", {{"step", what}, {"error", detail}});
  return error_reply({500, "internal server error"});
}

// Parameters are signed, so a "no limit" value such as SIZE_MAX is clamped to INT64_MAX instead of
// turning into -1.
std::int64_t as_count(std::size_t n) {
  return static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
}

class PostgresRateLimit final : public RateLimit {
 public:
  PostgresRateLimit(std::shared_ptr<pg::Pool> pool, std::string name, RateLimiter::Limits limits)
      : pool_(std::move(pool)), name_(std::move(name)), limits_(limits) {}

  // With a window of 60 and a limit of 3, at 1000 the cutoff is 940. Events 930, 950 and 990 count
  // as two, so the take succeeds and leaves 950, 990 and 1000. At 1005 all three still count: the
  // take changes nothing, the insert meets the existing row, and the second take refuses.
  StorageResult<bool> try_acquire(std::string_view key, std::int64_t now) override {
    // Must return before the insert below, which stores a first event without looking at the
    // window's limit.
    if (limits_.max_per_window == 0) return false;
    auto lease = pool_->acquire();
    if (!lease) return std::unexpected(failure(lease.error()));
    auto& connection = **lease;
    const auto cutoff = now - limits_.window;
    const auto take = Params().text(name_).text(key).integer(cutoff).integer(now).integer(
        as_count(limits_.max_per_window));
    auto taken = connection.run(kRateTake, take);
    if (!taken.ok()) return std::unexpected(failure(taken.error()));
    if (taken.rows() == 1) return true;
    // Not taken: the key is full, or new. A new key's row may also be made
    // by another caller between these statements, so "the row exists" is
    // only ever answered by taking again, never read as "full".
    const auto which = Params().text(name_).text(key);
    auto inserted = connection.run(
        kRateInsert, Params().text(name_).text(key).integer(now).integer(cutoff).integer(
                         as_count(limits_.max_keys)));
    if (!inserted.ok()) return std::unexpected(failure(inserted.error()));
    if (inserted.rows() == 1) return true;
    // Either too many keys are active, or the row exists (the key is full,
    // or another caller made it just now): take again to tell.
    auto exists = connection.run(kRateExists, which);
    if (!exists.ok()) return std::unexpected(failure(exists.error()));
    // No row at this point normally means that the bound on active keys kept the insert out, so
    // the new key is refused.
    if (exists.rows() == 0) return false;
    // Runs with the same `now` and cutoff as the first attempt, so both judge the same window.
    taken = connection.run(kRateTake, take);
    if (!taken.ok()) return std::unexpected(failure(taken.error()));
    return taken.rows() == 1;
  }

  StorageResult<bool> would_allow(std::string_view key, std::int64_t now) override {
    auto lease = pool_->acquire();
    if (!lease) return std::unexpected(failure(lease.error()));
    auto result = (*lease)->run(kRateWouldAllow, Params()
                                                     .text(name_)
                                                     .text(key)
                                                     .integer(now - limits_.window)
                                                     .integer(as_count(limits_.max_per_window)));
    if (!result.ok()) return std::unexpected(failure(result.error()));
    // A key without a row has no events, so only a limit of zero refuses it. The bound on active
    // keys is not looked at here, so `try_acquire` may still say no.
    if (result.rows() == 0) return limits_.max_per_window > 0;
    // PostgreSQL writes a boolean as "t" or "f" in text results.
    return result.text(0, 0) == "t";
  }

  void prune(std::int64_t now) override {
    auto lease = pool_->acquire();
    if (!lease) {
      TLOG(WARN, kTarget, "cannot prune a rate limit", {{"error", lease.error()}});
      return;
    }
    auto result = (*lease)->run(kRatePrune, Params().text(name_).integer(now - limits_.window));
    if (!result.ok()) {
      TLOG(WARN, kTarget, "cannot prune a rate limit", {{"error", result.error()}});
    }
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  const std::string name_;
  const RateLimiter::Limits limits_;
};

class PostgresReplayRecord final : public ReplayRecord {
 public:
  PostgresReplayRecord(std::shared_ptr<pg::Pool> pool, std::size_t capacity)
      : pool_(std::move(pool)), capacity_(capacity) {}

  // The claim's row stays locked while `call` runs. A copy arriving meanwhile, through any
  // process, waits in its own claim until this transaction ends, or until the session's lock
  // timeout turns the wait into a 500. The leased connection is held throughout, so a connection
  // that `call` takes from the same pool is a second one.
  ApiReply once(core::ByteView signature, std::int64_t expires_at, std::int64_t now,
                const std::function<ApiReply()>& call) override {
    // The signature is stored as a 16-byte digest, which keeps the table's key short and of one
    // size.
    std::array<std::uint8_t, 16> digest;
    core::blake3::Hasher().update(signature).finalize(digest);
    auto lease = pool_->acquire();
    if (!lease) return internal_error("connect", lease.error());
    auto& connection = **lease;

    if (auto begun = connection.run_fixed("BEGIN"); !begun.ok()) {
      return internal_error("begin", begun.error());
    }
    // An entry that expires at 500 can be claimed anew at 500; at 499 the claim returns no row and
    // the call is treated as a copy.
    auto claimed =
        connection.run(kReplayClaim, Params().bytes(digest).integer(expires_at).integer(now));
    if (!claimed.ok()) {
      connection.run_fixed("ROLLBACK");
      return internal_error("claim", claimed.error());
    }
    if (claimed.rows() == 0) {
      // A copy: the first one has committed its reply (or left none).
      auto kept = connection.run(kReplayReply, Params().bytes(digest));
      connection.run_fixed("ROLLBACK");
      if (!kept.ok()) return internal_error("read", kept.error());
      // A NULL status reads as nullopt. It marks a change whose reply was too long to keep or
      // whose call threw, and its copies get the 401 below. The range test keeps a stored number
      // that is no HTTP status out of the reply.
      const auto status = kept.integer(0, 0);
      if (kept.rows() == 1 && status && *status >= 100 && *status <= 599) {
        return {static_cast<unsigned>(*status), std::string(kept.text(0, 1))};
      }
      return error_reply({401, std::string(kReplayedText)});
    }
    // Tested after the claim, so copies of recorded changes still get their replies while the
    // record is full. The rollback removes the claim just made, and the same call can succeed
    // later.
    if (full_.load()) {
      connection.run_fixed("ROLLBACK");
      return error_reply({503, std::string(kReplayCacheFullText)});
    }

    std::optional<ApiReply> reply;
    try {
      // Nothing else in this transaction belongs to the change itself: `call` is handed no
      // connection, and its work is not undone by a rollback here.
      reply = call();
    } catch (...) {
      // Committed without a reply: copies are refused, as in memory.
      connection.run_fixed("COMMIT");
      throw;
    }
    if (reply->body.size() <= kMaxKeptReply) {
      auto kept = connection.run(kReplayKeep,
                                 Params().bytes(digest).integer(reply->status).text(reply->body));
      if (!kept.ok()) TLOG(WARN, kTarget, "cannot keep a reply", {{"error", kept.error()}});
    }
    if (auto committed = connection.run_fixed("COMMIT"); !committed.ok()) {
      // The change is made but not recorded: a copy would run again.
      TLOG(ERROR, kTarget, "cannot record a signed change", {{"error", committed.error()}});
    }
    return std::move(*reply);
  }

  void prune(std::int64_t now) override {
    auto lease = pool_->acquire();
    if (!lease) {
      TLOG(WARN, kTarget, "cannot prune signed changes", {{"error", lease.error()}});
      return;
    }
    // Expired entries go first, so that the count after it sees only those still in force.
    auto pruned = (*lease)->run(kReplayPrune, Params().integer(now));
    auto full = (*lease)->run(kReplayFull, Params().integer(as_count(capacity_)));
    if (!pruned.ok() || !full.ok()) {
      TLOG(WARN, kTarget, "cannot prune signed changes",
           {{"error", pruned.ok() ? full.error() : pruned.error()}});
      return;
    }
    const bool now_full = full.text(0, 0) == "t";
    // Warns only on the change to full, not at each prune while it stays so.
    if (now_full && !full_.load()) {
      TLOG(WARN, kTarget, "the record of signed changes is full; new changes are refused");
    }
    // Atomic because `once` may read it on another thread. Each process keeps its own flag, though
    // the table is shared, and after an error above the last known value stands.
    full_.store(now_full);
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  const std::size_t capacity_;
  std::atomic<bool> full_{false};
};

class PostgresStateStore final : public StateStore {
 public:
  explicit PostgresStateStore(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<RateLimit> rate_limit(std::string_view name,
                                        const RateLimiter::Limits& limits) override {
    // The name is copied because the limiter outlives the view. It is part of the row's key, so
    // limiters with different names never share a window, while equal names do, across processes
    // too.
    return std::make_unique<PostgresRateLimit>(pool_, std::string(name), limits);
  }
  std::unique_ptr<ReplayRecord> replay_record(std::size_t capacity) override {
    // Takes no name: all records made on one database use the same table, and each measures its
    // own capacity against the whole of it.
    return std::make_unique<PostgresReplayRecord>(pool_, capacity);
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

std::unique_ptr<StateStore> make_postgres_state_store(std::shared_ptr<pg::Pool> pool) {
  return std::make_unique<PostgresStateStore>(std::move(pool));
}

}  // namespace tavoku::registry
