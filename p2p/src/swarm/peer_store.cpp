/*
 * Keeps a bounded address book: a map from peer to its addresses, plus a list of peers ordered by
 * last use. Each map entry holds an iterator to its place in that list, so the two must change
 * together.
 */
#include "tavoku/p2p/swarm/peer_store.hpp"

#include <algorithm>

namespace tavoku::p2p {

void PeerStore::touch(Entry& entry) {
  // Splicing relinks the node without copying it, so entry.recency stays valid.
  recency_.splice(recency_.begin(), recency_, entry.recency);
}

void PeerStore::add_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) {
  if (addresses.empty() || max_peers_ == 0 || max_addresses_ == 0) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= max_peers_) {
      // The key is read from recency_.back(), so the map entry goes before the list node.
      peers_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(peer);
    it = peers_.emplace(peer, Entry{{}, recency_.begin()}).first;
  } else {
    touch(it->second);
  }
  auto& known = it->second.addresses;
  for (const auto& address : addresses) {
    auto plain = address.without_peer_id();
    if (plain.empty()) continue;
    if (auto old = std::find(known.begin(), known.end(), plain); old != known.end()) {
      known.erase(old);  // seen again: it moves to the newest place
    } else if (known.size() >= max_addresses_) {
      known.erase(known.begin());
    }
    known.push_back(std::move(plain));
  }
}

std::vector<Multiaddr> PeerStore::addresses(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  // Being looked up also counts as use and delays eviction.
  touch(it->second);
  return it->second.addresses;
}

void PeerStore::remove(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  recency_.erase(it->second.recency);
  peers_.erase(it);
}

}  // namespace tavoku::p2p
