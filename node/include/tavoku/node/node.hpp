#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "tavoku/core/error.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/node/node_behaviour.hpp"
#include "tavoku/node/node_command.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::node {

// Both channels between the application and the node hold this many
// entries.
inline constexpr std::size_t kChannelCapacity = 256;
inline constexpr auto kIdleTimeout = std::chrono::seconds(300);

// Commands travel wrapped: a channel's message type must have an empty
// value, and a command without its peer has none.
using CommandChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<NodeCommand>)>;
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NodeEvent)>;

// A sending end of the command channel; copies share it, and usable from
// any thread. When the last copy is dropped the channel closes and the
// node stops.
class CommandSender {
 public:
  // Hands a command over without waiting: false when 256 commands are
  // already waiting or the node has stopped.
  bool try_send(NodeCommand command) const;
  // Waits for room; false when the node has stopped.
  p2p::Task<bool> send(NodeCommand command) const;

 private:
  friend class Node;
  struct State;
  explicit CommandSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The receiving end of the event channel: one consumer. Dropping it closes
// the channel; the node then drops its events with a warning.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, waiting for one; nullopt once the channel is closed.
  p2p::Task<std::optional<NodeEvent>> receive();
  // The next event if one is waiting.
  std::optional<NodeEvent> try_receive();

 private:
  friend class Node;
  explicit EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<EventChannel> channel_;
};

// Settings a test may change; the program uses the defaults.
struct NodeOptions {
  // Sends whose outcome is awaited at once; a tracked send beyond them is
  // reported undelivered without going out.
  std::size_t max_tracked_sends = 4096;
  p2p::SwarmConfig swarm = [] {
    p2p::SwarmConfig config;
    config.idle_timeout = kIdleTimeout;
    return config;
  }();
  NetworkSettings network = network_settings_from_environment();
  // A relay whose connection is lost (or could not be made) is dialled
  // again after this wait, which doubles with each failure up to the most.
  std::chrono::milliseconds relay_redial_first{5'000};
  std::chrono::milliseconds relay_redial_most{300'000};
};

// The chat node: the host with this network's protocols, the two channels
// to the application and the driver's bookkeeping. Created, told to
// listen, then consumed by run(), which is its driver for the rest of its
// life. Everything of the host runs on one strand of the executor given.
class Node {
 public:
  struct Created {
    std::unique_ptr<Node> node;
    CommandSender commands;
    EventReceiver events;
    p2p::PeerId peer_id;
  };

  // Builds the node for identity (logs "node created"). Network error when
  // the host cannot be built.
  static core::Result<Created> create(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<const core::Identity> identity,
                                      NodeOptions options = {});
  ~Node();

  // Listens on every IPv4 interface, TCP port chosen by the system.
  // Network error with the transport's text on failure. Called before
  // run(), on the strand or while nothing runs on it.
  core::Result<void> listen();

  // The driver loop; returns after Shutdown or once every command sender
  // is gone. Start it on the node's strand (take strand() before moving the
  // node in).
  static p2p::Task<void> run(std::unique_ptr<Node> node);

  const boost::asio::any_io_executor& strand() const { return strand_; }
  const p2p::PeerId& peer_id() const { return swarm_->local_peer_id(); }
  // The host itself, for diagnostics and tests; touch it on strand() only.
  const std::shared_ptr<p2p::Swarm>& swarm() const { return swarm_; }
  NodeBehaviour& members() { return members_; }

 private:
  enum class Next { Continue, Stop };

  Node(boost::asio::any_io_executor strand, std::shared_ptr<p2p::Swarm> swarm,
       NodeBehaviour members, std::shared_ptr<CommandChannel> commands,
       std::shared_ptr<EventChannel> events, const NodeOptions& options);

  // A command taken from the channel and not yet handled: the driver
  // chooses between it and the next host event.
  struct Intake {
    explicit Intake(const boost::asio::any_io_executor& executor) : changed(executor) {}
    std::optional<NodeCommand> next;
    bool closed = false;  // no command will come any more
    p2p::Notifier changed;
  };

  static p2p::Task<void> take_commands(std::shared_ptr<Intake> intake,
                                       std::shared_ptr<CommandChannel> commands,
                                       p2p::EventSignal signal);
  p2p::Task<Next> handle_command(NodeCommand command);
  p2p::Task<void> handle_host_event(HostEvent event);
  p2p::Task<void> handle_swarm_event(p2p::SwarmEvent event);
  p2p::Task<void> handle_mdns_event(p2p::mdns::Event event);
  void handle_relay_event(const p2p::relay::Event& event);
  p2p::Task<void> handle_autonat_event(p2p::autonat::Event event);
  p2p::Task<void> handle_dcutr_event(p2p::dcutr::Event event);
  p2p::Task<void> handle_upnp_event(p2p::upnp::Event event);
  p2p::Task<void> handle_request(p2p::request_response::InboundRequest request);
  p2p::Task<void> send_event(NodeEvent event);
  p2p::Task<void> send_message(command::SendMessage message);
  p2p::Task<void> report_outcome(std::uint64_t correlation_id, p2p::PeerId peer, bool delivered,
                                 std::string error);
  void bootstrap();
  void listen_on_relay(const p2p::Multiaddr& relay_addr, bool at_connection);
  // Dials a known relay again after its back-off wait, unless one is
  // already due.
  void redial_relay_later(const p2p::PeerId& relay);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<p2p::Swarm> swarm_;
  NodeBehaviour members_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<Intake> intake_;
  std::minstd_rand coin_;
  // Open connections per peer (an entry only while above zero), and the
  // addresses of each relay the node was told to use.
  std::map<p2p::PeerId, std::size_t> connection_counts_;
  std::map<p2p::PeerId, std::vector<p2p::Multiaddr>> relays_;
  // Direct-message requests in flight whose outcome the application
  // awaits: request id -> correlation id.
  std::map<std::uint64_t, std::uint64_t> tracked_sends_;
  std::size_t max_tracked_sends_;
  // Relays to dial again: the next wait of each, and those with a dial due.
  std::chrono::milliseconds relay_redial_first_;
  std::chrono::milliseconds relay_redial_most_;
  std::map<p2p::PeerId, std::chrono::milliseconds> relay_backoff_;
  std::set<p2p::PeerId> relay_redial_due_;
};

}  // namespace tavoku::node
