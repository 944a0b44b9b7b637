/*
 * Finds out whether the node can be reached from outside by asking other peers to dial it back,
 * and keeps the verdict as a status with a confidence count. Swarm events feed the tables of
 * possible servers and observed addresses. probe_loop sleeps until next_probe_at_, then probe
 * gathers candidate addresses, picks a server, has ask run the exchange and passes the answer to
 * observe. Results leave through events_ as probe reports and status changes. attach must run
 * first, since it creates the event queue and, with the client enabled, the timer and the loop.
 * HostShutdown ends the loop through stopped_.
 */
#include "tavoku/p2p/protocols/autonat.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::autonat {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "tavoku_p2p::autonat";
// Servers remembered as recently asked. We ask one per probe, so this is
// reached only with a throttle period far longer than the probe interval.
constexpr std::size_t kMaxRecentlyAsked = 256;

// Peer ids are left out of the comparison, so an address that a server sends back with our id
// attached still equals the plain one we asked about.
bool same_address(const Multiaddr& a, const Multiaddr& b) {
  return a.without_peer_id() == b.without_peer_id();
}

std::string join(const std::vector<Multiaddr>& addresses) {
  std::string out = "[";
  for (const auto& address : addresses) {
    // Anything beyond the opening bracket means an address has already gone in, so a and b give
    // "[a, b]" and an empty list gives "[]".
    if (out.size() > 1) out += ", ";
    out += address.to_string();
  }
  return out + "]";
}

}  // namespace

std::string to_string(const NatStatus& status) {
  switch (status.reachability) {
    case Reachability::Unknown:
      return "unknown";
    case Reachability::Private:
      return "private";
    case Reachability::Public:
      // The address is optional, so a public status without one prints as "public()".
      return "public(" + (status.address ? status.address->to_string() : std::string()) + ")";
  }
  return "unknown";
}

std::string_view to_string(ProbeResult result) {
  switch (result) {
    case ProbeResult::Reachable:
      return "reachable";
    case ProbeResult::Unreachable:
      return "unreachable";
    case ProbeResult::Refused:
      return "refused";
    case ProbeResult::NoServer:
      return "no server";
    case ProbeResult::NoAddresses:
      return "no addresses";
    case ProbeResult::Failed:
      return "failed";
  }
  return "failed";
}

// Optional parts appear when they are set: a probe with id 7 that found no server for address a
// reads "probe 7 for [a]: no server, confidence 0".
std::string describe(const OutboundProbe& probe) {
  std::string out = "probe " + std::to_string(probe.id);
  if (probe.server) out += " to " + probe.server->to_text();
  out += " for " + join(probe.addresses) + ": " + std::string(to_string(probe.result));
  if (probe.address) out += " at " + probe.address->to_string();
  if (!probe.error.empty()) out += " (" + probe.error + ")";
  return out + ", confidence " + std::to_string(probe.confidence);
}

std::string describe(const InboundProbe& probe) {
  std::string out = "probe " + std::to_string(probe.id) + " from " + probe.peer.to_text() +
                    " for " + join(probe.addresses) + ": " + std::string(to_string(probe.status));
  if (probe.address) out += " at " + probe.address->to_string();
  if (!probe.error.empty()) out += " (" + probe.error + ")";
  return out;
}

Behaviour::Behaviour(Config config) : config_(std::move(config)) {}

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  auto s = swarm.lock();
  if (!s) return;
  // The queue is made before the client check because probes served for other peers are reported
  // through it too, even when the client is disabled.
  events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
  // Without the client timer_ stays empty, and the other methods test it before they touch the
  // schedule.
  if (!config_.client_enabled) return;
  timer_.emplace(s->executor());
  next_probe_at_ = Clock::now() + config_.boot_delay;
  spawn(s->executor(), probe_loop(), "autonat probes");
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId)};
}

// Cancelling the timer does not start a probe by itself: it wakes probe_loop, which compares the
// clock with the new next_probe_at_ and sleeps again if that is still ahead. So the time has to be
// set before the cancel.
void Behaviour::schedule(Duration after) {
  next_probe_at_ = Clock::now() + after;
  if (timer_) timer_->cancel();
}

void Behaviour::probe_now() {
  if (!timer_ || stopped_) return;
  // While a probe runs nobody waits on the timer, and probe sets next_probe_at_ itself when it has
  // its answer, which would overwrite a time set here. The wish is kept in probe_soon_ until the
  // loop can act on it.
  if (probing_) {
    probe_soon_ = true;
    return;
  }
  schedule(Duration::zero());
}

// Runs one probe at a time until shutdown. Holding self keeps the object alive across the waits,
// even if its other owners let go.
Task<void> Behaviour::probe_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    // A loop rather than a single wait, because the timer also ends early when schedule moves the
    // probe or shutdown cancels it; as_tuple turns that cancellation into a returned error instead
    // of an exception.
    while (!stopped_ && Clock::now() < next_probe_at_) {
      timer_->expires_at(next_probe_at_);
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stopped_) co_return;
    probing_ = true;
    co_await probe();
    probing_ = false;
    if (probe_soon_) {
      probe_soon_ = false;
      next_probe_at_ = Clock::now();
    }
  }
}

bool Behaviour::wanted_address(const Multiaddr& address) const {
  if (address.has(Protocol::P2pCircuit)) return false;
  // A server dials only addresses carrying the IP it sees us at, so an
  // address without one is never worth asking about.
  const auto ip = leading_ip(address);
  // An address that starts with a name instead of an IP is turned away here.
  if (!ip) return false;
  return !config_.only_global_ips || is_global(*ip, config_.scope);
}

// Order matters once max_peer_addresses is reached: listen addresses go in first, then external
// ones, then guesses made from what peers observed, so the guesses are the first to be left out.
// Each is stripped of its peer id before the duplicate check.
std::vector<Multiaddr> Behaviour::candidate_addresses() const {
  std::vector<Multiaddr> out;
  auto swarm = this->swarm();
  if (!swarm) return out;
  auto add = [&](const Multiaddr& address) {
    if (out.size() >= config_.max_peer_addresses) return;
    Multiaddr plain = address.without_peer_id();
    if (!wanted_address(plain)) return;
    if (std::find(out.begin(), out.end(), plain) != out.end()) return;
    out.push_back(std::move(plain));
  };
  const auto listening = swarm->listen_addresses();
  for (const auto& address : listening)
    add(address);
  for (const auto& address : swarm->external_addresses())
    add(address);
  // Each observed address is paired with each listen address, since the observation tells us an
  // outside IP but not which of our ports belongs to it.
  for (const auto& observed : observed_) {
    for (const auto& address : listening) {
      if (auto translated = translate(address, observed)) add(*translated);
    }
  }
  return out;
}

// Puts the observed IP in place of the listen address's own and keeps the rest, including our
// port. Listening on a private IP at TCP port 4001 and being seen at a public IP with TCP port 0
// gives the public IP at TCP port 4001.
std::optional<Multiaddr> Behaviour::translate(const Multiaddr& listen, const Multiaddr& observed) {
  const auto& ours = listen.components();
  const auto& seen = observed.components();
  auto is_ip = [](const Component& c) {
    return c.protocol == Protocol::Ip4 || c.protocol == Protocol::Ip6;
  };
  if (ours.empty() || seen.empty() || !is_ip(ours[0]) || !is_ip(seen[0])) return std::nullopt;
  if (ours.size() != seen.size()) return std::nullopt;
  // The protocols after the IP must match one by one, while their values may differ: the observed
  // port is commonly that of an outgoing connection. A TCP observation therefore says nothing
  // about a UDP listen address.
  for (std::size_t i = 1; i < ours.size(); ++i) {
    if (ours[i].protocol != seen[i].protocol || ours[i].protocol == Protocol::P2pCircuit ||
        ours[i].protocol == Protocol::P2p) {
      return std::nullopt;
    }
  }
  std::vector<Component> parts = ours;
  parts[0] = seen[0];
  return Multiaddr::from_components(std::move(parts));
}

// Lists servers known through a connection or added by hand, without regard to throttling or
// use_connected, so pick_server may find none usable even when this is not empty.
std::vector<PeerId> Behaviour::servers() const {
  std::vector<PeerId> out;
  for (const auto& entry : servers_) {
    if (!entry.second.connections.empty() || entry.second.added_at) out.push_back(entry.first);
  }
  return out;
}

void Behaviour::add_server(const PeerId& peer, std::vector<Multiaddr> addresses) {
  auto swarm = this->swarm();
  // Asking ourselves would prove nothing about outside reachability.
  if (swarm && peer == swarm->local_peer_id()) return;
  std::size_t added = 0;
  for (const auto& entry : servers_)
    added += entry.second.added_at ? 1 : 0;
  if (!servers_.contains(peer) && added >= kMaxAddedServers) {
    // The oldest added server is the one asked longest ago or never.
    auto oldest = servers_.end();
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (!it->second.added_at) continue;
      if (oldest == servers_.end() || it->second.last_asked < oldest->second.last_asked)
        oldest = it;
    }
    if (oldest != servers_.end()) {
      // Eviction takes away the added mark but keeps an entry that still has connections, because
      // the peer remains usable through those.
      oldest->second.added_at.reset();
      if (oldest->second.connections.empty()) servers_.erase(oldest);
    }
  }
  if (addresses.size() > config_.max_peer_addresses) addresses.resize(config_.max_peer_addresses);
  // For a known peer this replaces the addresses and leaves its connections and last_asked alone,
  // so adding it again does not move it up the queue.
  servers_[peer].added_at = std::move(addresses);
}

std::optional<PeerId> Behaviour::pick_server(Clock::time_point now) {
  // Entries are appended in time order, so the expired ones are all at the front and the loop can
  // stop at the first that is still fresh.
  while (!recently_asked_.empty() &&
         now - recently_asked_.front().second >= config_.throttle_server_period) {
    recently_asked_.pop_front();
  }
  auto throttled = [&](const PeerId& peer) {
    return std::any_of(recently_asked_.begin(), recently_asked_.end(),
                       [&](const auto& asked) { return asked.first == peer; });
  };
  const Server* best = nullptr;
  const PeerId* best_peer = nullptr;
  for (const auto& entry : servers_) {
    const Server& server = entry.second;
    const bool usable = server.added_at || (config_.use_connected && !server.connections.empty());
    if (!usable || throttled(entry.first)) continue;
    // Never asked sorts first, then the one asked longest ago.
    if (!best || server.last_asked < best->last_asked) {
      best = &server;
      best_peer = &entry.first;
    }
  }
  if (!best_peer) return std::nullopt;
  PeerId chosen = *best_peer;
  servers_[chosen].last_asked = now;
  // The throttle record lives apart from servers_: a peer whose entry is erased on disconnect and
  // created anew on reconnect has lost its last_asked, but is still held back by this one.
  recently_asked_.emplace_back(chosen, now);
  if (recently_asked_.size() > kMaxRecentlyAsked) recently_asked_.pop_front();
  return chosen;
}

// Applies one verdict and returns a change only when the status flips. At Private with confidence
// 2, two Public answers bring it down to 1 and then 0, and a third one flips it; the new status
// starts at confidence 0 and gains one for each agreeing answer up to confidence_max.
std::optional<StatusChanged> Behaviour::observe(NatStatus observed) {
  if (observed == status_) {
    confidence_ = std::min(confidence_ + 1, config_.confidence_max);
    return std::nullopt;
  }
  // Public at another address is contrary too: the address is what the
  // node advertises, so a new one has to earn its place like a new status.
  if (confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  StatusChanged changed{status_, std::move(observed), 0};
  status_ = changed.new_status;
  confidence_ = 0;
  return changed;
}

Task<void> Behaviour::probe() {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  OutboundProbe report;
  report.id = next_probe_id_++;
  report.addresses = candidate_addresses();
  const auto now = Clock::now();
  std::optional<PeerId> server;
  // A server is picked only when there is something to ask, because picking marks it as asked and
  // uses up its throttle period.
  if (!report.addresses.empty()) server = pick_server(now);
  if (report.addresses.empty()) {
    report.result = ProbeResult::NoAddresses;
  } else if (!server) {
    report.result = ProbeResult::NoServer;
  } else {
    report.server = *server;
    Answer answer = co_await ask(*server, report.addresses);
    report.result = answer.result;
    report.address = std::move(answer.address);
    report.error = std::move(answer.error);
  }
  // Shutdown may have come while ask was suspended; a verdict from that time must not alter the
  // status any more.
  if (stopped_) co_return;

  std::optional<StatusChanged> changed;
  if (report.result == ProbeResult::Reachable) {
    changed = observe(NatStatus{Reachability::Public, report.address});
  } else if (report.result == ProbeResult::Unreachable) {
    changed = observe(NatStatus{Reachability::Private, std::nullopt});
  }
  report.confidence = confidence_;
  // An answer that counted for nothing (refused, failed, no server) leaves
  // the status as uncertain as it was, so it is asked about again soon.
  const bool settled =
      status_.reachability != Reachability::Unknown && confidence_ >= config_.confidence_max &&
      (report.result == ProbeResult::Reachable || report.result == ProbeResult::Unreachable);
  // Set before the pushes below, which may suspend: a schedule call arriving during them then
  // keeps its effect instead of being overwritten.
  next_probe_at_ = Clock::now() + (settled ? config_.refresh_interval : config_.retry_interval);

  // The log line has to come before the move, which empties report.
  TLOG(DEBUG, kLogTarget, "probe finished", {{"probe", describe(report)}});
  Event probed = std::move(report);
  // The probe's report goes out before the status change it caused, so a listener sees the cause
  // first.
  co_await events_->push(std::move(probed));
  if (changed) {
    TLOG(DEBUG, kLogTarget, "status changed",
         {{"old", to_string(changed->old_status)},
          {"new", to_string(changed->new_status)},
          {"confidence", changed->confidence}});
    Event status = std::move(*changed);
    co_await events_->push(std::move(status));
  }
}

// Runs one request with the server and turns every outcome into an Answer. Early error returns
// fill in error and leave result at its default; Reachable and Unreachable are set only from a
// decoded response.
Task<Behaviour::Answer> Behaviour::ask(const PeerId& server,
                                       const std::vector<Multiaddr>& addresses) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  Answer answer;
  if (!swarm) {
    answer.error = "host is gone";
    co_return answer;
  }
  const auto until = Clock::now() + config_.timeout;
  std::shared_ptr<Connection> connection;
  for (const auto& candidate : swarm->connections(server)) {
    // A relayed connection is of no use here: the server checks our addresses against the IP the
    // request comes from, which would be the relay's, and refuses such requests.
    if (!candidate->is_relayed() && !candidate->is_closed()) {
      connection = candidate;
      break;
    }
  }
  if (!connection) {
    auto it = servers_.find(server);
    if (it == servers_.end() || !it->second.added_at) {
      answer.error = "no direct connection";
      co_return answer;
    }
    // Copied before the dial suspends, since servers_ may change meanwhile and leave the iterator
    // dangling.
    std::vector<Multiaddr> at = *it->second.added_at;
    auto dialled = co_await swarm->dial(server, std::move(at));
    if (!dialled) {
      answer.error = dialled.error().to_string();
      co_return answer;
    }
    if ((*dialled)->is_relayed()) {
      answer.error = "only a relayed connection";
      co_return answer;
    }
    connection = *dialled;
  }

  const auto protocols = std::vector<std::string>{std::string(kProtocolId)};
  auto stream = co_await swarm->open_stream(connection, protocols, until);
  if (!stream) {
    // A peer that does not speak the protocol counts as refusing; other stream errors are plain
    // failures. Neither one touches the confidence.
    answer.result =
        stream.error().code() == Errc::Unsupported ? ProbeResult::Refused : ProbeResult::Failed;
    answer.error = stream.error().to_string();
    co_return answer;
  }
  bool timed_out = false;
  // The stream gets what is left of the time counted from the start of ask. With a 15 s timeout
  // and 4 s spent on connecting, 11 s remain; an overrun is clamped to zero.
  const auto left = until - Clock::now();
  Deadline deadline(swarm->executor(), left > Duration::zero() ? left : Duration::zero(),
                    [weak = std::weak_ptr<MuxedStream>(stream->stream), &timed_out] {
                      // Resetting the stream is what ends a pending read or write. The flag lets
                      // the error text tell our own deadline from a reset by the other side.
                      timed_out = true;
                      if (auto s = weak.lock()) s->reset();
                    });
  const Message request = make_dial(swarm->local_peer_id().bytes(), addresses);
  const core::Bytes encoded = length_prefixed(encode(request));
  auto sent = co_await stream->stream->write(encoded);
  if (sent) sent = co_await stream->stream->close_write();
  if (!sent) {
    answer.error = timed_out ? "timed out" : sent.error().to_string();
    stream->stream->reset();
    co_return answer;
  }
  auto bytes = co_await read_length_prefixed(*stream->stream, kMaxMessageLen);
  if (!bytes) {
    answer.error = timed_out ? "timed out" : bytes.error().to_string();
    stream->stream->reset();
    co_return answer;
  }
  auto message = decode(*bytes);
  // The whole reply is already in bytes, so the stream can go before the answer is judged.
  stream->stream->reset();
  if (!message) {
    answer.error = message.error().to_string();
    co_return answer;
  }
  if (message->type != MessageType::DialResponse || !message->dial_response ||
      !message->dial_response->status) {
    answer.error = "not a dial response";
    co_return answer;
  }
  const DialResponse& response = *message->dial_response;
  const std::string text = response.status_text.value_or("");
  switch (*response.status) {
    case ResponseStatus::Ok: {
      // The server names the address it reached; one we did not ask about
      // would let any server make us advertise what it likes.
      const bool ours =
          response.addr && std::any_of(addresses.begin(), addresses.end(), [&](const Multiaddr& a) {
            return same_address(a, *response.addr);
          });
      if (!ours) {
        answer.error = "OK without one of the addresses asked about";
        co_return answer;
      }
      answer.result = ProbeResult::Reachable;
      // Stored without the peer id so that answers from servers that add one and servers that
      // don't compare equal in observe.
      answer.address = response.addr->without_peer_id();
      co_return answer;
    }
    // The server tried and could not get through, which is evidence of being private, unlike the
    // refusals below.
    case ResponseStatus::DialError:
      answer.result = ProbeResult::Unreachable;
      answer.error = text.empty() ? "E_DIAL_ERROR" : text;
      co_return answer;
    default:
      answer.result = ProbeResult::Refused;
      answer.error = std::string(to_string(*response.status));
      if (!text.empty()) answer.error += ": " + text;
      co_return answer;
  }
}

void Behaviour::forget_connection(const PeerId& peer, ConnectionId connection) {
  auto it = servers_.find(peer);
  if (it == servers_.end()) return;
  std::erase(it->second.connections, connection);
  // An entry lives as long as it has a connection or was added by hand; dropping the last of these
  // removes it.
  if (it->second.connections.empty() && !it->second.added_at) servers_.erase(it);
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* identified = std::get_if<PeerIdentified>(&event)) {
    if (!config_.client_enabled) return;
    auto swarm = this->swarm();
    if (!swarm) return;
    std::shared_ptr<Connection> connection;
    for (const auto& c : swarm->connections(identified->peer)) {
      if (c->id() == identified->connection) connection = c;
    }
    if (!connection || connection->is_relayed()) return;
    const bool speaks = std::find(identified->protocols.begin(), identified->protocols.end(),
                                  kProtocolId) != identified->protocols.end();
    if (speaks) {
      auto& ids = servers_[identified->peer].connections;
      // Identification may repeat on one connection, and a duplicate id would be visible to
      // whoever walks the list.
      if (std::find(ids.begin(), ids.end(), identified->connection) == ids.end()) {
        ids.push_back(identified->connection);
      }
    } else {
      // A peer may stop offering the protocol; this takes back the connection recorded when it
      // still did.
      forget_connection(identified->peer, identified->connection);
    }
    if (identified->observed_addr) {
      // Only the IP and the protocols matter (see translate), so the port
      // is dropped and one peer's many outgoing ports take one place.
      Multiaddr observed = identified->observed_addr->without_peer_id();
      auto parts = observed.components();
      for (auto& part : parts) {
        if (part.protocol == Protocol::Tcp || part.protocol == Protocol::Udp) part.value = {0, 0};
      }
      observed = Multiaddr::from_components(std::move(parts));
      if (wanted_address(observed)) {
        // Removing and putting back at the front keeps the list free of duplicates and ordered by
        // last sighting, so trimming drops the address not seen for longest.
        std::erase(observed_, observed);
        observed_.push_front(std::move(observed));
        while (observed_.size() > config_.max_peer_addresses)
          observed_.pop_back();
      }
    }
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    forget_connection(ended->connection->peer(), ended->connection->id());
  } else if (const auto* listening = std::get_if<NewListenAddr>(&event)) {
    // New addresses are worth checking soon, whatever the status says; one
    // of them may be reachable where the others were not, so a private
    // status is trusted a little less.
    if (timer_ && !stopped_ && wanted_address(listening->address)) {
      if (status_.reachability != Reachability::Public && confidence_ > 0) --confidence_;
      // This can only bring the probe forward. With a retry interval of 60 s, one due in 600 s
      // moves to 60 s, while one due in 30 s stays where it is.
      if (next_probe_at_ > Clock::now() + config_.retry_interval) schedule(config_.retry_interval);
    }
  } else if (std::holds_alternative<ExpiredListenAddr>(event) ||
             std::holds_alternative<ExpiredExternalAddr>(event)) {
    const Multiaddr& gone = std::holds_alternative<ExpiredListenAddr>(event)
                                ? std::get<ExpiredListenAddr>(event).address
                                : std::get<ExpiredExternalAddr>(event).address;
    if (status_.reachability == Reachability::Public && status_.address &&
        same_address(*status_.address, gone)) {
      // The address we were reached at is gone; until a probe says
      // otherwise we know nothing.
      StatusChanged changed{status_, NatStatus{}, 0};
      status_ = NatStatus{};
      confidence_ = 0;
      // This handler is not a coroutine and cannot wait for room in the queue, hence push_now
      // instead of push.
      if (events_) events_->push_now(std::move(changed));
      if (timer_ && !stopped_) schedule(config_.retry_interval);
    }
  } else if (std::holds_alternative<HostShutdown>(event)) {
    // The flag goes first, so that the loop woken by the cancel sees it and returns instead of
    // sleeping again.
    stopped_ = true;
    if (timer_) timer_->cancel();
    if (events_) events_->close();
  }
}

}  // namespace tavoku::p2p::autonat
