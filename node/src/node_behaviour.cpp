#include "tavoku/node/node_behaviour.hpp"

#include "tavoku/node/protocols.hpp"

namespace tavoku::node {

NodeBehaviour NodeBehaviour::attach_to(p2p::Swarm& swarm) {
  NodeBehaviour members;
  members.identify = std::make_shared<p2p::identify::Behaviour>(identify_config());
  members.direct_messages =
      std::make_shared<p2p::request_response::Behaviour>(direct_message_config());
  members.ping = std::make_shared<p2p::ping::Behaviour>();
  swarm.add_behaviour(members.identify);
  swarm.add_behaviour(members.direct_messages);
  swarm.add_behaviour(members.ping);
  return members;
}

bool NodeBehaviour::has_event(const p2p::Swarm& swarm) const {
  return swarm.events().size() > 0 || identify->events().size() > 0 ||
         direct_messages->events().size() > 0;
}

std::optional<HostEvent> NodeBehaviour::poll(p2p::Swarm& swarm) {
  if (auto e = swarm.poll_event()) return HostEvent(std::move(*e));
  if (auto e = identify->poll_event()) return HostEvent(std::move(*e));
  if (auto e = direct_messages->poll_event()) return HostEvent(std::move(*e));
  return std::nullopt;
}

}  // namespace tavoku::node
