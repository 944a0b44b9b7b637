#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "tavoku/p2p/muxer/stream_muxer.hpp"
#include "tavoku/p2p/muxer/yamux_frame.hpp"
#include "tavoku/p2p/security/secure_channel.hpp"
#include "tavoku/p2p/util/byte_queue.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

struct YamuxConfig {
  // Open streams at once, both directions together. With the receive
  // window this bounds what a peer can make us buffer on one connection.
  std::size_t max_streams = 256;
  // Bytes a peer may send on a stream before we read them; the protocol
  // starts every stream at 256 KiB and we never offer more than this.
  std::uint32_t receive_window = yamux::kInitialWindow;
  // Our outbound streams the peer has not acknowledged yet before opening
  // another waits.
  std::size_t max_ack_backlog = 256;
  // Bytes staged in the transport (already encrypted) before stream
  // writers wait; as much again may be on its way to the socket.
  std::size_t max_queued_bytes = 1024 * 1024;
  // Room above max_queued_bytes for the frames the reader answers with
  // (pings, acknowledgements, refusals, window updates). Past it the reader
  // stops reading until the peer takes our output: a peer that sends
  // without reading cannot make us buffer without end.
  std::size_t control_allowance = 256 * 1024;
  // Largest data frame we send.
  std::uint32_t max_frame_data = 64 * 1024;
  // A stream we finished writing and nobody holds any more is reset when
  // the peer has not finished its side within this.
  std::chrono::steady_clock::duration half_close_timeout = std::chrono::seconds(30);
};

namespace yamux {
struct StreamState;
}

class YamuxSession;

// One Yamux stream. Dropping it resets the stream unless our side has
// already finished writing.
class YamuxStream final : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<yamux::StreamState> state);
  ~YamuxStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Result<void>> write(core::ByteView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;
  void close() override { reset(); }

  std::uint32_t id() const;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<yamux::StreamState> state_;
};

// A Yamux session over a secured connection: the client (dialer) opens odd
// stream ids, the server even ones.
class YamuxSession final : public StreamMuxer, public std::enable_shared_from_this<YamuxSession> {
 public:
  enum class Side : std::uint8_t { Client, Server };

  YamuxSession(boost::asio::any_io_executor executor, std::unique_ptr<SecureChannel> transport,
               Side side, YamuxConfig config = {});
  ~YamuxSession() override;

  void start(InboundHandler on_inbound, ClosedHandler on_closed,
             ActivityHandler on_activity) override;
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream(Deadline deadline) override;
  void close() override;
  std::size_t stream_count() const override { return streams_.size(); }
  bool is_closed() const override {
    return terminated_.has_value() || closing_ || remote_gone_away_;
  }
  std::size_t buffered_output() const override;

 private:
  friend class YamuxStream;

  Task<void> read_loop();
  Task<void> write_loop();
  Result<void> handle_header(const yamux::FrameHeader& header);
  void deliver(core::ByteView payload);
  void finish_frame();
  Result<void> handle_stream_frame(const yamux::FrameHeader& header);
  void handle_ping(const yamux::FrameHeader& header);
  std::shared_ptr<yamux::StreamState> accept_inbound(std::uint32_t id);

  void queue_frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id,
                   std::uint32_t length, core::ByteView payload = {});
  void send_window_update(yamux::StreamState& state);
  void remove_stream(std::uint32_t id);
  void maybe_remove(yamux::StreamState& state);
  void expire_when_orphaned(const std::shared_ptr<yamux::StreamState>& state);
  void terminate(Error reason);
  void go_away(std::uint32_t code, Error reason);
  void arm_close_deadline();
  void end_after_go_away();
  std::optional<Error> session_error() const;

  boost::asio::any_io_executor executor_;
  std::unique_ptr<SecureChannel> transport_;
  Side side_;
  YamuxConfig config_;
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
  ActivityHandler on_activity_;

  std::unordered_map<std::uint32_t, std::shared_ptr<yamux::StreamState>> streams_;
  std::uint32_t next_id_;
  std::uint32_t last_inbound_id_ = 0;  // peers open streams with rising ids
  std::size_t sending_ = 0;            // bytes of the flush under way
  std::optional<std::uint32_t> remote_go_away_code_;
  std::size_t ack_backlog_ = 0;
  bool remote_gone_away_ = false;
  bool started_ = false;
  bool closing_ = false;
  std::optional<Error> terminated_;

  Notifier out_ready_;    // frames staged in the transport, or closing
  Notifier out_drained_;  // staged bytes taken for sending, or session ended
  Notifier opened_;       // ack backlog shrank, or session ended
  boost::asio::steady_timer close_deadline_;

  // Reader state for the frame being parsed.
  std::uint8_t header_bytes_[yamux::kHeaderLen] = {};
  std::size_t header_have_ = 0;
  std::optional<yamux::FrameHeader> current_;
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<yamux::StreamState> payload_target_;
};

}  // namespace tavoku::p2p
