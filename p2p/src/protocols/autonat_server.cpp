// The serving side of AutoNAT (see autonat.hpp): dialling a peer back at
// the addresses it asks about, within the throttles.
#include <algorithm>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/autonat.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p::autonat {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "tavoku_p2p::autonat";

}  // namespace

std::size_t Behaviour::prune_served(Clock::time_point now) {
  std::erase_if(served_, [&](const ServedProbe& probe) {
    return !probe.under_way && now - probe.started >= config_.throttle_clients_period;
  });
  return served_.size();
}

std::vector<Multiaddr> Behaviour::dialable_for(const Connection& connection,
                                               const PeerInfo& peer) const {
  std::vector<Multiaddr> out;
  auto swarm = this->swarm();
  const auto observed_ip = leading_ip(connection.remote_address());
  if (!swarm || !observed_ip) return out;
  for (const auto& address : peer.addrs) {
    if (out.size() >= config_.max_peer_addresses) break;
    if (address.has(Protocol::P2pCircuit)) continue;
    if (auto named = address.peer_id(); named && *named != connection.peer()) continue;
    Multiaddr plain = address.without_peer_id();
    // Only the IP the request came from: dialling any other would let
    // anyone aim our dials at a third party.
    const auto ip = leading_ip(plain);
    if (!ip || *ip != *observed_ip) continue;
    if (config_.only_global_ips && !is_global(*ip, config_.scope)) continue;
    if (!swarm->can_dial(plain)) continue;
    if (std::find(out.begin(), out.end(), plain) != out.end()) continue;
    out.push_back(std::move(plain));
  }
  return out;
}

Task<Message> Behaviour::serve(const Connection& connection, const Message& request,
                               InboundProbe& report) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  auto answer = [&](ResponseStatus status, std::string text) {
    report.status = status;
    report.error = text;
    return make_dial_response(status, text);
  };
  if (!swarm) co_return answer(ResponseStatus::InternalError, "host is gone");
  if (request.type != MessageType::Dial || !request.dial || !request.dial->peer ||
      !request.dial->peer->id) {
    co_return answer(ResponseStatus::BadRequest, "not a dial request with peer info");
  }
  const auto claimed = PeerId::from_bytes(*request.dial->peer->id);
  if (!claimed || *claimed != connection.peer()) {
    co_return answer(ResponseStatus::BadRequest, "peer id mismatch");
  }
  if (connection.is_relayed()) {
    // The IP a relayed request comes from is the relay's, so there is
    // nothing to check the addresses against.
    co_return answer(ResponseStatus::DialRefused, "relayed connection");
  }
  const auto now = Clock::now();
  const std::size_t all = prune_served(now);
  const auto from_peer = static_cast<std::size_t>(std::count_if(
      served_.begin(), served_.end(), [&](const ServedProbe& p) { return p.peer == *claimed; }));
  if (all >= config_.throttle_clients_global_max ||
      from_peer >= config_.throttle_clients_peer_max) {
    co_return answer(ResponseStatus::DialRefused, "too many dial requests");
  }
  report.addresses = dialable_for(connection, *request.dial->peer);
  if (report.addresses.empty()) {
    co_return answer(ResponseStatus::DialRefused, "no dialable addresses");
  }

  served_.push_back(ServedProbe{report.id, *claimed, now});
  // Dials get two thirds of the probe's time, so the answer still reaches
  // a client that waits as long as we do.
  const auto dial_until = now + config_.timeout * 2 / 3;
  std::string errors;
  std::optional<Multiaddr> reached;
  for (const auto& address : report.addresses) {
    if (stopped_) break;
    auto dialled = co_await swarm->dial_back(*claimed, address, dial_until);
    if (dialled) {
      reached = address;
      break;
    }
    if (!errors.empty()) errors += "; ";
    errors += address.to_string() + ": " + dialled.error().to_string();
    if (Clock::now() >= dial_until) break;
  }
  for (auto& probe : served_) {
    if (probe.id == report.id) probe.under_way = false;
  }
  if (!reached) {
    if (errors.size() > kMaxStatusTextLen) errors.resize(kMaxStatusTextLen);
    co_return answer(ResponseStatus::DialError, errors.empty() ? "shutting down" : errors);
  }
  report.status = ResponseStatus::Ok;
  report.address = reached;
  co_return make_dial_response(ResponseStatus::Ok, {}, reached);
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  const PeerId peer = connection->peer();
  // A peer's requests under way are bounded like its probes, so what it can
  // make us read at once stays small.
  auto& open = inbound_streams_[peer];
  if (open >= config_.throttle_clients_peer_max) {
    TLOG(DEBUG, kLogTarget, "refusing another inbound stream", {{"peer_id", peer.to_text()}});
    stream.stream->reset();
    co_return;
  }
  ++open;
  Deadline deadline(swarm->executor(), config_.timeout,
                    [weak = std::weak_ptr<MuxedStream>(stream.stream)] {
                      if (auto s = weak.lock()) s->reset();
                    });
  InboundProbe report{next_probe_id_++, peer, {}, ResponseStatus::InternalError, std::nullopt, {}};
  auto bytes = co_await read_length_prefixed(*stream.stream, kMaxMessageLen);
  std::optional<Message> response;
  if (!bytes) {
    // Nothing readable came (too long, cut off, reset): no answer either.
    report.status = ResponseStatus::BadRequest;
    report.error = bytes.error().to_string();
    stream.stream->reset();
  } else if (auto request = decode(*bytes); !request) {
    report.status = ResponseStatus::BadRequest;
    report.error = request.error().to_string();
    response = make_dial_response(ResponseStatus::BadRequest, "malformed message");
  } else {
    response = co_await serve(*connection, *request, report);
  }
  if (response) {
    const core::Bytes encoded = length_prefixed(encode(*response));
    if (auto sent = co_await stream.stream->write(encoded); sent) {
      co_await stream.stream->close_write();
    }
  }
  if (auto it = inbound_streams_.find(peer); it != inbound_streams_.end() && --it->second == 0) {
    inbound_streams_.erase(it);
  }
  TLOG(DEBUG, kLogTarget, "served probe", {{"probe", describe(report)}});
  // A peer can make these as fast as it likes: dropped above the bound.
  if (events_) events_->offer(std::move(report));
}

}  // namespace tavoku::p2p::autonat
