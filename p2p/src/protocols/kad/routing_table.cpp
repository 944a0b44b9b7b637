#include "tavoku/p2p/protocols/kad/routing_table.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>

#include "tavoku/core/random.hpp"

namespace tavoku::p2p::kad {

Key Key::from_bytes(core::ByteView bytes) {
  core::ensure_sodium();
  Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return Key(digest);
}

Key::Digest Key::distance(const Key& other) const {
  Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(digest_[i] ^ other.digest_[i]);
  return out;
}

unsigned Key::common_prefix_length(const Key& other) const {
  for (std::size_t i = 0; i < digest_.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(digest_[i] ^ other.digest_[i]);
    if (x != 0) return static_cast<unsigned>(i * 8) + static_cast<unsigned>(std::countl_zero(x));
  }
  return 256;
}

RoutingTable::RoutingTable(const PeerId& local, std::size_t k)
    : local_(local), local_key_(Key::from_peer(local)), k_(std::max<std::size_t>(k, 1)) {}

std::optional<std::size_t> RoutingTable::bucket_index(const Key& key) const {
  const unsigned shared = local_key_.common_prefix_length(key);
  if (shared >= kBuckets) return std::nullopt;
  return shared;
}

namespace {
void merge_addresses(std::vector<Multiaddr>& into, std::span<const Multiaddr> addresses) {
  for (const auto& address : addresses) {
    auto at = std::find(into.begin(), into.end(), address);
    if (at != into.end()) into.erase(at);
    into.push_back(address);
  }
  if (into.size() > RoutingTable::kMaxAddresses)
    into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(RoutingTable::kMaxAddresses));
}
}  // namespace

InsertResult RoutingTable::insert(const PeerId& peer, std::span<const Multiaddr> addresses,
                                  bool connected) {
  const Key key = Key::from_peer(peer);
  const auto index = bucket_index(key);
  if (!index || peer == local_) return InsertResult::IsSelf;
  auto& bucket = buckets_[*index];
  auto it = std::find_if(bucket.begin(), bucket.end(),
                         [&](const TableEntry& e) { return e.peer == peer; });
  if (it != bucket.end()) {
    TableEntry entry = std::move(*it);
    bucket.erase(it);
    merge_addresses(entry.addresses, addresses);
    entry.connected = connected;
    bucket.push_back(std::move(entry));
    return InsertResult::Updated;
  }
  TableEntry entry{peer, key, {}, connected};
  merge_addresses(entry.addresses, addresses);
  if (bucket.size() < k_) {
    bucket.push_back(std::move(entry));
    return InsertResult::Inserted;
  }
  auto stale =
      std::find_if(bucket.begin(), bucket.end(), [](const TableEntry& e) { return !e.connected; });
  if (stale == bucket.end()) return InsertResult::BucketFull;
  bucket.erase(stale);
  bucket.push_back(std::move(entry));
  return InsertResult::Replaced;
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_index(Key::from_peer(peer));
  if (!index) return false;
  auto& bucket = buckets_[*index];
  auto it = std::find_if(bucket.begin(), bucket.end(),
                         [&](const TableEntry& e) { return e.peer == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  return true;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected) {
  const auto index = bucket_index(Key::from_peer(peer));
  if (!index) return;
  for (auto& entry : buckets_[*index]) {
    if (entry.peer == peer) entry.connected = connected;
  }
}

const TableEntry* RoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_index(Key::from_peer(peer));
  if (!index) return nullptr;
  for (const auto& entry : buckets_[*index]) {
    if (entry.peer == peer) return &entry;
  }
  return nullptr;
}

std::vector<TableEntry> RoutingTable::closest(const Key& target, std::size_t count) const {
  std::vector<const TableEntry*> all;
  for (const auto& bucket : buckets_) {
    for (const auto& entry : bucket)
      all.push_back(&entry);
  }
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const TableEntry* a, const TableEntry* b) {
                      return a->key.distance(target) < b->key.distance(target);
                    });
  std::vector<TableEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(*all[i]);
  return out;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& bucket : buckets_)
    n += bucket.size();
  return n;
}

}  // namespace tavoku::p2p::kad
