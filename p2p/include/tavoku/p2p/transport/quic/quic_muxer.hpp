#pragma once

#include <memory>

#include "tavoku/p2p/muxer/stream_muxer.hpp"
#include "tavoku/p2p/transport/quic/quic_connection.hpp"

namespace tavoku::p2p::quic {

// A QUIC connection as the swarm sees connections: QUIC brings its own
// streams, so this only passes calls through. Dropping it closes the
// connection.
class QuicMuxer final : public StreamMuxer {
 public:
  explicit QuicMuxer(std::shared_ptr<QuicConnection> connection)
      : connection_(std::move(connection)) {}
  ~QuicMuxer() override { connection_->close(); }

  void start(InboundHandler on_inbound, ClosedHandler on_closed,
             ActivityHandler on_activity) override;
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream(Deadline deadline) override;
  void close() override { connection_->close(); }
  std::size_t stream_count() const override { return connection_->stream_count(); }
  bool is_closed() const override {
    return connection_->state() != QuicConnection::State::Established;
  }
  std::size_t buffered_output() const override { return connection_->buffered_output(); }

 private:
  std::shared_ptr<QuicConnection> connection_;
};

}  // namespace tavoku::p2p::quic
