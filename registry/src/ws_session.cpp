/*
 * Serves one WebSocket from handshake to close and pushes text messages to its client. run accepts
 * the upgrade, registers the session with the hub and then reads until the socket fails. deliver
 * and close post their work to the socket's executor, where deliver appends to queue_ and starts
 * write_queued if no writer is active. The queue and the writing_ flag have no lock, so that
 * executor must run one handler at a time.
 */
#include "tavoku/registry/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/registry/socket_hub.hpp"

namespace tavoku::registry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "tavoku_registry::ws";
// Clients send nothing; anything bigger than this is not a client of ours.
constexpr std::size_t kMaxIncoming = 1024;

}  // namespace

WsSession::WsSession(beast::tcp_stream stream, WsOptions options)
    : ws_(std::move(stream)), options_(options) {}

// The parameters taken by value live in the coroutine frame, so session, request and grant last as
// long as run needs them. The hub is only referenced and must outlive the coroutine.
asio::awaitable<void> WsSession::run(std::shared_ptr<WsSession> self,
                                     beast::http::request<beast::http::string_body> request,
                                     SocketHub& hub, SocketGrant grant) {
  const AccountId account = grant.account;
  auto& ws = self->ws_;
  // The WebSocket keeps its own timers from here on.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(10);
  timeout.idle_timeout = self->options_.idle_timeout;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "tavoku-registry");
  }));
  ws.read_message_max(kMaxIncoming);
  ws.text(true);

  {
    auto [ec] = co_await ws.async_accept(request, kUseTuple);
    if (ec) co_return;
  }
  request = {};  // the upgrade's headers are not needed any more
  // Registering after the handshake keeps the hub from handing over messages while async_accept is
  // still running.
  hub.add(account, self);
  TLOG(DEBUG, kTarget, "socket opened", {{"account", account}});

  beast::flat_buffer buffer;
  while (true) {
    // Beast answers pings and close frames inside a read, so one must stay pending even though the
    // payload is thrown away. Closing the socket makes it fail, which leads to the removal below.
    auto [ec, bytes] = co_await ws.async_read(buffer, kUseTuple);
    if (ec) break;
    buffer.clear();
  }
  hub.remove(account, self.get());
  TLOG(DEBUG, kTarget, "socket closed", {{"account", account}});
}

void WsSession::deliver(std::shared_ptr<const std::string> message) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), message = std::move(message)]() mutable {
               // The message being written still counts, as it leaves the queue only after its
               // write. With a limit of 2, one may be in flight and one waiting; a third closes
               // the socket.
               if (self->queue_.size() >= self->options_.queue_limit) {
                 TLOG(WARN, kTarget, "closing a socket that does not keep up");
                 beast::error_code ignored;
                 beast::get_lowest_layer(self->ws_).socket().close(ignored);
                 return;
               }
               self->queue_.push_back(message);
               if (!self->writing_) {
                 self->writing_ = true;
                 // Fetched on its own line because the call below moves self away, and argument
                 // evaluation order is unspecified.
                 auto executor = self->ws_.get_executor();
                 asio::co_spawn(executor, write_queued(std::move(self)), asio::detached);
               }
             });
}

void WsSession::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
}

asio::awaitable<void> WsSession::write_queued(std::shared_ptr<WsSession> self) {
  auto& queue = self->queue_;
  while (!queue.empty()) {
    // This copy of the pointer keeps the text alive during the write, while deliver may append to
    // the queue and relocate its elements.
    const auto message = queue.front();
    auto [ec, bytes] = co_await self->ws_.async_write(asio::buffer(*message), kUseTuple);
    if (ec) {
      queue.clear();
      break;
    }
    queue.erase(queue.begin());
  }
  // Nothing suspends between finding the queue empty and this line, so no message can slip in
  // without a writer.
  self->writing_ = false;
}

}  // namespace tavoku::registry
