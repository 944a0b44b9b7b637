#include "tavoku/p2p/protocols/ping.hpp"

#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p::ping {
namespace {
constexpr const char* kLogTarget = "tavoku_p2p::ping";
}  // namespace

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId)};
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  const PeerId peer = connection->peer();
  auto& count = inbound_streams_[peer];
  if (count >= config_.max_inbound_streams_per_peer) {
    TLOG(DEBUG, kLogTarget, "refusing another inbound ping stream", {{"peer_id", peer.to_text()}});
    stream.stream->reset();
    co_return;
  }
  ++count;
  core::ByteArray<kPayloadLen> payload;
  // The pinger may reuse the stream for many pings; echo until it stops,
  // or until it leaves the stream silent too long.
  for (;;) {
    Deadline idle(swarm->executor(), config_.inbound_idle,
                  [weak = std::weak_ptr<MuxedStream>(stream.stream)] {
                    if (auto s = weak.lock()) s->reset();
                  });
    auto read = co_await read_exact(*stream.stream, payload);
    if (!read) break;
    if (!co_await stream.stream->write(payload)) break;
  }
  co_await stream.stream->close_write();
  if (auto it = inbound_streams_.find(peer); it != inbound_streams_.end() && --it->second == 0) {
    inbound_streams_.erase(it);
  }
}

Task<Result<std::chrono::steady_clock::duration>> Behaviour::ping(
    std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  auto stream = co_await swarm->open_stream(connection, protocols, start + config_.timeout);
  if (!stream) co_return std::unexpected(stream.error());
  bool timed_out = false;
  Deadline deadline(swarm->executor(), config_.timeout - (std::chrono::steady_clock::now() - start),
                    [weak = std::weak_ptr<MuxedStream>(stream->stream), &timed_out] {
                      timed_out = true;
                      if (auto s = weak.lock()) s->reset();
                    });
  const auto payload = core::random_array<kPayloadLen>();
  const auto sent_at = std::chrono::steady_clock::now();
  if (auto sent = co_await stream->stream->write(payload); !sent) {
    if (timed_out) co_return fail(Errc::Timeout, "ping timed out");
    co_return std::unexpected(sent.error());
  }
  core::ByteArray<kPayloadLen> echo;
  auto read = co_await read_exact(*stream->stream, echo);
  const auto elapsed = std::chrono::steady_clock::now() - sent_at;
  if (timed_out) co_return fail(Errc::Timeout, "ping timed out");
  co_await stream->stream->close_write();
  if (!read) co_return std::unexpected(read.error());
  if (echo != payload) co_return fail(Errc::Protocol, "ping echo differs");
  co_return elapsed;
}

}  // namespace tavoku::p2p::ping
