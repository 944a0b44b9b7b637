#include "tavoku/p2p/protocols/identify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::identify {
namespace asio = boost::asio;
namespace {
constexpr const char* kLogTarget = "tavoku_p2p::identify";
// Addresses from one peer's record we keep for dialing it later.
constexpr std::size_t kMaxRememberedAddresses = 8;
}  // namespace

struct Behaviour::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor) {}
  std::optional<Result<Info>> result;
  Notifier done;
};

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId)};
}

Info Behaviour::local_info(const Connection& connection) const {
  auto swarm = this->swarm();
  Info info;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  if (swarm) {
    info.public_key = swarm->keypair().encoded_public_key();
    info.listen_addrs = swarm->listen_addresses();
    info.protocols = swarm->supported_protocols();
  }
  info.observed_addr = connection.remote_address();
  return info;
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  const core::Bytes message = length_prefixed(encode(local_info(*connection)));
  if (auto sent = co_await stream.stream->write(message); !sent) co_return;
  // Dropping the stream after our half-close leaves it to the asker to end.
  co_await stream.stream->close_write();
}

Task<Result<Info>> Behaviour::request(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  auto stream = co_await swarm->open_stream(connection, protocols);
  if (!stream) co_return std::unexpected(stream.error());
  co_await stream->stream->close_write();
  auto message = co_await read_length_prefixed(*stream->stream, kMaxMessageLen);
  if (!message) {
    stream->stream->reset();
    co_return std::unexpected(message.error());
  }
  auto info = decode(*message);
  if (!info) {
    stream->stream->reset();
    co_return std::unexpected(info.error());
  }
  // A record that names another key than the one the connection proved
  // is not this peer's; trust nothing in it.
  if (!info->public_key.empty()) {
    auto key = crypto::decode_ed25519_public_key(info->public_key);
    if (key && PeerId::from_public_key(*key) != connection->peer()) {
      stream->stream->reset();
      co_return fail(Errc::Authentication, "identify record names another peer");
    }
  }
  co_return std::move(*info);
}

void Behaviour::on_connection_established(const std::shared_ptr<Connection>& connection) {
  auto swarm = this->swarm();
  if (!swarm) return;
  auto pending = std::make_shared<Pending>(swarm->executor());
  pending_[connection->id()] = pending;
  asio::co_spawn(
      swarm->executor(),
      [self = shared_from_this(), connection, pending]() -> Task<void> {
        auto info = co_await self->request(connection);
        pending->result = info;
        pending->done.notify_all();
        auto swarm = self->swarm();
        if (!swarm) co_return;
        if (!info) {
          TLOG(DEBUG, kLogTarget, "identify request failed",
               {{"peer_id", connection->peer().to_text()}, {"error", info.error().to_string()}});
          co_return;
        }
        const std::size_t n = std::min(info->listen_addrs.size(), kMaxRememberedAddresses);
        swarm->add_known_addresses(connection->peer(), std::span(info->listen_addrs.data(), n));
        swarm->emit(IdentifyReceived{connection->peer(), connection->id(), std::move(*info)});
      },
      asio::detached);
}

void Behaviour::on_connection_closed(const std::shared_ptr<Connection>& connection) {
  auto it = pending_.find(connection->id());
  if (it == pending_.end()) return;
  if (!it->second->result) {
    it->second->result = fail(Errc::Closed, "connection closed");
    it->second->done.notify_all();
  }
  pending_.erase(it);
}

Task<Result<Info>> Behaviour::remote_info(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto it = pending_.find(connection->id());
  if (it == pending_.end()) co_return fail(Errc::Closed, "connection closed");
  auto pending = it->second;
  while (!pending->result)
    co_await pending->done.wait();
  co_return *pending->result;
}

}  // namespace tavoku::p2p::identify
