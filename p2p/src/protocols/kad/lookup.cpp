#include "tavoku/p2p/protocols/kad/lookup.hpp"

#include <algorithm>

namespace tavoku::p2p::kad {

Lookup::Lookup(const PeerId& local, Key target, std::size_t k, std::size_t alpha)
    : local_(local),
      target_(target),
      k_(std::max<std::size_t>(k, 1)),
      alpha_(std::max<std::size_t>(alpha, 1)) {}

Lookup::Candidate* Lookup::find(const PeerId& peer) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const Candidate& c) { return c.peer == peer; });
  return it == candidates_.end() ? nullptr : &*it;
}

void Lookup::add(const PeerId& peer, std::span<const Multiaddr> addresses, std::size_t hops) {
  if (peer == local_) return;
  if (auto* known = find(peer)) {
    known->hops = std::min(known->hops, hops);
    for (const auto& address : addresses) {
      if (known->addresses.size() >= RoutingTable::kMaxAddresses) break;
      if (std::find(known->addresses.begin(), known->addresses.end(), address) ==
          known->addresses.end())
        known->addresses.push_back(address);
    }
    return;
  }
  Candidate candidate{peer, Key::from_peer(peer).distance(target_), {}, State::Fresh, hops};
  for (const auto& address : addresses) {
    if (candidate.addresses.size() >= RoutingTable::kMaxAddresses) break;
    candidate.addresses.push_back(address);
  }
  auto at =
      std::upper_bound(candidates_.begin(), candidates_.end(), candidate.distance,
                       [](const Key::Digest& d, const Candidate& c) { return d < c.distance; });
  candidates_.insert(at, std::move(candidate));
  if (candidates_.size() > kMaxCandidates) {
    // The farthest unasked one goes; asked ones stay, their answers are due.
    for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
      if (it->state == State::Fresh) {
        candidates_.erase(std::next(it).base());
        break;
      }
    }
  }
}

std::optional<Lookup::Candidate> Lookup::next() {
  if (in_flight_ >= alpha_) return std::nullopt;
  std::size_t seen = 0;
  for (auto& candidate : candidates_) {
    if (candidate.state == State::Failed) continue;
    if (seen++ >= k_) break;
    if (candidate.state == State::Fresh) {
      candidate.state = State::Waiting;
      ++in_flight_;
      return candidate;
    }
  }
  return std::nullopt;
}

void Lookup::succeeded(const PeerId& peer) {
  auto* candidate = find(peer);
  if (!candidate || candidate->state != State::Waiting) return;
  candidate->state = State::Succeeded;
  --in_flight_;
}

void Lookup::failed(const PeerId& peer) {
  auto* candidate = find(peer);
  if (!candidate || candidate->state != State::Waiting) return;
  candidate->state = State::Failed;
  --in_flight_;
}

bool Lookup::finished() const {
  std::size_t seen = 0;
  for (const auto& candidate : candidates_) {
    if (candidate.state == State::Failed) continue;
    if (seen++ >= k_) break;
    if (candidate.state != State::Succeeded) return false;
  }
  return true;
}

std::size_t Lookup::hops_of(const PeerId& peer) const {
  for (const auto& candidate : candidates_) {
    if (candidate.peer == peer) return candidate.hops;
  }
  return 0;
}

std::vector<Lookup::Candidate> Lookup::closest_succeeded() const {
  std::vector<Candidate> out;
  for (const auto& candidate : candidates_) {
    if (out.size() >= k_) break;
    if (candidate.state == State::Succeeded) out.push_back(candidate);
  }
  return out;
}

}  // namespace tavoku::p2p::kad
