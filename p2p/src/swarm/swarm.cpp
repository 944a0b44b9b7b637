/*
 * Runs the peer-to-peer host: it listens, dials, tracks live connections by id and by peer, and
 * hands inbound streams to the behaviour that speaks the negotiated protocol. Accepted and dialled
 * connections both enter through register_connection, and on_connection_closed undoes its
 * bookkeeping. News goes two ways, into the consumer's event queue and to the behaviours.
 * Callbacks hold weak references and look connections and listeners up again by id, while the
 * coroutines hold a shared reference across their waits. The state is changed without locks here,
 * so calls and handlers must not run at the same time.
 */
#include "tavoku/p2p/swarm/swarm.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/negotiation/multistream.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/notifier.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p {
namespace asio = boost::asio;

namespace {

constexpr const char* kLogTarget = "tavoku_p2p::swarm";
// Addresses from one identify record the address book keeps.
constexpr std::size_t kMaxIdentifiedAddresses = 8;
// Addresses of one peer dialled at once.
constexpr std::size_t kDialConcurrency = 8;

// A relayed address may also contain QUIC, for the hop to the relay. It does not count as direct,
// so it neither starts the QUIC head start in dial nor benefits from it.
bool is_direct_quic(const Multiaddr& address) {
  return address.has(Protocol::QuicV1) && !address.has(Protocol::P2pCircuit);
}

}  // namespace

std::shared_ptr<Transport> make_tcp_transport(const Swarm& swarm) {
  return std::make_shared<TcpTransport>(swarm.upgrader(), swarm.config().upgrade_timeout);
}

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor executor, Keypair keypair,
                                     SwarmConfig config) {
  // weak_from_this and shared_from_this work once a shared_ptr owns the object, so anything that
  // makes handlers or attaches behaviours has to wait until the constructor is done.
  return std::shared_ptr<Swarm>(new Swarm(std::move(executor), std::move(keypair), config));
}

// Members are initialised in the order the class declares them, not in the order written here.
// executor_, keypair_, config_ and signal_ must therefore be declared before the members built
// from them.
Swarm::Swarm(asio::any_io_executor executor, Keypair keypair, SwarmConfig config)
    : executor_(std::move(executor)),
      keypair_(std::move(keypair)),
      config_(config),
      upgrader_(executor_, keypair_, config_.yamux),
      signal_(std::make_shared<Notifier>(executor_)),
      events_(executor_, signal_, config_.event_capacity),
      peer_store_(config_.max_known_peers, config_.max_addresses_per_peer) {}

Swarm::~Swarm() {
  // No shared_ptr to the swarm is left at this point, so the weak references in its callbacks no
  // longer lock. A close that reports back cannot change these containers while they are walked.
  for (auto& listener : listeners_)
    listener.listener->close();
  for (auto& [id, connection] : connections_)
    connection->muxer().close();
}

void Swarm::add_transport(std::shared_ptr<Transport> transport) {
  transports_.push_back(std::move(transport));
}

void Swarm::add_behaviour(std::shared_ptr<Behaviour> behaviour) {
  // The index is the place the behaviour is about to take in behaviours_: the first gets 0, the
  // second 1. It must be read before the push_back. The reference is weak because the swarm owns
  // the behaviour, and a shared one would form a cycle.
  behaviour->attach(weak_from_this(), behaviours_.size());
  behaviours_.push_back(std::move(behaviour));
}

// Protocols come in the order the behaviours were added, and duplicates are kept. If two
// behaviours name the same one, serve_inbound_stream gives the stream to the behaviour added
// first.
std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> out;
  for (const auto& behaviour : behaviours_) {
    for (auto& protocol : behaviour->inbound_protocols())
      out.push_back(std::move(protocol));
  }
  return out;
}

void Swarm::tell_behaviours(const FromSwarm& event) {
  // A behaviour may add or drop connections while told; iterate a copy.
  const auto behaviours = behaviours_;
  for (const auto& behaviour : behaviours)
    behaviour->on_swarm_event(event);
}

Result<std::vector<Multiaddr>> Swarm::listen(const Multiaddr& address) {
  if (shut_down_) return fail(Errc::Shutdown, "host is shut down");
  auto it = std::find_if(transports_.begin(), transports_.end(),
                         [&](const auto& t) { return t->can_listen(address); });
  if (it == transports_.end()) {
    return fail(Errc::Unsupported, "no transport listens on " + address.to_string());
  }
  // The id is taken before the transport listens, because the handlers carry it. A failed listen
  // uses up its id, which does no harm: ids need to be distinct, not consecutive.
  const std::uint64_t id = next_listener_id_++;
  auto listener = (*it)->listen(address, inbound_handlers(id));
  if (!listener) return std::unexpected(listener.error());
  // The starting addresses are read from the listener itself. An address_added callback during the
  // listen call above would find no entry for the id and be ignored.
  auto addresses = (*listener)->addresses();
  listeners_.push_back(Listener{id, std::move(*listener), addresses});
  // The loop walks the local copy, since a behaviour told here may call back into the swarm and
  // change listeners_.
  for (const auto& addr : addresses) {
    TLOG(DEBUG, kLogTarget, "listening", {{"address", addr.to_string()}});
    events_.push_now(NewListenAddr{addr});
    tell_behaviours(NewListenAddr{addr});
  }
  return addresses;
}

// The pointer leads into listeners_ and must not be kept across anything that may add or remove a
// listener, such as tell_behaviours.
Swarm::Listener* Swarm::find_listener(std::uint64_t id) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id; });
  return it == listeners_.end() ? nullptr : &*it;
}

bool Swarm::is_listening_on(const Multiaddr& address) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return std::find(l.addresses.begin(), l.addresses.end(), address) != l.addresses.end();
  });
}

// Two listeners may reach the same address (two listens through one
// relay); it is reported when the first gains it and when the last loses it.
void Swarm::listener_address_added(std::uint64_t id, const Multiaddr& address) {
  Listener* listener = find_listener(id);
  if (!listener || shut_down_) return;
  auto& addresses = listener->addresses;
  if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return;
  // This has to be asked before the push_back, or the listener's own new entry would make the
  // address look known and it would never be reported.
  const bool known = is_listening_on(address);
  addresses.push_back(address);
  if (known) return;
  TLOG(DEBUG, kLogTarget, "listening", {{"address", address.to_string()}});
  events_.push_now(NewListenAddr{address});
  tell_behaviours(NewListenAddr{address});
}

void Swarm::listener_address_removed(std::uint64_t id, const Multiaddr& address) {
  Listener* listener = find_listener(id);
  if (!listener || shut_down_) return;
  auto& addresses = listener->addresses;
  auto it = std::find(addresses.begin(), addresses.end(), address);
  if (it == addresses.end()) return;
  // With the entry gone, the next check sees what remains. If listeners 1 and 2 both hold an
  // address, its removal from 1 is silent and its later removal from 2 is reported as expired.
  addresses.erase(it);
  if (is_listening_on(address)) return;
  TLOG(DEBUG, kLogTarget, "no longer listening", {{"address", address.to_string()}});
  events_.push_now(ExpiredListenAddr{address});
  tell_behaviours(ExpiredListenAddr{address});
}

void Swarm::listener_closed(std::uint64_t id, const Error& error) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id; });
  if (it == listeners_.end()) return;
  TLOG(WARN, kLogTarget, "listener stopped", {{"error", error.to_string()}});
  // The entry is moved out and erased first, so that is_listening_on below asks about the other
  // listeners alone. The local copy also keeps the address list steady while behaviours are told.
  Listener gone = std::move(*it);
  listeners_.erase(it);
  if (!shut_down_) {
    for (const auto& address : gone.addresses) {
      if (is_listening_on(address)) continue;
      events_.push_now(ExpiredListenAddr{address});
      tell_behaviours(ExpiredListenAddr{address});
    }
  }
  // The listener may be the caller: it goes once the call has returned.
  asio::post(executor_, [listener = std::move(gone.listener)] {});
}

// Gives each address once, in the order first met, even when several listeners hold it.
std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& listener : listeners_) {
    for (const auto& address : listener.addresses) {
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
  }
  return out;
}

void Swarm::add_external_address(const Multiaddr& address) {
  if (address.empty() || std::find(external_.begin(), external_.end(), address) != external_.end())
    return;
  // With a limit of zero the size test below would be true for an empty list, and front() on an
  // empty list is undefined.
  if (config_.max_external_addresses == 0) return;
  if (external_.size() >= config_.max_external_addresses) {
    remove_external_address(external_.front());
  }
  external_.push_back(address);
  TLOG(DEBUG, kLogTarget, "new external address", {{"address", address.to_string()}});
  events_.push_now(NewExternalAddr{address});
  tell_behaviours(NewExternalAddr{address});
}

void Swarm::remove_external_address(const Multiaddr& address) {
  auto it = std::find(external_.begin(), external_.end(), address);
  if (it == external_.end()) return;
  external_.erase(it);
  events_.push_now(ExpiredExternalAddr{address});
  tell_behaviours(ExpiredExternalAddr{address});
}

// Listen addresses come first, then the external ones not already among them, so an address known
// both ways is advertised once.
std::vector<Multiaddr> Swarm::advertised_addresses() const {
  auto out = listen_addresses();
  for (const auto& address : external_) {
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

// Builds the callbacks a transport uses to report on one listener. They hold the swarm weakly,
// because the swarm owns the listener and a shared reference held by it would keep both alive. The
// id, unlike a pointer, stays usable after the listener's entry has gone.
InboundHandlers Swarm::inbound_handlers(std::uint64_t listener_id) {
  std::weak_ptr<Swarm> weak = weak_from_this();
  InboundHandlers handlers;
  handlers.admit = [weak](const Multiaddr& remote) -> std::optional<UpgradeTicket> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->admit_inbound(remote);
  };
  handlers.established = [weak](UpgradedConnection upgraded, UpgradeTicket ticket) {
    // The ticket's place is free again once the connection is counted.
    auto self = weak.lock();
    if (!self) {
      // With the swarm gone there is nobody to register the connection, so it is closed here.
      upgraded.muxer->close();
      return;
    }
    self->inbound_established(std::move(upgraded));
    (void)ticket;
  };
  handlers.failed = [weak](const Multiaddr& remote, const Error& error) {
    auto self = weak.lock();
    if (!self) return;
    TLOG(DEBUG, kLogTarget, "inbound connection failed",
         {{"remote", remote.to_string()}, {"error", error.to_string()}});
    self->events_.offer(IncomingConnectionError{remote, error.to_string()});
  };
  handlers.closed = [weak, listener_id](const Error& error) {
    if (auto self = weak.lock()) self->listener_closed(listener_id, error);
  };
  handlers.address_added = [weak, listener_id](const Multiaddr& address) {
    if (auto self = weak.lock()) self->listener_address_added(listener_id, address);
  };
  handlers.address_removed = [weak, listener_id](const Multiaddr& address) {
    if (auto self = weak.lock()) self->listener_address_removed(listener_id, address);
  };
  return handlers;
}

// Decides on an inbound connection before its handshake, when the peer's identity is not yet
// known. The per-peer limit therefore has to wait for inbound_established. Handshakes under way
// count towards the total: with max_established at 100, 97 connections and 3 pending handshakes
// refuse the next one.
std::optional<UpgradeTicket> Swarm::admit_inbound(const Multiaddr& remote) {
  const char* refusal = nullptr;
  if (shut_down_) {
    refusal = "host is shut down";
  } else if (pending_inbound_ >= config_.limits.max_pending_inbound) {
    refusal = "too many inbound handshakes under way";
  } else if (connections_.size() + pending_inbound_ >= config_.limits.max_established) {
    refusal = "too many connections";
  } else if (events_.full()) {
    // Every connection ends in events; while nobody takes them, take none.
    refusal = "event queue is full";
  }
  if (refusal) {
    TLOG(DEBUG, kLogTarget, "refusing inbound connection",
         {{"remote", remote.to_string()}, {"reason", refusal}});
    return std::nullopt;
  }
  // The place is taken at once, so that further arrivals see it before this handshake ends. The
  // ticket's callback gives it back, whether the handshake succeeds or fails, and does nothing if
  // the swarm has gone.
  ++pending_inbound_;
  return UpgradeTicket([weak = weak_from_this()] {
    if (auto self = weak.lock()) --self->pending_inbound_;
  });
}

// Returns the reason for refusal, or nothing if there is room. It counts registered connections
// and not dials or handshakes under way, so callers ask again once a handshake has finished.
std::optional<std::string> Swarm::over_limit(const PeerId& peer) const {
  if (connections_.size() >= config_.limits.max_established) return "too many connections";
  if (auto it = by_peer_.find(peer);
      it != by_peer_.end() && it->second.size() >= config_.limits.max_established_per_peer) {
    return "too many connections to peer";
  }
  return std::nullopt;
}

void Swarm::inbound_established(UpgradedConnection upgraded) {
  std::optional<std::string> refusal;
  if (shut_down_) {
    refusal = "host is shut down";
  } else {
    // The limits are checked again because dials may have filled the places during the handshake,
    // and because the peer is known only now.
    refusal = over_limit(upgraded.peer);
  }
  if (refusal) {
    TLOG(DEBUG, kLogTarget, "refusing inbound connection",
         {{"peer_id", upgraded.peer.to_text()}, {"reason", *refusal}});
    upgraded.muxer->close();
    events_.offer(IncomingConnectionError{upgraded.remote_address, *refusal});
    return;
  }
  register_connection(std::move(upgraded), Direction::Inbound);
}

// The first transport added that can dial the address wins, so the order of add_transport calls
// matters. The pointer is borrowed from transports_; null means that none can dial it.
Transport* Swarm::transport_for_dial(const Multiaddr& address) const {
  for (const auto& transport : transports_) {
    if (transport->can_dial(address)) return transport.get();
  }
  return nullptr;
}

// Starts a dial without waiting for it. Success means that at least one address has a transport
// and the dial was launched; whether it connects is told later through events and behaviours.
Result<void> Swarm::start_dial(std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
  if (addresses.empty() && peer) addresses = known_addresses(*peer);
  const bool any = std::any_of(addresses.begin(), addresses.end(), [&](const Multiaddr& a) {
    return transport_for_dial(a) != nullptr;
  });
  if (!any) return fail(Errc::InvalidArgument, "no dialable address");
  // The lambda takes its values as parameters, not captures: parameters are moved into the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement. The shared reference keeps the swarm alive until the dial ends.
  spawn(
      executor_,
      [](std::shared_ptr<Swarm> self, std::optional<PeerId> peer,
         std::vector<Multiaddr> addresses) -> Task<void> {
        co_await self->dial(std::move(peer), std::move(addresses));
      }(shared_from_this(), std::move(peer), std::move(addresses)),
      "dial");
  return {};
}

// Races the addresses and returns the first connection made. An empty list falls back on the
// peer's known addresses. Failures of single addresses are collected in one text, which is
// reported once, and only if no address works.
Task<Result<std::shared_ptr<Connection>>> Swarm::dial(std::optional<PeerId> peer,
                                                      std::vector<Multiaddr> addresses,
                                                      std::optional<Role> role) {
  auto self = shared_from_this();
  if (addresses.empty() && peer) addresses = known_addresses(*peer);
  std::string errors;
  // Each failing exit of dial goes through here, so the consumer, the behaviours and the caller
  // all get the same text. The text is moved last, after the others have copied it.
  auto give_up = [&](std::string text) -> Result<std::shared_ptr<Connection>> {
    TLOG(DEBUG, kLogTarget, "dial failed", {{"error", text}});
    events_.offer(OutgoingConnectionError{peer, text});
    tell_behaviours(DialFailure{peer, text});
    return fail(Errc::Io, std::move(text));
  };
  if (shut_down_) co_return give_up("host is shut down");
  if (peer && *peer == local_peer_id()) co_return give_up("cannot dial ourselves");
  if (addresses.empty()) co_return give_up("no addresses to dial");
  // Every connection ends in events: while the consumer leaves the queue
  // full, dial nothing new.
  co_await events_.wait_for_room();
  std::vector<std::pair<Multiaddr, std::optional<PeerId>>> candidates;
  for (const auto& address : addresses) {
    auto expected = peer;
    if (auto named = address.peer_id()) {
      // A contradicting address is noted and skipped, and the rest are still tried. When dialling
      // peer A, an address that ends in peer B is left out, while one without a peer id is tried
      // and expected to reach A.
      if (expected && *expected != *named) {
        errors += address.to_string() + ": names another peer; ";
        continue;
      }
      expected = named;
    }
    if (expected) {
      if (auto refusal = over_limit(*expected)) co_return give_up(*refusal);
    }
    candidates.emplace_back(address, std::move(expected));
  }
  // QUIC first, then what needs no holding back (relayed addresses), then
  // TCP, which waits for QUIC's head start when there is any QUIC address.
  const auto rank = [](const Multiaddr& address) {
    if (is_direct_quic(address)) return 0;
    return address.has(Protocol::Tcp) && !address.has(Protocol::P2pCircuit) ? 2 : 1;
  };
  // A stable sort keeps the caller's order within a rank. The sort also lets the code below find
  // QUIC by looking at the front, and stop at the first held TCP address.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  const bool any_quic = !candidates.empty() && rank(candidates.front().first) == 0;
  // Several addresses are dialled at once, so one that never answers (a
  // private address from another network, whose packets are dropped) does
  // not hold up one that works. The first connection wins; others that
  // succeed later stay open as further connections to the peer.
  auto race = std::make_shared<DialRace>(executor_);
  race->errors = std::move(errors);
  race->held_released = !any_quic;
  if (any_quic) {
    race->head_start.expires_after(config_.quic_head_start);
    // Cancelling the timer runs this handler with an error, and nothing is released then.
    race->head_start.async_wait([race](boost::system::error_code ec) {
      if (ec) return;
      race->held_released = true;
      race->changed.notify_all();
    });
  }
  for (;;) {
    // Starts as many dials as the limit allows. With ten relayed addresses, eight start at once
    // and the ninth follows when one of them fails.
    while (!race->winner && race->next < candidates.size() && race->running < kDialConcurrency) {
      const auto& candidate = candidates[race->next];
      const bool quic = rank(candidate.first) == 0;
      const bool held = rank(candidate.first) == 2;
      // TCP waits while the head start runs and a QUIC dial is still open. If every QUIC dial
      // fails early, quic_running drops to 0 and TCP starts without waiting for the timer.
      // Breaking off is enough, since whatever follows is TCP too.
      if (held && !race->held_released && race->quic_running > 0) break;
      // The counters go up before the spawn, so the loop conditions already include this dial;
      // dial_in_race takes them down again.
      ++race->next;
      ++race->running;
      if (quic) ++race->quic_running;
      spawn(executor_, dial_in_race(race, candidate.first, candidate.second, role), "dial");
    }
    const bool waiting = race->next < candidates.size();
    // Without a winner the race is over when nothing runs and nothing is left to start. The wait
    // below cannot hang on held addresses alone: with no dial running, quic_running is 0 and the
    // loop above would have started one.
    if (race->winner || (race->running == 0 && !waiting)) break;
    co_await race->changed.wait();
  }
  // The pending timer handler owns the race, so cancelling lets the race go without waiting out
  // the head start.
  race->head_start.cancel();
  if (race->winner) co_return std::move(*race->winner);
  errors = std::move(race->errors);
  // Each entry ends in a semicolon and a space, and the last pair is cut: "a: x; b: y; " becomes
  // "a: x; b: y". The size test covers an empty text.
  if (errors.size() >= 2) errors.resize(errors.size() - 2);
  co_return give_up(std::move(errors));
}

// Takes its address by value, because dial_one refers to it across suspensions and dial may have
// returned by then.
Task<void> Swarm::dial_in_race(std::shared_ptr<DialRace> race, Multiaddr address,
                               std::optional<PeerId> expected, std::optional<Role> role) {
  auto self = shared_from_this();
  auto connection = co_await dial_one(std::move(expected), address, role);
  --race->running;
  // This must be the same test that gave rank 0 in dial, or quic_running would not return to 0 and
  // TCP would stay held until the timer fires.
  if (is_direct_quic(address)) --race->quic_running;
  if (connection) {
    // The address is stored under the peer that answered, since a dial may begin without an
    // expected peer.
    add_known_addresses((*connection)->peer(), std::span(&address, 1));
    // A later success does not replace the winner. Its connection is already registered by
    // dial_one and stays open.
    if (!race->winner) race->winner = std::move(*connection);
  } else {
    race->errors +=
        address.without_peer_id().to_string() + ": " + connection.error().to_string() + "; ";
  }
  // The notification comes last, so that dial wakes to counters, winner and errors that agree.
  race->changed.notify_all();
}

Task<Result<std::shared_ptr<Connection>>> Swarm::dial_one(std::optional<PeerId> peer,
                                                          const Multiaddr& address,
                                                          std::optional<Role> role) {
  Transport* transport = transport_for_dial(address);
  if (!transport) co_return fail(Errc::Unsupported, "no transport dials this address");
  DialOptions options;
  options.expected_peer = std::move(peer);
  options.role = role;
  options.deadline = std::chrono::steady_clock::now() + config_.upgrade_timeout;
  auto upgraded = co_await transport->dial(address, std::move(options));
  if (!upgraded) co_return std::unexpected(upgraded.error());
  // The swarm may have shut down during the dial, after shutdown closed the connections it knew.
  // This one would be missed, so it is closed here.
  if (shut_down_) {
    upgraded->muxer->close();
    co_return fail(Errc::Shutdown, "host is shut down");
  }
  // Parallel dials and inbound connections may have used up the room meanwhile. There is no
  // suspension between this check and register_connection, so no other coroutine step can take the
  // place in between.
  if (auto refusal = over_limit(upgraded->peer)) {
    upgraded->muxer->close();
    co_return fail(Errc::LimitReached, *refusal);
  }
  co_return register_connection(std::move(*upgraded), Direction::Outbound);
}

// Tests whether a peer can be reached at an address. The connection is closed as soon as the
// upgrade succeeds and is not registered, so it causes no events and no limit applies. The peer
// and address are references, which the caller must keep alive until the task ends.
Task<Result<void>> Swarm::dial_back(const PeerId& peer, const Multiaddr& address,
                                    std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  if (shut_down_) co_return fail(Errc::Shutdown, "host is shut down");
  if (peer == local_peer_id()) co_return fail(Errc::InvalidArgument, "cannot dial ourselves");
  Transport* transport = transport_for_dial(address);
  if (!transport) co_return fail(Errc::Unsupported, "no transport dials this address");
  DialOptions options;
  options.expected_peer = peer;
  // The earlier time wins: with 5 seconds left to the caller's deadline and an upgrade timeout of
  // 10, the dial gets 5.
  options.deadline = std::min(deadline, std::chrono::steady_clock::now() + config_.upgrade_timeout);
  // From a port the peer has never sent to, so its NAT judges the dial as
  // it would a stranger's.
  options.own_port = true;
  auto upgraded = co_await transport->dial(address.without_peer_id(), std::move(options));
  if (!upgraded) co_return std::unexpected(upgraded.error());
  upgraded->muxer->close();
  co_return Result<void>{};
}

// Callers check the limits and shut_down_ first; nothing is refused here. The returned connection
// may already be closing, because a behaviour told about it can close it.
std::shared_ptr<Connection> Swarm::register_connection(UpgradedConnection upgraded,
                                                       Direction direction) {
  const ConnectionId id = next_connection_id_++;
  auto connection = std::make_shared<Connection>(id, upgraded.peer, upgraded.remote_address,
                                                 upgraded.local_address, direction, upgraded.muxer,
                                                 upgraded.limited);
  // Both maps are filled before the muxer starts, since its callbacks find the connection by id
  // and would ignore one not yet listed.
  connections_.emplace(id, connection);
  auto& ids = by_peer_[upgraded.peer];
  ids.push_back(id);
  // The count includes the new connection, so 1 means the peer has just become connected. It is
  // read now because later callbacks may change the list.
  const std::size_t count = ids.size();

  std::weak_ptr<Swarm> weak = weak_from_this();
  std::weak_ptr<Connection> weak_connection = connection;
  // The connection owns the muxer, so callbacks that held the connection or the swarm by a shared
  // reference could keep them alive through a cycle.
  upgraded.muxer->start(
      [weak, weak_connection](std::shared_ptr<MuxedStream> stream) {
        auto self = weak.lock();
        auto conn = weak_connection.lock();
        if (!self || !conn) return stream->reset();
        spawn(self->executor_, self->serve_inbound_stream(conn, std::move(stream)),
              "inbound stream", [weak_connection] {
                if (auto c = weak_connection.lock()) c->muxer().close();
              });
      },
      [weak, id](const Error& reason) {
        if (auto self = weak.lock()) self->on_connection_closed(id, reason);
      },
      [weak, id](std::size_t open_streams) {
        if (auto self = weak.lock()) self->on_activity(id, open_streams);
      });

  const auto& peer = connection->peer();
  TLOG(DEBUG, kLogTarget, "connection established",
       {{"peer_id", peer.to_text()},
        {"remote", connection->remote_address().to_string()},
        {"count", count}});
  events_.push_now(ConnectionEstablished{peer, id, connection->remote_address(), direction, count,
                                         connection->is_relayed()});
  // Starts the idle timer at once, so a connection on which no stream is ever opened is closed
  // too. A behaviour that opens a stream in the next step can then stop it.
  on_activity(id, 0);
  tell_behaviours(ConnectionOpened{connection, count});
  return connection;
}

// Keeps at most one idle timer per connection. Open streams remove it; a count of zero starts it.
// A repeated zero leaves the running timer alone and so does not prolong the idle period.
void Swarm::on_activity(ConnectionId id, std::size_t open_streams) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (open_streams > 0) {
    idle_timers_.erase(id);
    return;
  }
  if (idle_timers_.contains(id)) return;
  auto timer = std::make_unique<asio::steady_timer>(executor_, config_.idle_timeout);
  timer->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Erasing a timer does not recall a handler that was already queued without an error. The
    // connection and its stream count are therefore looked up afresh before anything is closed.
    auto conn = self->connections_.find(id);
    if (conn == self->connections_.end() || conn->second->muxer().stream_count() > 0) return;
    if (conn->second->kept_alive()) {
      // Held by a protocol: look again after another idle period.
      self->idle_timers_.erase(id);
      self->on_activity(id, 0);
      return;
    }
    TLOG(DEBUG, kLogTarget, "closing idle connection",
         {{"peer_id", conn->second->peer().to_text()}});
    conn->second->muxer().close();
  });
  idle_timers_[id] = std::move(timer);
}

// Removes the connection from the maps before telling anyone, so a behaviour that asks
// is_connected gets the new state. A second report for the same id finds nothing and is ignored.
void Swarm::on_connection_closed(ConnectionId id, const Error& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // This shared reference keeps the connection alive after its map entry is erased, for the
  // notices below.
  auto connection = it->second;
  connections_.erase(it);
  idle_timers_.erase(id);
  std::size_t remaining = 0;
  if (auto peer_it = by_peer_.find(connection->peer()); peer_it != by_peer_.end()) {
    std::erase(peer_it->second, id);
    remaining = peer_it->second.size();
    // Empty lists are not kept, because is_connected and connected_peers take the mere presence of
    // a key to mean connected.
    if (remaining == 0) by_peer_.erase(peer_it);
  }
  TLOG(DEBUG, kLogTarget, "connection closed",
       {{"peer_id", connection->peer().to_text()}, {"cause", reason.to_string()}});
  tell_behaviours(ConnectionEnded{connection, remaining, reason.to_string()});
  events_.push_now(ConnectionClosed{connection->peer(), id, connection->remote_address(), remaining,
                                    reason.to_string(), connection->is_relayed()});
}

Task<void> Swarm::serve_inbound_stream(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<MuxedStream> stream) {
  auto self = shared_from_this();
  const auto protocols = supported_protocols();
  // The result has to outlive the inner block, so it starts with a failure that the negotiation
  // overwrites. The block ends the deadline with the negotiation; otherwise it could reset a
  // stream that is already being served.
  Result<std::string> protocol = fail(Errc::Timeout, "");
  {
    Deadline deadline(executor_, config_.negotiation_timeout,
                      [weak = std::weak_ptr<MuxedStream>(stream)] {
                        if (auto s = weak.lock()) s->reset();
                      });
    protocol = co_await multistream::select_inbound(*stream, protocols);
  }
  if (!protocol) {
    TLOG(DEBUG, kLogTarget, "inbound stream negotiation failed",
         {{"peer_id", connection->peer().to_text()}, {"error", protocol.error().to_string()}});
    stream->reset();
    co_return;
  }
  // The lists are read again after the negotiation. If the chosen protocol is no longer offered by
  // then, the loop finds no taker and the stream is reset below.
  for (const auto& behaviour : behaviours_) {
    const auto theirs = behaviour->inbound_protocols();
    if (std::find(theirs.begin(), theirs.end(), *protocol) != theirs.end()) {
      // Built as a named value: g++ 12 mishandles temporaries of class type
      // inside a co_await expression.
      NegotiatedStream negotiated{std::move(stream), std::move(*protocol)};
      // The copy keeps the behaviour alive while it serves the stream, even if behaviours_
      // changes. The loop's iterators are not touched again after the wait.
      auto serving = behaviour;
      co_await serving->handle_inbound(std::move(connection), std::move(negotiated));
      co_return;
    }
  }
  stream->reset();
}

// Opens a stream and negotiates one of the protocols under a single deadline. The span does not
// own its strings, so the caller must keep them alive until the task ends.
Task<Result<NegotiatedStream>> Swarm::open_stream(
    std::shared_ptr<Connection> connection, std::span<const std::string> protocols,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto self = shared_from_this();
  const auto until =
      deadline.value_or(std::chrono::steady_clock::now() + config_.negotiation_timeout);
  auto stream = co_await connection->muxer().open_stream(until);
  if (!stream) co_return std::unexpected(stream.error());
  const auto now = std::chrono::steady_clock::now();
  bool timed_out = false;
  // Negotiation gets what opening has left over: of 10 seconds, an opening that took 4 leaves 6. A
  // deadline already passed gives zero, not a negative duration. The callback refers to timed_out,
  // which is declared earlier and so destroyed later.
  Deadline cut(executor_, until > now ? until - now : std::chrono::steady_clock::duration{},
               [weak = std::weak_ptr<MuxedStream>(*stream), &timed_out] {
                 timed_out = true;
                 if (auto s = weak.lock()) s->reset();
               });
  auto protocol = co_await multistream::select_outbound(**stream, protocols);
  if (!protocol) {
    (*stream)->reset();
    // The reset by the deadline shows up as some stream error; the flag turns it into a plain
    // timeout for the caller.
    if (timed_out) co_return fail(Errc::Timeout, "stream negotiation timed out");
    co_return std::unexpected(protocol.error());
  }
  co_return NegotiatedStream{std::move(*stream), std::move(*protocol)};
}

// The address book takes the first eight addresses at most, so a peer that lists 20 has 12 left
// out. Behaviours still receive the full list.
void Swarm::report_peer_identified(const PeerIdentified& info) {
  const std::size_t n = std::min(info.listen_addrs.size(), kMaxIdentifiedAddresses);
  add_known_addresses(info.peer, std::span(info.listen_addrs.data(), n));
  tell_behaviours(info);
}

// A connection that is closing still counts until on_connection_closed has removed it.
bool Swarm::is_connected(const PeerId& peer) const {
  return by_peer_.contains(peer);
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, ids] : by_peer_)
    out.push_back(peer);
  return out;
}

// Returns shared references in a list of its own, oldest connection first, so callers can close
// connections while walking it. An unknown peer gives an empty list.
std::vector<std::shared_ptr<Connection>> Swarm::connections(const PeerId& peer) const {
  std::vector<std::shared_ptr<Connection>> out;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return out;
  for (auto id : it->second) {
    if (auto c = connections_.find(id); c != connections_.end()) out.push_back(c->second);
  }
  return out;
}

// Picks the oldest open direct connection, or else the oldest open relayed one. Null means that
// the peer has no open connection.
std::shared_ptr<Connection> Swarm::preferred_connection(const PeerId& peer) const {
  std::shared_ptr<Connection> relayed;
  for (auto& connection : connections(peer)) {
    if (connection->is_closed()) continue;
    if (!connection->is_relayed()) return connection;
    if (!relayed) relayed = connection;
  }
  return relayed;
}

void Swarm::disconnect(const PeerId& peer) {
  for (const auto& connection : connections(peer))
    connection->muxer().close();
}

// Further calls do nothing. The flag is set before anything is closed, so callbacks and behaviours
// that run meanwhile cannot listen, dial or admit connections.
void Swarm::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& listener : listeners_)
    listener.listener->close();
  // A close may lead to on_connection_closed, which erases from connections_, so the loop that
  // closes walks a copy.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, connection] : connections_)
    all.push_back(connection);
  for (auto& connection : all)
    connection->muxer().close();
  // Destroying the timers cancels their waits, and the handlers return on the error.
  idle_timers_.clear();
  // Behaviours hear of the shutdown while the event queue is still open; then it is closed, and
  // the signal it shares wakes whoever waits on it.
  tell_behaviours(HostShutdown{});
  events_.close();
  signal_->notify_all();
}

}  // namespace tavoku::p2p
