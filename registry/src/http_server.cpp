/*
 * Serves the registry over HTTP and hands WebSocket upgrades on to sessions. start opens the
 * listening socket and spawns accept_loop, which gives each connection a serve coroutine on a
 * strand of its own. serve reads requests one after another, answers OPTIONS itself, passes the
 * others to RegistryService through run_call and writes the replies. An accepted upgrade at /ws
 * moves the connection into a WsSession and ends serve. With a BlockingPool the service calls run
 * on its threads; without one they run on the io_context's threads.
 */
#include "tavoku/registry/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/registry/client_key.hpp"

namespace tavoku::registry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes co_await return the error code in a tuple instead of throwing, so timeouts and resets are
// ordinary branches below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "tavoku_registry::http";

using Response = http::response<http::string_body>;

// No cookies or credentials are involved (signatures authenticate), so
// any origin may call.
void add_common_headers(Response& res) {
  res.set(http::field::server, "tavoku-registry");
  res.set(http::field::access_control_allow_origin, "*");
}

// version and keep_alive normally repeat what the request asked for, so that the reply suits the
// client's HTTP version.
Response json_response(const ApiReply& reply, unsigned version, bool keep_alive) {
  Response res{static_cast<http::status>(reply.status), version};
  add_common_headers(res);
  res.set(http::field::content_type, "application/json");
  // Replies can hold storage keys; nothing along the way should keep them.
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

// Answers the question a browser asks before a cross-origin JSON POST: which methods and headers
// are allowed.
Response preflight_response(unsigned version, bool keep_alive) {
  Response res{http::status::no_content, version};
  add_common_headers(res);
  res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  // Browsers may reuse the answer for 600 seconds, ten minutes, before asking again.
  res.set(http::field::access_control_max_age, "600");
  // A 204 has no body and, by the rules of HTTP, no Content-Length either.
  res.keep_alive(keep_alive);
  return res;
}

// "/ws?a=b" gives "/ws". Without a question mark find returns npos and substr keeps the whole
// target. The result is a view into target.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Every X-Forwarded-For value of `request`, in order, joined by commas.
std::string forwarded_for(const http::request<http::string_body>& request) {
  // The header may stand on several lines: "a" and then "b, c" become "a,b, c". The order has to
  // be kept because the client is looked for from the end of the list.
  std::string joined;
  auto range = request.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(it->value());
  }
  return joined;
}

// Runs `call` on `pool` when there is one, here otherwise; nullopt when the
// pool refused it (too many waiting) or it failed.
template <class Call>
asio::awaitable<std::optional<std::invoke_result_t<Call&>>> run_call(BlockingPool* pool,
                                                                     Call call) {
  // Without a pool the call holds this io thread until it returns.
  if (pool == nullptr) co_return call();
  // The calls made below capture serve's locals by reference; those stay alive because serve is
  // suspended until the result is in.
  auto running = pool->run(std::move(call));
  auto result = co_await std::move(running);
  co_return result;
}

// Sent for a full pool and for a call that failed in it alike, since run_call gives nullopt for
// both.
const ApiError kBusy{503, "server busy, try again later"};

}  // namespace

// Opens nothing yet; start does. A null calls means there is no pool.
HttpServer::HttpServer(asio::io_context& io, RegistryService& service, SocketHub& hub,
                       HttpOptions options, BlockingPool* calls)
    : io_(io),
      service_(service),
      hub_(hub),
      options_(std::move(options)),
      calls_(calls),
      acceptor_(io) {}

// Returns the port in use, or a message for the operator. Each step runs only if those before it
// left ec clear, so the message carries the first error.
std::expected<std::uint16_t, std::string> HttpServer::start() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.bind, ec);
  if (ec) return std::unexpected("invalid bind address " + options_.bind);
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("cannot listen on " + options_.bind + ":" +
                           std::to_string(options_.port) + ": " + ec.message());
  }
  // Read back from the socket because with port 0 the system picks the number.
  const auto port = acceptor_.local_endpoint(ec).port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  return port;
}

void HttpServer::stop() {
  // Posted so that the acceptor is closed from a thread running the io_context, not from the
  // caller. The handler captures this, so the server has to outlive it.
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  hub_.close_all();
}

asio::awaitable<void> HttpServer::accept_loop() {
  while (acceptor_.is_open()) {
    // The strand keeps one connection's handlers from running at the same time, though several
    // threads run the io_context.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kUseTuple);
    // Closing the acceptor ends a waiting accept with this error; it is the normal way out.
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, most likely: wait a moment instead of spinning.
      TLOG(WARN, kTarget, "accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Taken before the move, since the order in which the call's arguments are evaluated is not
    // fixed.
    auto executor = socket.get_executor();
    // An exception that escapes serve ends that connection alone and is logged here.
    asio::co_spawn(executor, serve(std::move(socket)), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        TLOG(ERROR, kTarget, "connection failed", {{"error", e.what()}});
      }
    });
  }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  beast::error_code ec;
  // This fails if the client is already gone. Such connections share the key "unknown" and never
  // count as proxied.
  const auto remote = socket.remote_endpoint(ec);
  // Per-address limits count IPv6 clients by their /64 (see client_key).
  // Behind a trusted proxy one connection carries many clients' requests,
  // so each request names its own.
  const std::string peer_client = ec ? std::string("unknown") : client_key(remote.address());
  const bool proxied = !ec && is_trusted_proxy(remote.address(), options_.trusted_proxies);
  beast::tcp_stream stream(std::move(socket));
  // Outlives the loop's passes because a read may bring in the start of the next request, which
  // must not be lost.
  beast::flat_buffer buffer;

  while (true) {
    // A parser reads a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.max_body);
    // One deadline spans the wait for a request, its header and its body, so sending a byte now
    // and then does not extend it.
    stream.expires_after(options_.request_timeout);

    // The header is read on its own because a client that sent "Expect: 100-continue" may hold
    // back the body until it gets the go-ahead below.
    auto [read_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (!read_error && parser.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [write_error, n] = co_await http::async_write(stream, go_on, kUseTuple);
      read_error = write_error;
    }
    if (!read_error && !parser.is_done()) {
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      read_error = body_error;
    }
    // Only errors from the HTTP parser itself, such as body_limit, get a reply; errors of the
    // socket end the loop, as nobody is left to read one.
    if (read_error) {
      // A clean close between requests, a timeout or a reset: nothing to say.
      if (read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
          read_error.category() != http::make_error_code(http::error::end_of_stream).category()) {
        break;
      }
      const bool too_big = read_error == http::error::body_limit;
      const bool header_too_big = read_error == http::error::header_limit;
      const ApiReply reply =
          error_reply(too_big          ? ApiError{413, "request body too large"}
                      : header_too_big ? ApiError{431, "request header too large"}
                                       : ApiError{400, "malformed HTTP request"});
      // 11 stands for HTTP/1.1, as the request's own version may not have been read. The
      // connection is closed because it is unclear where the next request would begin.
      auto res = json_response(reply, 11, false);
      stream.expires_after(options_.request_timeout);
      co_await http::async_write(stream, res, kUseTuple);
      break;
    }

    // Writing the reply gets a full period of its own.
    stream.expires_after(options_.request_timeout);
    // request, and target below, refer to memory held by parser, so parser has to live until the
    // reply is written.
    auto& request = parser.get();
    const std::string client =
        proxied ? forwarded_client_key(remote.address(), options_.trusted_proxies,
                                       forwarded_for(request))
                : peer_client;
    const bool keep_alive = request.keep_alive();
    const std::string_view target = request.target();

    if (path_of(target) == "/ws") {
      if (!beast::websocket::is_upgrade(request)) {
        auto res = json_response(error_reply({426, "websocket upgrade required"}),
                                 request.version(), keep_alive);
        auto [write_error, n] = co_await http::async_write(stream, res, kUseTuple);
        if (write_error || !keep_alive) break;
        continue;
      }
      auto authorize = [&] { return service_.authorize_socket(target, client); };
      auto authorizing = run_call(calls_, authorize);
      auto authorized = co_await std::move(authorizing);
      // Waiting for the pool may have used up the deadline, so the write gets a new one.
      stream.expires_after(options_.request_timeout);
      // Two layers: the outer is empty when the pool gave no result, the inner holds the service's
      // refusal.
      if (!authorized || !*authorized) {
        const auto& error = authorized ? authorized->error() : kBusy;
        auto res = json_response(error_reply(error), request.version(), false);
        co_await http::async_write(stream, res, kUseTuple);
        break;
      }
      auto& grant = *authorized;
      // The socket gets a coroutine of its own and this one ends, so an
      // idle socket keeps nothing of the HTTP exchange alive. The grant's
      // ticket goes with it and holds the socket's place until it ends.
      auto session = std::make_shared<WsSession>(std::move(stream), options_.ws);
      // Read first because the call below moves session, which would leave the pointer null.
      auto executor = session->get_executor();
      asio::co_spawn(executor,
                     WsSession::run(std::move(session), parser.release(), hub_, std::move(*grant)),
                     asio::detached);
      co_return;
    }

    Response res;
    if (request.method() == http::verb::options) {
      res = preflight_response(request.version(), keep_alive);
    } else {
      const std::string_view method = request.method_string();
      // target still has its query here, for the service to read; only the log line below cuts it
      // off.
      auto handle = [&] { return service_.handle({method, target, request.body(), client}); };
      auto handling = run_call(calls_, handle);
      const auto handled = co_await std::move(handling);
      stream.expires_after(options_.request_timeout);
      // A busy reply leaves the connection open if the client asked for that, so it can try again
      // on it.
      const ApiReply reply = handled ? *handled : error_reply(kBusy);
      res = json_response(reply, request.version(), keep_alive);
      TLOG(DEBUG, kTarget, "request",
           {{"method", method}, {"path", path_of(target)}, {"status", reply.status}});
    }
    auto [write_error, n] = co_await http::async_write(stream, res, kUseTuple);
    if (write_error || !keep_alive) break;
  }
  // Tells the client that no more is coming; the socket closes when stream is destroyed. An error
  // no longer matters.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tavoku::registry
