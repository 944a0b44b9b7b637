/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS, as a client through connect() or a server through
 * accept(). Datagrams enter through receive(); ngtcp2 calls back into the static on_ functions,
 * which record the outcome, and settle() then sends what is due and tells the owner what changed.
 * One timer serves ngtcp2's expiry while the connection lives and the linger after a close.
 * Endings meet in terminate(), which keeps the first error. The context's hooks send packets and
 * tie connection ids to this object.
 */
#include "tavoku/p2p/transport/quic/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cstring>
#include <limits>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p::quic {
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::quic";
// Large enough for any packet ngtcp2 builds with its default payload size.
constexpr std::size_t kMaxPacket = 1500;
// Lower bound for the time a closed connection keeps its ids and its close packet; see
// terminate().
constexpr std::chrono::seconds kMinLinger(1);
// How often a closing connection repeats its close to a peer still sending.
constexpr int kMaxCloseResends = 8;
// TLS alert no_application_protocol (RFC 8446), as QUIC carries it: 0x100 + alert.
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// ngtcp2 compares these timestamps with each other, and arm_timer() turns its expiry back into a
// steady_clock time, so both sides must use this one clock.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration to_ns(std::chrono::steady_clock::duration d) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  // GnuTLS's generator does not fail once the library is initialised.
  (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

// len must fit cid.data, which holds NGTCP2_MAX_CIDLEN bytes.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

// Ids are raw bytes and may contain zeros, so the length is passed explicitly. The same id gives
// the same key in add_route() and on_remove_connection_id().
std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

}  // namespace

QuicConnection::QuicConnection(Context context, udp::endpoint remote, bool server)
    : context_(std::move(context)),
      remote_(std::move(remote)),
      server_(server),
      timer_(context_.executor),
      changed_(context_.executor) {}

QuicConnection::~QuicConnection() {
  // conn_ is still null when init() failed before ngtcp2 created the connection.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::connect(
    Context context, udp::endpoint remote, std::optional<PeerId> expected_peer) {
  // Must be owned by a shared_ptr before add_route(), which calls shared_from_this().
  std::shared_ptr<QuicConnection> self(new QuicConnection(std::move(context), remote, false));
  // The server learns our id from the first packet; its own id it picks
  // later, so the one we address first is random (at least 8 bytes).
  const ngtcp2_cid dcid = random_cid(kConnectionIdLen);
  const ngtcp2_cid scid = random_cid(kConnectionIdLen);
  auto ok = self->init(dcid, scid, nullptr, std::move(expected_peer));
  if (!ok) return std::unexpected(ok.error());
  // The route goes in before the first packet leaves, so the server's answer, addressed to scid,
  // finds this connection. A failed init() returns earlier and leaves no route behind.
  self->add_route(scid);
  self->flush();
  return self;
}

// Takes just the header of the client's first packet. The datagram itself still has to go through
// receive(), and settle() then sends the answer.
Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(Context context,
                                                               udp::endpoint remote,
                                                               const ngtcp2_pkt_hd& hd) {
  std::shared_ptr<QuicConnection> self(new QuicConnection(std::move(context), remote, true));
  const ngtcp2_cid scid = random_cid(kConnectionIdLen);
  // Source and destination swap sides here: the id the client chose for itself is the one we
  // address.
  auto ok = self->init(hd.scid, scid, &hd, std::nullopt);
  if (!ok) return std::unexpected(ok.error());
  // The client keeps addressing its own random id until it hears from us.
  self->add_route(hd.dcid);
  self->add_route(scid);
  return self;
}

// Builds the TLS session first, then the ngtcp2 connection, then ties them together. hd is read on
// the server side and may be null for a client. After an error the object is of no use and the
// caller drops it.
Result<void> QuicConnection::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                  const ngtcp2_pkt_hd* hd, std::optional<PeerId> expected_peer) {
  auto tls = TlsSession::make(server_ ? TlsSession::Side::Server : TlsSession::Side::Client,
                              context_.credentials, context_.config.alpn, std::move(expected_peer));
  if (!tls) return std::unexpected(tls.error());
  tls_ = std::move(*tls);

  ngtcp2_callbacks callbacks{};
  // The two roles derive their first keys differently: a client when it starts, a server from the
  // id in the client's first packet. A client alone can be sent a Retry.
  if (server_) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = &QuicConnection::on_crypto_data;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random_bytes;
  callbacks.get_new_connection_id = &QuicConnection::on_new_connection_id;
  callbacks.remove_connection_id = &QuicConnection::on_remove_connection_id;
  callbacks.handshake_completed = &QuicConnection::on_handshake_completed;
  callbacks.stream_open = &QuicConnection::on_stream_open;
  callbacks.recv_stream_data = &QuicConnection::on_stream_data;
  callbacks.acked_stream_data_offset = &QuicConnection::on_stream_acked;
  callbacks.stream_close = &QuicConnection::on_stream_close;
  callbacks.stream_reset = &QuicConnection::on_stream_reset;
  callbacks.stream_stop_sending = &QuicConnection::on_stop_sending;
  callbacks.extend_max_local_streams_bidi = &QuicConnection::on_streams_allowed;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps given to later calls.
  settings.initial_ts = now_ns();
  settings.handshake_timeout = to_ns(context_.config.handshake_timeout);
  // The windows stay what we announce: no growing them on the peer's behalf.
  const auto& config = context_.config;
  settings.max_window = config.connection_window;
  settings.max_stream_window = config.stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = to_ns(config.idle_timeout);
  // Local and remote tell who opened the stream; both kinds get the same window. Unidirectional
  // streams get no window and a count of zero, so the peer may not open them.
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_inbound_streams;
  params.initial_max_streams_uni = 0;
  if (server_) {
    // A server has to repeat the id the client first addressed, so the client can check that
    // nobody altered it on the way.
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    // The token follows from the secret and the id, so it can be computed again later without
    // keeping anything per connection.
    const auto& secret = *context_.reset_secret;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0) {
      return fail(Errc::Io, "quic: cannot make a reset token");
    }
  }

  const ngtcp2_path path = path_to(remote_);
  // this goes in as user data, which the callbacks cast back to QuicConnection. The raw pointer
  // stays good because the destructor deletes conn_.
  const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version,
                                                  &callbacks, &settings, &params, nullptr, this)
                         : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                                  &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) return fail(Errc::Io, std::string("quic: ") + ngtcp2_strerror(rv));
  // TLS and ngtcp2 need each other: the session learns its connection, then ngtcp2 gets the native
  // handle its crypto helpers work on. Both must be in place before the first packet is read or
  // written.
  tls_->attach(conn_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(config.keep_alive));
  return {};
}

// The result points into context_.local and remote instead of copying them, so it must not outlive
// either. Do not pass a temporary endpoint.
ngtcp2_path QuicConnection::path_to(const udp::endpoint& remote) {
  ngtcp2_path path{};
  ngtcp2_addr_init(&path.local, context_.local.data(),
                   static_cast<ngtcp2_socklen>(context_.local.size()));
  ngtcp2_addr_init(&path.remote, remote.data(), static_cast<ngtcp2_socklen>(remote.size()));
  return path;
}

udp::endpoint QuicConnection::destination(const ngtcp2_path& path) const {
  // The peer's address, unless ngtcp2 is probing a new one it came from.
  const auto len = static_cast<std::size_t>(path.remote.addrlen);
  // An empty path means ngtcp2 named no address. The upper bound keeps the copy below within the
  // endpoint's storage.
  if (len == 0 || len > sizeof(sockaddr_storage)) return remote_;
  udp::endpoint to;
  std::memcpy(to.data(), path.remote.addr, len);
  to.resize(len);
  return to;
}

// Keeps its own list of ids besides telling the hook, so release() can withdraw those still in
// use.
void QuicConnection::add_route(const ngtcp2_cid& cid) {
  routes_.push_back(cid_key(cid));
  if (context_.hooks.add_route) context_.hooks.add_route(routes_.back(), shared_from_this());
}

// Feeds one datagram to ngtcp2 and sends no ordinary reply. Acknowledgements, stream data and news
// for the owner wait for settle(), so a caller can read several datagrams and settle once.
void QuicConnection::receive(core::ByteView datagram, const udp::endpoint& from) {
  if (state_ == State::Closed) {
    // Closing: the peer has not heard our close yet. A few answers at most,
    // so forged packets cannot make us a reflector.
    if (!close_packet_.empty() && close_resends_ < kMaxCloseResends) {
      ++close_resends_;
      context_.hooks.send(close_packet_, from);
    }
    return;
  }
  // Ending the connection runs hooks that may drop the last outside reference, so this one keeps
  // the object alive until the call returns.
  auto self = shared_from_this();
  const ngtcp2_path path = path_to(from);
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), now_ns());
  if (rv != 0) fail_with(rv);
}

void QuicConnection::settle() {
  auto self = shared_from_this();
  flush();
  report();
}

// Sends what ngtcp2 has to send and then sets the timer, since writing changes the next expiry.
// Does nothing once closed.
void QuicConnection::flush() {
  if (state_ == State::Closed) return;
  auto self = shared_from_this();
  if (unread_credit_ > 0) {
    // Returns connection-level window to the peer before packets are written, so the update can
    // travel with them. The exchange zeroes the credit, so the same bytes are not granted twice.
    ngtcp2_conn_extend_max_offset(conn_, std::exchange(unread_credit_, 0));
  }
  std::array<std::uint8_t, kMaxPacket> packet;
  const ngtcp2_tstamp ts = now_ns();
  write_streams(packet.data(), packet.size(), ts);
  // Writing may have ended the connection, and terminate() may have set timer_ for the linger.
  // Going on would replace that wait.
  if (state_ == State::Closed) return;
  // ngtcp2 paces later packets from this time, which can move the expiry that arm_timer() reads
  // next.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void QuicConnection::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // The largest timestamp is how ngtcp2 says that it waits for nothing.
  if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) {
    if (timer_at_) timer_.cancel();
    timer_at_.reset();
    return;
  }
  // Moving a timer is a system call, and the expiry moves with nearly every
  // packet: a wait that ends no later than needed stays. Ending early costs
  // one look at an expiry that has not come yet, and a new wait.
  if (timer_at_ && *timer_at_ <= expiry) return;
  // Example: with a wait set for 50 ms, an expiry moving to 80 ms changes nothing; at 50 ms the
  // timer fires, and flush() arms it for 80. An expiry moving to 30 ms replaces the wait, and the
  // old handler ends with an error code.
  timer_at_ = expiry;
  const std::chrono::steady_clock::time_point at(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry)));
  timer_.expires_at(at);
  // The weak pointer lets the connection be destroyed while a wait is pending.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      // Cleared first, or arm_timer() would take the wait that just ended for one still running
      // and set no new one.
      self->timer_at_.reset();
      self->on_timer();
    }
  });
}

void QuicConnection::on_timer() {
  if (state_ == State::Closed) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  // Neither timeout sends a close: after an idle timeout QUIC discards the connection silently,
  // and a handshake that ran out of time is given up the same way.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(Error(Errc::Timeout, "quic: idle for too long"), false);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(Error(Errc::Timeout, "quic: handshake timed out"), false);
  } else if (rv != 0) {
    fail_with(rv);
  } else {
    flush();
  }
}

// Turns an ngtcp2 error into the error the owner sees and, where the peer should be told, into the
// close it receives.
void QuicConnection::fail_with(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The peer has already closed, so there is nothing to send and its own error code is what gets
  // reported.
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    // The sum is 256 + 120 = 376. It is read as a refusal of our protocol just during the
    // handshake; afterwards it is reported like other codes.
    const bool alpn = ccerr.error_code == NGTCP2_CRYPTO_ERROR + kAlertNoApplicationProtocol;
    if (state_ == State::Handshaking && alpn) {
      terminate(Error(Errc::Unsupported, "quic: peer speaks no libp2p"), false);
    } else {
      terminate(Error(Errc::Closed,
                      "quic: peer closed the connection, code " + std::to_string(ccerr.error_code)),
                false);
    }
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    terminate(Error(Errc::Protocol, "quic: connection dropped"), false);
    return;
  }
  // A general reason that the cases below replace when they know a better one.
  Error why(Errc::Protocol, std::string("quic: ") + ngtcp2_strerror(liberr));
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    // The session's own reason for refusing the peer says more than the alert number, so it comes
    // first.
    if (tls_->refusal()) {
      why = *tls_->refusal();
    } else if (alert == kAlertNoApplicationProtocol) {
      why = Error(Errc::Unsupported, "quic: peer speaks no libp2p");
    } else {
      why = Error(Errc::Protocol, "quic: tls handshake failed, alert " + std::to_string(alert));
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    // ngtcp2 reports a failed callback with one generic code; the callback left the real reason in
    // pending_.
    if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && pending_) why = *pending_;
  }
  // terminate() builds the close packet from close_error_, so it has to be set before the call.
  close_error_ = ccerr;
  terminate(std::move(why), true);
}

// Ends the connection with application code 0. On a connection already closed, terminate() returns
// at once and the earlier error stays.
void QuicConnection::close() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_error_ = ccerr;
  terminate(Error(Errc::Shutdown, "quic: closed"), true);
}

// Ends without telling the peer. With no close packet to repeat, the ids are released at once.
void QuicConnection::abandon(const Error& why) {
  terminate(why, false);
}

// The one place that sets Closed. The order matters: the close is written while ngtcp2 still
// allows it, then state and error are set, then waiters are woken and the owner is told.
void QuicConnection::terminate(Error why, bool send_close) {
  // The first reason wins. This also stops hooks and handlers run from here from ending the
  // connection a second time.
  if (state_ == State::Closed) return;
  auto self = shared_from_this();
  // In the closing or draining period ngtcp2 writes no further close. conn_ is null if init() did
  // not get that far.
  if (send_close && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, kMaxPacket> packet;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet.data(),
                                                      packet.size(), &close_error_, now_ns());
    if (n > 0) {
      // Kept so that receive() can repeat the same bytes without asking ngtcp2 again.
      close_packet_.assign(packet.data(), packet.data() + n);
      context_.hooks.send(close_packet_, destination(ps.path));
    }
  }
  TLOG(DEBUG, kLogTarget, "connection ended", {{"error", why.to_string()}});
  state_ = State::Closed;
  error_ = std::move(why);
  // Cancels the wait for ngtcp2's expiry, because the same timer may now serve the linger.
  timer_.cancel();
  timer_at_.reset();
  // Coroutines waiting on a stream would otherwise sleep on, as no more data will come.
  for (const auto& entry : streams_)
    entry.second->changed.notify_all();
  arrived_.clear();
  if (close_packet_.empty()) {
    release();
  } else {
    // Our close may be lost. For three probe timeouts (a second at least:
    // on a fast path that is little time for a peer to speak again)
    // whatever the peer still sends is answered with it again; then our
    // ids go.
    const std::chrono::nanoseconds three_probes(3 * ngtcp2_conn_get_pto(conn_));
    timer_.expires_after(std::max<std::chrono::steady_clock::duration>(three_probes, kMinLinger));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto connection = weak.lock()) connection->release();
    });
  }
  // Comes after error_ is set, since report() dereferences it for a closed connection. If nothing
  // lingers, the ended hook has already run by now.
  report();
}

// Gives up the ids and tells the owner that this connection is finished. Reached directly from
// terminate() or from the linger timer, and runs its body once.
void QuicConnection::release() {
  if (released_) return;
  released_ = true;
  // An empty packet makes receive() stay silent from here on.
  close_packet_.clear();
  for (const auto& cid : routes_) {
    if (context_.hooks.remove_route) context_.hooks.remove_route(cid);
  }
  routes_.clear();
  if (context_.hooks.ended) context_.hooks.ended(*this);
}

// Tells the owner what changed since the last call. Each part remembers what it has reported, so
// calling it again without news runs no handler, though it still wakes waiters.
void QuicConnection::report() {
  // An accepted connection is announced once, as established or as failed. One that closes after
  // being established is not also reported as failed. A client learns the outcome from
  // handshake().
  if (server_ && !reported_ && state_ != State::Handshaking) {
    reported_ = true;
    if (state_ == State::Established) {
      if (context_.hooks.established) context_.hooks.established(shared_from_this());
    } else if (context_.hooks.failed) {
      context_.hooks.failed(remote_, *error_);
    }
  }
  // Streams that arrive before a handler is set stay in arrived_ and are handed over by a later
  // report().
  if (state_ == State::Established && stream_handler_) {
    // The handler may open or close streams; it gets a list of its own.
    auto arrived = std::exchange(arrived_, {});
    for (auto& stream : arrived) {
      // An earlier call of the handler may have closed the connection.
      if (state_ != State::Established) break;
      stream_handler_(std::make_shared<QuicStream>(shared_from_this(), std::move(stream)));
    }
  }
  if (activity_handler_ && streams_.size() != reported_streams_) {
    // Stored before the call, so a handler that leads back here does not get the same count again.
    reported_streams_ = streams_.size();
    activity_handler_(reported_streams_);
  }
  if (state_ == State::Closed && closed_handler_) {
    // The handler may drop the last reference to us: it runs on its own.
    boost::asio::post(context_.executor, [handler = std::exchange(closed_handler_, {}),
                                          why = *error_] { handler(why); });
  }
  changed_.notify_all();
}

// Waits until the handshake succeeds, fails or passes the deadline. It sends and reads nothing
// itself; receive(), settle() and the timer move the connection on.
Task<Result<void>> QuicConnection::handshake(std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  const auto left = deadline - std::chrono::steady_clock::now();
  Deadline guard(context_.executor, left, [weak = weak_from_this()] {
    auto connection = weak.lock();
    // The handshake may have ended just before the deadline fired, and a connection that is up
    // must not be closed for it.
    if (connection && connection->state_ == State::Handshaking) {
      connection->close_error_ = {};
      ngtcp2_connection_close_error_default(&connection->close_error_);
      connection->terminate(Error(Errc::Timeout, "quic: handshake timed out"), true);
    }
  });
  // changed_ is also notified for other news, so the state is checked again after each wake.
  while (state_ == State::Handshaking)
    co_await changed_.wait();
  if (state_ == State::Established) co_return Result<void>{};
  co_return std::unexpected(*error_);
}

int QuicConnection::on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level,
                                   std::uint64_t offset, const std::uint8_t* data,
                                   std::size_t datalen, void* user_data) {
  const int rv = ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
  if (rv != 0) return rv;
  auto* self = static_cast<QuicConnection*>(user_data);
  // ngtcp2 0.12 does not refuse a ClientHello that lacks the QUIC transport
  // parameters: it goes on, and aborts the whole process on an assertion
  // when it writes its first Handshake packet. Once TLS has read the
  // ClientHello, the parameters must have come with it.
  const auto last_in = static_cast<int>(gnutls_handshake_get_last_in(self->tls_->native()));
  if (self->server_ && last_in >= 0 && ngtcp2_conn_get_remote_transport_params(conn) == nullptr) {
    return NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM;
  }
  return 0;
}

// Last checks before the connection counts as up. A failure leaves its reason in pending_ for
// fail_with(). Success just changes the state; handlers are told later by report(), not from
// inside ngtcp2's callback.
int QuicConnection::on_handshake_completed(ngtcp2_conn* conn, void* user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  if (ngtcp2_conn_get_remote_transport_params(conn) == nullptr) {
    self->pending_ = Error(Errc::Protocol, "quic: peer sent no transport parameters");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!self->tls_->peer()) {
    self->pending_ = Error(Errc::Authentication, "quic: peer showed no certificate");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!self->tls_->alpn_agreed()) {
    self->pending_ = Error(Errc::Unsupported, "quic: peer speaks no libp2p");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->state_ = State::Established;
  TLOG(DEBUG, kLogTarget, "connection established", {{"peer", self->tls_->peer()->to_text()}});
  return 0;
}

int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen, void* user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  *cid = random_cid(cidlen);
  const auto& secret = *self->context_.reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Routed before ngtcp2 announces the id, so a packet that uses it at once is not lost.
  self->add_route(*cid);
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* self = static_cast<QuicConnection*>(user_data);
  const std::string key = cid_key(*cid);
  // Taken off our list as well as the hook's, so release() does not withdraw the id a second time.
  std::erase(self->routes_, key);
  if (self->context_.hooks.remove_route) self->context_.hooks.remove_route(key);
  return 0;
}

}  // namespace tavoku::p2p::quic
