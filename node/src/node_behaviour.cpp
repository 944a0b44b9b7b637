/*
 * Turns environment switches into settings, builds the protocol handlers, registers them with a
 * swarm and merges their separate event queues into one stream. mDNS and UPnP are optional: when
 * switched off their pointers stay null, and the code that touches them checks first. Checking for
 * events and polling them must cover the same queues.
 */
#include "tavoku/node/node_behaviour.hpp"

#include <cstdlib>
#include <string_view>

#include "tavoku/node/protocols.hpp"

namespace tavoku::node {

// Both discovery switches default to on, and only the exact text "off" disables them: "OFF" or "0"
// leaves them running. The simulated internet works the other way round and needs exactly "1".
NetworkSettings network_settings_from_environment() {
  NetworkSettings settings;
  const char* upnp = std::getenv("TAVOKU_UPNP");
  settings.upnp = upnp == nullptr || std::string_view(upnp) != "off";
  const char* mdns = std::getenv("TAVOKU_MDNS");
  settings.mdns = mdns == nullptr || std::string_view(mdns) != "off";
  const char* simulated = std::getenv("TAVOKU_SIMULATED_INTERNET");
  settings.scope.documentation_is_global =
      simulated != nullptr && std::string_view(simulated) == "1";
  return settings;
}

// The steps that can fail all come before the first add_behaviour call, so an error returns with
// none of these handlers registered on the swarm.
core::Result<NodeBehaviour> NodeBehaviour::attach_to(p2p::Swarm& swarm,
                                                     const NetworkSettings& settings) {
  NodeBehaviour members;
  members.kademlia =
      std::make_shared<p2p::kad::Behaviour>(swarm.local_peer_id(), kademlia_config());
  const auto gossip = gossipsub_config();
  if (auto valid = p2p::gossipsub::validate(gossip); !valid) {
    return core::fail(core::CoreError::network("gossipsub config: " + valid.error().to_string()));
  }
  auto gossipsub = p2p::gossipsub::Behaviour::create(gossip);
  if (!gossipsub) {
    return core::fail(
        core::CoreError::network("gossipsub behaviour: " + gossipsub.error().to_string()));
  }
  members.gossipsub = std::move(*gossipsub);
  if (settings.mdns) {
    auto mdns = p2p::mdns::Behaviour::create(swarm.executor(), mdns_config());
    if (!mdns) return core::fail(core::CoreError::network("mdns: " + mdns.error().to_string()));
    members.mdns = std::move(*mdns);
  }
  members.identify = std::make_shared<p2p::identify::Behaviour>(identify_config());
  members.relay_client = std::make_shared<p2p::relay::RelayClient>();
  members.direct_messages =
      std::make_shared<p2p::request_response::Behaviour>(direct_message_config());
  p2p::autonat::Config autonat;
  // The same scope goes to AutoNAT, DCUtR and UPnP, so the three agree on which addresses count as
  // global.
  autonat.scope = settings.scope;
  members.autonat = std::make_shared<p2p::autonat::Behaviour>(autonat);
  p2p::dcutr::Config dcutr;
  dcutr.scope = settings.scope;
  members.dcutr = std::make_shared<p2p::dcutr::Behaviour>(dcutr);
  if (settings.upnp) {
    p2p::upnp::Config upnp;
    upnp.scope = settings.scope;
    members.upnp = std::make_shared<p2p::upnp::Behaviour>(upnp);
  }
  members.ping = std::make_shared<p2p::ping::Behaviour>();
  swarm.add_behaviour(members.kademlia);
  swarm.add_behaviour(members.gossipsub);
  if (members.mdns) swarm.add_behaviour(members.mdns);
  swarm.add_behaviour(members.identify);
  swarm.add_behaviour(members.relay_client);
  swarm.add_behaviour(members.direct_messages);
  swarm.add_behaviour(members.autonat);
  swarm.add_behaviour(members.dcutr);
  if (members.upnp) swarm.add_behaviour(members.upnp);
  swarm.add_behaviour(members.ping);
  return members;
}

// Passes what a peer said about itself through identify on to the DHT, with a cap on the addresses
// so that one peer cannot fill the table with them.
void NodeBehaviour::route_identified(const p2p::identify::Received& received) {
  kademlia->add_identified(received.peer, received.info.protocols, received.info.listen_addrs,
                           kMaxRoutingAddresses);
}

// Must name the same queues as poll. One missing here could leave events waiting unnoticed, and
// one missing there would keep this true for ever. Ping is in neither.
bool NodeBehaviour::has_event(const p2p::Swarm& swarm) const {
  return swarm.events().size() > 0 || kademlia->events().size() > 0 ||
         gossipsub->events().size() > 0 || (mdns && mdns->events().size() > 0) ||
         identify->events().size() > 0 || relay_client->events().size() > 0 ||
         direct_messages->events().size() > 0 || autonat->events().size() > 0 ||
         dcutr->events().size() > 0 || (upnp && upnp->events().size() > 0);
}

// Returns one event per call and starts again from the top each time, so a later queue is served
// only once the earlier ones are empty. With two Kademlia events and one identify event queued,
// both Kademlia events come out first. Callers repeat until nullopt.
std::optional<HostEvent> NodeBehaviour::poll(p2p::Swarm& swarm) {
  if (auto e = swarm.poll_event()) return HostEvent(std::move(*e));
  if (auto e = kademlia->poll_event()) return HostEvent(std::move(*e));
  if (auto e = gossipsub->poll_event()) return HostEvent(std::move(*e));
  if (mdns) {
    if (auto e = mdns->poll_event()) return HostEvent(std::move(*e));
  }
  if (auto e = identify->poll_event()) return HostEvent(std::move(*e));
  if (auto e = relay_client->poll_event()) return HostEvent(std::move(*e));
  if (auto e = direct_messages->poll_event()) return HostEvent(std::move(*e));
  if (auto e = autonat->poll_event()) return HostEvent(std::move(*e));
  if (auto e = dcutr->poll_event()) return HostEvent(std::move(*e));
  if (upnp) {
    if (auto e = upnp->poll_event()) return HostEvent(std::move(*e));
  }
  return std::nullopt;
}

}  // namespace tavoku::node
