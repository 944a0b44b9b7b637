#pragma once

#include <string>
#include <unordered_map>

#include "tavoku/p2p/protocols/identify_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"

namespace tavoku::p2p::identify {

struct Config {
  // The protocol family this host belongs to.
  std::string protocol_version = "/tavoku/id/1.0.0";
  std::string agent_version = "tavoku-p2p/0.0.1";
};

// Identify: answers "/ipfs/id/1.0.0" with what this host is, listens on,
// speaks and sees of the asker, and asks every newly connected peer the
// same, reporting IdentifyReceived and remembering the peer's addresses.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {}) : config_(std::move(config)) {}

  std::vector<std::string> inbound_protocols() const override;
  void on_connection_established(const std::shared_ptr<Connection>& connection) override;
  void on_connection_closed(const std::shared_ptr<Connection>& connection) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Asks the peer of connection for its identify record on a new stream.
  Task<Result<Info>> request(std::shared_ptr<Connection> connection);
  // The record this behaviour asked for when the connection was
  // established, waiting for the answer if it is still on its way. Peers
  // answer one identify stream at a time, so this is the one to use.
  Task<Result<Info>> remote_info(std::shared_ptr<Connection> connection);

 private:
  struct Pending;
  Info local_info(const Connection& connection) const;

  Config config_;
  std::unordered_map<ConnectionId, std::shared_ptr<Pending>> pending_;
};

}  // namespace tavoku::p2p::identify
