/*
 * Adapts a QUIC connection to the general stream interface: start() passes the owner's handlers on
 * to the connection, and open_stream() waits there for a stream and returns it as a MuxedStream.
 */
#include "tavoku/p2p/transport/quic/quic_muxer.hpp"

namespace tavoku::p2p::quic {

void QuicMuxer::start(InboundHandler on_inbound, ClosedHandler on_closed,
                      ActivityHandler on_activity) {
  connection_->set_handlers([handler = std::move(on_inbound)](
                                std::shared_ptr<QuicStream> stream) { handler(std::move(stream)); },
                            std::move(on_closed), std::move(on_activity));
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicMuxer::open_stream(Deadline deadline) {
  // The local copy keeps the connection alive across the await.
  auto connection = connection_;
  auto stream = co_await connection->open_stream(deadline);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::shared_ptr<MuxedStream>(std::move(*stream));
}

}  // namespace tavoku::p2p::quic
