#pragma once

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

  virtual ~StreamMuxer() = default;

  // Starts serving the connection; handlers run on the strand.
  virtual void start(InboundHandler on_inbound, ClosedHandler on_closed,
                     ActivityHandler on_activity) = 0;
  // Opens a new outbound stream. Fails when the connection is closed or
  // the stream limit is reached.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> open_stream() = 0;
  // Closes the connection: tells the peer, then ends the transport.
  virtual void close() = 0;
  virtual std::size_t stream_count() const = 0;
  virtual bool is_closed() const = 0;
};

}  // namespace tavoku::p2p
