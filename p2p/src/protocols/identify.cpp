#include "tavoku/p2p/protocols/identify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/notifier.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::identify {
namespace asio = boost::asio;
namespace {
constexpr const char* kLogTarget = "tavoku_p2p::identify";
}  // namespace

// One connection's identify state: the first answer (which remote_info
// waits for) and the timer between asks.
struct Behaviour::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor), timer(executor) {}
  std::optional<Result<Info>> result;
  Notifier done;
  asio::steady_timer timer;
  bool stopped = false;
};

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock())
    events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
}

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
    info.listen_addrs = swarm->advertised_addresses();
    info.protocols = swarm->supported_protocols();
  }
  info.observed_addr = connection.remote_address();
  return info;
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  Deadline deadline(swarm->executor(), config_.timeout,
                    [weak = std::weak_ptr<MuxedStream>(stream.stream)] {
                      if (auto s = weak.lock()) s->reset();
                    });
  const core::Bytes message = length_prefixed(encode(local_info(*connection)));
  if (auto sent = co_await stream.stream->write(message); !sent) co_return;
  // Dropping the stream after our half-close leaves it to the asker to
  // end; the muxer resets it if the asker never does.
  co_await stream.stream->close_write();
}

Task<Result<Info>> Behaviour::request(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  const auto until = std::chrono::steady_clock::now() + config_.timeout;
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  auto stream = co_await swarm->open_stream(connection, protocols, until);
  if (!stream) co_return std::unexpected(stream.error());
  bool timed_out = false;
  Deadline deadline(swarm->executor(), until - std::chrono::steady_clock::now(),
                    [weak = std::weak_ptr<MuxedStream>(stream->stream), &timed_out] {
                      timed_out = true;
                      if (auto s = weak.lock()) s->reset();
                    });
  co_await stream->stream->close_write();
  auto message = co_await read_length_prefixed(*stream->stream, kMaxMessageLen);
  if (!message) {
    stream->stream->reset();
    if (timed_out) co_return fail(Errc::Timeout, "identify timed out");
    co_return std::unexpected(message.error());
  }
  auto info = decode(*message);
  if (!info) {
    stream->stream->reset();
    co_return std::unexpected(info.error());
  }
  // A record that names another key than the one the connection proved
  // (or a key we cannot read) is not this peer's; trust nothing in it.
  if (!info->public_key.empty()) {
    auto key = crypto::decode_ed25519_public_key(info->public_key);
    if (!key || PeerId::from_public_key(*key) != connection->peer()) {
      stream->stream->reset();
      co_return fail(Errc::Authentication, "identify record names another key than the peer's");
    }
  }
  co_return std::move(*info);
}

Task<void> Behaviour::identify_loop(std::shared_ptr<Connection> connection,
                                    std::shared_ptr<Pending> pending) {
  auto self = shared_from_this();
  for (bool first = true;; first = false) {
    if (!first) {
      pending->timer.expires_after(config_.interval);
      co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (pending->stopped) co_return;
    auto info = co_await request(connection);
    if (first) {
      pending->result = info;
      pending->done.notify_all();
    }
    auto swarm = this->swarm();
    if (pending->stopped || !swarm) co_return;
    if (!info) {
      TLOG(DEBUG, kLogTarget, "identify request failed",
           {{"peer_id", connection->peer().to_text()}, {"error", info.error().to_string()}});
      continue;
    }
    swarm->report_peer_identified(PeerIdentified{
        connection->peer(), connection->id(), info->protocol_version, info->agent_version,
        info->protocols, info->listen_addrs, info->observed_addr});
    // Named first: g++ 12 mishandles class temporaries inside co_await.
    Event received = Received{connection->peer(), connection->id(), std::move(*info)};
    co_await events_->push(std::move(received));
  }
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  auto stop = [](Pending& pending) {
    pending.stopped = true;
    pending.timer.cancel();
    if (!pending.result) {
      pending.result = fail(Errc::Closed, "connection closed");
      pending.done.notify_all();
    }
  };
  if (const auto* opened = std::get_if<ConnectionOpened>(&event)) {
    auto swarm = this->swarm();
    if (!swarm) return;
    auto pending = std::make_shared<Pending>(swarm->executor());
    pending_[opened->connection->id()] = pending;
    spawn(swarm->executor(), identify_loop(opened->connection, pending), "identify",
          [weak = std::weak_ptr<Connection>(opened->connection)] {
            if (auto c = weak.lock()) c->muxer().close();
          });
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    auto it = pending_.find(ended->connection->id());
    if (it == pending_.end()) return;
    stop(*it->second);
    pending_.erase(it);
  } else if (std::holds_alternative<HostShutdown>(event)) {
    for (auto& [id, pending] : pending_)
      stop(*pending);
    pending_.clear();
    events_->close();
  }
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
