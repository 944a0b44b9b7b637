#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "tavoku/core/error.hpp"
#include "tavoku/p2p/multiformats/ip_scope.hpp"
#include "tavoku/p2p/protocols/autonat.hpp"
#include "tavoku/p2p/protocols/dcutr.hpp"
#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/protocols/mdns/behaviour.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/relay/relay_client.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"
#include "tavoku/p2p/protocols/upnp.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::node {

// One happening of the host, from the swarm or from one member.
using HostEvent =
    std::variant<p2p::SwarmEvent, p2p::kad::Event, p2p::gossipsub::Event, p2p::mdns::Event,
                 p2p::identify::Event, p2p::relay::Event, p2p::request_response::Event,
                 p2p::autonat::Event, p2p::dcutr::Event, p2p::upnp::Event>;

// How the members that judge reachability see the network.
struct NetworkSettings {
  // Which addresses count as the internet (AutoNAT, hole punching, UPnP).
  p2p::AddressScope scope;
  // Whether to ask the home router for a port mapping.
  bool upnp = true;
  // Whether to look for peers on the local network with multicast DNS.
  bool mdns = true;
};

// The settings of this run: TAVOKU_UPNP=off leaves the router alone and
// TAVOKU_MDNS=off the local network (tests on a machine's real network set
// both, so no discovery goes out), and
// TAVOKU_SIMULATED_INTERNET=1 counts the documentation ranges as the
// internet (the simulated internet of the NAT tests is built from them).
NetworkSettings network_settings_from_environment();

// The protocol members of the node, in their fixed order, each with its own
// queue. Ping is not part of this network's protocol set, but other libp2p
// peers drop connections that do not answer it.
struct NodeBehaviour {
  std::shared_ptr<p2p::kad::Behaviour> kademlia;
  std::shared_ptr<p2p::gossipsub::Behaviour> gossipsub;
  // Absent when local discovery is turned off.
  std::shared_ptr<p2p::mdns::Behaviour> mdns;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  // Also the transport that dials and listens through relays.
  std::shared_ptr<p2p::relay::RelayClient> relay_client;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
  std::shared_ptr<p2p::autonat::Behaviour> autonat;
  std::shared_ptr<p2p::dcutr::Behaviour> dcutr;
  // Absent when port mapping is turned off.
  std::shared_ptr<p2p::upnp::Behaviour> upnp;
  std::shared_ptr<p2p::ping::Behaviour> ping;

  // Builds the members with this network's settings and adds them to swarm.
  // A member that cannot be built is a Network error naming it ("gossipsub
  // config: ..."); nothing is added then.
  static core::Result<NodeBehaviour> attach_to(p2p::Swarm& swarm,
                                               const NetworkSettings& settings = {});

  // Whether any queue holds an event, without taking it.
  // Puts an identified peer into the DHT's routing table when it serves
  // the DHT (one in client mode does not list the protocol, and would only
  // be asked in vain), with at most its first few addresses.
  void route_identified(const p2p::identify::Received& received);

  bool has_event(const p2p::Swarm& swarm) const;
  // The next event, the swarm's first, then the members' in order.
  std::optional<HostEvent> poll(p2p::Swarm& swarm);
};

}  // namespace tavoku::node
