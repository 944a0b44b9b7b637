/*
 * Turns the parsed options into a running node and gives the commands their output and their end.
 * A command makes a host, which draws its identity from the seed or a fresh key, then opens its
 * listen addresses. Results and errors both leave through one printer as JSON lines on standard
 * output. A command that stays up then awaits the stop, where a signal and the end of standard
 * input set one shared flag and wake one notifier.
 */
#include "peer_common.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::tools::peer {
namespace asio = boost::asio;
using nlohmann::json;

void print(const json& object) {
  // What peers send (topics, record values) may not be UTF-8; such bytes
  // are printed as replacement characters rather than stopping the tool.
  const std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so the
  // only raw newline is the one that ends the record.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_error(const std::string& error) {
  json out;
  out["event"] = "error";
  out["error"] = error;
  print(out);
}

void put_bytes(json& out, const std::string& name, core::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The bytes 68 69 under "data" give "data": "hi" and "data_hex": "6869".
  out[name] = core::is_valid_utf8(text) ? json(std::string(text)) : json(nullptr);
  out[name + "_hex"] = core::to_hex(bytes);
}

json nullable(const std::optional<p2p::Multiaddr>& address) {
  return address ? json(address->to_string()) : json(nullptr);
}

json texts(const std::vector<p2p::Multiaddr>& addresses) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  json out = json::array();
  for (const auto& address : addresses)
    out.push_back(address.to_string());
  return out;
}

std::shared_ptr<core::Identity> make_identity(const Options& options) {
  // With a seed the identity follows from the seed alone, so it repeats between runs; without one
  // each call generates another.
  if (options.seed) {
    return std::make_shared<core::Identity>(
        core::Identity::from_secret(core::SecretBytes<32>(*options.seed)));
  }
  return std::make_shared<core::Identity>(core::Identity::generate());
}

std::optional<Host> make_host(asio::io_context& io, const Options& options, bool local_discovery) {
  node::NodeOptions node_options;
  node_options.network.upnp = false;
  node_options.network.mdns = local_discovery;
  auto created =
      node::Node::create(io.get_executor(), make_identity(options), std::move(node_options));
  if (!created) {
    print_error(created.error().to_string());
    return std::nullopt;
  }
  // On a network without confirmed external addresses (a laboratory, a
  // LAN) the DHT would stay a client; the user may say otherwise.
  if (options.kad_mode == "server") {
    // Any other text, "auto" included, leaves the mode as the node set it up.
    created->node->members().kademlia->set_mode(p2p::kad::Mode::Server);
  } else if (options.kad_mode == "client") {
    created->node->members().kademlia->set_mode(p2p::kad::Mode::Client);
  }
  Host host;
  host.swarm = created->node->swarm();
  host.relay = created->node->members().relay_client;
  host.identify = created->node->members().identify;
  host.direct_messages = created->node->members().direct_messages;
  // The shared members are copied out first, because this move empties created->node.
  host.node = std::move(created->node);
  host.commands.emplace(std::move(created->commands));
  host.events.emplace(std::move(created->events));
  return host;
}

bool listen_on(p2p::Swarm& swarm, const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    auto address = p2p::Multiaddr::parse(text);
    // A parse error is wrapped in the type listen returns, so one check below handles both
    // failures. Addresses opened before a failure are not closed here, and an empty list succeeds.
    auto listening =
        address ? swarm.listen(*address)
                : p2p::Result<std::vector<p2p::Multiaddr>>(std::unexpected(address.error()));
    if (!listening) {
      print_error(listening.error().to_string());
      return false;
    }
  }
  return true;
}

namespace {

// Ends when standard input reaches its end (or cannot be watched at all,
// which leaves only the signals).
asio::awaitable<void> wait_for_stdin_end(asio::io_context& io) {
  asio::posix::stream_descriptor input(io);
  boost::system::error_code ec;
  // The descriptor object closes what it holds, so it gets a duplicate and the process keeps its
  // own standard input.
  input.assign(::dup(STDIN_FILENO), ec);
  if (ec) {
    // Returning here would count as the end of input and stop the command at once, so the
    // coroutine waits on a timer that never expires.
    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  char buffer[256];
  for (;;) {
    auto [read_ec, n] =
        co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Input is read only to notice its end: the bytes are dropped, and end of file or any other
    // error finishes the wait.
    if (read_ec) co_return;
  }
}

}  // namespace

void stop_on_signal_or_stdin_end(asio::io_context& io, asio::signal_set& signals, bool& stop,
                                 p2p::Notifier& woken) {
  signals.async_wait([&](boost::system::error_code ec, int) {
    // A cancelled wait also lands here, with an error, and must not count as a stop.
    if (ec) return;
    // The flag is set before the wake, so a waiter that rechecks it sees the stop.
    stop = true;
    woken.notify_all();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_for_stdin_end(io);
        stop = true;
        woken.notify_all();
      },
      asio::detached);
}

asio::awaitable<void> wait_for_stop(asio::io_context& io) {
  bool stop = false;
  p2p::Notifier stopped(io.get_executor());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  stop_on_signal_or_stdin_end(io, signals, stop, stopped);
  // The flag decides, not the wake: a stop already set skips the wait, and a wake without one
  // waits again.
  while (!stop)
    co_await stopped.wait();
  signals.cancel();
}

}  // namespace tavoku::tools::peer
