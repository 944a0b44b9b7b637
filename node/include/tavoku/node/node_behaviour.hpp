#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::node {

// One happening of the host, from the swarm or from one member.
using HostEvent = std::variant<p2p::SwarmEvent, p2p::identify::Event, p2p::request_response::Event>;

// The protocol members of the node, in their fixed order. Members of the
// full node not built yet (Kademlia, gossipsub, mDNS, the relay client,
// AutoNAT, DCUtR, UPnP) join here, each with its own queue. Ping is not
// part of this network's protocol set, but other libp2p peers drop
// connections that do not answer it.
struct NodeBehaviour {
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
  std::shared_ptr<p2p::ping::Behaviour> ping;

  // Builds the members with this network's settings and adds them to swarm.
  static NodeBehaviour attach_to(p2p::Swarm& swarm);

  // Whether any queue holds an event, without taking it.
  bool has_event(const p2p::Swarm& swarm) const;
  // The next event, the swarm's first, then the members' in order.
  std::optional<HostEvent> poll(p2p::Swarm& swarm);
};

}  // namespace tavoku::node
