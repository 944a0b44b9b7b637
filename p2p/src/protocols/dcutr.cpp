/*
 * Replaces relayed connections with direct ones by hole punching. When a peer reaches us through a
 * relay, on_swarm_event() spawns upgrade(), which may try a plain dial and then repeats an
 * exchange of CONNECT, CONNECT and SYNC followed by timed dials. On a relayed connection where the
 * peer starts, handle_inbound() answers those messages and dials as soon as SYNC arrives. The
 * coroutines for one connection share an Upgrade from upgrades_, and wake each other through its
 * notifier. Once an outcome has been reported for an Upgrade, later ones are dropped.
 */
#include "tavoku/p2p/protocols/dcutr.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/notifier.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::dcutr {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::dcutr";

// The static vector outlives every coroutine, so the reference stays valid while open_stream() is
// suspended.
const std::vector<std::string>& protocol_list() {
  static const std::vector<std::string> protocols{std::string(kProtocolId)};
  return protocols;
}

Task<Result<HolePunch>> read_message(MuxedStream& stream) {
  auto bytes = co_await read_length_prefixed(stream, kMaxMessageLen);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return decode(*bytes);
}

// Produces the form read_message() expects at the other end: a length prefix, then the encoded
// message. SYNC is sent without addresses.
core::Bytes framed(MessageType type, std::vector<Multiaddr> addresses = {}) {
  HolePunch message;
  message.type = type;
  message.addresses = std::move(addresses);
  return length_prefixed(encode(message));
}

std::optional<ConnectionId> direct_connection(const Swarm& swarm, const PeerId& peer) {
  for (const auto& connection : swarm.connections(peer)) {
    if (!connection->is_relayed() && !connection->is_closed()) return connection->id();
  }
  return std::nullopt;
}

}  // namespace

// The hole punching of one relayed connection, shared by the coroutines
// working on it: ours (when we start the exchanges) or the handlers of the
// peer's exchanges, and the dials of each attempt.
struct Behaviour::Upgrade {
  Upgrade(const asio::any_io_executor& executor, PeerId peer, ConnectionId relayed, bool initiator)
      : peer(std::move(peer)), relayed(relayed), initiator(initiator), changed(executor) {}
  PeerId peer;
  ConnectionId relayed;
  bool initiator;  // we start the exchanges on this connection
  // Wakes whoever waits on the fields here. Timers notify it too, so a wake-up says nothing about
  // its cause and waiters must recheck their condition in a loop.
  Notifier changed;
  // A direct connection to the peer that opened meanwhile.
  std::optional<ConnectionId> direct;
  // What the peer said it listens on (identify, over the relayed connection).
  std::optional<std::vector<Multiaddr>> listen_addrs;
  bool stopped = false;  // the host is shutting down
  bool ended = false;    // the relayed connection closed
  bool busy = false;     // an exchange of the peer's is being served
  // Set with the first outcome. It silences later reports and makes handle_inbound() refuse
  // further streams.
  bool reported = false;
  // Counts our exchanges when we are the initiator and the peer's otherwise; max_attempts bounds
  // both.
  std::size_t exchanges = 0;
  std::size_t holders = 0;  // coroutines working on it (see Claim)
};

// One hole punch under way: counts against max_concurrent and keeps its
// Upgrade in the map, which forgets it once the relayed connection has
// closed and nobody works on it any more.
class Behaviour::Claim {
 public:
  Claim(std::shared_ptr<Behaviour> owner, std::shared_ptr<Upgrade> state)
      : owner_(std::move(owner)), state_(std::move(state)) {
    ++owner_->active_;
    ++state_->holders;
  }
  // Moving empties owner_, so the destructor of the moved-from claim returns early and the counts
  // drop once per claim.
  Claim(Claim&& other) noexcept = default;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  Claim& operator=(Claim&&) = delete;
  ~Claim() {
    if (!owner_) return;
    --owner_->active_;
    if (--state_->holders == 0 && state_->ended) {
      auto it = owner_->upgrades_.find(state_->relayed);
      // The entry is erased only if it still holds this very Upgrade, not another one stored under
      // the same id.
      if (it != owner_->upgrades_.end() && it->second == state_) owner_->upgrades_.erase(it);
    }
  }

 private:
  std::shared_ptr<Behaviour> owner_;
  std::shared_ptr<Upgrade> state_;
};

// events_ is created here, and only while the swarm is alive. The reporting methods and the
// shutdown branch dereference it, so attaching must come first.
void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock())
    events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  return protocol_list();
}

// Decides which addresses are worth offering or dialling. Relay addresses are out because they
// cannot give a direct connection, and so are addresses without a leading IP. Loopback can be let
// in by configuration ahead of the scope check.
bool Behaviour::is_usable(const Multiaddr& address) const {
  if (address.has(Protocol::P2pCircuit)) return false;
  const auto ip = leading_ip(address);
  if (!ip) return false;
  if (config_.allow_loopback && ip->is_loopback()) return true;
  return is_global(*ip, config_.scope);
}

// External addresses come first, then observed ones from newest to oldest, so the newest
// observations survive when kMaxAddresses cuts the list.
std::vector<Multiaddr> Behaviour::candidate_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& address) {
    if (out.size() < kMaxAddresses && is_usable(address) &&
        std::find(out.begin(), out.end(), address) == out.end()) {
      out.push_back(address);
    }
  };
  if (auto swarm = this->swarm()) {
    for (const auto& address : swarm->external_addresses())
      add(address);
  }
  for (const auto& address : observed_)
    add(address);
  return out;
}

std::vector<Multiaddr> Behaviour::usable_from(const PeerId& peer,
                                              const std::vector<Multiaddr>& addresses) const {
  std::vector<Multiaddr> out;
  for (const auto& address : addresses) {
    // The cap counts accepted addresses, so unusable ones at the front do not crowd out good ones
    // behind them.
    if (out.size() == kMaxAddresses) break;
    // An address may leave out the peer id, but one that names a different peer is skipped.
    if (auto named = address.peer_id(); named && *named != peer) continue;
    if (!is_usable(address) || std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(address);
  }
  return out;
}

// Keeps the list ordered by last sighting, without duplicates. With room for two, seeing C turns
// [A, B] into [C, A]; seeing A again then gives [A, C].
void Behaviour::remember_observed(const Multiaddr& address) {
  if (!is_usable(address) || config_.max_observed_addresses == 0) return;
  if (auto it = std::find(observed_.begin(), observed_.end(), address); it != observed_.end()) {
    observed_.erase(it);
  }
  observed_.push_front(address);
  while (observed_.size() > config_.max_observed_addresses)
    observed_.pop_back();
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* opened = std::get_if<ConnectionOpened>(&event)) {
    const auto& connection = opened->connection;
    if (!connection->is_relayed()) {
      // Several relayed connections may lead to the same peer, so all their upgrades learn of the
      // direct one. The first id recorded stays.
      for (auto& [id, state] : upgrades_) {
        if (state->peer == connection->peer() && !state->direct) {
          state->direct = connection->id();
          state->changed.notify_all();
        }
      }
      return;
    }
    // The peer that reached us through the relay waits for us to start.
    if (connection->direction() != Direction::Inbound) return;
    auto swarm = this->swarm();
    if (!swarm || swarm->is_shut_down()) return;
    if (direct_connection(*swarm, connection->peer())) return;
    for (const auto& [id, state] : upgrades_) {
      // Two relays may carry the same peer to us; one hole punch is enough.
      if (state->initiator && state->peer == connection->peer() && state->holders > 0) return;
    }
    auto state =
        std::make_shared<Upgrade>(swarm->executor(), connection->peer(), connection->id(), true);
    // Stored even if the limit below refuses the work: the entry then marks us as initiator, so
    // handle_inbound() turns away exchanges the peer opens on this connection. It goes when the
    // connection ends.
    upgrades_[connection->id()] = state;
    if (active_ >= config_.max_concurrent) {
      report_failure(*state, "too many hole punches under way");
      return;
    }
    // Taken before the spawn so that active_ already counts this hole punch when the next event is
    // handled, even if the coroutine has not begun.
    Claim claim(shared_from_this(), state);
    spawn(swarm->executor(), upgrade(connection, state, std::move(claim)), "hole punch");
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    auto it = upgrades_.find(ended->connection->id());
    if (it == upgrades_.end()) return;
    // Set before holders is looked at: if a coroutine is still at work, the last Claim to go sees
    // the flag and erases the entry instead.
    it->second->ended = true;
    it->second->changed.notify_all();
    if (it->second->holders == 0) upgrades_.erase(it);
  } else if (const auto* identified = std::get_if<PeerIdentified>(&event)) {
    if (identified->observed_addr) remember_observed(*identified->observed_addr);
    if (auto it = upgrades_.find(identified->connection); it != upgrades_.end()) {
      it->second->listen_addrs = identified->listen_addrs;
      it->second->changed.notify_all();
    }
  } else if (std::holds_alternative<HostShutdown>(event)) {
    for (auto& [id, state] : upgrades_) {
      state->stopped = true;
      state->changed.notify_all();
    }
    events_->close();
  }
}

// Runs our side from start to finish. The claim lives in the coroutine frame, so every way out
// releases it. Each wait may outlast the host, which is why stopped is checked again after it. A
// failed exchange ends the upgrade at once, whereas a failed punch leads to the next attempt.
Task<void> Behaviour::upgrade(std::shared_ptr<Connection> relayed, std::shared_ptr<Upgrade> state,
                              [[maybe_unused]] Claim claim) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // A wait of zero turns the plain dial off.
  if (config_.direct_dial_wait > std::chrono::steady_clock::duration::zero()) {
    auto direct = co_await dial_directly(state);
    if (state->stopped) co_return;
    if (direct) {
      co_await report_success(state, *direct);
      co_return;
    }
    TLOG(DEBUG, kLogTarget, "no direct dial before hole punching",
         {{"peer_id", state->peer.to_text()}, {"reason", direct.error().to_string()}});
  }
  std::string last_error = "no attempt made";
  for (std::size_t attempt = 1; attempt <= config_.max_attempts; ++attempt) {
    if (state->stopped) co_return;
    // A dial left over from an earlier step, or the peer's own, may have got through in the
    // meantime.
    if (state->direct) {
      co_await report_success(state, *state->direct);
      co_return;
    }
    if (relayed->is_closed()) {
      report_failure(*state, "relayed connection closed");
      co_return;
    }
    ++state->exchanges;
    auto exchange = co_await initiate_exchange(relayed);
    if (state->stopped) co_return;
    if (!exchange) {
      report_failure(*state, "hole punch exchange failed: " + exchange.error().to_string());
      co_return;
    }
    // SYNC reaches the peer, which dials at once, about half a round trip
    // from now.
    asio::steady_timer half_rtt(executor, exchange->rtt / 2);
    // The tuple form returns an error code instead of throwing when the wait is cancelled.
    co_await half_rtt.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) co_return;
    // A placeholder that both branches below overwrite.
    Result<ConnectionId> direct = fail(Errc::Closed, "");
    if (state->direct) {
      direct = *state->direct;
    } else {
      // The two ends need opposite roles: the peer's handle_inbound() dials as Initiator.
      direct = co_await punch(state, std::move(exchange->addresses), Role::Responder);
    }
    if (direct) {
      co_await report_success(state, *direct);
      co_return;
    }
    if (state->stopped) co_return;
    last_error = direct.error().to_string();
    TLOG(DEBUG, kLogTarget, "hole punch attempt failed",
         {{"peer_id", state->peer.to_text()}, {"attempt", attempt}, {"error", last_error}});
  }
  report_failure(*state, "no direct connection after " + std::to_string(config_.max_attempts) +
                             " attempts: " + last_error);
}

// Waits until identify has delivered the peer's listen addresses, then dials the usable ones
// without any coordination. It returns early if a direct connection shows up first.
Task<Result<ConnectionId>> Behaviour::dial_directly(std::shared_ptr<Upgrade> state) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  {
    bool expired = false;
    // Declared after expired and therefore destroyed before it, so the callback never writes to a
    // dead variable. The other deadlines here depend on the same order.
    Deadline wait(swarm->executor(), config_.direct_dial_wait, [&expired, state] {
      expired = true;
      state->changed.notify_all();
    });
    while (!state->listen_addrs && !state->direct && !expired && !state->stopped)
      co_await state->changed.wait();
  }
  if (state->direct) co_return *state->direct;
  // Shutdown ends up here too if no addresses came; upgrade() checks stopped before it looks at
  // this error.
  if (!state->listen_addrs) co_return fail(Errc::Timeout, "peer not identified in time");
  auto addresses = usable_from(state->peer, *state->listen_addrs);
  if (addresses.empty()) co_return fail(Errc::Unsupported, "peer listens on no public address");
  co_return co_await punch(state, std::move(addresses), Role::Initiator, false);
}

// Performs one exchange and returns the peer's usable addresses with the measured round trip. On
// return SYNC has been written, so the caller's half round trip starts now.
Task<Result<Behaviour::Exchange>> Behaviour::initiate_exchange(
    std::shared_ptr<Connection> relayed) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  auto ours = candidate_addresses();
  // Without an address of ours the peer has nothing to dial, and our own
  // dial (as responder) only works when the peer's meets it.
  if (ours.empty()) co_return fail(Errc::InvalidArgument, "no public address of ours to offer");
  // One time limit covers opening the stream and all messages. If opening takes 3 s of 10 s, the
  // deadline below gets the remaining 7 s.
  const auto until = std::chrono::steady_clock::now() + config_.exchange_timeout;
  auto stream = co_await swarm->open_stream(relayed, protocol_list(), until);
  if (!stream) co_return std::unexpected(stream.error());
  bool timed_out = false;
  // The timer cannot cancel a pending read or write directly, so it resets the stream and lets
  // that operation fail. The weak pointer keeps the timer from extending the stream's life.
  Deadline cut(swarm->executor(), until - std::chrono::steady_clock::now(),
               [weak = std::weak_ptr<MuxedStream>(stream->stream), &timed_out] {
                 timed_out = true;
                 if (auto s = weak.lock()) s->reset();
               });
  // After a timeout the caller would see just the error caused by the reset, so timed_out takes
  // precedence over it.
  auto failed = [&](const Error& error) -> Result<Exchange> {
    stream->stream->reset();
    if (timed_out) return fail(Errc::Timeout, "hole punch exchange timed out");
    return std::unexpected(error);
  };
  const core::Bytes connect = framed(MessageType::Connect, std::move(ours));
  // The clock starts before the write and stops once the reply is read, so the time the peer
  // spends answering is included.
  const auto sent_at = std::chrono::steady_clock::now();
  if (auto sent = co_await stream->stream->write(connect); !sent) co_return failed(sent.error());
  auto reply = co_await read_message(*stream->stream);
  const auto rtt = std::chrono::steady_clock::now() - sent_at;
  if (!reply) co_return failed(reply.error());
  if (reply->type != MessageType::Connect) {
    co_return failed(Error(Errc::Protocol, "expected CONNECT, got SYNC"));
  }
  Exchange exchange;
  exchange.addresses = usable_from(relayed->peer(), reply->addresses);
  exchange.rtt = rtt;
  if (exchange.addresses.empty()) {
    co_return failed(Error(Errc::Protocol, "peer offered no public address"));
  }
  const core::Bytes sync = framed(MessageType::Sync);
  if (auto sent = co_await stream->stream->write(sync); !sent) co_return failed(sent.error());
  co_await stream->stream->close_write();
  co_return exchange;
}

namespace {

// The dials of one attempt: how many are still out, and why those that
// ended failed.
struct Dials {
  std::size_t pending = 0;
  std::string errors;
};

}  // namespace

// Starts all dials and waits on state->direct, which a dial of ours or on_swarm_event() may set.
// That way a connection the peer opened counts as success too. Without wait_for_peer the wait is
// cut off after exchange_timeout, and no extra time is given to the peer's dial.
Task<Result<ConnectionId>> Behaviour::punch(std::shared_ptr<Upgrade> state,
                                            std::vector<Multiaddr> addresses, Role role,
                                            bool wait_for_peer) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  // Shared ownership, because dials can outlive this call when it returns early.
  auto dials = std::make_shared<Dials>();
  // Set before any dial is spawned, so that one ending at once cannot take the count below zero.
  dials->pending = addresses.size();
  // Every address at once: one the NAT drops must not hold back the others
  // past the moment the peer's packets open the way.
  for (auto& address : addresses) {
    // The lambda captures nothing and takes everything as parameters, which are copied into the
    // coroutine frame. Captures would die with the temporary lambda while the dial is still
    // running.
    spawn(
        swarm->executor(),
        [](std::shared_ptr<Swarm> swarm, std::shared_ptr<Upgrade> state,
           std::shared_ptr<Dials> dials, Multiaddr address, Role role) -> Task<void> {
          std::vector<Multiaddr> one;
          one.push_back(address);
          auto connection = co_await swarm->dial(state->peer, std::move(one), role);
          if (connection) {
            // The swarm event may have recorded a connection already; the first one is kept.
            if (!state->direct) state->direct = (*connection)->id();
          } else {
            if (!dials->errors.empty()) dials->errors += "; ";
            dials->errors += connection.error().text();
          }
          // Lowered on success and failure alike, and before the notification, so that the woken
          // waiter sees the new count.
          --dials->pending;
          state->changed.notify_all();
        }(swarm, state, dials, std::move(address), role),
        "hole punch dial");
  }
  if (wait_for_peer) {
    while (!state->direct && dials->pending > 0 && !state->stopped)
      co_await state->changed.wait();
  } else {
    // A plain dial ahead of hole punching: an address that drops our SYN
    // must not hold the punch back for the whole connect timeout. The dials
    // go on; one that still gets through counts later.
    bool expired = false;
    Deadline wait(swarm->executor(), config_.exchange_timeout, [&expired, state] {
      expired = true;
      state->changed.notify_all();
    });
    while (!state->direct && dials->pending > 0 && !expired && !state->stopped)
      co_await state->changed.wait();
    if (!state->direct && expired) co_return fail(Errc::Timeout, "direct dial timed out");
  }
  if (!state->direct && !state->stopped && wait_for_peer) {
    // Ours failed; the peer's dial may still be on its way to us (ours can
    // fail just because it already holds the ports we dial from).
    bool expired = false;
    Deadline wait(swarm->executor(), config_.peer_dial_wait, [&expired, state] {
      expired = true;
      state->changed.notify_all();
    });
    while (!state->direct && !expired && !state->stopped)
      co_await state->changed.wait();
  }
  // A connection wins over shutdown and over dial errors, even if it came at the last moment.
  if (state->direct) co_return *state->direct;
  if (state->stopped) co_return fail(Errc::Shutdown, "host is shutting down");
  co_return fail(Errc::Io, dials->errors);
}

// Serves one exchange started by the peer, then dials. The checks up to the claim run without
// suspending, so the counts they read are still right when the claim is taken. Each refusal resets
// the stream.
Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  const PeerId peer = connection->peer();
  auto refuse = [&](const char* why) {
    TLOG(DEBUG, kLogTarget, "refusing hole punch stream",
         {{"peer_id", peer.to_text()}, {"reason", why}});
    stream.stream->reset();
  };
  // Only a relayed connection has anything to upgrade.
  if (!connection->is_relayed()) co_return refuse("connection is direct");
  if (connection->is_closed()) co_return refuse("connection closed");
  // Creates an empty slot on first use. The entry then lasts for the relayed connection and
  // carries the exchange count from one stream to the next.
  auto& slot = upgrades_[connection->id()];
  if (!slot) {
    slot = std::make_shared<Upgrade>(swarm->executor(), peer, connection->id(), false);
  }
  // A copy of the pointer is needed because the map may change while this coroutine is suspended.
  auto state = slot;
  if (state->initiator) co_return refuse("we start the exchanges on this connection");
  if (state->busy) co_return refuse("an exchange is under way");
  if (state->reported) co_return refuse("hole punching is over for this connection");
  if (state->exchanges >= config_.max_attempts) co_return refuse("too many exchanges");
  if (active_ >= config_.max_concurrent) co_return refuse("too many hole punches under way");
  Claim claim(self, state);
  ++state->exchanges;
  state->busy = true;

  std::vector<Multiaddr> theirs;
  std::optional<Error> error;
  {
    bool timed_out = false;
    // Covers the whole exchange, not each message. The block ends the timer before the dials
    // start.
    Deadline cut(swarm->executor(), config_.exchange_timeout,
                 [weak = std::weak_ptr<MuxedStream>(stream.stream), &timed_out] {
                   timed_out = true;
                   if (auto s = weak.lock()) s->reset();
                 });
    auto connect = co_await read_message(*stream.stream);
    if (!connect) {
      error = connect.error();
    } else if (connect->type != MessageType::Connect) {
      error = Error(Errc::Protocol, "expected CONNECT, got SYNC");
    } else {
      theirs = usable_from(peer, connect->addresses);
      if (theirs.empty()) error = Error(Errc::Protocol, "peer offered no public address");
    }
    if (!error) {
      // Ours may be empty: the peer decides what to do without them.
      const core::Bytes reply = framed(MessageType::Connect, candidate_addresses());
      if (auto sent = co_await stream.stream->write(reply); !sent) error = sent.error();
    }
    if (!error) {
      auto sync = co_await read_message(*stream.stream);
      if (!sync) {
        error = sync.error();
      } else if (sync->type != MessageType::Sync) {
        error = Error(Errc::Protocol, "expected SYNC, got CONNECT");
      }
    }
    // Replaces the error that the timer's reset provoked with the real reason.
    if (error && timed_out) error = Error(Errc::Timeout, "hole punch exchange timed out");
  }
  // Cleared before dialling, so the peer can open its next exchange while our dials are still
  // running.
  state->busy = false;
  if (error) {
    stream.stream->reset();
    // A broken exchange is final: the report closes this connection to further attempts.
    report_failure(*state, "hole punch exchange failed: " + error->to_string());
    co_return;
  }
  co_await stream.stream->close_write();
  stream.stream.reset();

  // The Upgrade may have been created just now, after a direct connection had opened, in which
  // case no event recorded it here.
  if (!state->direct) state->direct = direct_connection(*swarm, peer);
  Result<ConnectionId> direct = fail(Errc::Closed, "");
  if (state->direct) {
    direct = *state->direct;
  } else {
    // SYNC has just arrived, so there is no delay on this side; the other end is the one that
    // waits half a round trip.
    direct = co_await punch(state, std::move(theirs), Role::Initiator);
  }
  if (direct) {
    // Failure is reported only once the peer has used up its exchanges. With max_attempts at 3,
    // the first two failed punches are merely logged, since the peer may try again.
    co_await report_success(state, *direct);
  } else if (!state->stopped && state->exchanges >= config_.max_attempts) {
    report_failure(*state, "no direct connection after " + std::to_string(state->exchanges) +
                               " attempts: " + direct.error().to_string());
  } else {
    TLOG(DEBUG, kLogTarget, "hole punch attempt failed",
         {{"peer_id", peer.to_text()},
          {"attempt", state->exchanges},
          {"error", direct.error().to_string()}});
  }
}

// Holds the state by shared pointer because pushing the event can suspend.
Task<void> Behaviour::report_success(std::shared_ptr<Upgrade> state, ConnectionId direct) {
  auto self = shared_from_this();
  if (state->reported) co_return;
  // Set before the push: another coroutine on the same Upgrade could otherwise report as well
  // while this one is suspended.
  state->reported = true;
  TLOG(DEBUG, kLogTarget, "hole punch succeeded",
       {{"peer_id", state->peer.to_text()}, {"connection", direct}});
  Event succeeded = UpgradeSucceeded{state->peer, state->relayed, direct};
  co_await events_->push(std::move(succeeded));
}

// Does not suspend, so a reference is enough and event handlers can call it directly.
void Behaviour::report_failure(Upgrade& state, std::string error) {
  if (state.reported) return;
  state.reported = true;
  TLOG(DEBUG, kLogTarget, "hole punch failed",
       {{"peer_id", state.peer.to_text()}, {"error", error}});
  events_->offer(UpgradeFailed{state.peer, state.relayed, std::move(error)});
}

}  // namespace tavoku::p2p::dcutr
