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
};

// Runs one command to its end and returns the process exit code.
boost::asio::awaitable<int> run(boost::asio::io_context& io, Options options);

}  // namespace tavoku::tools::peer
