#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p::kad {

// A point of the keyspace: the SHA-256 digest of a key's bytes (a peer's
// binary id, a record key). Distances are the XOR of two points, compared
// as big-endian numbers.
class Key {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  static Key from_bytes(core::ByteView bytes);
  static Key from_peer(const PeerId& peer) { return from_bytes(peer.bytes()); }
  static Key from_digest(const Digest& digest) { return Key(digest); }

  const Digest& digest() const { return digest_; }
  Digest distance(const Key& other) const;
  // The number of leading bits this key shares with other (256 for itself).
  unsigned common_prefix_length(const Key& other) const;

  friend bool operator==(const Key&, const Key&) = default;

 private:
  explicit Key(const Digest& digest) : digest_(digest) {}
  Digest digest_{};
};

struct TableEntry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addresses;
  // A connection to the peer is open. Only disconnected entries of a full
  // bucket make way for newcomers: a peer that has stayed is likely to stay.
  bool connected = false;
};

enum class InsertResult : std::uint8_t {
  Inserted,    // a new entry
  Updated,     // the peer was there; its addresses and status were refreshed
  Replaced,    // a full bucket made way by dropping a disconnected entry
  BucketFull,  // every entry of the bucket is connected; the newcomer waits
  IsSelf,      // the local peer is never an entry
};

// The k-buckets around the local peer: bucket i holds up to k peers whose
// key shares exactly i leading bits with ours. Entries of a bucket are kept
// least recently seen first.
class RoutingTable {
 public:
  static constexpr std::size_t kBuckets = 256;
  // Addresses remembered per entry; the newest are kept.
  static constexpr std::size_t kMaxAddresses = 16;

  RoutingTable(const PeerId& local, std::size_t k = 20);

  const PeerId& local_peer() const { return local_; }
  const Key& local_key() const { return local_key_; }
  std::size_t bucket_size() const { return k_; }

  // Adds or refreshes peer (moving it to the most recently seen end of its
  // bucket); addresses are merged into what the entry knows.
  InsertResult insert(const PeerId& peer, std::span<const Multiaddr> addresses, bool connected);
  bool remove(const PeerId& peer);
  // Marks the entry, if any, connected or not without counting it as seen.
  void set_connected(const PeerId& peer, bool connected);

  const TableEntry* find(const PeerId& peer) const;
  // Up to count entries, nearest to target first; ties cannot happen
  // between distinct keys.
  std::vector<TableEntry> closest(const Key& target, std::size_t count) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Which bucket a peer belongs in; nullopt for the local peer.
  std::optional<std::size_t> bucket_index(const Key& key) const;
  const std::vector<TableEntry>& bucket(std::size_t index) const { return buckets_.at(index); }

 private:
  PeerId local_;
  Key local_key_;
  std::size_t k_;
  std::array<std::vector<TableEntry>, kBuckets> buckets_;
};

}  // namespace tavoku::p2p::kad
