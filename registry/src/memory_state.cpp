/*
 * Keeps rate-limit windows and the replay record in the process's own memory by wrapping
 * `RateLimiter` and `ReplayCache` behind the state store interfaces. The store holds no state
 * itself: what is counted or recorded lives and dies with the object it hands out.
 */
#include "tavoku/registry/replay_cache.hpp"
#include "tavoku/registry/state_store.hpp"

namespace tavoku::registry {
namespace {

class MemoryRateLimit final : public RateLimit {
 public:
  explicit MemoryRateLimit(const RateLimiter::Limits& limits) : limiter_(limits) {}
  StorageResult<bool> try_acquire(std::string_view key, std::int64_t now) override {
    return limiter_.try_acquire(key, now);
  }
  StorageResult<bool> would_allow(std::string_view key, std::int64_t now) override {
    return limiter_.would_allow(key, now);
  }
  void prune(std::int64_t now) override { limiter_.prune(now); }

 private:
  RateLimiter limiter_;
};

class MemoryStateStore final : public StateStore {
 public:
  // The name is ignored, so two calls with the same name give two limiters with separate counts.
  std::unique_ptr<RateLimit> rate_limit(std::string_view,
                                        const RateLimiter::Limits& limits) override {
    return std::make_unique<MemoryRateLimit>(limits);
  }
  std::unique_ptr<ReplayRecord> replay_record(std::size_t capacity) override {
    return std::make_unique<ReplayCache>(capacity);
  }
};

}  // namespace

std::unique_ptr<StateStore> make_memory_state_store() {
  return std::make_unique<MemoryStateStore>();
}

}  // namespace tavoku::registry
