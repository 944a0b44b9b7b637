/*
 * Builds a peer-to-peer host on a single strand and hands it out as three parts: the node itself,
 * a sender for commands and a receiver for events. Commands travel in through one bounded channel
 * and events travel out through another, and both channels run on the same strand as the swarm.
 * Ends of life are signalled by closing channels: releasing the last sender state closes the
 * command channel, and dropping the receiver closes the event channel. Destroying the node shuts
 * the swarm down.
 */
#include "tavoku/node/node.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/transport/quic/quic_transport.hpp"

namespace tavoku::node {
namespace asio = boost::asio;
namespace {
constexpr const char* kLogTarget = "tavoku_core::node";
}  // namespace

// The node holds the command channel too, so the channel object can outlive this state. What the
// destructor adds is the close, which tells the reading side that no sender is left.
struct CommandSender::State {
  explicit State(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
  ~State() { channel->close(); }
  std::shared_ptr<CommandChannel> channel;
};

// Does not wait: a full or closed channel gives false at once, and the command, already moved in,
// is gone.
bool CommandSender::try_send(NodeCommand command) const {
  return state_->channel->try_send(boost::system::error_code{},
                                   std::optional<NodeCommand>(std::move(command)));
}

p2p::Task<bool> CommandSender::send(NodeCommand command) const {
  // The local copy keeps the state, and so the channel, open while this coroutine is suspended,
  // even if the sender object is destroyed meanwhile.
  auto state = state_;
  std::optional<NodeCommand> wrapped(std::move(command));
  auto [ec] = co_await state->channel->async_send(boost::system::error_code{}, std::move(wrapped),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (channel_) channel_->close();
}

p2p::Task<std::optional<NodeEvent>> EventReceiver::receive() {
  // Holding the channel locally keeps it alive across the wait. If the receiver is destroyed
  // meanwhile, its destructor closes the channel and the wait ends with an error, returned as
  // nullopt.
  auto channel = channel_;
  auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

std::optional<NodeEvent> EventReceiver::try_receive() {
  std::optional<NodeEvent> out;
  // The handler runs inside this call, and only when something is ready, so capturing a local by
  // reference works. An empty channel and a closed one both leave the result empty.
  channel_->try_receive([&](boost::system::error_code ec, NodeEvent event) {
    if (!ec) out = std::move(event);
  });
  return out;
}

Node::Node(asio::any_io_executor strand, std::shared_ptr<p2p::Swarm> swarm, NodeBehaviour members,
           std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events,
           const NodeOptions& options)
    : strand_(std::move(strand)),
      swarm_(std::move(swarm)),
      members_(std::move(members)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      intake_(std::make_shared<Intake>(strand_)),
      coin_(std::random_device{}()),
      max_tracked_sends_(options.max_tracked_sends),
      relay_redial_first_(options.relay_redial_first),
      relay_redial_most_(std::max(options.relay_redial_most, options.relay_redial_first)) {}

Node::~Node() {
  // Dropping the node drops the host: every connection and listener ends.
  swarm_->shutdown();
}

core::Result<Node::Created> Node::create(const asio::any_io_executor& executor,
                                         std::shared_ptr<const core::Identity> identity,
                                         NodeOptions options) {
  // The identity's Ed25519 key is the node's libp2p key as it is.
  if (!identity) return core::fail(core::CoreError::network("keypair conversion: no identity"));
  p2p::Keypair keypair(std::move(identity));
  // The host, its strand and every protocol handler are one single-owner
  // world: nothing in it takes a lock.
  auto strand = asio::make_strand(executor);
  auto swarm = p2p::Swarm::create(strand, std::move(keypair), options.swarm);
  swarm->add_transport(p2p::make_tcp_transport(*swarm));
  swarm->add_transport(p2p::make_quic_transport(*swarm));
  auto attached = NodeBehaviour::attach_to(*swarm, options.network);
  if (!attached) {
    // No Node exists yet on this path, so its destructor cannot do the shutdown.
    swarm->shutdown();
    return core::fail(attached.error());
  }
  auto members = std::move(*attached);
  // After TCP and QUIC: addresses through a relay go to the relay client.
  swarm->add_transport(members.relay_client->transport());
  const p2p::PeerId peer_id = swarm->local_peer_id();
  TLOG(INFO, kLogTarget, "node created", {{"peer_id", peer_id.to_text()}});

  auto commands = std::make_shared<CommandChannel>(strand, kChannelCapacity);
  auto events = std::make_shared<EventChannel>(strand, kChannelCapacity);
  // The state takes its copy of the channel pointer before the original is moved into the node
  // below.
  auto state = std::make_shared<CommandSender::State>(commands);
  std::unique_ptr<Node> node(
      new Node(strand, std::move(swarm), std::move(members), std::move(commands), events, options));
  return Created{std::move(node), CommandSender(std::move(state)), EventReceiver(std::move(events)),
                 peer_id};
}

core::Result<void> Node::listen() {
  // IPv4 only, every interface, QUIC first: when QUIC cannot listen, TCP
  // is not tried.
  for (const char* text : {"/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/0.0.0.0/tcp/0"}) {
    const auto address = p2p::Multiaddr::parse(text);
    auto listening = swarm_->listen(*address);
    if (!listening) return core::fail(core::CoreError::network(listening.error().to_string()));
  }
  return {};
}

}  // namespace tavoku::node
