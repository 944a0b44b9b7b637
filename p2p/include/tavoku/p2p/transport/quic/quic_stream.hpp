#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <memory>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"
#include "tavoku/p2p/util/byte_queue.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::quic {

class QuicConnection;

// What a connection keeps of one of its bidirectional streams, shared with
// the stream's handle so data received before the end stays readable.
struct StreamState {
  StreamState(std::int64_t stream_id, const boost::asio::any_io_executor& executor)
      : id(stream_id), changed(executor) {}

  // Bytes written and not yet acknowledged; ngtcp2 points into them until
  // then.
  std::size_t buffered() const { return sent_total - acked_total + unsent(); }
  std::size_t unsent() const { return queued_total - sent_total; }
  // Whether there is something for the next packet: data, or our FIN.
  bool sendable() const { return !reset && (unsent() > 0 || (write_closed && !fin_sent)); }
  // Up to max pieces of the unsent bytes; all_unsent says whether they are
  // everything that is left.
  std::size_t unsent_vecs(ngtcp2_vec* vecs, std::size_t max, bool& all_unsent) const;
  void append(core::ByteView data);
  // ngtcp2 took n more bytes (and our FIN with them when fin).
  void sent(std::size_t n, bool fin);
  // The peer acknowledged the next n bytes.
  void acked(std::size_t n);

  std::int64_t id;
  ByteQueue received;          // arrived, not yet read (within our window)
  bool fin_received = false;   // the peer finished writing
  bool reset = false;          // either side abandoned the stream
  bool write_stopped = false;  // the peer asked us to stop writing
  bool write_closed = false;   // we finished writing (FIN queued)
  bool fin_sent = false;
  bool forgotten = false;  // ngtcp2 has closed it both ways
  // Opened by the peer: its place counts against the peer's stream limit
  // until ngtcp2 is done with it and nothing of it is left unread.
  bool inbound = false;
  bool place_returned = false;
  Notifier changed;

  // Send side: chunks as written; the front one partly acknowledged.
  std::deque<core::Bytes> chunks;
  std::size_t queued_total = 0;  // bytes ever appended
  std::size_t sent_total = 0;    // bytes ngtcp2 took
  std::size_t acked_total = 0;   // bytes the peer acknowledged
  std::size_t front_offset = 0;  // stream offset of chunks.front()[0]
};

// A stream of a QUIC connection. At most one read and one write at a time.
// Dropping it resets the stream unless we finished writing, in which case
// it stops reading instead.
class QuicStream final : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Result<void>> write(core::ByteView data) override;
  void close() override { reset(); }
  Task<Result<void>> close_write() override;
  void reset() override;

  std::int64_t id() const { return state_->id; }
  // Bytes received and not yet read.
  std::size_t readable() const { return state_->received.size(); }

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace tavoku::p2p::quic
