#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tavoku/core/bytes.hpp"

namespace tavoku::tools::peer {

struct Options {
  std::string command;
  std::optional<core::ByteArray<32>> seed;
  std::vector<std::string> listen;
  std::string to;
  std::string relay;  // relay-reserve: the relay's address, ending in /p2p/<relay>
  core::Bytes data;
  // upnp: the lease asked for, how long discovery listens, and whether
  // documentation addresses count as the internet (a simulated one).
  std::chrono::seconds lease{3600};
  std::chrono::milliseconds discovery_wait{2000};
  bool documentation_is_global = false;
  // autonat: peers to connect to (servers), addresses to advertise beyond
  // the listen addresses, the delay before and between probes, and which
  // addresses count as global ("default", "loopback", "documentation").
  std::vector<std::string> dial;
  std::vector<std::string> external;
  std::optional<unsigned> probe_interval_ms;
  std::string scope = "default";
  // kad put/get and gossip sub/pub: the key and value, or the topic and
  // message, as text.
  std::vector<std::string> args;
  // The DHT's mode: "auto" (server once an external address is confirmed,
  // as in the program), "client" or "server".
  std::string kad_mode = "auto";
  // listen: topics to subscribe to, whose messages are printed.
  std::vector<std::string> topics;
  // kad put/get, gossip pub: how long the whole command may take, and how
  // long a publisher stays for its message to leave.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds linger{1'000};
};

// Runs one command to its end and returns the process exit code.
boost::asio::awaitable<int> run(boost::asio::io_context& io, Options options);

// The DHT, gossip and local-discovery commands.
boost::asio::awaitable<int> run_kad(boost::asio::io_context& io, const Options& options);
boost::asio::awaitable<int> run_gossip(boost::asio::io_context& io, const Options& options);
boost::asio::awaitable<int> run_mdns(boost::asio::io_context& io, const Options& options);

}  // namespace tavoku::tools::peer
