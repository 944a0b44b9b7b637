#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"

namespace tavoku::p2p::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
// The largest message (length prefix excluded) read or written; libp2p's
// implementations refuse larger ones.
inline constexpr std::size_t kMaxMessageLen = 4 * 1024;
// Addresses kept from one message; the rest are ignored.
inline constexpr std::size_t kMaxAddresses = 16;

// HolePunch { required Type type = 1; repeated bytes ObsAddrs = 2; }
// with Type CONNECT = 100, SYNC = 300.
enum class MessageType : std::uint32_t { Connect = 100, Sync = 300 };

struct HolePunch {
  MessageType type = MessageType::Connect;
  std::vector<Multiaddr> addresses;
};

// Writes addresses in order while the message stays within kMaxMessageLen
// and kMaxAddresses; those that do not fit are left out.
core::Bytes encode(const HolePunch& message);
// Protocol when the message is malformed, lacks its type or has a type we
// do not know. Addresses that do not parse are skipped, those past
// kMaxAddresses ignored.
Result<HolePunch> decode(core::ByteView bytes);

}  // namespace tavoku::p2p::dcutr
