#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <queue>
#include <unordered_set>
#include <vector>

#include "tavoku/core/bytes.hpp"

namespace tavoku::registry {

// Remembers the signatures of accepted signed calls until their timestamps
// leave the acceptance window, so each one is honoured once. Holds a 16-byte
// digest of each signature, at most `capacity` of them. Thread-safe.
class ReplayCache {
 public:
  enum class Outcome { Fresh, Replayed, Full };

  explicit ReplayCache(std::size_t capacity) : capacity_(capacity) {}

  // Records the signature as used until `expires_at` (Unix seconds) and
  // answers Fresh; Replayed when it is already recorded; Full (recording
  // nothing) when `capacity` live entries leave no room.
  Outcome remember(core::ByteView signature, std::int64_t expires_at, std::int64_t now);

  // Forgets the entries whose expiry is at or before `now`.
  void prune(std::int64_t now);

  std::size_t size() const;

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Expiry {
    std::int64_t at;
    Digest digest;
    bool operator>(const Expiry& other) const { return at > other.at; }
  };
  void prune_locked(std::int64_t now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<Digest, DigestHash> seen_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
};

}  // namespace tavoku::registry
