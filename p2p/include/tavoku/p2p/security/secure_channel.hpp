#pragma once

#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p {

// An authenticated, encrypted byte stream as a multiplexer drives it: writes
// are staged (encrypted at once, from the caller's bytes) and sent in
// batches, and reads hand out decrypted bytes in place. Noise implements
// it; a multiplexer needs nothing more of its security layer.
class SecureChannel : public ByteStream {
 public:
  // Encrypts data into the messages waiting to be sent, without sending.
  // Staging goes on while a flush is under way. False once the channel can
  // encrypt no more (its nonces are used up).
  virtual bool stage(core::ByteView data) = 0;
  // Bytes staged and not yet handed to a flush.
  virtual std::size_t staged() const = 0;
  // Sends everything staged so far. At most one flush or write at a time.
  virtual Task<Result<void>> flush() = 0;
  // The decrypted bytes of the next message, without copying them out; an
  // empty view means the stream ended. The view lasts until the next read.
  virtual Task<Result<core::ByteView>> read_view() = 0;
};

}  // namespace tavoku::p2p
