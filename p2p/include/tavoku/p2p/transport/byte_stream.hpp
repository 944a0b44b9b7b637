#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"

namespace tavoku::p2p {

// Every asynchronous operation of the library is a coroutine on the host's
// one strand.
template <class T>
using Task = boost::asio::awaitable<T>;

// An ordered, reliable byte stream in both directions: a TCP socket, a
// secured channel or a multiplexed stream. At most one read and one write
// may be outstanding at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buffer (which must not be empty); 0 means
  // the other side has finished writing.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of data, or fails.
  virtual Task<Result<void>> write(core::ByteView data) = 0;
  // Ends the stream in both directions at once; outstanding and later
  // operations fail.
  virtual void close() = 0;
};

// A stream of a multiplexed connection, which can also be half-closed.
class MuxedStream : public ByteStream {
 public:
  // Tells the other side we will write no more; reading goes on.
  virtual Task<Result<void>> close_write() = 0;
  // Abandons the stream in both directions and tells the other side so.
  virtual void reset() = 0;
};

// Fills buffer completely; Closed when the stream ends first.
Task<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads one varint-length-prefixed message of at most max_len bytes without
// reading past it. TooLarge above the limit, Protocol on a bad varint,
// Closed when the stream ends before the message does.
Task<Result<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t max_len);

// Reads until the other side finishes writing, refusing more than max_len
// bytes (TooLarge).
Task<Result<core::Bytes>> read_to_end(ByteStream& stream, std::size_t max_len);

// The varint length prefix followed by payload.
core::Bytes length_prefixed(core::ByteView payload);

}  // namespace tavoku::p2p
