#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <string>
#include <variant>

#include "tavoku/p2p/protocols/identify_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"

namespace tavoku::p2p::identify {

struct Config {
  // The protocol family this host belongs to (the network's own text).
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version = "tavoku-p2p/0.0.1";
  // Each connection's peer is asked again this long after the last answer.
  std::chrono::steady_clock::duration interval = std::chrono::minutes(5);
  // An identify exchange (ours or a peer's) ends within this.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::size_t event_capacity = 256;
};

// A peer's identify record arrived (on connecting, and at every interval).
struct Received {
  PeerId peer;
  ConnectionId connection = 0;
  Info info;
};

using Event = std::variant<Received>;

// Identify: answers "/ipfs/id/1.0.0" with what this host is, can be
// reached at, speaks and sees of the asker, and asks every connected peer
// the same, on connecting and then at every interval. Each record is
// reported as Received and told to the swarm (the address book and the
// other behaviours learn from it).
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {}) : config_(std::move(config)) {}

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Asks the peer of connection for its identify record on a new stream.
  // Authentication when the record names another key than the one the
  // connection proved.
  Task<Result<Info>> request(std::shared_ptr<Connection> connection);
  // The record this behaviour asked for when the connection was
  // established, waiting for the answer if it is still on its way. Peers
  // answer one identify stream at a time, so this is the one to use.
  Task<Result<Info>> remote_info(std::shared_ptr<Connection> connection);

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

 private:
  struct Pending;
  Info local_info(const Connection& connection) const;
  Task<void> identify_loop(std::shared_ptr<Connection> connection,
                           std::shared_ptr<Pending> pending);

  Config config_;
  std::optional<EventQueue<Event>> events_;
  std::map<ConnectionId, std::shared_ptr<Pending>> pending_;
};

}  // namespace tavoku::p2p::identify
