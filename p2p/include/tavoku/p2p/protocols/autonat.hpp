#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/p2p/multiformats/ip_scope.hpp"
#include "tavoku/p2p/protocols/autonat_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"

namespace tavoku::p2p::autonat {

using Duration = std::chrono::steady_clock::duration;

struct Config {
  // One probe, ours or one we serve, ends within this.
  Duration timeout = std::chrono::seconds(30);
  // Our first probe starts this long after the behaviour joins the host.
  Duration boot_delay = std::chrono::seconds(5);
  // Between probes once confidence has reached confidence_max.
  Duration refresh_interval = std::chrono::seconds(900);
  // Between probes while the status is unknown or confidence is below
  // confidence_max, and after a probe that got no answer to count.
  Duration retry_interval = std::chrono::seconds(60);
  // A server is not asked again sooner than this after we asked it.
  Duration throttle_server_period = std::chrono::seconds(90);
  // Probes we serve for others: at most this many started per period (or
  // still under way), all peers together and per peer.
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  Duration throttle_clients_period = std::chrono::seconds(1);
  // Confidence in the status goes up to this. An answer agreeing with the
  // status raises it by one, a contrary one lowers it by one, and a
  // contrary answer at 0 changes the status: confidence_max + 1 contrary
  // answers in a row change a fully trusted status; from unknown the first
  // answer decides.
  std::size_t confidence_max = 3;
  // Addresses we ask a server to dial, and that we dial for a client.
  std::size_t max_peer_addresses = 16;
  // Ask any connected peer that speaks the protocol, beyond the servers
  // added with add_server().
  bool use_connected = true;
  // Only addresses with a global IP (under scope) are asked for or dialled.
  bool only_global_ips = true;
  AddressScope scope;
  // Probe our own reachability; off, the behaviour only serves others (a
  // relay server, which is reachable by construction).
  bool client_enabled = true;
  std::size_t event_capacity = 256;
};

enum class Reachability : std::uint8_t { Unknown, Public, Private };

// What we know of our own reachability. Public carries the address a server
// reached us at.
struct NatStatus {
  Reachability reachability = Reachability::Unknown;
  std::optional<Multiaddr> address;

  friend bool operator==(const NatStatus&, const NatStatus&) = default;
};

// "unknown", "private", "public(<address>)".
std::string to_string(const NatStatus& status);

using ProbeId = std::uint64_t;

// The status changed; on Public the integrator makes new_status.address an
// external address.
struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
  // Confidence in new_status (a fresh status starts at 0).
  std::size_t confidence = 0;
};

enum class ProbeResult : std::uint8_t {
  Reachable,    // the server reached us (OK)
  Unreachable,  // the server could not (E_DIAL_ERROR)
  Refused,      // the server would not try (any other status)
  NoServer,     // no peer to ask (all throttled, or none speaks AutoNAT)
  NoAddresses,  // nothing worth asking about
  Failed,       // the exchange failed: stream, timeout, malformed answer
};

std::string_view to_string(ProbeResult result);

// One probe of ours: whom we asked about which addresses, and the answer.
struct OutboundProbe {
  ProbeId id = 0;
  std::optional<PeerId> server;
  std::vector<Multiaddr> addresses;
  ProbeResult result = ProbeResult::Failed;
  std::optional<Multiaddr> address;  // on Reachable
  std::string error;                 // otherwise, what went wrong
  // Confidence in the status once this answer was counted.
  std::size_t confidence = 0;
};

// One probe served to another peer: the addresses we dialled and what we
// answered.
struct InboundProbe {
  ProbeId id = 0;
  PeerId peer;
  std::vector<Multiaddr> addresses;
  ResponseStatus status = ResponseStatus::InternalError;
  std::optional<Multiaddr> address;  // on OK
  std::string error;                 // otherwise, why
};

// One line for a log field.
std::string describe(const OutboundProbe& probe);
std::string describe(const InboundProbe& probe);

using Event = std::variant<StatusChanged, OutboundProbe, InboundProbe>;

// AutoNAT v1 on "/libp2p/autonat/1.0.0".
//
// As a client it asks, one server per probe, whether the server can dial us
// back at our candidate addresses (listen, external, and what identify says
// peers see us at; global ones only unless told otherwise). Servers are the
// connected peers identify reports to speak the protocol, over a direct
// connection, and those added with add_server(); the least recently asked
// goes first, and none twice within throttle_server_period. OK counts as
// Public at the address the server reached, E_DIAL_ERROR as Private; other
// outcomes count for nothing. Each counted answer moves confidence in the
// status (0..confidence_max): one that agrees raises it, one that does not
// (Public at another address included) lowers it, or, at 0, replaces the
// status. Probes follow each other at retry_interval until confidence
// reaches confidence_max, then at refresh_interval.
//
// As a server it dials a client back on a new connection at the addresses
// it asked for that carry the IP address its connection comes from (never a
// third party), and answers OK with the address that worked. Requests over
// relayed connections, for another peer id, or beyond the throttles are
// refused.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {});

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  const NatStatus& status() const { return status_; }
  // 0..confidence_max; 0 while the status is unknown.
  std::size_t confidence() const { return confidence_; }
  // Asks peer too, dialling it at addresses when not connected. At most
  // kMaxAddedServers are kept; the oldest goes.
  void add_server(const PeerId& peer, std::vector<Multiaddr> addresses);
  // Starts the next probe now rather than when it is due.
  void probe_now();

  // What the next probe would ask about, in order: listen, external, then
  // each listen address with the IP a peer observed us at instead of its
  // own (outgoing connections leave from other ports than the listening
  // one, so the observed port itself takes no connection); filtered and
  // bounded as configured.
  std::vector<Multiaddr> candidate_addresses() const;
  // The peers a probe could ask (throttled ones included).
  std::vector<PeerId> servers() const;
  // Observed addresses kept (bounded by max_peer_addresses).
  std::size_t observed_address_count() const { return observed_.size(); }

  // listen with its IP replaced by observed's, when both carry an IP
  // followed by the same protocols (ports aside).
  static std::optional<Multiaddr> translate(const Multiaddr& listen, const Multiaddr& observed);

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

  static constexpr std::size_t kMaxAddedServers = 32;

 private:
  struct Server {
    // Direct connections on which identify said the peer speaks AutoNAT.
    std::vector<ConnectionId> connections;
    // Set for servers added with add_server().
    std::optional<std::vector<Multiaddr>> added_at;
    std::optional<std::chrono::steady_clock::time_point> last_asked;
  };
  struct ServedProbe {
    ProbeId id = 0;
    PeerId peer;
    std::chrono::steady_clock::time_point started;
    bool under_way = true;
  };
  struct Answer {
    ProbeResult result = ProbeResult::Failed;
    std::optional<Multiaddr> address;
    std::string error;
  };

  Task<void> probe_loop();
  Task<void> probe();
  Task<Answer> ask(const PeerId& server, const std::vector<Multiaddr>& addresses);
  std::optional<PeerId> pick_server(std::chrono::steady_clock::time_point now);
  std::optional<StatusChanged> observe(NatStatus observed);
  void schedule(Duration after);
  void forget_connection(const PeerId& peer, ConnectionId connection);
  bool wanted_address(const Multiaddr& address) const;

  Task<Message> serve(const Connection& connection, const Message& request, InboundProbe& report);
  std::vector<Multiaddr> dialable_for(const Connection& connection, const PeerInfo& peer) const;
  std::size_t prune_served(std::chrono::steady_clock::time_point now);

  Config config_;
  std::optional<EventQueue<Event>> events_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point next_probe_at_;
  bool probing_ = false;
  bool probe_soon_ = false;
  bool stopped_ = false;
  ProbeId next_probe_id_ = 1;

  NatStatus status_;
  std::size_t confidence_ = 0;

  std::map<PeerId, Server> servers_;
  // When each server was last asked, kept for throttle_server_period even
  // after the server has gone (bounded: we ask one per probe).
  std::deque<std::pair<PeerId, std::chrono::steady_clock::time_point>> recently_asked_;
  // Where peers see us, most recent first.
  std::deque<Multiaddr> observed_;

  std::deque<ServedProbe> served_;
  std::map<PeerId, std::size_t> inbound_streams_;
};

}  // namespace tavoku::p2p::autonat
