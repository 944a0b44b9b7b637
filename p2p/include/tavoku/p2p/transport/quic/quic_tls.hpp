#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

// The TLS 1.3 half of a QUIC connection: GnuTLS configured for QUIC, our
// libp2p certificate shown on both sides, the peer's checked with
// tls::verify_certificate.
namespace tavoku::p2p::quic {

// A host's certificate and key loaded into GnuTLS once, shared by every
// connection of an endpoint.
class TlsCredentials {
 public:
  // Makes a fresh certificate for host (tls::make_certificate). Io when
  // GnuTLS cannot make or load it.
  static Result<std::shared_ptr<const TlsCredentials>> make(const Keypair& host);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t native() const { return credentials_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The GnuTLS session of one connection. Both sides require a certificate of
// the other and offer exactly one application protocol.
class TlsSession {
 public:
  enum class Side : std::uint8_t { Client, Server };

  // expected_peer: the handshake fails unless the peer's certificate proves
  // that identity. Io when GnuTLS refuses the configuration.
  static Result<std::unique_ptr<TlsSession>> make(Side side,
                                                  std::shared_ptr<const TlsCredentials> credentials,
                                                  std::string_view alpn,
                                                  std::optional<PeerId> expected_peer);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Hands the session to conn (it drives the handshake from now on).
  void attach(ngtcp2_conn* conn);
  gnutls_session_t native() const { return session_; }

  // The identity the peer's certificate proved; set during the handshake.
  const std::optional<PeerId>& peer() const { return peer_; }
  // Why we refused the peer's certificate, if we did.
  const std::optional<Error>& refusal() const { return refusal_; }
  // Whether the agreed application protocol is ours (checked once the
  // handshake completes).
  bool alpn_agreed() const;

 private:
  TlsSession() = default;
  static int verify(gnutls_session_t session);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const TlsCredentials> credentials_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::string alpn_;
  std::optional<PeerId> expected_peer_;
  std::optional<PeerId> peer_;
  std::optional<Error> refusal_;
};

}  // namespace tavoku::p2p::quic
