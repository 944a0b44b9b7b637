#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p {

// A secured connection carrying many streams (Yamux over TCP today; QUIC
// brings its own). The swarm sees connections only through this.
class StreamMuxer {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  // Called once when the connection ends, with why it ended.
  using ClosedHandler = std::function<void(const Error&)>;
  // Called whenever the number of open streams changes.
  using ActivityHandler = std::function<void(std::size_t open_streams)>;
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~StreamMuxer() = default;

  // Starts serving the connection; handlers run on the strand.
  virtual void start(InboundHandler on_inbound, ClosedHandler on_closed,
                     ActivityHandler on_activity) = 0;
  // Opens a new outbound stream, waiting at most until deadline for the
  // peer to take it (Timeout). Fails when the connection is closing, the
  // peer has said it is going away, or the stream limit is reached.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> open_stream(Deadline deadline) = 0;
  // Closes the connection: tells the peer, then ends the transport.
  virtual void close() = 0;
  virtual std::size_t stream_count() const = 0;
  // Closed, closing, or told by the peer that it is going away: no new
  // stream can be opened on it.
  virtual bool is_closed() const = 0;
  // Bytes of ours waiting to leave (staged and being sent).
  virtual std::size_t buffered_output() const = 0;
};

}  // namespace tavoku::p2p
