#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/security/tls_certificate.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"
#include "tavoku/p2p/transport/quic/quic_stream.hpp"
#include "tavoku/p2p/transport/quic/quic_tls.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::quic {

using boost::asio::ip::udp;

// The knobs of our QUIC endpoints. Everything a peer can make us hold is
// bounded by one of these.
struct QuicConfig {
  // A connection with no packet either way for this long is dropped.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // A connection quiet for this long sends a PING, so a connection the
  // swarm keeps (quiet streams open) outlives the idle time-out; closing
  // connections nobody uses is the swarm's decision.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // An inbound handshake that has not finished by then is dropped.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Connections (handshaking or not) one endpoint carries at once; inbound
  // ones past it are ignored.
  std::size_t max_connections = 256;
  // The application protocol offered; our peers always use tls::kAlpn.
  std::string alpn = std::string(tls::kAlpn);
  // Receive windows: what one stream, and all streams of a connection
  // together, may have buffered unread.
  std::size_t stream_window = 256 * 1024;
  std::size_t connection_window = 1024 * 1024;
  // Streams a peer may have open towards us at once; more wait for room.
  std::size_t max_inbound_streams = 256;
  // Bytes one stream holds unacknowledged before a write waits.
  std::size_t stream_send_buffer = 256 * 1024;
};

// How long our connection ids are; an endpoint routes by them.
inline constexpr std::size_t kConnectionIdLen = 16;

class QuicConnection;

// What a connection asks of the endpoint it lives on. Called on the strand,
// never while the endpoint is inside one of the connection's calls that
// would invalidate it.
struct ConnectionHooks {
  // Sends one datagram; losing it is fine.
  std::function<void(core::ByteView datagram, const udp::endpoint& to)> send;
  // Routes datagrams addressed to connection id cid to connection.
  std::function<void(const std::string& cid, const std::shared_ptr<QuicConnection>& connection)>
      add_route;
  std::function<void(const std::string& cid)> remove_route;
  // An inbound connection finished its handshake.
  std::function<void(const std::shared_ptr<QuicConnection>& connection)> established;
  // An inbound connection failed before it was established.
  std::function<void(const udp::endpoint& remote, const Error& error)> failed;
  // The connection ended, after its routes were removed.
  std::function<void(const QuicConnection& connection)> ended;
};

// One QUIC v1 connection driven by ngtcp2: packets in from the endpoint,
// packets out through it, the loss and idle timers on an Asio timer.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  enum class State : std::uint8_t { Handshaking, Established, Closed };

  struct Context {
    boost::asio::any_io_executor executor;
    ConnectionHooks hooks;
    std::shared_ptr<const TlsCredentials> credentials;
    std::shared_ptr<const core::SecretBuffer> reset_secret;  // stateless reset tokens
    QuicConfig config;
    udp::endpoint local;
  };

  // A connection to remote that proves expected_peer (if given) and sends
  // its first packet at once.
  static Result<std::shared_ptr<QuicConnection>> connect(Context context, udp::endpoint remote,
                                                         std::optional<PeerId> expected_peer);
  // The connection a client's first packet (header hd, from remote) opens.
  static Result<std::shared_ptr<QuicConnection>> accept(Context context, udp::endpoint remote,
                                                        const ngtcp2_pkt_hd& hd);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Feeds one datagram that arrived for this connection. What it calls for
  // (acknowledgements, wake-ups) waits for settle(), so a burst of datagrams
  // is answered once.
  void receive(core::ByteView datagram, const udp::endpoint& from);
  // Sends what the datagrams received since the last call call for and
  // reports what they changed.
  void settle();
  // Until the handshake ends: empty once established, the reason otherwise.
  // Gives up at deadline (Timeout) and closes the connection.
  Task<Result<void>> handshake(std::chrono::steady_clock::time_point deadline);
  // Tells the peer and ends the connection; idempotent. Its ids stay with
  // the endpoint a little longer, to repeat the news to a peer that missed it.
  void close();
  // Ends the connection without a word to the peer (the endpoint is going).
  void abandon(const Error& why);

  using StreamHandler = std::function<void(std::shared_ptr<QuicStream> stream)>;
  using ClosedHandler = std::function<void(const Error& why)>;
  using ActivityHandler = std::function<void(std::size_t open_streams)>;
  // Streams the peer opens go to on_stream, those that arrived before it
  // first; on_closed hears once why the connection ended; on_activity of
  // each change in the number of open streams. All on the strand; the
  // first two never from inside another of our calls.
  void set_handlers(StreamHandler on_stream, ClosedHandler on_closed = {},
                    ActivityHandler on_activity = {});
  void set_stream_handler(StreamHandler handler) { set_handlers(std::move(handler)); }
  // A new bidirectional stream. Waits for the peer to allow one more until
  // deadline (Timeout); fails when the connection is not established.
  Task<Result<std::shared_ptr<QuicStream>>> open_stream(
      std::chrono::steady_clock::time_point deadline);
  // Streams open in at least one direction.
  std::size_t stream_count() const { return streams_.size(); }
  // Bytes of ours written to streams and not yet acknowledged.
  std::size_t buffered_output() const;

  State state() const { return state_; }
  bool is_server() const { return server_; }
  // Who the peer proved to be; set once established.
  const std::optional<PeerId>& peer() const { return tls_->peer(); }
  // Why the connection ended, once Closed.
  const std::optional<Error>& error() const { return error_; }
  const udp::endpoint& remote() const { return remote_; }
  const udp::endpoint& local() const { return context_.local; }

 private:
  QuicConnection(Context context, udp::endpoint remote, bool server);
  Result<void> init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd,
                    std::optional<PeerId> expected_peer);
  // Writes every packet ngtcp2 has for us and re-arms the timer.
  void flush();
  void arm_timer();
  void on_timer();
  // Handles a fatal ngtcp2 error: tells the peer when that makes sense.
  void fail_with(int liberr);
  void terminate(Error why, bool send_close);
  // Gives up the connection's ids and leaves the endpoint.
  void release();
  // Reports a change of state to waiters and, for inbound connections, to
  // the endpoint; outside ngtcp2's callbacks.
  void report();
  ngtcp2_path path_to(const udp::endpoint& remote);
  // Where a packet ngtcp2 wrote for path goes.
  udp::endpoint destination(const ngtcp2_path& path) const;
  void add_route(const ngtcp2_cid& cid);

  friend class QuicStream;
  // Why no stream operation can go on, if none can.
  std::optional<Error> stream_error(const StreamState& stream) const;
  // The application read n bytes of stream: the peer may send that much more.
  void consumed(StreamState& stream, std::size_t n);
  void reset_stream(StreamState& stream);
  void stop_reading(StreamState& stream);
  void track(std::shared_ptr<StreamState> stream);
  void forget(StreamState& stream);
  // Lets the peer open another stream once stream no longer holds anything.
  void return_place(StreamState& stream);
  StreamState* find(std::int64_t id);
  void write_streams(std::uint8_t* packet, std::size_t size, std::uint64_t ts);

  static int on_stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data);
  static int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t offset, const std::uint8_t* data, std::size_t datalen,
                            void* user_data, void* stream_user_data);
  static int on_stream_acked(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t datalen, void* user_data, void* stream_user_data);
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* user_data, void* stream_user_data);
  static int on_stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user_data, void* stream_user_data);
  static int on_stop_sending(ngtcp2_conn* conn, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* user_data, void* stream_user_data);
  static int on_streams_allowed(ngtcp2_conn* conn, std::uint64_t max_streams, void* user_data);

  static int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                            const std::uint8_t* data, std::size_t datalen, void* user_data);
  static int on_handshake_completed(ngtcp2_conn* conn, void* user_data);
  static int on_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void* user_data);
  static int on_remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);

  Context context_;
  udp::endpoint remote_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  State state_ = State::Handshaking;
  bool reported_ = false;
  std::optional<Error> error_;
  // Set by our callbacks when they refuse the handshake.
  std::optional<Error> pending_;
  // What the CONNECTION_CLOSE we send says.
  ngtcp2_connection_close_error close_error_{};
  // The CONNECTION_CLOSE we sent, repeated while closing.
  core::Bytes close_packet_;
  int close_resends_ = 0;
  bool released_ = false;
  std::vector<std::string> routes_;
  boost::asio::steady_timer timer_;
  // The expiry the timer waits for, while it waits.
  std::optional<std::uint64_t> timer_at_;
  Notifier changed_;
  // Streams ngtcp2 still knows, by id.
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // Inbound streams not yet handed to the handler.
  std::vector<std::shared_ptr<StreamState>> arrived_;
  StreamHandler stream_handler_;
  ClosedHandler closed_handler_;
  ActivityHandler activity_handler_;
  std::size_t reported_streams_ = 0;
  // Connection window given back by streams that went away unread.
  std::uint64_t unread_credit_ = 0;
};

}  // namespace tavoku::p2p::quic
