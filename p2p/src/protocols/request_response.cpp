#include "tavoku/p2p/protocols/request_response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p::request_response {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::request_response";
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads the rest of stream through a CBOR decoder with a limit.
Task<Result<core::Bytes>> read_encoded(MuxedStream& stream, std::size_t max_encoded) {
  cbor::BytesDecoder decoder(max_encoded);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return decoder.finish();
    if (auto fed = decoder.feed({buffer.data(), *n}); !fed) co_return std::unexpected(fed.error());
  }
}

}  // namespace

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    abandon();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() {
  abandon();
}

void ResponseChannel::abandon() {
  if (slot_ && !slot_->response && !slot_->closed) {
    slot_->abandoned = true;
    slot_->changed.notify_all();
  }
  slot_.reset();
}

bool ResponseChannel::respond(core::Bytes response) {
  if (!slot_ || slot_->response || slot_->closed || slot_->abandoned) return false;
  slot_->response = std::move(response);
  slot_->changed.notify_all();
  slot_.reset();
  return true;
}

// Holds one of the connection's places for this protocol while it lives.
struct Behaviour::StreamSlot {
  StreamSlot(std::shared_ptr<Behaviour> owner, std::shared_ptr<Connection> connection)
      : owner(std::move(owner)), connection(std::move(connection)) {
    ++this->connection->protocol_streams(this->owner->slot());
  }
  ~StreamSlot() {
    --connection->protocol_streams(owner->slot());
    if (owner->slot_freed_) owner->slot_freed_->notify_all();
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  std::shared_ptr<Behaviour> owner;
  std::shared_ptr<Connection> connection;
};

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock()) slot_freed_.emplace(s->executor());
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  const PeerId peer = connection->peer();
  if (connection->protocol_streams(slot()) >= config_.max_concurrent_streams) {
    TLOG(DEBUG, kLogTarget, "refusing inbound stream above the limit",
         {{"peer_id", peer.to_text()}, {"protocol", config_.protocol}});
    stream.stream->reset();
    co_return;
  }
  StreamSlot place(self, connection);
  auto response = std::make_shared<detail::ResponseSlot>(swarm->executor());
  bool timed_out = false;
  Deadline deadline(swarm->executor(), config_.request_timeout,
                    [weak = std::weak_ptr<MuxedStream>(stream.stream), response, &timed_out] {
                      timed_out = true;
                      response->closed = true;
                      response->changed.notify_all();
                      if (auto s = weak.lock()) s->reset();
                    });
  auto fail_inbound = [&](Error error) {
    TLOG(DEBUG, kLogTarget, "inbound request failed",
         {{"peer_id", peer.to_text()}, {"error", error.to_string()}});
    stream.stream->reset();
    response->closed = true;
    swarm->emit(InboundFailure{peer, config_.protocol, std::move(error)});
  };

  auto request = co_await read_encoded(*stream.stream, config_.max_request_bytes);
  if (!request) {
    co_return fail_inbound(timed_out ? Error(Errc::Timeout, "request timed out") : request.error());
  }
  co_await swarm->wait_for_event_room();
  if (timed_out) co_return fail_inbound(Error(Errc::Timeout, "request timed out"));
  swarm->emit(InboundRequest{peer, connection->id(), config_.protocol, next_request_id_++,
                             std::move(*request), ResponseChannel(response)});
  while (!response->response && !response->abandoned && !response->closed &&
         !connection->is_closed()) {
    co_await response->changed.wait();
  }
  if (!response->response) {
    co_return fail_inbound(timed_out ? Error(Errc::Timeout, "no response in time")
                                     : Error(Errc::Closed, "request abandoned"));
  }
  response->closed = true;
  const core::Bytes encoded = cbor::encode_bytes(*response->response);
  if (auto sent = co_await stream.stream->write(encoded); !sent) {
    co_return fail_inbound(sent.error());
  }
  co_await stream.stream->close_write();
}

Result<std::uint64_t> Behaviour::send_request(const PeerId& peer, core::Bytes data) {
  auto swarm = this->swarm();
  if (!swarm) return fail(Errc::Shutdown, "host is gone");
  auto connections = swarm->connections(peer);
  if (connections.empty()) return fail(Errc::InvalidArgument, "peer not connected");
  const std::uint64_t id = next_request_id_++;
  asio::co_spawn(
      swarm->executor(),
      [self = shared_from_this(), connection = connections.front(), data = std::move(data),
       id]() mutable -> Task<void> {
        auto response = co_await self->request(connection, std::move(data));
        auto swarm = self->swarm();
        if (!swarm) co_return;
        if (response) {
          swarm->emit(OutboundResponse{connection->peer(), self->config_.protocol, id,
                                       std::move(*response)});
        } else {
          swarm->emit(
              OutboundFailure{connection->peer(), self->config_.protocol, id, response.error()});
        }
      },
      asio::detached);
  return id;
}

Task<Result<core::Bytes>> Behaviour::request(std::shared_ptr<Connection> connection,
                                             core::Bytes data) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  // One deadline for the whole request, waiting for a free place included;
  // once the stream is open it ends the exchange by resetting the stream.
  bool timed_out = false;
  auto current = std::make_shared<std::weak_ptr<MuxedStream>>();
  Deadline deadline(swarm->executor(), config_.request_timeout, [self, current, &timed_out] {
    timed_out = true;
    if (self->slot_freed_) self->slot_freed_->notify_all();
    if (auto s = current->lock()) s->reset();
  });
  while (connection->protocol_streams(slot()) >= config_.max_concurrent_streams) {
    if (timed_out) co_return fail(Errc::Timeout, "no free stream in time");
    if (connection->is_closed()) co_return fail(Errc::Closed, "connection closed");
    co_await slot_freed_->wait();
  }
  StreamSlot place(self, connection);
  const std::vector<std::string> protocols{config_.protocol};
  auto stream = co_await swarm->open_stream(connection, protocols);
  if (!stream)
    co_return std::unexpected(timed_out ? Error(Errc::Timeout, "request timed out")
                                        : stream.error());
  if (timed_out) {
    stream->stream->reset();
    co_return fail(Errc::Timeout, "request timed out");
  }
  *current = stream->stream;
  auto response = co_await exchange(*stream->stream, data);
  if (!response) {
    stream->stream->reset();
    if (timed_out) co_return fail(Errc::Timeout, "request timed out");
  }
  co_return response;
}

Task<Result<core::Bytes>> Behaviour::exchange(MuxedStream& stream, const core::Bytes& data) {
  const core::Bytes encoded = cbor::encode_bytes(data);
  if (auto sent = co_await stream.write(encoded); !sent) {
    co_return std::unexpected(sent.error());
  }
  if (auto closed = co_await stream.close_write(); !closed)
    co_return std::unexpected(closed.error());
  co_return co_await read_encoded(stream, config_.max_response_bytes);
}

}  // namespace tavoku::p2p::request_response
