#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tavoku/p2p/protocols/kad/routing_table.hpp"

namespace tavoku::p2p::kad {

// The bookkeeping of one iterative lookup, apart from the network: which
// peers are known, asked, answered or failed, whom to ask next, and when
// the lookup is over. At most alpha requests are in flight; only peers
// among the k nearest not yet failed are asked; the lookup ends when those
// k have all answered, or when nobody is left to ask.
class Lookup {
 public:
  enum class State : std::uint8_t { Fresh, Waiting, Succeeded, Failed };
  struct Candidate {
    PeerId peer;
    Key::Digest distance;
    std::vector<Multiaddr> addresses;
    State state = State::Fresh;
    // How far from our own table the peer was learnt: 1 for a peer we
    // knew, n + 1 for one named by a peer at n.
    std::size_t hops = 1;
  };

  // Candidates remembered at once: the farthest unasked ones go first, so
  // answers full of made-up peers cannot grow a lookup.
  static constexpr std::size_t kMaxCandidates = 256;

  Lookup(const PeerId& local, Key target, std::size_t k, std::size_t alpha);

  // A peer learned from the table or an answer; the local peer and peers
  // already known are ignored (known ones gain the addresses).
  void add(const PeerId& peer, std::span<const Multiaddr> addresses, std::size_t hops = 1);
  // The next peer to ask (marked Waiting), if one may be asked now.
  std::optional<Candidate> next();
  void succeeded(const PeerId& peer);
  void failed(const PeerId& peer);

  bool finished() const;
  // The peer's hop count, 0 for a peer not among the candidates.
  std::size_t hops_of(const PeerId& peer) const;
  std::size_t in_flight() const { return in_flight_; }
  // Up to k peers that answered, nearest first.
  std::vector<Candidate> closest_succeeded() const;
  const Key& target() const { return target_; }

 private:
  Candidate* find(const PeerId& peer);

  PeerId local_;
  Key target_;
  std::size_t k_;
  std::size_t alpha_;
  std::size_t in_flight_ = 0;
  std::vector<Candidate> candidates_;  // nearest first
};

}  // namespace tavoku::p2p::kad
