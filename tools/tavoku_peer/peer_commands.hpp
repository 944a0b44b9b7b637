#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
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
};

// Runs one command to its end and returns the process exit code.
boost::asio::awaitable<int> run(boost::asio::io_context& io, Options options);

}  // namespace tavoku::tools::peer
