#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavoku/p2p/swarm/connection.hpp"

namespace tavoku::p2p {

class Swarm;

// A protocol plugged into the swarm. It hears of connections as they come
// and go, serves the inbound streams of its protocols, and acts through the
// swarm (opening streams, reporting events). Every call arrives on the
// swarm's strand.
class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // Called once, when the behaviour is added to the swarm.
  virtual void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
    swarm_ = std::move(swarm);
    slot_ = slot;
  }
  // The protocols this behaviour answers on inbound streams.
  virtual std::vector<std::string> inbound_protocols() const = 0;
  virtual void on_connection_established(const std::shared_ptr<Connection>& connection) {
    (void)connection;
  }
  virtual void on_connection_closed(const std::shared_ptr<Connection>& connection) {
    (void)connection;
  }
  // Serves one inbound stream negotiated for one of inbound_protocols();
  // runs as a coroutine of its own.
  virtual Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                                    NegotiatedStream stream) = 0;

 protected:
  std::shared_ptr<Swarm> swarm() const { return swarm_.lock(); }
  // This behaviour's index among the swarm's behaviours.
  std::size_t slot() const { return slot_; }

 private:
  std::weak_ptr<Swarm> swarm_;
  std::size_t slot_ = 0;
};

}  // namespace tavoku::p2p
