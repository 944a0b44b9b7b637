#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tavoku/p2p/transport/byte_stream.hpp"

// multistream-select 1.0: agreeing on the protocol of a connection or stream.
// Every message is varint-length-prefixed text ending in a newline.
namespace tavoku::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
// Longest message either side accepts, newline included.
inline constexpr std::size_t kMaxMessageLen = 1024;
// Proposals a listener answers with "na" before it gives up on the peer.
inline constexpr int kMaxProposals = 32;

// As the dialer: proposes each protocol in turn, sending the header and the
// first proposal together, and returns the first one the listener accepts.
// Unsupported when the listener refuses them all; Protocol when it answers
// out of turn.
Task<Result<std::string>> select_outbound(ByteStream& stream,
                                          std::span<const std::string> protocols);

// As the listener: answers the header, lists protocols on "ls", refuses
// unknown proposals with "na", and returns the first supported proposal once
// it is confirmed. Protocol on malformed messages or too many proposals.
Task<Result<std::string>> select_inbound(ByteStream& stream,
                                         std::span<const std::string> supported);

// The encoding of one message: varint length, text, newline.
core::Bytes encode_message(std::string_view text);

}  // namespace tavoku::p2p::multistream
