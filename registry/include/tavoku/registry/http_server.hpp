#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tavoku/registry/blocking_pool.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/socket_hub.hpp"
#include "tavoku/registry/ws_session.hpp"

namespace tavoku::registry {

struct HttpOptions {
  std::string bind = "0.0.0.0";
  std::uint16_t port = 3000;
  std::size_t max_body = 64 * 1024;
  // Time a client has to deliver one whole request, and the longest a
  // kept-alive connection may sit idle between requests.
  std::chrono::seconds request_timeout{30};
  // Reverse proxies whose X-Forwarded-For names the client (see
  // forwarded_client_key); empty: every client is its connection's peer.
  std::vector<boost::asio::ip::address> trusted_proxies;
  WsOptions ws;
};

// HTTP/1.1 with keep-alive and the /ws upgrade, on Asio coroutines: one
// coroutine per connection on its own strand, any number of threads
// running the io_context. Every reply carries the CORS headers the page
// needs to call from its own origin.
//
// The service's calls run on the connection's own thread, or, given
// `calls`, on that pool's threads (when the storage waits on a server), so
// that sockets stay served meanwhile; a call the pool refuses is answered
// 503.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, RegistryService& service, SocketHub& hub,
             HttpOptions options, BlockingPool* calls = nullptr);

  // Binds, listens and starts accepting; the port bound (the one the OS
  // picked when asked for 0), or why binding failed.
  std::expected<std::uint16_t, std::string> start();

  // Stops accepting and closes every notification socket.
  void stop();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  RegistryService& service_;
  SocketHub& hub_;
  HttpOptions options_;
  BlockingPool* calls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tavoku::registry
