#pragma once

// Reading and writing relay messages on a stream, shared by the relay and
// its clients. Deadlines are the callers': they reset the stream.

#include "tavoku/p2p/protocols/relay/relay_message.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p::relay {

template <class Message>
Task<Result<void>> send_message(ByteStream& stream, const Message& message) {
  const core::Bytes framed = length_prefixed(encode(message));
  co_return co_await stream.write(framed);
}

// One hop message of at most kMaxMessageLen bytes: TooLarge above it,
// Protocol when it does not decode.
inline Task<Result<HopMessage>> read_hop(ByteStream& stream) {
  auto raw = co_await read_length_prefixed(stream, kMaxMessageLen);
  if (!raw) co_return std::unexpected(raw.error());
  co_return decode_hop(*raw);
}

inline Task<Result<StopMessage>> read_stop(ByteStream& stream) {
  auto raw = co_await read_length_prefixed(stream, kMaxMessageLen);
  if (!raw) co_return std::unexpected(raw.error());
  co_return decode_stop(*raw);
}

// Whether a failed read means the peer sent something we cannot take (as
// opposed to the stream ending or timing out).
inline bool is_malformed(const Error& error) {
  return error.code() == Errc::TooLarge || error.code() == Errc::Protocol;
}

}  // namespace tavoku::p2p::relay
