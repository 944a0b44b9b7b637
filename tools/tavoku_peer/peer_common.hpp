#pragma once

// What the sub-commands share: the JSON line printer, the node as the
// program composes it, and the wait for the user's stop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peer_commands.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/node/node.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::tools::peer {

// One JSON object per line, flushed at once so a reading process sees it.
void print(const nlohmann::json& object);
void print_error(const std::string& error);

// Bytes under `name` as text where they are UTF-8 (else null), and always
// under `name`_hex.
void put_bytes(nlohmann::json& out, const std::string& name, core::ByteView bytes);

nlohmann::json nullable(const std::optional<p2p::Multiaddr>& address);
nlohmann::json texts(const std::vector<p2p::Multiaddr>& addresses);

// The node as the program composes it. Commands that need more than the
// driver reports (an acknowledgement, an identify record, a lookup's
// outcome) use its members directly instead of running the driver.
struct Host {
  std::unique_ptr<node::Node> node;
  std::optional<node::CommandSender> commands;
  std::optional<node::EventReceiver> events;
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
  std::shared_ptr<p2p::relay::RelayClient> relay;
};

std::shared_ptr<core::Identity> make_identity(const Options& options);

// Port mapping has a sub-command of its own, so the router is left alone;
// local discovery only where asked for. Prints the error and gives nothing
// when the node cannot be made.
std::optional<Host> make_host(boost::asio::io_context& io, const Options& options,
                              bool local_discovery = false);

// Listens on each of addresses; prints the first error and returns false.
bool listen_on(p2p::Swarm& swarm, const std::vector<std::string>& addresses);

// Sets `stop` and wakes `woken` on SIGINT, SIGTERM or the end of standard
// input.
void stop_on_signal_or_stdin_end(boost::asio::io_context& io, boost::asio::signal_set& signals,
                                 bool& stop, p2p::Notifier& woken);

// Ends on a signal or when standard input closes.
boost::asio::awaitable<void> wait_for_stop(boost::asio::io_context& io);

}  // namespace tavoku::tools::peer
