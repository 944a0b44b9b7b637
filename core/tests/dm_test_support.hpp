#pragma once

#include <atomic>
#include <memory>

#include "tavoku/core/clock.hpp"
#include "tavoku/core/dm_manager.hpp"

namespace tavoku::core::testing_support {

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t start_ms) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_;
};

inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;

// One side of a conversation: an identity and its manager on a shared clock.
struct Peer {
  std::shared_ptr<const Identity> identity;
  DmManager manager;

  Peer(std::shared_ptr<FakeClock> clock, DmLimits limits = {})
      : identity(std::make_shared<const Identity>(Identity::generate())),
        manager(identity, std::move(clock), limits) {}
  const PublicKey& key() const { return identity->public_key(); }
};

// Runs a whole exchange from a to b; returns false if any step failed.
inline bool establish(Peer& a, Peer& b) {
  auto response = b.manager.handle_key_exchange_init(a.manager.initiate_key_exchange(b.key()));
  return response && a.manager.handle_key_exchange_response(*response).has_value();
}

}  // namespace tavoku::core::testing_support
