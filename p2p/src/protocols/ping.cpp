#include "tavoku/p2p/protocols/ping.hpp"

#include "tavoku/core/random.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::p2p::ping {

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId)};
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  (void)connection;
  core::ByteArray<kPayloadLen> payload;
  // The pinger may reuse the stream for many pings; echo until it stops.
  for (;;) {
    auto read = co_await read_exact(*stream.stream, payload);
    if (!read) break;
    if (!co_await stream.stream->write(payload)) break;
  }
  co_await stream.stream->close_write();
}

Task<Result<std::chrono::steady_clock::duration>> Behaviour::ping(
    std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  auto stream = co_await swarm->open_stream(connection, protocols);
  if (!stream) co_return std::unexpected(stream.error());
  const auto payload = core::random_array<kPayloadLen>();
  const auto start = std::chrono::steady_clock::now();
  if (auto sent = co_await stream->stream->write(payload); !sent) {
    co_return std::unexpected(sent.error());
  }
  core::ByteArray<kPayloadLen> echo;
  auto read = co_await read_exact(*stream->stream, echo);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_await stream->stream->close_write();
  if (!read) co_return std::unexpected(read.error());
  if (echo != payload) co_return fail(Errc::Protocol, "ping echo differs");
  co_return elapsed;
}

}  // namespace tavoku::p2p::ping
