#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/ip_scope.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::upnp {

// The calls the behaviour makes of the home router (an UPnP Internet
// Gateway Device). Every call blocks for network round trips, bounded by
// the client's own timeouts; the behaviour makes them one at a time on a
// thread of its own, never on the host's strand.
class IgdClient {
 public:
  struct Gateway {
    std::string local_ip;     // our address on the gateway's network
    std::string external_ip;  // the gateway's address on the internet; empty when unknown
    bool connected = false;   // the gateway says its internet connection is up
  };

  virtual ~IgdClient() = default;
  // Looks for a gateway on the local network, listening for answers for at
  // most `wait`, and keeps it for the calls below. Unsupported when none
  // answers.
  virtual Result<Gateway> discover(std::chrono::milliseconds wait) = 0;
  // The kept gateway's external address as it reports it now.
  virtual Result<std::string> external_ip() = 0;
  // Forwards TCP `port` on the gateway's external address to the same port
  // on internal_ip, for `lease` (0: until removed).
  virtual Result<void> add_tcp_mapping(std::uint16_t port, const std::string& internal_ip,
                                       std::chrono::seconds lease,
                                       const std::string& description) = 0;
  virtual Result<void> delete_tcp_mapping(std::uint16_t port) = 0;
};

// The client over miniupnpc (SSDP discovery, SOAP requests).
std::unique_ptr<IgdClient> make_miniupnpc_client();

struct Config {
  // How long discovery listens for gateways' answers.
  std::chrono::milliseconds discovery_wait = std::chrono::seconds(2);
  // The lease asked for each mapping; it is renewed when half has passed.
  std::chrono::steady_clock::duration lease = std::chrono::hours(1);
  std::string description = "tavoku";
  // Which external addresses count as reachable from the internet.
  AddressScope scope;
  // After no gateway, an unroutable one or a refused mapping, the next
  // attempt waits this long.
  std::chrono::steady_clock::duration retry = std::chrono::minutes(5);
  // Listen ports mapped at once; further ones are left unmapped.
  std::size_t max_mappings = 4;
  std::size_t event_capacity = 64;
};

// A port is mapped: others reach this host at `address` (the gateway's
// external IP, the listen port). The host adds it to its external addresses.
struct NewExternalAddress {
  Multiaddr address;
  friend bool operator==(const NewExternalAddress&, const NewExternalAddress&) = default;
};
// A mapping could not be renewed (or the gateway's external IP changed):
// `address` no longer reaches this host. The behaviour keeps trying and
// reports NewExternalAddress again once it succeeds.
struct MappingExpired {
  Multiaddr address;
  friend bool operator==(const MappingExpired&, const MappingExpired&) = default;
};
// The listen address went away, and with it the mapping of its port.
struct MappingRemoved {
  Multiaddr address;
  friend bool operator==(const MappingRemoved&, const MappingRemoved&) = default;
};
// No gateway answered (the router may not support UPnP); reported once
// until the next success.
struct NoGateway {
  std::string reason;
  friend bool operator==(const NoGateway&, const NoGateway&) = default;
};
// A gateway answered, but it is not connected or its external address is
// not reachable from the internet (a router behind another NAT); reported
// once until the next success.
struct GatewayNotRoutable {
  std::string external_ip;
  friend bool operator==(const GatewayNotRoutable&, const GatewayNotRoutable&) = default;
};

using Event =
    std::variant<NewExternalAddress, MappingExpired, MappingRemoved, NoGateway, GatewayNotRoutable>;

// UPnP port mapping: when the host listens on TCP on all interfaces or on
// a private address, finds the home router, checks that its external
// address is reachable, and forwards the same port there; renews each
// mapping before its lease ends and removes them when the host shuts down.
// It answers no protocols.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {},
                     std::unique_ptr<IgdClient> client = make_miniupnpc_client());
  // Waits for a gateway call still under way.
  ~Behaviour() override;

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override { return {}; }
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

  // The external addresses mapped now.
  std::vector<Multiaddr> mapped_addresses() const;
  // Returns once no gateway work is under way; after HostShutdown, once
  // every mapping is removed or its removal has failed.
  Task<void> wait_idle();

 private:
  struct Mapping {
    Multiaddr external;
    std::chrono::steady_clock::time_point renew_at;
  };

  void listen_address_changed(const Multiaddr& address, bool added);
  void wake();
  Task<void> maintain();
  Task<void> step();
  Task<void> discover();
  Task<void> map_port(std::uint16_t port);
  Task<void> unmap_port(std::uint16_t port, bool report);
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  // Runs call(client) on the worker thread and resumes on the strand with its result.
  template <class T>
  Task<T> on_worker(std::function<T(IgdClient&)> call);

  Config config_;
  std::unique_ptr<IgdClient> client_;  // used on the worker thread only
  std::optional<EventQueue<Event>> events_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Notifier> idle_;
  // Listen ports worth mapping, each with the private addresses (or
  // 0.0.0.0) it is open on.
  std::map<std::uint16_t, std::set<std::string>> wanted_;
  std::map<std::uint16_t, Mapping> mapped_;
  std::optional<IgdClient::Gateway> gateway_;
  std::chrono::steady_clock::time_point retry_at_{};
  enum class Trouble : std::uint8_t { None, NoGateway, NotRoutable } trouble_ = Trouble::None;
  bool running_ = false;
  bool stopping_ = false;
  bool dirty_ = false;
  // Declared last: destroyed (joined) first, while what a call uses is alive.
  boost::asio::thread_pool worker_{1};
};

}  // namespace tavoku::p2p::upnp
