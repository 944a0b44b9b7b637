#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavoku/p2p/swarm/connection.hpp"
#include "tavoku/p2p/swarm/swarm_event.hpp"

namespace tavoku::p2p {

class Swarm;

// A protocol plugged into the swarm. It hears what happens to the host
// (connections, dial failures, identified peers, address changes,
// shutdown), serves the inbound streams of its protocols, acts through the
// swarm (opening streams, dialing), and reports to the host's consumer
// through an event queue of its own (see EventQueue). Every call arrives on
// the swarm's strand.
class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // Called once, when the behaviour is added to the swarm; behaviours that
  // report events create their queue here.
  virtual void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
    swarm_ = std::move(swarm);
    slot_ = slot;
  }
  // The protocols this behaviour answers on inbound streams.
  virtual std::vector<std::string> inbound_protocols() const = 0;
  virtual void on_swarm_event(const FromSwarm& event) { (void)event; }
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
