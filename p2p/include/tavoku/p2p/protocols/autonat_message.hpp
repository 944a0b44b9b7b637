#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"

namespace tavoku::p2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";
// The largest message either side reads. A request carries one peer id and
// a few addresses, a response one address and a short text; js-libp2p reads
// at most as much.
inline constexpr std::size_t kMaxMessageLen = 8 * 1024;
// Addresses of one request kept by the decoder; the rest are dropped.
inline constexpr std::size_t kMaxDecodedAddrs = 64;
// The status text kept by the decoder; the rest is cut off.
inline constexpr std::size_t kMaxStatusTextLen = 256;

// The protobuf (proto2) messages of AutoNAT v1:
//   Message { MessageType type = 1; Dial dial = 2; DialResponse dialResponse = 3; }
//   Dial { PeerInfo peer = 1; }
//   PeerInfo { bytes id = 1; repeated bytes addrs = 2; }
//   DialResponse { ResponseStatus status = 1; string statusText = 2; bytes addr = 3; }
enum class MessageType : std::uint8_t { Dial = 0, DialResponse = 1 };

enum class ResponseStatus : std::uint16_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

// "OK", "E_DIAL_ERROR", ... as the protocol names them.
std::string_view to_string(ResponseStatus status);

struct PeerInfo {
  // The peer id as a binary multihash; decoded by whoever checks it.
  std::optional<core::Bytes> id;
  std::vector<Multiaddr> addrs;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Dial {
  std::optional<PeerInfo> peer;

  friend bool operator==(const Dial&, const Dial&) = default;
};

struct DialResponse {
  std::optional<ResponseStatus> status;
  std::optional<std::string> status_text;
  std::optional<Multiaddr> addr;

  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

// Every field is optional on the wire; the reader of a message checks that
// what it needs is there. Enum values we do not know read as absent, as
// proto2 treats them.
struct Message {
  std::optional<MessageType> type;
  std::optional<Dial> dial;
  std::optional<DialResponse> dial_response;

  friend bool operator==(const Message&, const Message&) = default;
};

// A DIAL asking the receiver to dial peer at addrs.
Message make_dial(core::ByteView peer_id, const std::vector<Multiaddr>& addrs);
// A DIAL_RESPONSE; text and addr are left out when empty.
Message make_dial_response(ResponseStatus status, std::string_view text = {},
                           std::optional<Multiaddr> addr = std::nullopt);

core::Bytes encode(const Message& message);
// Protocol on malformed protobuf, on a nested message that is not itself
// well formed, or on input above kMaxMessageLen. Addresses that do not
// parse are skipped, and only the first kMaxDecodedAddrs are kept; a
// response address that does not parse reads as absent; unknown fields are
// ignored.
Result<Message> decode(core::ByteView bytes);

}  // namespace tavoku::p2p::autonat
