#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tavoku/registry/socket_admission.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

class SocketHub;

struct WsOptions {
  // A socket quiet for half this long is pinged; one that stays silent for
  // the rest of it is closed.
  std::chrono::seconds idle_timeout{60};
  // Notifications waiting for a slow client; past this the socket is closed
  // and the client, reconnecting, reloads its lists.
  std::size_t queue_limit = 256;
};

// One open notification socket. Clients send nothing, so reading only
// serves control frames and notices the close; writes go out one at a
// time in the order queued. Everything runs on the socket's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  WsSession(boost::beast::tcp_stream stream, WsOptions options);

  // Completes the upgrade of `request`, attaches the session to the hub
  // under the grant's account and serves the socket until it closes. The
  // coroutine owns the session through `self` and the grant's place among
  // the open sockets until it ends.
  static boost::asio::awaitable<void> run(
      std::shared_ptr<WsSession> self,
      boost::beast::http::request<boost::beast::http::string_body> request, SocketHub& hub,
      SocketGrant grant);

  // Queues one text message; callable from any thread.
  void deliver(std::shared_ptr<const std::string> message);

  // Closes the socket from any thread.
  void close();

  // The socket's strand.
  Stream::executor_type get_executor() { return ws_.get_executor(); }

 private:
  static boost::asio::awaitable<void> write_queued(std::shared_ptr<WsSession> self);

  Stream ws_;
  WsOptions options_;
  // Touched only on the strand. A vector rather than a deque: an idle
  // socket should hold no allocation for it.
  std::vector<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
};

}  // namespace tavoku::registry
