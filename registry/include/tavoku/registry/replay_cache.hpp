#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/registry/api.hpp"
#include "tavoku/registry/replay_record.hpp"

namespace tavoku::registry {

// Remembers the signatures of accepted signed calls that change state until
// their timestamps leave the acceptance window, so that each such call takes
// effect once. Keeps a 16-byte digest of each signature, at most `capacity`
// of them, and the reply the call got, so that a copy sent again is answered
// as the first was. Thread-safe. The record of one process.
class ReplayCache final : public ReplayRecord {
 public:
  enum class Outcome { Fresh, Replayed, Full };

  explicit ReplayCache(std::size_t capacity) : capacity_(capacity) {}

  // Records the signature as used until `expires_at` (Unix seconds) and
  // answers Fresh; Replayed when it is already recorded; Full (recording
  // nothing) when `capacity` live entries leave no room.
  Outcome remember(core::ByteView signature, std::int64_t expires_at, std::int64_t now);

  // Runs `call` for the first copy of a signature and keeps its reply until
  // `expires_at`. A copy seen again before then gets the kept reply and
  // `call` does not run; copies that arrive together are answered one after
  // the other, the later ones from the kept reply. When the first copy left
  // no reply (its call threw) a copy is refused as a replay (401). When
  // `capacity` live entries leave no room, `call` does not run and the
  // reply is 503.
  ApiReply once(core::ByteView signature, std::int64_t expires_at, std::int64_t now,
                const std::function<ApiReply()>& call) override;

  // Forgets the entries whose expiry is at or before `now`.
  void prune(std::int64_t now) override;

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
  // An index into replies_, or kNoReply while the call runs (or after it
  // threw).
  using ReplyIndex = std::uint32_t;
  static constexpr ReplyIndex kNoReply = UINT32_MAX;

  static Digest digest_of(core::ByteView signature);
  Outcome remember_locked(const Digest& digest, std::int64_t expires_at, std::int64_t now);
  void keep_reply(const Digest& digest, const ApiReply& reply);
  void prune_locked(std::int64_t now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Digest, ReplyIndex, DigestHash> seen_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
  // The replies of calls that change state are a handful of fixed texts, so
  // each distinct one is kept once and entries refer to it. Bounded by
  // kMaxReplies and kMaxReplyBytes; a reply past either is not kept.
  std::vector<ApiReply> replies_;
  std::unordered_map<std::string, ReplyIndex> reply_index_;  // status, ":", body
  // Copies of one signature take the same stripe, so the second waits for
  // the first's reply instead of finding the call still running.
  std::array<std::mutex, 64> stripes_;
};

}  // namespace tavoku::registry
