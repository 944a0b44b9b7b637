/*
 * Carries many independent byte streams over one secure channel. Stream handles and the session
 * share a state object per stream: handles wait on its notifier, and the session changes it as
 * frames arrive. Outgoing frames are staged by `queue_frame` and sent by the write loop, while the
 * read loop cuts incoming bytes into headers and payload and applies them. Windows bound the data
 * in flight per stream, and staging limits bound the output of the whole session. `start` must run
 * before frames move, and `terminate` records the first reason the session ended and wakes the
 * waiters.
 */
#include "tavoku/p2p/muxer/yamux_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p {
namespace yamux {

// Owned jointly by the session's stream map and the `YamuxStream` handle. Removal from the map
// therefore leaves a handle usable, and bytes that arrived before the peer's FIN can still be
// read.
struct StreamState {
  StreamState(const boost::asio::any_io_executor& executor, std::uint32_t stream_id, bool out,
              std::uint32_t window)
      : id(stream_id), outbound(out), receive_window(window), changed(executor) {}

  std::uint32_t id;
  bool outbound;
  ByteQueue received;
  // The buffer of a read waiting for data. Frames go straight into it, and
  // only what does not fit goes through `received`: one copy less.
  std::span<std::uint8_t> reader;
  // Grows as payload is copied into `reader`. A waiting read finishes as soon as this is above
  // zero, without waiting for a full buffer.
  std::size_t reader_filled = 0;
  std::uint32_t receive_window;  // bytes the peer may still send us
  // Wider than the wire field so that a sum past 32 bits, such as 0xffffffff + 1, is seen as an
  // overflow instead of wrapping to 0.
  std::uint64_t send_window = kInitialWindow;
  // Set by the peer's first ACK. Until then an outbound stream occupies a place in the session's
  // ack backlog.
  bool acked = false;
  bool remote_closed = false;  // FIN received
  bool local_closed = false;   // FIN sent
  bool reset = false;
  bool orphaned = false;  // the handle is gone after our FIN; data is dropped
  // One notifier serves data, window, close and reset changes, so a waiter must check its own
  // condition again after waking.
  Notifier changed;
  // Resets an orphaned stream whose peer never finishes; destroyed (and so
  // cancelled) with the stream.
  std::unique_ptr<boost::asio::steady_timer> expiry;
};

}  // namespace yamux

namespace {

constexpr const char* kLogTarget = "tavoku_p2p::yamux";
// How long a locally closed session waits for its last frames to leave
// before the transport is cut anyway.
constexpr auto kCloseFlushTimeout = std::chrono::seconds(5);
// Stops allocation short of the 32-bit maximum, so adding 2 to the next id cannot wrap round to
// ids already used.
constexpr std::uint32_t kMaxStreamId = 0xfffffff0;
constexpr std::uint64_t kMaxWindow = 0xffffffff;

std::unexpected<Error> protocol_error(std::string text) {
  return fail(Errc::Protocol, "yamux: " + std::move(text));
}

// The code comes from the peer as a raw number, so an unlisted one is printed as it is and does
// not count as an error.
std::string go_away_text(std::uint32_t code) {
  switch (code) {
    case yamux::kNormal:
      return "normal";
    case yamux::kProtocolError:
      return "protocol error";
    case yamux::kInternalError:
      return "internal error";
  }
  return "code " + std::to_string(code);
}

}  // namespace

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session,
                         std::shared_ptr<yamux::StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

// A stream dropped before its FIN is reset, so that the peer stops sending. After our FIN alone,
// the state stays in the map to receive the peer's FIN, with a timer bounding that wait. With both
// sides closed nothing is left to do, as the stream was already removed.
YamuxStream::~YamuxStream() {
  if (state_->reset) return;
  if (!state_->local_closed) {
    reset();
  } else if (!state_->remote_closed) {
    state_->orphaned = true;
    state_->received.clear();
    session_->expire_when_orphaned(state_);
  }
}

std::uint32_t YamuxStream::id() const {
  return state_->id;
}

namespace {

// Offers a waiting read's buffer to the session for as long as the read
// waits, and withdraws it however the wait ends (the coroutine may be
// destroyed while suspended).
class ReaderSlot {
 public:
  ReaderSlot(yamux::StreamState& state, std::span<std::uint8_t> buffer) : state_(state) {
    state_.reader = buffer;
    state_.reader_filled = 0;
  }
  // Without this, `deliver` would go on copying into a buffer that its caller may have freed.
  ~ReaderSlot() { state_.reader = {}; }
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;

 private:
  yamux::StreamState& state_;
};

}  // namespace

// Returns bytes already queued before looking at a FIN or a session error, so data that came ahead
// of either is not lost. Zero bytes for a non-empty buffer means the peer has finished. A reset
// discards queued data and fails instead. There is one reader slot per stream, so two reads must
// not wait at the same time.
Task<Result<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buffer) {
  auto& s = *state_;
  std::size_t n = 0;
  if (s.received.empty() && !buffer.empty()) {
    ReaderSlot slot(s, buffer);
    // The notifier also fires for events that bring no data, such as a larger send window, hence
    // the loop.
    while (s.reader_filled == 0) {
      if (s.reset) co_return fail(Errc::Reset, "stream reset");
      if (s.remote_closed) co_return std::size_t{0};
      if (auto error = session_->session_error()) co_return std::unexpected(*error);
      co_await s.changed.wait();
    }
    n = s.reader_filled;
  }
  // A reset may arrive between the copy into the buffer and this coroutine resuming. The read then
  // fails even though bytes were placed.
  if (s.reset) co_return fail(Errc::Reset, "stream reset");
  if (n == 0) n = s.received.take(buffer);
  // Called after the bytes have left `received`, because what is still queued there counts against
  // the window.
  session_->send_window_update(s);
  co_return n;
}

// Returns once the data is staged, which does not mean the peer has it. With 25 bytes to send, a
// window of 10 and frames of at most 4, it stages 4, 4 and 2 bytes, then waits for a window update
// before the remaining 15.
Task<Result<void>> YamuxStream::write(core::ByteView data) {
  auto& s = *state_;
  auto& session = *session_;
  if (s.local_closed) co_return fail(Errc::InvalidArgument, "write after close");
  std::size_t pos = 0;
  while (pos < data.size()) {
    for (;;) {
      if (s.reset) co_return fail(Errc::Reset, "stream reset");
      if (auto error = session.session_error()) co_return std::unexpected(*error);
      if (s.send_window == 0) {
        co_await s.changed.wait();
      } else if (session.transport_->staged() >= session.config_.max_queued_bytes) {
        // This limit covers the staged output of all streams together, while the window above
        // belongs to this stream. After either wait both are tested again, along with reset and
        // session errors, since any of them may have changed meanwhile.
        co_await session.out_drained_.wait();
      } else {
        break;
      }
    }
    const std::size_t n =
        std::min<std::size_t>({data.size() - pos, static_cast<std::size_t>(s.send_window),
                               session.config_.max_frame_data});
    session.queue_frame(yamux::FrameType::Data, 0, s.id, static_cast<std::uint32_t>(n),
                        data.subspan(pos, n));
    s.send_window -= n;
    pos += n;
  }
  co_return Result<void>{};
}

// The FIN travels on a window update with no increment, so it needs no send window and can leave
// even when that is 0. Reading remains possible afterwards, and a repeated call succeeds without a
// second FIN.
Task<Result<void>> YamuxStream::close_write() {
  auto& s = *state_;
  if (s.reset) co_return fail(Errc::Reset, "stream reset");
  if (s.local_closed) co_return Result<void>{};
  if (auto error = session_->session_error()) co_return std::unexpected(*error);
  session_->queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kFin, s.id, 0);
  s.local_closed = true;
  session_->maybe_remove(s);
  co_return Result<void>{};
}

// Drops both directions at once. The flag is set before waiters are woken, so that they find the
// reset when they resume. The RST is skipped when the session is ending, but the stream is still
// taken out of the map.
void YamuxStream::reset() {
  auto& s = *state_;
  if (s.reset || (s.local_closed && s.remote_closed)) return;
  s.reset = true;
  s.received.clear();
  s.changed.notify_all();
  if (!session_->session_error()) {
    session_->queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kRst, s.id, 0);
  }
  session_->remove_stream(s.id);
}

YamuxSession::YamuxSession(boost::asio::any_io_executor executor,
                           std::unique_ptr<SecureChannel> transport, Side side, YamuxConfig config)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      side_(side),
      config_(config),
      next_id_(side == Side::Client ? 1 : 2),
      out_ready_(executor_),
      out_drained_(executor_),
      opened_(executor_),
      close_deadline_(executor_) {
  // The opening frames announce `receive_window - kInitialWindow` as an unsigned number, which
  // would wrap to a huge credit if the configured window were the smaller one.
  config_.receive_window = std::max(config_.receive_window, yamux::kInitialWindow);
}

YamuxSession::~YamuxSession() = default;

// Handlers are stored before the loops are spawned, so the first frame already finds them. The
// session must be owned by a `shared_ptr`, since the loops take shared references to it. A second
// call has no effect.
void YamuxSession::start(InboundHandler on_inbound, ClosedHandler on_closed,
                         ActivityHandler on_activity) {
  if (started_) return;
  started_ = true;
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  on_activity_ = std::move(on_activity);
  // A weak pointer keeps this callback from prolonging the session's life.
  auto end_session = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->transport_->close();
      self->terminate(Error(Errc::Protocol, "yamux: internal failure"));
    }
  };
  spawn(executor_, read_loop(), "yamux reader", end_session);
  spawn(executor_, write_loop(), "yamux writer", end_session);
}

// A flush moves the staged batch out while new frames are being staged, so both amounts have to be
// added. The batch counts in full until its flush returns.
std::size_t YamuxSession::buffered_output() const {
  return transport_->staged() + sending_;
}

// `terminated_` is tested first because a closing session usually has both set, and the stored
// reason says more than the plain closing message.
std::optional<Error> YamuxSession::session_error() const {
  if (terminated_) return Error(Errc::Closed, "connection closed: " + terminated_->to_string());
  if (closing_) return Error(Errc::Closed, "connection closing");
  return std::nullopt;
}

// Returns as soon as the SYN is staged, without waiting for the peer's ACK. A full stream table or
// exhausted ids fail at once; a full ack backlog is waited out until the deadline. With
// `max_ack_backlog` at 2, a third open waits until one of the first two is acknowledged or
// removed.
Task<Result<std::shared_ptr<MuxedStream>>> YamuxSession::open_stream(Deadline deadline) {
  auto self = shared_from_this();
  bool timed_out = false;
  std::optional<p2p::Deadline> timer;
  for (;;) {
    if (auto error = session_error()) co_return std::unexpected(*error);
    if (remote_gone_away_) co_return fail(Errc::Closed, "peer is closing the connection");
    if (streams_.size() >= config_.max_streams) {
      co_return fail(Errc::LimitReached, "too many streams on the connection");
    }
    if (next_id_ > kMaxStreamId) co_return fail(Errc::LimitReached, "stream ids used up");
    if (ack_backlog_ < config_.max_ack_backlog) break;
    // The peer has not taken our last streams: wait, but not past deadline.
    if (timed_out || std::chrono::steady_clock::now() >= deadline) {
      co_return fail(Errc::Timeout, "peer does not accept new streams");
    }
    if (!timer) {
      // The notifier has no timeout of its own, so the timer sets a flag and wakes the waiters.
      // Other openers woken by it find their own flag unset and wait again. The timer is created
      // once, on the first wait, and lives in this coroutine's frame, as do the locals it refers
      // to.
      timer.emplace(executor_, deadline - std::chrono::steady_clock::now(), [&] {
        timed_out = true;
        opened_.notify_all();
      });
    }
    co_await opened_.wait();
  }
  // There is no suspension between the last checks and the insertion below, so the limits just
  // tested still hold.
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto state = std::make_shared<yamux::StreamState>(executor_, id, true, config_.receive_window);
  streams_.emplace(id, state);
  ++ack_backlog_;
  // The peer may send `kInitialWindow` bytes without being told, so the SYN announces the excess
  // alone. If the receive window were 1 MiB and the initial one 256 KiB, the increment would be
  // 768 KiB.
  queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kSyn, id,
              config_.receive_window - yamux::kInitialWindow);
  if (on_activity_) on_activity_(streams_.size());
  co_return std::make_shared<YamuxStream>(self, std::move(state));
}

void YamuxSession::close() {
  if (closing_ || terminated_) return;
  if (!started_) {
    // A connection refused before it was served has no writer to send a
    // go-away: waiting for one would hold its socket for the whole flush
    // deadline.
    terminate(Error(Errc::Shutdown, "closed locally"));
    return;
  }
  // Set before `terminate`, which would otherwise close the transport at once and lose the
  // go-away.
  closing_ = true;
  queue_frame(yamux::FrameType::GoAway, 0, 0, yamux::kNormal);
  // The writer flushes the go-away and then ends the transport; a peer that
  // stops reading must not keep the connection alive, hence the deadline.
  arm_close_deadline();
  terminate(Error(Errc::Shutdown, "closed locally"));
}

// Needs `remote_go_away_code_` to be set, so it may be called just after a go-away has been
// recorded. It does nothing if the session is already ending for another reason.
void YamuxSession::end_after_go_away() {
  if (closing_ || terminated_) return;
  closing_ = true;  // our last frames still leave, then the transport ends
  arm_close_deadline();
  terminate(Error(Errc::Closed, "peer went away (" + go_away_text(*remote_go_away_code_) + ")"));
}

void YamuxSession::arm_close_deadline() {
  close_deadline_.expires_after(kCloseFlushTimeout);
  // The handler holds the session until the timer fires or the writer cancels it. A cancelled wait
  // arrives with an error code and leaves the transport alone.
  close_deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->transport_->close();
  });
}

// Does not wait, so it can be called from handlers as well as coroutines. `length` is separate
// from the payload because it also carries window increments, ping values and go-away codes.
void YamuxSession::queue_frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id,
                               std::uint32_t length, core::ByteView payload) {
  const auto header = yamux::encode_header({0, type, flags, id, length});
  // Encrypted here, straight from the caller's bytes: the writer only sends.
  if (!transport_->stage(header) || !transport_->stage(payload)) {
    terminate(Error(Errc::Protocol, "noise nonces used up"));
    return;
  }
  out_ready_.notify_all();
}

// Tops the window up so that unread bytes plus remaining credit equal the target again. With a
// target of 100, 10 bytes unread and 30 of credit left, 60 is granted and the credit becomes 90.
// Counting unread bytes means a slow reader holds the peer back.
void YamuxSession::send_window_update(yamux::StreamState& state) {
  if (state.reset || state.remote_closed || terminated_ || closing_) return;
  const std::uint64_t target = config_.receive_window;
  const std::uint64_t held = state.received.size() + state.receive_window;
  if (held >= target) return;
  const std::uint64_t delta = target - held;
  // Small updates cost a frame each; wait until half the window is free.
  if (delta < target / 2) return;
  state.receive_window += static_cast<std::uint32_t>(delta);
  queue_frame(yamux::FrameType::WindowUpdate, 0, state.id, static_cast<std::uint32_t>(delta));
}

// Safe to repeat, as an unknown id is ignored. The map's reference is dropped here, so a caller
// that uses the state afterwards must hold its own.
void YamuxSession::remove_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // An unacknowledged stream gives its backlog place back here, otherwise streams that died early
  // would block `open_stream` for good.
  if (it->second->outbound && !it->second->acked && ack_backlog_ > 0) {
    --ack_backlog_;
    opened_.notify_all();
  }
  streams_.erase(it);
  if (on_activity_) on_activity_(streams_.size());
  if (remote_gone_away_ && streams_.empty()) end_after_go_away();
}

// The state owns the timer, so the handler holds the state weakly; a strong reference would make
// the two keep each other alive until expiry.
void YamuxSession::expire_when_orphaned(const std::shared_ptr<yamux::StreamState>& state) {
  if (terminated_) return;
  state->expiry =
      std::make_unique<boost::asio::steady_timer>(executor_, config_.half_close_timeout);
  state->expiry->async_wait(
      [weak = weak_from_this(), weak_state = std::weak_ptr(state)](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        auto s = weak_state.lock();
        // The handler may already be queued when the stream ends, too late for cancellation, so
        // the state is checked again.
        if (!self || !s || s->reset || s->remote_closed) return;
        TLOG(DEBUG, kLogTarget, "resetting a half-closed stream the peer never finished",
             {{"stream", s->id}});
        s->reset = true;
        if (!self->session_error()) {
          self->queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kRst, s->id, 0);
        }
        self->remove_stream(s->id);
      });
}

void YamuxSession::maybe_remove(yamux::StreamState& state) {
  if (state.local_closed && state.remote_closed) remove_stream(state.id);
}

// The first reason is kept and later calls return at once, so several failure paths may call this
// freely. It is stored before any waiter is woken, so that those waiters see the error when they
// resume.
void YamuxSession::terminate(Error reason) {
  if (terminated_) return;
  terminated_ = reason;
  // The copies keep the states alive and let the loop run independently of changes to `streams_`.
  std::vector<std::shared_ptr<yamux::StreamState>> states;
  for (auto& [id, state] : streams_)
    states.push_back(state);
  for (auto& state : states)
    state->changed.notify_all();
  out_ready_.notify_all();
  out_drained_.notify_all();
  opened_.notify_all();
  // While closing, frames may still have to leave, so the writer or the close deadline ends the
  // transport instead.
  if (!closing_) transport_->close();
  if (on_closed_) {
    // The handler may drop the owner's reference; the loops keep us alive.
    auto handler = std::move(on_closed_);
    on_closed_ = nullptr;
    handler(reason);
  }
}

// Used when the peer breaks the protocol: `code` is sent to the peer, while `reason` goes to local
// waiters and the closed handler.
void YamuxSession::go_away(std::uint32_t code, Error reason) {
  TLOG(DEBUG, kLogTarget, "closing connection on protocol error", {{"error", reason.to_string()}});
  queue_frame(yamux::FrameType::GoAway, 0, 0, code);
  closing_ = true;  // let the writer flush the go-away before the transport ends
  arm_close_deadline();
  terminate(std::move(reason));
}

// Termination alone does not stop the writer while frames are staged, which is how a go-away
// queued just before the end still gets sent. It leaves once nothing is staged or a flush fails.
Task<void> YamuxSession::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    while (transport_->staged() == 0 && !terminated_)
      co_await out_ready_.wait();
    if (transport_->staged() == 0) break;
    // The flush takes everything staged at once, so writers may encrypt the
    // next batch while this one waits for room in the socket: at most two
    // batches are held, the one sending and the one staging.
    out_drained_.notify_all();
    sending_ = transport_->staged();
    auto written = co_await transport_->flush();
    sending_ = 0;
    if (!written) {
      terminate(written.error());
      break;
    }
  }
  // Cancelling the deadline releases the session reference held by its handler, as the transport
  // is closed right here.
  close_deadline_.cancel();
  transport_->close();
}

// Chunks need not line up with frames, so progress is kept in `header_have_` and `payload_left_`.
// If 5 bytes arrive and then 20, the first 7 of the 20 complete the 12-byte header and 13 remain
// for payload or further frames.
Task<void> YamuxSession::read_loop() {
  auto self = shared_from_this();
  // Stream writers stop at `max_queued_bytes`, and the allowance on top leaves room for answers.
  // Without it, our own data at its limit would be enough to stop reading.
  const std::size_t output_limit = config_.max_queued_bytes + config_.control_allowance;
  while (!terminated_) {
    // Everything read may have to be answered; while the peer leaves our
    // answers unread, read nothing more.
    while (transport_->staged() >= output_limit && !terminated_)
      co_await out_drained_.wait();
    if (terminated_) break;
    auto chunk = co_await transport_->read_view();
    if (terminated_) break;
    if (!chunk) {
      terminate(chunk.error());
      break;
    }
    if (chunk->empty()) {
      terminate(Error(Errc::Closed, "connection ended by peer"));
      break;
    }
    // The view is used up before the next read: this inner loop does not suspend, and payload
    // bytes are copied out of it.
    core::ByteView view = *chunk;
    while (!view.empty() && !terminated_) {
      if (payload_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(payload_left_, view.size());
        deliver(view.first(n));
        view = view.subspan(n);
        payload_left_ -= static_cast<std::uint32_t>(n);
        if (payload_left_ == 0) finish_frame();
        continue;
      }
      const std::size_t n = std::min(yamux::kHeaderLen - header_have_, view.size());
      std::memcpy(header_bytes_ + header_have_, view.data(), n);
      header_have_ += n;
      view = view.subspan(n);
      if (header_have_ < yamux::kHeaderLen) continue;
      header_have_ = 0;
      auto header = yamux::parse_header({header_bytes_, yamux::kHeaderLen});
      if (!header) {
        go_away(yamux::kProtocolError, protocol_error("bad frame header").error());
        break;
      }
      if (auto handled = handle_header(*header); !handled) {
        go_away(yamux::kProtocolError, handled.error());
        break;
      }
    }
  }
  payload_target_.reset();
}

// An error returned from here is a breach that ends the whole session, since the read loop answers
// it with a go-away.
Result<void> YamuxSession::handle_header(const yamux::FrameHeader& header) {
  switch (header.type) {
    case yamux::FrameType::Data:
    case yamux::FrameType::WindowUpdate:
      return handle_stream_frame(header);
    case yamux::FrameType::Ping:
      if (header.stream_id != 0) return protocol_error("ping on a stream");
      handle_ping(header);
      return {};
    case yamux::FrameType::GoAway:
      if (header.stream_id != 0) return protocol_error("go-away on a stream");
      // A repeated go-away is ignored, so the first code is the one reported.
      if (remote_gone_away_) return {};
      TLOG(DEBUG, kLogTarget, "peer is going away", {{"code", go_away_text(header.length)}});
      remote_gone_away_ = true;
      remote_go_away_code_ = header.length;
      opened_.notify_all();
      // No new streams either way; the connection ends with its last stream.
      if (streams_.empty()) end_after_go_away();
      return {};
  }
  return protocol_error("unknown frame type");
}

// The length field holds a value chosen by the sender and is echoed unchanged. Pings without SYN
// get no reply, otherwise two peers could answer each other forever.
void YamuxSession::handle_ping(const yamux::FrameHeader& header) {
  if (header.flags & yamux::flags::kSyn) {
    queue_frame(yamux::FrameType::Ping, yamux::flags::kAck, 0, header.length);
  }
}

std::shared_ptr<yamux::StreamState> YamuxSession::accept_inbound(std::uint32_t id) {
  auto state = std::make_shared<yamux::StreamState>(executor_, id, false, config_.receive_window);
  streams_.emplace(id, state);
  queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kAck, id,
              config_.receive_window - yamux::kInitialWindow);
  if (on_activity_) on_activity_(streams_.size());
  return state;
}

// Checks the header and applies SYN, ACK and window changes at once, leaving FIN and RST to
// `finish_frame`, after the payload they came with. Refusing a stream costs the peer that stream,
// while a returned error costs the session.
Result<void> YamuxSession::handle_stream_frame(const yamux::FrameHeader& header) {
  if (header.stream_id == 0) return protocol_error("stream frame on stream 0");
  std::shared_ptr<yamux::StreamState> state;
  bool is_new = false;
  if (header.flags & yamux::flags::kSyn) {
    // Clients open odd ids and servers even ones. On the server side id 5 passes and id 4 is an
    // error; on the client side it is the reverse.
    const bool peer_parity = (header.stream_id % 2 == 1) == (side_ == Side::Server);
    if (!peer_parity) return protocol_error("peer opened a stream with our id parity");
    if (streams_.contains(header.stream_id)) return protocol_error("stream opened twice");
    if (header.stream_id <= last_inbound_id_) {
      // An id used before: whatever the peer means by it, it is not a new
      // stream of this session.
      TLOG(DEBUG, kLogTarget, "refusing a reused stream id", {{"stream", header.stream_id}});
      queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kRst, header.stream_id, 0);
    } else if (closing_ || remote_gone_away_ || streams_.size() >= config_.max_streams) {
      // A refused id is recorded too, so a later SYN that repeats it is treated as reuse and not
      // as a new stream.
      last_inbound_id_ = header.stream_id;
      TLOG(DEBUG, kLogTarget, "refusing inbound stream", {{"streams", streams_.size()}});
      queue_frame(yamux::FrameType::WindowUpdate, yamux::flags::kRst, header.stream_id, 0);
    } else {
      last_inbound_id_ = header.stream_id;
      state = accept_inbound(header.stream_id);
      is_new = true;
    }
  } else if (auto it = streams_.find(header.stream_id); it != streams_.end()) {
    state = it->second;
  }
  // Frames for streams we no longer know (reset by us, refused) are dropped.
  if (state) {
    // Acting on the first ACK alone keeps the backlog from being reduced twice for one stream.
    if ((header.flags & yamux::flags::kAck) && state->outbound && !state->acked) {
      state->acked = true;
      if (ack_backlog_ > 0) --ack_backlog_;
      opened_.notify_all();
    }
    if (header.type == yamux::FrameType::WindowUpdate) {
      state->send_window += header.length;
      if (state->send_window > kMaxWindow) return protocol_error("send window overflow");
      if (header.length > 0) state->changed.notify_all();
    } else if (header.length > state->receive_window) {
      return protocol_error("peer wrote past the stream window");
    } else {
      state->receive_window -= header.length;
    }
  }
  // Runs before the payload is handled. If the handler drops the stream straight away, its
  // destructor resets it and the payload is discarded; the local `state` stays valid throughout.
  if (is_new && on_inbound_) on_inbound_(std::make_shared<YamuxStream>(shared_from_this(), state));
  current_ = header;
  payload_target_ = std::move(state);
  // Payload is counted even when no stream was found. Otherwise the bytes of a dropped frame would
  // be parsed as the next header.
  if (header.type == yamux::FrameType::Data && header.length > 0) {
    payload_left_ = header.length;
  } else {
    finish_frame();
  }
  return {};
}

// Returning early loses nothing but the bytes, as the read loop keeps its own count. With 10 bytes
// for a waiting buffer of 8, 8 are copied there and 2 go to `received`. A further piece that comes
// before the reader resumes is appended after them.
void YamuxSession::deliver(core::ByteView payload) {
  auto& state = payload_target_;
  if (!state || state->reset || state->orphaned || state->remote_closed) return;
  // Bytes queued earlier come first: a waiting reader has none queued.
  if (state->reader.size() > state->reader_filled) {
    const std::size_t n = std::min(payload.size(), state->reader.size() - state->reader_filled);
    std::memcpy(state->reader.data() + state->reader_filled, payload.data(), n);
    state->reader_filled += n;
    payload = payload.subspan(n);
  }
  if (!payload.empty()) state->received.append(payload);
  state->changed.notify_all();
}

// Flags act here so that a FIN on a data frame takes effect after its last byte. RST wins if both
// are set and throws away unread data, whereas FIN leaves that data readable.
void YamuxSession::finish_frame() {
  auto state = std::move(payload_target_);
  payload_target_.reset();
  if (!state || !current_) return;
  const std::uint16_t flags = current_->flags;
  current_.reset();
  if (flags & yamux::flags::kRst) {
    if (!state->reset) {
      state->reset = true;
      state->received.clear();
      state->changed.notify_all();
      remove_stream(state->id);
    }
    return;
  }
  if ((flags & yamux::flags::kFin) && !state->remote_closed) {
    state->remote_closed = true;
    state->changed.notify_all();
    maybe_remove(*state);
  }
}

}  // namespace tavoku::p2p
