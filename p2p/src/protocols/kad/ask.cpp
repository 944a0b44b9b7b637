#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/spawn.hpp"

// Asking peers: one request, an iterative lookup, and one request sent to
// several peers at once.
namespace tavoku::p2p::kad {
namespace asio = boost::asio;
namespace {

using TimePoint = Clock::time_point;

// How one request sent to several peers at once is going.
struct Tally {
  explicit Tally(const asio::any_io_executor& executor) : wake(executor) {}
  std::size_t pending = 0;
  std::size_t succeeded = 0;
  asio::steady_timer wake;
};

// What one lookup shares with the requests it has in flight.
struct LookupState {
  LookupState(const asio::any_io_executor& executor, Lookup lookup)
      : lookup(std::move(lookup)), wake(std::make_shared<asio::steady_timer>(executor)) {}
  Lookup lookup;
  std::shared_ptr<asio::steady_timer> wake;
  std::vector<std::pair<PeerId, Result<Message>>> answers;
  std::map<PeerId, TimePoint> asked;  // when each request in flight gives up
};
}  // namespace

Task<Result<Message>> Behaviour::ask(const PeerId& peer, std::vector<Multiaddr> addresses,
                                     Message request, TimePoint until) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm || stopped_) co_return fail(Errc::Shutdown, "host is stopping");
  bool timed_out = false;
  auto connection = swarm->preferred_connection(peer);
  if (!connection) {
    if (addresses.empty()) addresses = swarm->known_addresses(peer);
    if (addresses.empty()) co_return fail(Errc::InvalidArgument, "no address for peer");
    std::optional<PeerId> expected = peer;
    auto dialled = co_await swarm->dial(expected, std::move(addresses));
    if (!dialled) co_return std::unexpected(dialled.error());
    connection = *dialled;
  }
  if (Clock::now() >= until) co_return fail(Errc::Timeout, "kad request timed out");
  const std::vector<std::string> protocols{config_.protocol};
  auto stream = co_await swarm->open_stream(connection, protocols, until);
  if (!stream) co_return std::unexpected(stream.error());
  Deadline deadline(swarm->executor(), until - Clock::now(),
                    [weak = std::weak_ptr<MuxedStream>(stream->stream), &timed_out] {
                      timed_out = true;
                      if (auto s = weak.lock()) s->reset();
                    });
  // One request per stream, and our end of it goes only once the answer is
  // in: a peer that serves several requests on one stream (js-libp2p)
  // resets it when our end comes while it waits for the next request, and
  // a reset that arrives before we have read the answer loses the answer.
  const core::Bytes encoded = length_prefixed(encode(request));
  auto sent = co_await stream->stream->write(encoded);
  const bool answered = request.type != MessageType::AddProvider;
  if (sent && !answered) sent = co_await stream->stream->close_write();
  if (!sent) {
    stream->stream->reset();
    if (timed_out) co_return fail(Errc::Timeout, "kad request timed out");
    co_return std::unexpected(sent.error());
  }
  if (!answered) co_return request;
  auto bytes = co_await read_length_prefixed(*stream->stream, kMaxMessageLen);
  if (!bytes) {
    stream->stream->reset();
    if (timed_out) co_return fail(Errc::Timeout, "kad request timed out");
    co_return std::unexpected(bytes.error());
  }
  // Nothing more is wanted from the peer, so how it takes our end (closing
  // or resetting) no longer matters.
  auto ended = co_await stream->stream->close_write();
  (void)ended;
  auto reply = decode(*bytes);
  if (!reply) {
    stream->stream->reset();
    co_return std::unexpected(reply.error());
  }
  if (reply->type != request.type) {
    stream->stream->reset();
    co_return fail(Errc::Protocol, "kad answer of another type than the request");
  }
  co_return std::move(*reply);
}

void Behaviour::peer_answered(const PeerId& peer, std::span<const Multiaddr> addresses) {
  // Answering proves the peer serves the protocol: it belongs in the table.
  if (!addresses.empty()) {
    insert_peer(peer, addresses);
    return;
  }
  auto swarm = this->swarm();
  std::vector<Multiaddr> known;
  if (swarm) known = swarm->known_addresses(peer);
  insert_peer(peer, known);
}

Task<std::vector<Lookup::Candidate>> Behaviour::lookup(
    core::Bytes target, Message request, TimePoint until,
    std::function<bool(const PeerId&, const Message&)> on_answer, LookupStats* stats) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  std::vector<Lookup::Candidate> none;
  if (!swarm || stopped_) co_return none;
  const Key key = Key::from_bytes(target);
  auto state = std::make_shared<LookupState>(swarm->executor(),
                                             Lookup(local_, key, config_.k, config_.alpha));
  const auto seeds = table_.closest(key, config_.k);
  for (const auto& entry : seeds)
    state->lookup.add(entry.peer, entry.addresses);
  query_timers_.insert(state->wake);
  bool stop = false;
  while (!stopped_ && !stop) {
    while (!state->answers.empty() && !stop) {
      auto answer = std::move(state->answers.front());
      state->answers.erase(state->answers.begin());
      const PeerId& peer = answer.first;
      auto asked = state->asked.find(peer);
      if (asked == state->asked.end()) continue;  // given up on already
      state->asked.erase(asked);
      if (!answer.second) {
        state->lookup.failed(peer);
        // An entry we cannot reach and are not connected to is stale.
        if (!swarm->is_connected(peer)) table_.remove(peer);
        continue;
      }
      state->lookup.succeeded(peer);
      const Message& reply = answer.second.value();
      std::vector<Multiaddr> reached;
      if (const auto* entry = table_.find(peer)) reached = entry->addresses;
      peer_answered(peer, reached);
      const std::size_t hops = state->lookup.hops_of(peer);
      for (const auto& closer : reply.closer_peers) {
        if (closer.id == local_) continue;
        if (!closer.addrs.empty()) swarm->add_known_addresses(closer.id, closer.addrs);
        state->lookup.add(closer.id, closer.addrs, hops + 1);
      }
      if (on_answer && on_answer(peer, reply)) {
        stop = true;
        if (stats) stats->hops = hops;
      }
    }
    const auto now = Clock::now();
    if (stop || now >= until) break;
    // Requests past their own deadline count as failed; a late answer is
    // ignored.
    for (auto it = state->asked.begin(); it != state->asked.end();) {
      if (it->second <= now) {
        state->lookup.failed(it->first);
        it = state->asked.erase(it);
      } else {
        ++it;
      }
    }
    if (state->lookup.finished()) break;
    while (auto candidate = state->lookup.next()) {
      const TimePoint give_up = std::min(until, now + config_.request_timeout);
      state->asked[candidate->peer] = give_up;
      if (stats) ++stats->requests;
      spawn(
          swarm->executor(),
          [](std::shared_ptr<Behaviour> self, std::shared_ptr<LookupState> state, PeerId peer,
             std::vector<Multiaddr> addresses, Message request, TimePoint give_up) -> Task<void> {
            auto reply =
                co_await self->ask(peer, std::move(addresses), std::move(request), give_up);
            state->answers.emplace_back(std::move(peer), std::move(reply));
            state->wake->cancel();
          }(self, state, candidate->peer, candidate->addresses, request, give_up),
          "kad request");
    }
    TimePoint wake_at = until;
    for (const auto& asked : state->asked)
      wake_at = std::min(wake_at, asked.second);
    state->wake->expires_at(wake_at);
    co_await state->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  query_timers_.erase(state->wake);
  co_return state->lookup.closest_succeeded();
}

Task<std::size_t> Behaviour::send_to_all(std::vector<Lookup::Candidate> peers, Message request,
                                         bool expect_answer, TimePoint until) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm || stopped_ || peers.empty()) co_return 0;
  auto tally = std::make_shared<Tally>(swarm->executor());
  auto wake = std::shared_ptr<asio::steady_timer>(tally, &tally->wake);
  query_timers_.insert(wake);
  const TimePoint give_up = std::min(until, Clock::now() + config_.request_timeout);
  for (const auto& peer : peers) {
    ++tally->pending;
    spawn(
        swarm->executor(),
        [](std::shared_ptr<Behaviour> self, std::shared_ptr<Tally> tally, PeerId peer,
           std::vector<Multiaddr> addresses, Message request, bool expect_answer,
           TimePoint until) -> Task<void> {
          auto reply = co_await self->ask(peer, std::move(addresses), request, until);
          bool ok = reply.has_value();
          if (ok && expect_answer) {
            // A put is stored when the peer echoes the record back.
            ok = reply->record && request.record && reply->record->key == request.record->key &&
                 reply->record->value == request.record->value;
          }
          --tally->pending;
          if (ok) ++tally->succeeded;
          tally->wake.cancel();
        }(self, tally, peer.peer, peer.addresses, request, expect_answer, give_up),
        "kad request");
  }
  while (tally->pending > 0 && !stopped_ && Clock::now() < until) {
    tally->wake.expires_at(until);
    co_await tally->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  query_timers_.erase(wake);
  co_return tally->succeeded;
}

}  // namespace tavoku::p2p::kad
