#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"
#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

// The certificate a libp2p peer shows in a TLS 1.3 handshake (QUIC, and
// /tls/1.0.0 over TCP). The host key does not sign the certificate: a
// throwaway ECDSA P-256 key does, and one extension (OID
// 1.3.6.1.4.1.53594.1.1) ties that key to the host:
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the host key in libp2p's protobuf encoding; signature is the
// host key's over "libp2p-tls-handshake:" || the certificate's
// SubjectPublicKeyInfo, DER.
namespace tavoku::p2p::tls {

// The ALPN protocol both sides offer.
inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// The largest certificate verify_certificate reads; ours are about 450 bytes.
inline constexpr std::size_t kMaxCertificateLen = 16 * 1024;
// The most extensions a certificate may carry; ours carry one.
inline constexpr std::size_t kMaxExtensions = 32;

// A certificate and the key it was made for, ready to hand to GnuTLS
// (gnutls_certificate_set_x509_key_mem2 with GNUTLS_X509_FMT_DER).
struct Certificate {
  core::Bytes der;                 // the X.509 v3 certificate
  core::SecretBuffer private_key;  // its ECDSA P-256 key: unencrypted PKCS#8, DER
};

// Makes a fresh P-256 key and a self-signed certificate for it: random
// positive serial, valid from an hour ago for 100 years, and the libp2p
// extension (critical, and the first extension) signed by host. Io when
// GnuTLS cannot generate or sign.
Result<Certificate> make_certificate(const Keypair& host);

// The peer id a peer's certificate proves, given as the only certificate of
// its chain. Refuses, with:
//   TooLarge        more than kMaxCertificateLen bytes, or more than
//                   kMaxExtensions extensions;
//   Protocol        anything but one well-formed DER certificate, unique ids,
//                   the libp2p extension missing or repeated or malformed, a
//                   critical extension we do not understand;
//   Unsupported     a certificate key other than ECDSA or Ed25519, a host
//                   key other than Ed25519;
//   Authentication  outside its validity at now, not self-signed, or the
//                   host's signature over the certificate key does not verify.
Result<PeerId> verify_certificate(core::ByteView der, std::chrono::system_clock::time_point now);
inline Result<PeerId> verify_certificate(core::ByteView der) {
  return verify_certificate(der, std::chrono::system_clock::now());
}

// The content of the libp2p extension.
struct SignedKey {
  core::Bytes public_key;  // the host key, libp2p protobuf encoding
  core::Bytes signature;   // the host key's over kSignaturePrefix || SubjectPublicKeyInfo
};

core::Bytes encode_signed_key(const SignedKey& key);
// Exactly one DER SEQUENCE of two OCTET STRINGs and nothing after it, every
// length in its shortest form; Protocol otherwise. What it accepts,
// encode_signed_key writes back byte for byte.
Result<SignedKey> decode_signed_key(core::ByteView der);

}  // namespace tavoku::p2p::tls
