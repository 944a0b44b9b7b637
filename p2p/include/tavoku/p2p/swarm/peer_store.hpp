#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <span>
#include <vector>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p {

// The addresses the host knows for other peers, learned from dials,
// identify and the application. Bounded twice: each peer keeps its newest
// max_addresses addresses, and beyond max_peers the peer used least
// recently is forgotten. Ordered maps keep lookups immune to keys chosen to
// collide.
class PeerStore {
 public:
  explicit PeerStore(std::size_t max_peers = 1024, std::size_t max_addresses = 16)
      : max_peers_(max_peers), max_addresses_(max_addresses) {}

  // Adds addresses (stored without /p2p) and marks the peer used.
  void add_addresses(const PeerId& peer, std::span<const Multiaddr> addresses);
  // The peer's addresses, oldest first; marks the peer used.
  std::vector<Multiaddr> addresses(const PeerId& peer);
  void remove(const PeerId& peer);

  std::size_t peer_count() const { return peers_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> addresses;
    std::list<PeerId>::iterator recency;
  };
  void touch(Entry& entry);

  std::size_t max_peers_;
  std::size_t max_addresses_;
  std::map<PeerId, Entry> peers_;
  std::list<PeerId> recency_;  // most recently used first
};

}  // namespace tavoku::p2p
