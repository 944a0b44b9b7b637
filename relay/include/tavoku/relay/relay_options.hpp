#pragma once

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "tavoku/p2p/protocols/relay/relay_server.hpp"

namespace tavoku::relay {

// How tavoku-relay was asked to run.
struct RelayOptions {
  std::vector<std::string> listen;  // multiaddresses; default kDefaultListen
  std::string key_file = "relay-key.hex";
  p2p::relay::RelayServerConfig server;
  // Connections held at once, all peers together: every reservation and
  // every circuit's dialer takes one.
  std::uint64_t max_connections = 512;
  bool help = false;
};

// TCP and QUIC on the same port number, as the program's relay list has it.
inline constexpr std::array<const char*, 2> kDefaultListen = {"/ip4/0.0.0.0/tcp/4001",
                                                              "/ip4/0.0.0.0/udp/4001/quic-v1"};

// Reads the command line (without the program name). The error text names
// the option that is wrong.
std::expected<RelayOptions, std::string> parse_options(const std::vector<std::string>& args);

// The usage text, with every option and its default.
std::string usage();

}  // namespace tavoku::relay
