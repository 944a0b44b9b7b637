#include "serve.hpp"

#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "bridge_script.hpp"
#include "content_policy.hpp"
#include "tavoku/app/bridge_messages.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/shell/assets.hpp"

namespace tavoku::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "tavoku_desktop::serve";
// The token's cookie is named after the port: cookies do not tell ports
// apart, and two servers on one machine would overwrite each other's.
constexpr std::string_view kCookiePrefix = "tavoku_token_";

// Just inside the document's <head> element (whatever its attributes or
// case), so the bridge runs before any of the page's scripts; at the very
// start when there is no such tag.
std::size_t bridge_tag_position(std::string_view html) {
  for (std::size_t at = 0; (at = html.find('<', at)) != std::string_view::npos; ++at) {
    if (html.size() - at < 6) break;
    std::string tag(html.substr(at + 1, 5));
    for (char& c : tag)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tag.starts_with("head") &&
        (tag[4] == '>' || std::isspace(static_cast<unsigned char>(tag[4])))) {
      const auto end = html.find('>', at);
      return end == std::string_view::npos ? 0 : end + 1;
    }
  }
  return 0;
}

// One open bridge socket. Replies and events arrive from runtime threads;
// they are posted to the server's single-threaded io_context, which keeps
// the socket's writes in order.
class BridgeClient : public std::enable_shared_from_this<BridgeClient> {
 public:
  explicit BridgeClient(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  websocket::stream<beast::tcp_stream>& socket() { return ws_; }

  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (ec) {
                        self->queue_.clear();
                        return;
                      }
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
};

class Server final : public app::EventSink {
 public:
  Server(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime)
      : bridge_(state, table, runtime, *this),
        script_(bridge_script(websocket_transport(), state.registry_url)),
        registry_url_(state.registry_url) {
    core::ByteArray<32> token;
    core::random_bytes(token);
    token_ = core::to_hex(token);
  }

  void emit(std::string_view event, const app::Json& payload) override {
    const std::string text = app::message_text(app::event_message(event, payload));
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_)
      client->send(text);
  }

  int run(std::uint16_t port) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), port});
    port_ = acceptor.local_endpoint().port();
    // The bridge socket is on this server; the page may be opened under
    // either name the server answers to.
    const std::string port_text = std::to_string(port_);
    const std::string own_sockets[] = {"ws://127.0.0.1:" + port_text,
                                       "ws://localhost:" + port_text};
    csp_ = content_security_policy(registry_url_, own_sockets);
    app::Json hello = app::Json::object();
    hello["url"] = "http://127.0.0.1:" + std::to_string(port_) + "/index.html?token=" + token_;
    std::printf("%s\n", hello.dump().c_str());
    std::fflush(stdout);
    asio::co_spawn(io_, accept(std::move(acceptor)), asio::detached);
    io_.run();
    return 0;
  }

 private:
  awaitable<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) continue;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  std::string cookie_name() const { return std::string(kCookiePrefix) + std::to_string(port_); }

  bool token_matches(std::string_view candidate) const {
    return candidate.size() == token_.size() &&
           sodium_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
  }

  bool authorised(const http::request<http::string_body>& req, bool& from_query) const {
    from_query = false;
    if (auto origin = req.find(http::field::origin); origin != req.end()) {
      const std::string ours = ":" + std::to_string(port_);
      if (origin->value() != "http://127.0.0.1" + ours &&
          origin->value() != "http://localhost" + ours) {
        return false;
      }
    }
    if (auto url = boost::urls::parse_origin_form(req.target()); url) {
      for (auto param : url->params()) {
        if (param.key == "token" && token_matches(param.value)) {
          from_query = true;
          return true;
        }
      }
    }
    if (auto cookies = req.find(http::field::cookie); cookies != req.end()) {
      std::string_view rest = cookies->value();
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ')
          pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == cookie_name() &&
            token_matches(pair.substr(eq + 1))) {
          return true;
        }
      }
    }
    return false;
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& req,
                                            bool set_cookie) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    const std::string_view path = std::string_view(req.target()).substr(0, req.target().find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
    } else if (path == "/__tavoku/bridge.js") {
      res.set(http::field::content_type, "text/javascript; charset=utf-8");
      res.body() = script_;
    } else if (const Asset* asset = find_asset(path)) {
      auto bytes = asset_bytes(*asset);
      if (!bytes) {
        res.result(http::status::internal_server_error);
      } else {
        res.set(http::field::content_type, asset->mime);
        if (asset->path == "/index.html") {
          res.set("Content-Security-Policy", csp_);
          // The window injects the bridge itself; here the page loads it
          // first, from this same origin, so the policy's script-src 'self'
          // covers it.
          bytes->insert(bridge_tag_position(*bytes),
                        "<script src=\"/__tavoku/bridge.js\"></script>");
        }
        res.body() = std::move(*bytes);
      }
    } else {
      res.result(http::status::not_found);
      res.body() = "not found";
    }
    if (set_cookie) {
      res.set(http::field::set_cookie,
              cookie_name() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    // The token travels in the first address: never pass it on.
    res.set("Referrer-Policy", "no-referrer");
    res.prepare_payload();
    // HEAD: the headers of GET, Content-Length included, and no body.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024);
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      bool from_query = false;
      if (!authorised(req, from_query)) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.body() = "forbidden";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        if (std::string_view(req.target()).substr(0, req.target().find('?')) == "/__tavoku/ws") {
          stream.expires_never();
          co_await bridge_session(websocket::stream<beast::tcp_stream>(std::move(stream)), req);
        }
        co_return;
      }
      auto res = respond(req, from_query);
      auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  awaitable<void> bridge_session(websocket::stream<beast::tcp_stream> ws,
                                 const http::request<http::string_body>& req) {
    ws.read_message_max(app::kMaxRequestBytes);
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    auto client = std::make_shared<BridgeClient>(std::move(ws));
    {
      std::lock_guard lock(mutex_);
      clients_.insert(client);
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await client->socket().async_read(buffer, asio::as_tuple(use_awaitable));
      if (rec) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      bridge_.handle(text,
                     [client](const app::Json& reply) { client->send(app::message_text(reply)); });
    }
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }

  asio::io_context io_;
  app::Bridge bridge_;
  const std::string script_;
  const std::string registry_url_;
  std::string csp_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::set<std::shared_ptr<BridgeClient>> clients_;
};

}  // namespace

int run_serve(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime,
              std::uint16_t port) {
  try {
    Server server(state, table, runtime);
    return server.run(port);
  } catch (const std::exception& e) {
    TLOG(ERROR, kTarget, "development server failed", {{"error", std::string(e.what())}});
    return 1;
  }
}

}  // namespace tavoku::shell
