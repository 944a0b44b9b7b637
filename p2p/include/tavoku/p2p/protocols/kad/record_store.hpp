#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p::kad {

using Clock = std::chrono::steady_clock;

struct StoreLimits {
  std::size_t max_records = 65536;
  std::size_t max_value_bytes = 65536;
  std::size_t max_providers_per_key = 20;
  // Keys this host itself provides.
  std::size_t max_provided_keys = 1024;
  // Key and value bytes of all records together. The count and size limits
  // alone would let peers make us hold 4 GiB; this keeps the worst case to
  // what a desktop program can spare.
  std::size_t max_total_bytes = 64 * 1024 * 1024;
};

struct StoredRecord {
  core::Bytes key;
  core::Bytes value;
  std::optional<PeerId> publisher;
  Clock::time_point expires;
};

struct ProviderRecord {
  core::Bytes key;
  PeerId provider;
  Clock::time_point expires;
};

// Records and provider records kept in memory, every count and size
// bounded. Expired entries are never returned and go at the next sweep.
// Ordered maps keep lookups immune to keys chosen to collide.
class RecordStore {
 public:
  RecordStore(PeerId local, StoreLimits limits = {}) : local_(std::move(local)), limits_(limits) {}

  // Stores or replaces the record of its key. TooLarge for a value above
  // the limit, LimitReached when a new key would pass the record count or
  // the byte budget.
  Result<void> put(StoredRecord record);
  // The record of key if it has not expired.
  const StoredRecord* get(core::ByteView key, Clock::time_point now) const;
  void remove(core::ByteView key);

  // Adds or refreshes provider for key. A full key keeps the providers
  // nearest to it: a nearer newcomer takes the farthest one's place, a
  // farther one is left out (and this still succeeds: nothing is wrong with
  // the request). LimitReached for a new key past the record count, or a
  // new key this host would provide past max_provided_keys.
  Result<void> add_provider(ProviderRecord record);
  // The unexpired providers of key, nearest to it first.
  std::vector<PeerId> providers(core::ByteView key, Clock::time_point now) const;
  // Keys this host provides.
  std::size_t provided_count() const { return provided_.size(); }
  std::vector<core::Bytes> provided_keys(Clock::time_point now) const;

  // Drops every expired entry.
  void sweep(Clock::time_point now);
  std::size_t record_count() const { return records_.size(); }
  std::size_t provider_key_count() const { return providers_.size(); }
  std::size_t total_bytes() const { return total_bytes_; }
  // Records this host published, for republishing.
  std::vector<StoredRecord> published_by(const PeerId& peer, Clock::time_point now) const;
  const StoreLimits& limits() const { return limits_; }

 private:
  PeerId local_;
  StoreLimits limits_;
  std::map<core::Bytes, StoredRecord> records_;
  std::size_t total_bytes_ = 0;
  std::map<core::Bytes, std::vector<ProviderRecord>> providers_;
  std::set<core::Bytes> provided_;
};

}  // namespace tavoku::p2p::kad
