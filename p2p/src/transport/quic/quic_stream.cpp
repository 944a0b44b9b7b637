// The streams of a QUIC connection: their buffers, the handles the
// application holds, and the part of the connection that serves them.
#include "tavoku/p2p/transport/quic/quic_stream.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "tavoku/p2p/transport/quic/quic_connection.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p::quic {

// ---- buffers ----------------------------------------------------------------

std::size_t StreamState::unsent_vecs(ngtcp2_vec* vecs, std::size_t max, bool& all_unsent) const {
  // With chunks of 10 and 20 bytes, front_offset 100 and sent_total 105, the first chunk ends at
  // 110 and gives its last 5 bytes, the second gives all 20. If max runs out first, covered falls
  // short of unsent() and all_unsent is false, which keeps the FIN back.
  std::size_t n = 0;
  std::size_t offset = front_offset;  // of the chunk looked at
  std::size_t covered = 0;
  for (const auto& chunk : chunks) {
    if (n == max) break;
    const std::size_t end = offset + chunk.size();
    if (end > sent_total) {
      const std::size_t skip = sent_total > offset ? sent_total - offset : 0;
      vecs[n].base = const_cast<std::uint8_t*>(chunk.data() + skip);
      vecs[n].len = chunk.size() - skip;
      covered += vecs[n].len;
      ++n;
    }
    offset = end;
  }
  all_unsent = covered == unsent();
  return n;
}

// The bytes are copied because ngtcp2 keeps pointers to stream data until it is acknowledged. A
// chunk must therefore not be changed or moved before acked() drops it.
void StreamState::append(core::ByteView data) {
  if (data.empty()) return;
  chunks.emplace_back(data.begin(), data.end());
  queued_total += data.size();
}

// A FIN counts as sent only once no data is left behind it.
void StreamState::sent(std::size_t n, bool fin) {
  sent_total += n;
  if (fin && unsent() == 0) fin_sent = true;
}

// ngtcp2 reports acknowledged data in order and without gaps, so adding up lengths is enough. Only
// whole chunks are freed: with chunks of 10 and 20 bytes and 15 acknowledged, the first goes,
// front_offset becomes 10, and the second stays until the total reaches 30.
void StreamState::acked(std::size_t n) {
  acked_total += n;
  while (!chunks.empty() && front_offset + chunks.front().size() <= acked_total) {
    front_offset += chunks.front().size();
    chunks.pop_front();
  }
}

// ---- handles ------------------------------------------------------------------

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection,
                       std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  if (state_->forgotten) {
    // No read will call consumed() for these bytes any more, so they are credited here. Clearing
    // them must come before return_place(), which refuses while data is unread.
    connection_->unread_credit_ += state_->received.size();
    state_->received.clear();
    connection_->return_place(*state_);
    return;
  }
  if (state_->reset) return;
  if (!state_->write_closed) {
    // The application never finished its side, so both directions are aborted instead of leaving
    // the peer to wait for a FIN.
    connection_->reset_stream(*state_);
  } else if (!state_->fin_received) {
    // Nobody will read what still comes: ask the peer to stop.
    connection_->stop_reading(*state_);
  }
}

// Returns at least the check order a reader relies on: a reset drops everything, buffered bytes
// come before the end of the stream (0), and a connection error shows only once the buffer is
// empty. The copies of both pointers keep connection and state alive while the coroutine is
// suspended.
Task<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buffer) {
  auto connection = connection_;
  auto state = state_;
  for (;;) {
    if (state->reset) co_return fail(Errc::Reset, "stream reset");
    if (!state->received.empty()) break;
    if (state->fin_received) co_return std::size_t{0};
    if (auto error = connection->stream_error(*state)) co_return std::unexpected(*error);
    co_await state->changed.wait();
  }
  const std::size_t n = state->received.take(buffer);
  connection->consumed(*state, n);
  // If the stream closed while data was still unread, taking the last of it is what frees the
  // peer's place.
  if (state->forgotten) connection->return_place(*state);
  co_return n;
}

// Success means that the bytes are queued, not that the peer has them. The view is read again
// after each wait, so the caller must keep its bytes valid until the write completes. All
// conditions are checked again on each turn, since the stream can end while this waits.
Task<Result<void>> QuicStream::write(core::ByteView data) {
  auto connection = connection_;
  auto state = state_;
  const std::size_t limit = connection->context_.config.stream_send_buffer;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (state->write_closed) co_return fail(Errc::InvalidArgument, "write after close");
    // Forgotten without our FIN: the peer's STOP_SENDING ended our side, and
    // nothing written now could go out or be acknowledged.
    if (state->reset || state->write_stopped || state->forgotten) {
      co_return fail(Errc::Reset, "stream reset");
    }
    if (auto error = connection->stream_error(*state)) co_return std::unexpected(*error);
    if (state->buffered() >= limit) {
      co_await state->changed.wait();
      continue;
    }
    // With a limit of 100, 70 buffered and 50 to write, 30 bytes are queued and flushed; the other
    // 20 wait until buffered() falls below the limit.
    const std::size_t n = std::min(data.size() - pos, limit - state->buffered());
    state->append(data.subspan(pos, n));
    pos += n;
    connection->flush();
  }
  co_return Result<void>{};
}

// Only marks the end: write_streams() attaches the FIN once all queued data fits into the call. A
// second close succeeds without effect, unless the stream was reset or stopped.
Task<Result<void>> QuicStream::close_write() {
  auto connection = connection_;
  auto state = state_;
  if (state->reset || state->write_stopped) co_return fail(Errc::Reset, "stream reset");
  if (state->write_closed) co_return Result<void>{};
  if (auto error = connection->stream_error(*state)) co_return std::unexpected(*error);
  state->write_closed = true;
  connection->flush();
  co_return Result<void>{};
}

void QuicStream::reset() {
  if (state_->reset || state_->forgotten) return;
  connection_->reset_stream(*state_);
}

// ---- the connection's side ----------------------------------------------------

std::optional<Error> QuicConnection::stream_error(const StreamState&) const {
  // A connection closed without a recorded error still gives its streams one, so that waiting
  // readers and writers end.
  if (state_ == State::Closed) return error_.value_or(Error(Errc::Closed, "quic: closed"));
  return std::nullopt;
}

// Reading gives the peer new room in two windows, the stream's and the connection's. A forgotten
// stream is gone from ngtcp2, so only the connection's window can still grow. The flush lets the
// updates go out.
void QuicConnection::consumed(StreamState& stream, std::size_t n) {
  if (state_ == State::Closed || n == 0) return;
  if (!stream.forgotten) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  flush();
}

void QuicConnection::reset_stream(StreamState& stream) {
  // Keeps the connection alive to the end of this method, whatever flush() sets off.
  auto self = shared_from_this();
  stream.reset = true;
  unread_credit_ += stream.received.size();
  stream.received.clear();
  // Wakes readers and writers, which find the reset flag set and return; the flag must be set
  // before this.
  stream.changed.notify_all();
  if (state_ == State::Closed) return;
  // This has an effect only if the stream is already forgotten. Otherwise the place goes back in
  // forget(), once ngtcp2 closes the stream.
  return_place(stream);
  ngtcp2_conn_shutdown_stream(conn_, stream.id, 0);
  flush();
}

void QuicConnection::stop_reading(StreamState& stream) {
  if (state_ == State::Closed) return;
  auto self = shared_from_this();
  unread_credit_ += stream.received.size();
  stream.received.clear();
  // Only the reading side is shut, so queued data and the FIN still go out.
  ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
  flush();
}

// ngtcp2 gets a raw pointer, and the entry in streams_ is what keeps it valid. An entry may be
// removed only when ngtcp2 is done with the stream, as in on_stream_close().
void QuicConnection::track(std::shared_ptr<StreamState> stream) {
  ngtcp2_conn_set_stream_user_data(conn_, stream->id, stream.get());
  streams_.emplace(stream->id, std::move(stream));
}

void QuicConnection::forget(StreamState& stream) {
  // The extracted entry may hold the last reference to the stream, so it has to live until this
  // method returns.
  auto keep = streams_.extract(stream.id);
  stream.forgotten = true;
  stream.changed.notify_all();
  return_place(stream);
}

// Lets the peer open one more stream, once for each stream it opened, and only when that stream is
// both closed and read out. If it closes with 10 bytes unread, forget() gets nothing here; the
// read or the handle's destructor that empties the buffer does. A peer thus cannot pile up unread
// data by opening ever more streams.
void QuicConnection::return_place(StreamState& stream) {
  if (!stream.inbound || stream.place_returned || !stream.forgotten || !stream.received.empty()) {
    return;
  }
  stream.place_returned = true;
  if (state_ != State::Closed) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
}

std::size_t QuicConnection::buffered_output() const {
  std::size_t total = 0;
  // Forgotten streams have left the map and no longer count.
  for (const auto& entry : streams_)
    total += entry.second->buffered();
  return total;
}

void QuicConnection::set_handlers(StreamHandler on_stream, ClosedHandler on_closed,
                                  ActivityHandler on_activity) {
  stream_handler_ = std::move(on_stream);
  closed_handler_ = std::move(on_closed);
  activity_handler_ = std::move(on_activity);
  // Streams that arrived already go to it from the event loop, not from
  // inside this call.
  boost::asio::post(context_.executor, [weak = weak_from_this()] {
    // The weak pointer lets the connection go away before the posted task runs.
    if (auto self = weak.lock()) self->report();
  });
}

Task<Result<std::shared_ptr<QuicStream>>> QuicConnection::open_stream(
    std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  bool expired = false;
  // The callback writes to a local of this coroutine, so the guard must not outlive the frame that
  // holds both.
  Deadline guard(context_.executor, deadline - std::chrono::steady_clock::now(),
                 [weak = weak_from_this(), &expired] {
                   expired = true;
                   if (auto connection = weak.lock()) connection->changed_.notify_all();
                 });
  for (;;) {
    if (state_ == State::Closed) {
      co_return std::unexpected(error_.value_or(Error(Errc::Closed, "quic: closed")));
    }
    if (state_ == State::Established) {
      std::int64_t id = -1;
      // Opening sends nothing by itself; the peer learns of the stream from its first frame.
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<StreamState>(id, context_.executor);
        track(stream);
        report();
        co_return std::make_shared<QuicStream>(self, std::move(stream));
      }
      // A blocked id only means that the peer's stream limit is reached: on_streams_allowed()
      // wakes the wait below when it rises. Other errors are final.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return fail(Errc::Protocol, std::string("quic: ") + ngtcp2_strerror(rv));
      }
    }
    // Checked after the attempt, so a stream that became available just as the deadline passed is
    // still returned.
    if (expired) co_return fail(Errc::Timeout, "quic: the peer allows no more streams");
    co_await changed_.wait();
  }
}

StreamState* QuicConnection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Each stream with something to send in turn, until ngtcp2 has no room
// (congestion window, flow control) or nothing is left.
void QuicConnection::write_streams(std::uint8_t* packet, std::size_t size, std::uint64_t ts) {
  // Shared pointers, because streams_ may change while packets are written and sent.
  std::vector<std::shared_ptr<StreamState>> queue;
  for (const auto& entry : streams_) {
    if (entry.second->sendable()) queue.push_back(entry.second);
  }
  std::size_t next = 0;
  for (;;) {
    // Past the end of the queue the call goes on without a stream (id -1), which lets ngtcp2
    // finish an open packet and send acknowledgements and other control frames.
    StreamState* stream = next < queue.size() ? queue[next].get() : nullptr;
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t count = 0;
    bool fin = false;
    if (stream != nullptr) {
      bool all = false;
      count = stream->unsent_vecs(vecs.data(), vecs.size(), all);
      fin = all && stream->write_closed;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    // Stays -1 if no stream data was accepted; 0 is valid too, for a FIN without data.
    ngtcp2_ssize taken = -1;
    // MORE leaves the packet open for further streams. With 200 and 300 bytes on two streams and
    // room for 1200, both calls return WRITE_MORE, and the third, without a stream, closes the
    // packet and returns its length. Until then the same buffer must be passed again.
    const std::uint32_t flags =
        NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    const auto n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet, size, &taken, flags,
                                  stream != nullptr ? stream->id : -1, vecs.data(), count, ts);
    // Must run before n is looked at: data is also taken when the call returns WRITE_MORE, and
    // would otherwise be offered twice.
    if (stream != nullptr && taken >= 0) stream->sent(static_cast<std::size_t>(taken), fin);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (!stream->sendable()) ++next;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR && stream != nullptr) {
      // Not by us (sendable() says so): the peer sent STOP_SENDING and ngtcp2
      // reset our side without a callback. A writer waiting for room would
      // wait for good.
      stream->write_stopped = true;
      stream->changed.notify_all();
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      ++next;  // this one waits for the peer; the others may go on
      continue;
    }
    if (n < 0) {
      fail_with(static_cast<int>(n));
      return;
    }
    // Nothing left to send, or no room in the congestion window.
    if (n == 0) return;
    if (stream != nullptr && !stream->sendable()) ++next;
    context_.hooks.send(core::ByteView(packet, static_cast<std::size_t>(n)), destination(ps.path));
    if (state_ == State::Closed) return;
  }
}

int QuicConnection::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  // Only bidirectional ones: we allow the peer no unidirectional stream.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto stream = std::make_shared<StreamState>(stream_id, self->context_.executor);
  // Marks the stream as one that uses up a place of the peer's, which return_place() later gives
  // back.
  stream->inbound = true;
  // Only queued here: application code should not run inside an ngtcp2 callback, where calls back
  // into the connection are restricted.
  self->arrived_.push_back(stream);
  self->track(std::move(stream));
  return 0;
}

int QuicConnection::on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t,
                                   const std::uint8_t* data, std::size_t datalen, void* user_data,
                                   void* stream_user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  auto* stream = static_cast<StreamState*>(stream_user_data);
  // Nobody will read these bytes, but they have used the connection's window and must be credited,
  // or it would shrink for the other streams.
  if (stream == nullptr || stream->reset) {
    self->unread_credit_ += datalen;
    return 0;
  }
  // ngtcp2 refuses data beyond the window we gave, so this stays bounded.
  stream->received.append(core::ByteView(data, datalen));
  // A FIN can come with data or alone; read_some() hands out the buffer before it reports the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  stream->changed.notify_all();
  return 0;
}

int QuicConnection::on_stream_acked(ngtcp2_conn*, std::int64_t, std::uint64_t,
                                    std::uint64_t datalen, void*, void* stream_user_data) {
  auto* stream = static_cast<StreamState*>(stream_user_data);
  if (stream == nullptr) return 0;
  stream->acked(static_cast<std::size_t>(datalen));
  // Wakes a writer that waits for room in the send buffer.
  stream->changed.notify_all();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t,
                                    void* user_data, void* stream_user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  auto* stream = static_cast<StreamState*>(stream_user_data);
  // The map may have held the last reference, so the stream must not be touched after this.
  if (stream != nullptr) self->forget(*stream);
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t,
                                    void* user_data, void* stream_user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  auto* stream = static_cast<StreamState*>(stream_user_data);
  if (stream == nullptr) return 0;
  // Ends both directions for the local side: read_some() and write() now return Errc::Reset, and
  // data received but not yet read is lost.
  stream->reset = true;
  self->unread_credit_ += stream->received.size();
  stream->received.clear();
  stream->changed.notify_all();
  return 0;
}

int QuicConnection::on_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*,
                                    void* stream_user_data) {
  auto* stream = static_cast<StreamState*>(stream_user_data);
  if (stream == nullptr) return 0;
  // Only writing ends; what the peer sends can still be read.
  stream->write_stopped = true;
  stream->changed.notify_all();
  return 0;
}

// Every waiting open_stream() wakes and tries again; those that find no place left wait on.
int QuicConnection::on_streams_allowed(ngtcp2_conn*, std::uint64_t, void* user_data) {
  static_cast<QuicConnection*>(user_data)->changed_.notify_all();
  return 0;
}

}  // namespace tavoku::p2p::quic
