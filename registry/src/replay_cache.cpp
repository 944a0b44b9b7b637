/*
 * Remembers which signatures have been used until they expire, and answers copies of a call with
 * the first one's reply. once() records the digest, runs the call and then files its reply; equal
 * replies are stored once and shared by index. mutex_ guards the tables, while a stripe lock holds
 * back copies of a running call. Where both are needed, the stripe is taken first.
 */
#include "tavoku/registry/replay_cache.hpp"

#include <cstring>

#include "tavoku/core/blake3.hpp"

namespace tavoku::registry {
namespace {

// Bounds on the distinct replies kept and on the size of each; beyond them a signature is still
// remembered, but without its reply.
constexpr std::size_t kMaxReplies = 256;
constexpr std::size_t kMaxReplyBytes = 1024;

}  // namespace

std::size_t ReplayCache::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is already uniformly distributed.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ReplayCache::Digest ReplayCache::digest_of(core::ByteView signature) {
  Digest digest;
  core::blake3::Hasher().update(signature).finalize(digest);
  return digest;
}

ReplayCache::Outcome ReplayCache::remember(core::ByteView signature, std::int64_t expires_at,
                                           std::int64_t now) {
  const auto digest = digest_of(signature);
  std::lock_guard lock(mutex_);
  return remember_locked(digest, expires_at, now);
}

ReplayCache::Outcome ReplayCache::remember_locked(const Digest& digest, std::int64_t expires_at,
                                                  std::int64_t now) {
  prune_locked(now);
  if (seen_.contains(digest)) return Outcome::Replayed;
  // Evicting a live entry would let its signature be replayed, so a full
  // cache refuses instead.
  if (seen_.size() >= capacity_) return Outcome::Full;
  seen_.emplace(digest, kNoReply);
  expiries_.push({expires_at, digest});
  return Outcome::Fresh;
}

ApiReply ReplayCache::once(core::ByteView signature, std::int64_t expires_at, std::int64_t now,
                           const std::function<ApiReply()>& call) {
  const auto digest = digest_of(signature);
  // Equal signatures pick the same stripe, so a copy waits here until the first call has filed its
  // reply. The call itself runs without mutex_, leaving other stripes free to proceed. It must not
  // call once() again, which could lock the same stripe twice.
  std::lock_guard stripe(stripes_[digest[0] % stripes_.size()]);
  {
    std::lock_guard lock(mutex_);
    switch (remember_locked(digest, expires_at, now)) {
      case Outcome::Fresh:
        break;
      case Outcome::Replayed: {
        const auto index = seen_.at(digest);
        if (index != kNoReply) return replies_[index];
        // The first call left no reply: it was too long, the reply table was full, or the call
        // threw.
        return error_reply({401, std::string(kReplayedText)});
      }
      case Outcome::Full:
        return error_reply({503, std::string(kReplayCacheFullText)});
    }
  }
  auto reply = call();
  keep_reply(digest, reply);
  return reply;
}

void ReplayCache::keep_reply(const Digest& digest, const ApiReply& reply) {
  if (reply.body.size() > kMaxReplyBytes) return;
  std::string key = std::to_string(reply.status) + ":" + reply.body;
  std::lock_guard lock(mutex_);
  auto entry = seen_.find(digest);
  if (entry == seen_.end()) return;  // already expired
  auto known = reply_index_.find(key);
  if (known == reply_index_.end()) {
    // Replies are only appended, so an index held by an entry stays valid.
    if (replies_.size() >= kMaxReplies) return;
    known = reply_index_.emplace(std::move(key), static_cast<ReplyIndex>(replies_.size())).first;
    replies_.push_back(reply);
  }
  entry->second = known->second;
}

void ReplayCache::prune(std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune_locked(now);
}

void ReplayCache::prune_locked(std::int64_t now) {
  // An entry with expiry 100 is dropped once now reaches 100. Stopping at the first live entry
  // relies on top() being the earliest expiry.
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
