#pragma once

// A stand-in for a circuit relay, for tests of what runs over relayed
// connections: dialing ".../p2p-circuit/p2p/<peer>" joins the dialer to a
// peer that listens on "/p2p-circuit" through an in-memory pipe, upgraded
// like any connection and marked as relayed (its remote address carries
// /p2p-circuit) and limited. No relay protocol is spoken.

#include <map>
#include <memory>

#include "memory_stream.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::testing {

class FakeRelay {
 public:
  explicit FakeRelay(PeerId relay) : state_(std::make_shared<State>(std::move(relay))) {}

  // How the peers' relayed connections show their remote end.
  Multiaddr circuit() const { return state_->circuit(); }
  Multiaddr circuit_to(const PeerId& peer) const { return circuit().with_peer_id(peer); }
  // Adds the relayed transport to swarm; listen on circuit() to be reachable.
  void add_to(Swarm& swarm);

 private:
  class Transport;
  struct Listening {
    const Upgrader* upgrader;
    InboundHandlers handlers;
  };
  // Shared with the transports and listeners, which the swarms may keep
  // longer than the test keeps the relay.
  struct State {
    explicit State(PeerId id) : relay(std::move(id)) {}
    Multiaddr circuit() const {
      return Multiaddr::parse("/ip4/192.0.2.1/tcp/4001")
          ->with_peer_id(relay)
          .encapsulate(*Multiaddr::parse("/p2p-circuit"));
    }
    PeerId relay;
    std::map<PeerId, Listening> listening;
  };

  std::shared_ptr<State> state_;
};

class FakeRelay::Transport final : public p2p::Transport {
 public:
  Transport(std::shared_ptr<State> relay, const Swarm& swarm)
      : relay_(std::move(relay)), upgrader_(swarm.upgrader()), local_(swarm.local_peer_id()) {}

  bool can_dial(const Multiaddr& address) const override {
    return address.has(Protocol::P2pCircuit) && address.peer_id().has_value();
  }
  bool can_listen(const Multiaddr& address) const override {
    return address.has(Protocol::P2pCircuit);
  }

  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) override {
    const auto target = address.peer_id();
    auto it = relay_->listening.find(*target);
    if (it == relay_->listening.end()) co_return fail(Errc::Io, "no reservation for the peer");
    auto executor = upgrader_.executor();
    auto pipe = memory_pair(executor);
    const Multiaddr circuit = relay_->circuit();
    auto admitted = it->second.handlers.admit(circuit);
    if (!admitted) co_return fail(Errc::Io, "refused by the peer");
    spawn(
        executor,
        accept(it->second, std::move(pipe.second), std::move(*admitted), circuit, options.deadline),
        "fake relay accept");
    std::unique_ptr<ByteStream> ours = std::move(pipe.first);
    auto upgraded =
        co_await upgrader_.upgrade(std::move(ours), options.role.value_or(Role::Initiator), *target,
                                   options.deadline, circuit, Multiaddr());
    if (upgraded) upgraded->limited = true;
    co_return upgraded;
  }

  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr&,
                                                    InboundHandlers handlers) override {
    relay_->listening.insert_or_assign(local_, Listening{&upgrader_, std::move(handlers)});
    return std::make_unique<Listener>(relay_, local_);
  }

 private:
  class Listener final : public TransportListener {
   public:
    Listener(std::shared_ptr<State> relay, PeerId local)
        : relay_(std::move(relay)), local_(std::move(local)) {}
    ~Listener() override { close(); }
    std::vector<Multiaddr> addresses() const override { return {relay_->circuit()}; }
    void close() override {
      if (auto it = relay_->listening.find(local_); it != relay_->listening.end()) {
        relay_->listening.erase(it);
      }
    }

   private:
    std::shared_ptr<State> relay_;
    PeerId local_;
  };

  static Task<void> accept(Listening listening, std::unique_ptr<MemoryStream> theirs,
                           UpgradeTicket ticket, Multiaddr remote,
                           std::chrono::steady_clock::time_point deadline) {
    std::unique_ptr<ByteStream> raw = std::move(theirs);
    auto upgraded = co_await listening.upgrader->upgrade(
        std::move(raw), Role::Responder, std::nullopt, deadline, remote, Multiaddr());
    if (!upgraded) {
      if (listening.handlers.failed) listening.handlers.failed(remote, upgraded.error());
      co_return;
    }
    upgraded->limited = true;
    listening.handlers.established(std::move(*upgraded), std::move(ticket));
  }

  std::shared_ptr<State> relay_;
  Upgrader upgrader_;
  PeerId local_;
};

inline void FakeRelay::add_to(Swarm& swarm) {
  swarm.add_transport(std::make_shared<Transport>(state_, swarm));
}

}  // namespace tavoku::p2p::testing
