#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"

namespace tavoku::p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
// The largest identify message we read; peers with many addresses and a
// signed record stay well below it.
inline constexpr std::size_t kMaxMessageLen = 64 * 1024;

// What a peer tells about itself:
//   Identify { string protocolVersion = 5; string agentVersion = 6;
//              bytes publicKey = 1; repeated bytes listenAddrs = 2;
//              bytes observedAddr = 4; repeated string protocols = 3; }
struct Info {
  std::string protocol_version;
  std::string agent_version;
  core::Bytes public_key;  // encoded; empty when not sent
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

core::Bytes encode(const Info& info);
// Protocol on malformed protobuf. Addresses we cannot parse (transports we
// do not know) are skipped, not refused; unknown fields are ignored.
Result<Info> decode(core::ByteView bytes);

}  // namespace tavoku::p2p::identify
