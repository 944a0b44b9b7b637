/*
 * Sets up GnuTLS for QUIC handshakes in which both sides prove their peer id with a certificate.
 * TlsCredentials turns the host key pair into a certificate that sessions share, and TlsSession
 * holds one connection's handshake state. After make(), attach() must supply the ngtcp2 connection
 * before the handshake runs, because ngtcp2's crypto helpers fetch it through get_conn(). During
 * the handshake GnuTLS calls verify(), which leaves either the peer's id or the reason for
 * refusing it in the session.
 */
#include "tavoku/p2p/transport/quic/quic_tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "tavoku/p2p/security/tls_certificate.hpp"

namespace tavoku::p2p::quic {
namespace {

// TLS 1.3 only, with the AEADs QUIC defines packet protection for, and
// without the middlebox compatibility mode, whose dummy cipher-change records
// QUIC forbids.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Borrows the bytes without copying, so they must outlive the datum. The cast is there only
// because GnuTLS declares the field non-const.
gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return gnutls_datum_t{const_cast<unsigned char*>(data), static_cast<unsigned int>(size)};
}

Error gnutls_error(std::string_view what, int rv) {
  return Error(Errc::Io, std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

Result<std::shared_ptr<const TlsCredentials>> TlsCredentials::make(const Keypair& host) {
  auto certificate = tls::make_certificate(host);
  if (!certificate) return std::unexpected(certificate.error());
  // Owned from here on, so each early return below frees what was allocated.
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_error("tls credentials", rv));
  const gnutls_datum_t cert = datum(certificate->der.data(), certificate->der.size());
  const gnutls_datum_t key =
      datum(certificate->private_key.data(), certificate->private_key.size());
  // GnuTLS imports the certificate and key into its own structures, so the local buffers may go
  // when this returns. Success can be a positive value, hence the test for below zero.
  rv = gnutls_certificate_set_x509_key_mem2(out->credentials_, &cert, &key, GNUTLS_X509_FMT_DER,
                                            nullptr, 0);
  if (rv < 0) return std::unexpected(gnutls_error("tls certificate", rv));
  return std::shared_ptr<const TlsCredentials>(std::move(out));
}

TlsCredentials::~TlsCredentials() {
  // The pointer is still null if the allocation in make() failed.
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::make(
    Side side, std::shared_ptr<const TlsCredentials> credentials, std::string_view alpn,
    std::optional<PeerId> expected_peer) {
  std::unique_ptr<TlsSession> out(new TlsSession());
  // GnuTLS keeps only a pointer to the credentials, so the session has to hold a reference of its
  // own.
  out->credentials_ = std::move(credentials);
  out->alpn_ = std::string(alpn);
  out->expected_peer_ = std::move(expected_peer);
  // QUIC does not use the TLS message that ends early data, so GnuTLS must neither send nor expect
  // it.
  const unsigned flags =
      (side == Side::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&out->session_, flags);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_error("tls session", rv));
  rv = side == Side::Client ? ngtcp2_crypto_gnutls_configure_client_session(out->session_)
                            : ngtcp2_crypto_gnutls_configure_server_session(out->session_);
  if (rv != 0) return fail(Errc::Io, "tls session: cannot configure for QUIC");
  rv = gnutls_priority_set_direct(out->session_, kPriorities, nullptr);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_error("tls priorities", rv));
  rv = gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->credentials_->native());
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_error("tls credentials", rv));
  // Each side proves its peer id with its certificate: the client too.
  if (side == Side::Server)
    gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_REQUIRE);
  const gnutls_datum_t protocol =
      datum(reinterpret_cast<const std::uint8_t*>(out->alpn_.data()), out->alpn_.size());
  rv = gnutls_alpn_set_protocols(out->session_, &protocol, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_error("tls alpn", rv));
  gnutls_session_set_verify_function(out->session_, &TlsSession::verify);
  // GnuTLS and ngtcp2 keep the addresses of conn_ref_ and of the session object, so the object
  // must never move. Handing on the unique_ptr is fine, since that leaves the object in place.
  out->conn_ref_.get_conn = &TlsSession::get_conn;
  out->conn_ref_.user_data = out.get();
  gnutls_session_set_ptr(out->session_, &out->conn_ref_);
  return out;
}

TlsSession::~TlsSession() {
  // Runs before the members are destroyed, so the credentials are still there while GnuTLS takes
  // the session down.
  if (session_ != nullptr) gnutls_deinit(session_);
}

void TlsSession::attach(ngtcp2_conn* conn) {
  // Not owned: the destructor leaves the connection alone.
  conn_ = conn;
}

// False also when no protocol was selected. The sizes are compared first, so a mere prefix does
// not match and memcmp stays within both buffers.
bool TlsSession::alpn_agreed() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != GNUTLS_E_SUCCESS) return false;
  return selected.size == alpn_.size() &&
         std::memcmp(selected.data, alpn_.data(), alpn_.size()) == 0;
}

ngtcp2_conn* TlsSession::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsSession*>(ref->user_data)->conn_;
}

// GnuTLS trusts no authority here: the certificate is self-signed, and what
// it proves is the host key in its extension.
int TlsSession::verify(gnutls_session_t session) {
  // The session pointer is the conn_ref_ set in make(), not the TlsSession, which is one step
  // further on.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<TlsSession*>(ref->user_data);
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count != 1) {
    // A nonzero return makes the handshake fail without saying why, so the reason is kept in
    // refusal_.
    self->refusal_ = Error(Errc::Authentication, "peer must show exactly one certificate");
    return -1;
  }
  auto peer = tls::verify_certificate(core::ByteView(chain[0].data, chain[0].size));
  if (!peer) {
    self->refusal_ = Error(Errc::Authentication, "peer certificate: " + peer.error().to_string());
    return -1;
  }
  // Without an expected peer, any id that the certificate proves is accepted.
  if (self->expected_peer_ && *self->expected_peer_ != *peer) {
    self->refusal_ =
        Error(Errc::Authentication, "peer is " + peer->to_text() + ", not the one dialed");
    return -1;
  }
  // Set only after every check has passed, so a refused peer's id is never stored.
  self->peer_ = std::move(*peer);
  return 0;
}

}  // namespace tavoku::p2p::quic
