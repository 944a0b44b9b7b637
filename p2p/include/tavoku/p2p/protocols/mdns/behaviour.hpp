#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/protocols/mdns/dns_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"

namespace tavoku::p2p::mdns {

// Every libp2p peer answers for this service; its instances are the peers.
inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::string_view kGroup = "224.0.0.251";
// What a TXT string starts with when it carries one of a peer's addresses.
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

struct Config {
  // How long others keep our addresses, and the longest we keep theirs
  // (a peer asking for longer gets this).
  std::chrono::seconds ttl{360};
  // We ask for peers this often, and once at start.
  std::chrono::steady_clock::duration query_interval = std::chrono::seconds(300);
  // Our answers go out at most this often; queries in between are answered
  // together once it has passed (RFC 6762 section 6).
  std::chrono::steady_clock::duration min_answer_gap = std::chrono::seconds(1);
  // Peers remembered; further ones are ignored until some expire.
  std::size_t max_peers = 256;
  // Addresses remembered per peer, and advertised for ourselves.
  std::size_t max_addresses_per_peer = 16;
  // Interfaces the group is joined and our packets are sent on.
  std::size_t max_interfaces = 16;
  std::size_t event_capacity = 256;
};

// A peer on the local network announced addresses we did not know yet
// (without the /p2p part). The host adds them to its address book.
struct Discovered {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  friend bool operator==(const Discovered&, const Discovered&) = default;
};
// These addresses of a peer were not announced again within their
// time-to-live (or the peer said goodbye).
struct Expired {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  friend bool operator==(const Expired&, const Expired&) = default;
};
using Event = std::variant<Discovered, Expired>;

// Local peer discovery over multicast DNS: asks "_p2p._udp.local PTR" on
// every IPv4 interface at start and every query interval, answers such
// questions (our own included, so others learn of us passively) with a
// random instance name and one TXT record "dnsaddr=<address>/p2p/<id>" per
// IPv4 listen address, and reports the peers others' answers name. It
// answers no streams.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the socket on 0.0.0.0:5353 (shared with any other responder on
  // the machine) and joins the group on every IPv4 interface with
  // multicast. Fails with Io and the system's reason when the socket
  // cannot be opened or bound.
  static Result<std::shared_ptr<Behaviour>> create(const boost::asio::any_io_executor& executor,
                                                   Config config = {});
  // Without a socket: nothing is sent or received except what is handed
  // to handle_packet(). For exercising the bookkeeping without a network.
  static std::shared_ptr<Behaviour> create_offline(const boost::asio::any_io_executor& executor,
                                                   Config config = {});

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override { return {}; }
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

  // Our instance label, new on every run.
  const std::string& peer_name() const { return peer_name_; }
  // What the receive loop does with one packet arriving at `now`.
  void handle_packet(core::ByteView packet, Clock::time_point now);
  // Forgets (and reports) what has outlived its time-to-live at `now`.
  void expire(Clock::time_point now);
  // The packets we would send to answer a query now: our announcement,
  // split so each fits a packet. Empty without addresses to announce.
  std::vector<core::Bytes> answer_packets() const;

  // Our answer is waiting to go out: someone asked for peers, or our
  // addresses changed.
  bool answer_due() const { return answer_wanted_; }

  std::size_t peer_count() const { return peers_.size(); }
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  // Packets that were not well-formed DNS.
  std::size_t malformed_packets() const { return malformed_; }
  // Peers or addresses left out because a bound was reached.
  std::size_t ignored_announcements() const { return ignored_; }

 private:
  struct Known {
    Multiaddr address;
    Clock::time_point expires;
  };

  explicit Behaviour(const boost::asio::any_io_executor& executor, Config config);
  Result<void> open_socket();
  void scan_interfaces();
  void want_answer();
  void wake();
  void learn(const PeerId& peer, std::vector<Known> found, Clock::time_point now);
  Task<void> receive_loop();
  Task<void> timer_loop();
  Task<void> send_to_group(core::Bytes packet);
  std::vector<Multiaddr> announced_addresses() const;

  Config config_;
  std::string peer_name_;
  std::string instance_name_;  // peer_name_ + "." + kServiceName
  std::optional<EventQueue<Event>> events_;
  std::optional<boost::asio::ip::udp::socket> socket_;
  boost::asio::steady_timer timer_;
  std::vector<boost::asio::ip::address_v4> interfaces_;
  std::map<PeerId, std::vector<Known>> peers_;
  Clock::time_point next_query_{};
  Clock::time_point next_answer_{};
  bool answer_wanted_ = false;
  bool stopping_ = false;
  std::size_t malformed_ = 0;
  std::size_t ignored_ = 0;
};

}  // namespace tavoku::p2p::mdns
