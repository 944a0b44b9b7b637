#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"

// Answering peers' requests on inbound streams.
namespace tavoku::p2p::kad {
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::kad";

using TimePoint = Clock::time_point;

// Holds one of the connection's inbound stream places for as long as a
// stream is served.
class StreamPlace {
 public:
  StreamPlace(std::shared_ptr<Connection> connection, std::size_t slot)
      : connection_(std::move(connection)), slot_(slot) {
    ++connection_->protocol_streams(slot_);
  }
  ~StreamPlace() { --connection_->protocol_streams(slot_); }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  std::shared_ptr<Connection> connection_;
  std::size_t slot_;
};

std::chrono::seconds remaining(TimePoint expires, TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(expires - now);
}
// Peers with many long addresses could make an answer longer than askers
// read; the farthest peers give way until it fits.
core::Bytes encode_within_limit(Message& message) {
  core::Bytes encoded = encode(message);
  while (encoded.size() > kMaxMessageLen &&
         (!message.closer_peers.empty() || !message.provider_peers.empty())) {
    auto& list = message.closer_peers.empty() ? message.provider_peers : message.closer_peers;
    list.pop_back();
    encoded = encode(message);
  }
  return encoded;
}

}  // namespace

struct Behaviour::Reply {
  enum class Kind : std::uint8_t { Answer, Nothing, Refuse };
  Kind kind = Kind::Refuse;
  Message message;
};

std::vector<PeerInfo> Behaviour::closer_peers(core::ByteView key, const PeerId& asker) {
  auto swarm = this->swarm();
  std::vector<PeerInfo> out;
  for (auto& entry : table_.closest(Key::from_bytes(key), config_.k + 1)) {
    if (entry.peer == asker || out.size() >= config_.k) continue;
    const bool connected = swarm && swarm->is_connected(entry.peer);
    out.push_back(PeerInfo{entry.peer, std::move(entry.addresses),
                           connected ? ConnectionType::Connected : ConnectionType::NotConnected});
  }
  return out;
}

Behaviour::Reply Behaviour::answer(const PeerId& from, const Message& request) {
  using Kind = Reply::Kind;
  auto swarm = this->swarm();
  const auto now = Clock::now();
  Reply reply;
  reply.kind = Kind::Answer;
  reply.message.type = request.type;
  reply.message.key = request.key;
  switch (request.type) {
    case MessageType::FindNode:
      reply.message.closer_peers = closer_peers(request.key, from);
      return reply;
    case MessageType::GetValue:
      if (const auto* stored = store_.get(request.key, now)) {
        Record record;
        record.key = stored->key;
        record.value = stored->value;
        record.publisher = stored->publisher;
        record.ttl_seconds = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(remaining(stored->expires, now).count(), 0, UINT32_MAX));
        reply.message.record = std::move(record);
      }
      reply.message.closer_peers = closer_peers(request.key, from);
      return reply;
    case MessageType::PutValue: {
      if (!request.record || request.record->key != request.key || request.key.empty()) {
        reply.kind = Kind::Refuse;
        return reply;
      }
      const Record& record = *request.record;
      auto ttl = config_.record_ttl;
      if (record.ttl_seconds) ttl = std::min(ttl, std::chrono::seconds(*record.ttl_seconds));
      // Nobody stores records in our name: that would make them ours to
      // keep alive.
      std::optional<PeerId> publisher = record.publisher;
      if (publisher == local_) publisher = from;
      auto stored = store_.put(StoredRecord{record.key, record.value, publisher, now + ttl});
      if (!stored) {
        TLOG(DEBUG, kLogTarget, "record not stored",
             {{"peer_id", from.to_text()}, {"error", stored.error().to_string()}});
        reply.kind = Kind::Refuse;
        return reply;
      }
      reply.message = request;
      return reply;
    }
    case MessageType::GetProviders:
      for (const auto& provider : store_.providers(request.key, now)) {
        PeerInfo info{provider, {}, ConnectionType::NotConnected};
        if (swarm) {
          info.addrs =
              provider == local_ ? swarm->advertised_addresses() : swarm->known_addresses(provider);
          if (info.addrs.size() > kMaxDecodedAddrs) info.addrs.resize(kMaxDecodedAddrs);
          if (swarm->is_connected(provider)) info.connection = ConnectionType::Connected;
        }
        reply.message.provider_peers.push_back(std::move(info));
      }
      reply.message.closer_peers = closer_peers(request.key, from);
      return reply;
    case MessageType::AddProvider:
      reply.kind = Kind::Nothing;
      if (request.key.empty()) return reply;
      // Only the sender can announce itself; others it names are ignored.
      for (const auto& provider : request.provider_peers) {
        if (provider.id != from) continue;
        auto added =
            store_.add_provider(ProviderRecord{request.key, from, now + config_.provider_ttl});
        if (!added) {
          TLOG(DEBUG, kLogTarget, "provider not stored",
               {{"peer_id", from.to_text()}, {"error", added.error().to_string()}});
        } else if (swarm && !provider.addrs.empty()) {
          swarm->add_known_addresses(from, provider.addrs);
        }
        break;
      }
      return reply;
    case MessageType::Ping:
      break;
  }
  reply.kind = Kind::Refuse;
  return reply;
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm || stopped_) co_return;
  const PeerId peer = connection->peer();
  // A stream opened just before we went to client mode, or more streams
  // than we serve at once.
  if (mode_ == Mode::Client ||
      connection->protocol_streams(slot()) >= config_.max_inbound_streams) {
    TLOG(DEBUG, kLogTarget, "refusing inbound stream", {{"peer_id", peer.to_text()}});
    stream.stream->reset();
    co_return;
  }
  StreamPlace place(connection, slot());
  for (std::size_t served = 0; served < config_.max_requests_per_stream; ++served) {
    Result<core::Bytes> bytes = fail(Errc::Timeout, "");
    {
      Deadline idle(swarm->executor(), config_.inbound_idle_timeout,
                    [weak = std::weak_ptr<MuxedStream>(stream.stream)] {
                      if (auto s = weak.lock()) s->reset();
                    });
      bytes = co_await read_length_prefixed(*stream.stream, kMaxMessageLen);
    }
    if (!bytes) {
      // The asker finishing its side is how a stream normally ends; a reset
      // then could discard the answer before the asker has read it.
      if (bytes.error().code() == Errc::Closed) break;
      TLOG(DEBUG, kLogTarget, "inbound request failed",
           {{"peer_id", peer.to_text()}, {"error", bytes.error().to_string()}});
      stream.stream->reset();
      co_return;
    }
    auto request = decode(*bytes);
    if (!request) {
      TLOG(DEBUG, kLogTarget, "malformed inbound request",
           {{"peer_id", peer.to_text()}, {"error", request.error().to_string()}});
      stream.stream->reset();
      co_return;
    }
    if (stopped_ || mode_ == Mode::Client) {
      stream.stream->reset();
      co_return;
    }
    Reply reply = answer(peer, *request);
    if (reply.kind == Reply::Kind::Refuse) {
      TLOG(DEBUG, kLogTarget, "refusing inbound request",
           {{"peer_id", peer.to_text()}, {"type", std::string(to_string(request->type))}});
      stream.stream->reset();
      co_return;
    }
    if (reply.kind == Reply::Kind::Nothing) continue;
    const core::Bytes encoded = length_prefixed(encode_within_limit(reply.message));
    Result<void> sent = fail(Errc::Timeout, "");
    {
      Deadline writing(swarm->executor(), config_.request_timeout,
                       [weak = std::weak_ptr<MuxedStream>(stream.stream)] {
                         if (auto s = weak.lock()) s->reset();
                       });
      sent = co_await stream.stream->write(encoded);
    }
    if (!sent) {
      stream.stream->reset();
      co_return;
    }
  }
  co_await stream.stream->close_write();
}

}  // namespace tavoku::p2p::kad
