#include "tavoku/registry/replay_cache.hpp"

#include <cstring>

#include "tavoku/core/blake3.hpp"

namespace tavoku::registry {

std::size_t ReplayCache::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is already uniformly distributed.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ReplayCache::Outcome ReplayCache::remember(core::ByteView signature, std::int64_t expires_at,
                                           std::int64_t now) {
  Digest digest;
  core::blake3::Hasher().update(signature).finalize(digest);
  std::lock_guard lock(mutex_);
  prune_locked(now);
  if (seen_.contains(digest)) return Outcome::Replayed;
  // Evicting a live entry would let its signature be replayed, so a full
  // cache refuses instead.
  if (seen_.size() >= capacity_) return Outcome::Full;
  seen_.insert(digest);
  expiries_.push({expires_at, digest});
  return Outcome::Fresh;
}

void ReplayCache::prune(std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune_locked(now);
}

void ReplayCache::prune_locked(std::int64_t now) {
  while (!expiries_.empty() && expiries_.top().at <= now) {
    seen_.erase(expiries_.top().digest);
    expiries_.pop();
  }
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

}  // namespace tavoku::registry
