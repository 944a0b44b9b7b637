#include "tavoku/p2p/security/tls_certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"

namespace tavoku::p2p::tls {
namespace {

// go-libp2p and js-libp2p both back-date by an hour, against clock skew, and
// run for 100 years of 365 days; ours match.
constexpr std::time_t kBackdate = 60 * 60;
constexpr std::time_t kLifetime = 100LL * 365 * 24 * 60 * 60;
constexpr std::size_t kSerialLen = 16;
const char* const kOidKeyUsage = "2.5.29.15";
const char* const kOidBasicConstraints = "2.5.29.19";
const char* const kOidSubjectSerialNumber = "2.5.4.5";

// ---- The few DER shapes we read and write ourselves -----------------------

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagVersion = 0xa0;          // [0] EXPLICIT, in the TBSCertificate
constexpr std::uint8_t kTagIssuerUniqueId = 0x81;   // [1] IMPLICIT
constexpr std::uint8_t kTagSubjectUniqueId = 0x82;  // [2] IMPLICIT
constexpr std::size_t kMaxLengthBytes = 4;

struct Tlv {
  std::uint8_t tag = 0;
  core::ByteView value;  // the content
  core::ByteView whole;  // tag, length and content
};

// Reads the elements of one level, one after the other, never descending on
// its own: a caller goes one level down by reading an element's value with a
// new reader, so hostile nesting costs nothing. Every length is checked
// against what is left; only DER's shortest length forms are accepted.
class DerReader {
 public:
  explicit DerReader(core::ByteView input) : rest_(input) {}

  bool done() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }
  // The next element, or nullopt when none is left or it is malformed.
  std::optional<Tlv> read();
  // The next element if it carries this tag.
  std::optional<Tlv> read(std::uint8_t tag) {
    if (peek_tag() != tag) return std::nullopt;
    return read();
  }

 private:
  core::ByteView rest_;
};

std::optional<Tlv> DerReader::read() {
  if (rest_.size() < 2) return std::nullopt;
  const std::uint8_t tag = rest_[0];
  // High tag numbers occur nowhere in what we read.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = rest_[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 is BER's indefinite length, which DER forbids.
    if (count == 0 || count > kMaxLengthBytes || rest_.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | rest_[2 + i];
    if (rest_[2] == 0 || length < 0x80) return std::nullopt;
    header += count;
  }
  if (length > rest_.size() - header) return std::nullopt;
  Tlv tlv{tag, rest_.subspan(header, length), rest_.first(header + length)};
  rest_ = rest_.subspan(header + length);
  return tlv;
}

void append_tlv(core::Bytes& out, std::uint8_t tag, core::ByteView value) {
  out.push_back(tag);
  const std::size_t length = value.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
      digits[count++] = static_cast<std::uint8_t>(rest);
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0)
      out.push_back(digits[--count]);
  }
  out.insert(out.end(), value.begin(), value.end());
}

// The parts of a certificate that are signed: the TBSCertificate as sent,
// which the self-signature covers, and the SubjectPublicKeyInfo as sent,
// which the host's signature covers.
struct CertificateParts {
  core::ByteView tbs;
  core::ByteView spki;
  core::ByteView signature;
};

std::unexpected<Error> malformed(const std::string& what) {
  return fail(Errc::Protocol, "tls certificate: " + what);
}

Result<CertificateParts> split_certificate(core::ByteView der) {
  DerReader outer(der);
  const auto certificate = outer.read(kTagSequence);
  // Anything after the first certificate is a second one, or rubbish.
  if (!certificate || !outer.done()) return malformed("not one DER certificate");
  DerReader fields(certificate->value);
  const auto tbs = fields.read(kTagSequence);
  const auto algorithm = fields.read(kTagSequence);
  const auto signature = fields.read(kTagBitString);
  if (!tbs || !algorithm || !signature || !fields.done()) return malformed("bad outer frame");
  // Signatures are whole bytes: the count of unused bits must be 0.
  if (signature->value.empty() || signature->value[0] != 0) return malformed("bad signature bits");

  DerReader tbs_fields(tbs->value);
  if (tbs_fields.peek_tag() == kTagVersion && !tbs_fields.read()) return malformed("bad version");
  const bool frame = tbs_fields.read(kTagInteger) &&   // serialNumber
                     tbs_fields.read(kTagSequence) &&  // signature
                     tbs_fields.read(kTagSequence) &&  // issuer
                     tbs_fields.read(kTagSequence) &&  // validity
                     tbs_fields.read(kTagSequence);    // subject
  const auto spki = frame ? tbs_fields.read(kTagSequence) : std::nullopt;
  if (!spki) return malformed("bad TBSCertificate");
  const auto next = tbs_fields.peek_tag();
  if (next == kTagIssuerUniqueId || next == kTagSubjectUniqueId) {
    return malformed("carries a unique identifier");
  }
  return CertificateParts{tbs->whole, spki->whole, signature->value.subspan(1)};
}

// ---- GnuTLS handles -------------------------------------------------------

template <class Handle, void (*Free)(Handle)>
struct Deleter {
  void operator()(Handle handle) const { Free(handle); }
};
template <class Handle, void (*Free)(Handle)>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Deleter<Handle, Free>>;

using Crt = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PrivateKey = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using PublicKey = Owned<gnutls_pubkey_t, gnutls_pubkey_deinit>;

// A buffer GnuTLS allocated for us. Some hold key material, so every one is
// wiped before it goes back.
class Datum {
 public:
  Datum() = default;
  ~Datum() {
    if (datum_.data != nullptr) {
      sodium_memzero(datum_.data, datum_.size);
      gnutls_free(datum_.data);
    }
  }
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;

  gnutls_datum_t* out() { return &datum_; }
  core::ByteView view() const { return {datum_.data, datum_.size}; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

gnutls_datum_t as_datum(core::ByteView bytes) {
  // GnuTLS takes input through a non-const pointer but does not write to it.
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

std::unexpected<Error> gnutls_failed(const char* what, int rc) {
  return fail(Errc::Io, std::string("tls certificate: ") + what + ": " + gnutls_strerror(rc));
}

template <class Owner, class Handle = typename Owner::pointer>
Result<Owner> create(int (*init)(Handle*)) {
  Handle handle = nullptr;
  if (const int rc = init(&handle); rc < 0) return gnutls_failed("out of memory", rc);
  return Owner(handle);
}

// ---- Checks on a peer's certificate ---------------------------------------

Result<void> check_validity(gnutls_x509_crt_t crt, std::chrono::system_clock::time_point now) {
  const std::time_t from = gnutls_x509_crt_get_activation_time(crt);
  const std::time_t until = gnutls_x509_crt_get_expiration_time(crt);
  if (from == static_cast<std::time_t>(-1) || until == static_cast<std::time_t>(-1)) {
    return malformed("unreadable validity");
  }
  const std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (at < from) return fail(Errc::Authentication, "tls certificate: not valid yet");
  if (at > until) return fail(Errc::Authentication, "tls certificate: expired");
  return {};
}

// The certificate must be signed by its own key. Asking GnuTLS to verify it
// against itself as a trust anchor would skip the signature (a trusted
// certificate is taken as it is), so the signature is checked directly.
Result<void> check_self_signature(gnutls_x509_crt_t crt, const CertificateParts& parts) {
  // The keys go-, js- and rust-libp2p make. RSA, which peers should not use,
  // would let a peer make us do arbitrarily costly checks.
  const int algorithm = gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
  if (algorithm != GNUTLS_PK_ECDSA && algorithm != GNUTLS_PK_EDDSA_ED25519) {
    const char* name = gnutls_pk_get_name(static_cast<gnutls_pk_algorithm_t>(algorithm));
    return fail(Errc::Unsupported, std::string("tls certificate: key type ") +
                                       (name != nullptr ? name : "unknown") + " not supported");
  }
  if (gnutls_x509_crt_check_issuer(crt, crt) == 0) {
    return fail(Errc::Authentication, "tls certificate: not self-issued");
  }
  auto key = create<PublicKey>(gnutls_pubkey_init);
  if (!key) return std::unexpected(key.error());
  if (gnutls_pubkey_import_x509(key->get(), crt, 0) < 0) return malformed("unreadable key");
  const auto sign =
      static_cast<gnutls_sign_algorithm_t>(gnutls_x509_crt_get_signature_algorithm(crt));
  const gnutls_datum_t tbs = as_datum(parts.tbs);
  const gnutls_datum_t signature = as_datum(parts.signature);
  if (gnutls_pubkey_verify_data2(key->get(), sign, 0, &tbs, &signature) < 0) {
    return fail(Errc::Authentication, "tls certificate: self-signature does not verify");
  }
  return {};
}

// The libp2p extension's content, after checking every extension: exactly
// one libp2p extension, and no critical one we do not know.
Result<core::Bytes> libp2p_extension(gnutls_x509_crt_t crt) {
  std::optional<unsigned> found;
  for (unsigned index = 0;; ++index) {
    char oid[128];
    std::size_t oid_len = sizeof oid;
    unsigned critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, index, oid, &oid_len, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return malformed("unreadable extension");
    if (index == kMaxExtensions)
      return fail(Errc::TooLarge, "tls certificate: too many extensions");
    const std::string_view name(oid, strnlen(oid, sizeof oid));
    if (name == kExtensionOid) {
      if (found) return malformed("libp2p extension given twice");
      found = index;
    } else if (critical != 0 && name != kOidKeyUsage && name != kOidBasicConstraints) {
      return malformed("unknown critical extension " + std::string(name));
    }
  }
  if (!found) return malformed("no libp2p extension");

  // Basic constraints say nothing that matters to a certificate used alone.
  // Key usage does: the key signs the handshake, so it must be allowed to.
  unsigned usage = 0;
  const int rc = gnutls_x509_crt_get_key_usage(crt, &usage, nullptr);
  if (rc >= 0 && (usage & GNUTLS_KEY_DIGITAL_SIGNATURE) == 0) {
    return malformed("key usage forbids signatures");
  }
  if (rc < 0 && rc != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return malformed("bad key usage");

  Datum value;
  if (gnutls_x509_crt_get_extension_data2(crt, *found, value.out()) < 0) {
    return malformed("unreadable libp2p extension");
  }
  return core::Bytes(value.view().begin(), value.view().end());
}

core::Bytes signed_message(core::ByteView spki) {
  core::Bytes message(kSignaturePrefix.begin(), kSignaturePrefix.end());
  message.insert(message.end(), spki.begin(), spki.end());
  return message;
}

}  // namespace

core::Bytes encode_signed_key(const SignedKey& key) {
  core::Bytes fields;
  append_tlv(fields, kTagOctetString, key.public_key);
  append_tlv(fields, kTagOctetString, key.signature);
  core::Bytes out;
  append_tlv(out, kTagSequence, fields);
  return out;
}

Result<SignedKey> decode_signed_key(core::ByteView der) {
  DerReader outer(der);
  const auto sequence = outer.read(kTagSequence);
  if (!sequence || !outer.done()) return malformed("SignedKey is not one SEQUENCE");
  DerReader fields(sequence->value);
  const auto public_key = fields.read(kTagOctetString);
  const auto signature = fields.read(kTagOctetString);
  if (!public_key || !signature || !fields.done()) {
    return malformed("SignedKey is not two OCTET STRINGs");
  }
  return SignedKey{core::Bytes(public_key->value.begin(), public_key->value.end()),
                   core::Bytes(signature->value.begin(), signature->value.end())};
}

Result<Certificate> make_certificate(const Keypair& host) {
  auto key = create<PrivateKey>(gnutls_x509_privkey_init);
  auto crt = create<Crt>(gnutls_x509_crt_init);
  auto spki_key = create<PublicKey>(gnutls_pubkey_init);
  if (!key) return std::unexpected(key.error());
  if (!crt) return std::unexpected(crt.error());
  if (!spki_key) return std::unexpected(spki_key.error());
  const unsigned p256 = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if (int rc = gnutls_x509_privkey_generate(key->get(), GNUTLS_PK_ECDSA, p256, 0); rc < 0) {
    return gnutls_failed("key generation", rc);
  }

  // A random serial, kept positive and of fixed length by its top two bits.
  auto serial = core::random_array<kSerialLen>();
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x40);
  // The issuer must not be empty, and self-signed means issuer = subject: a
  // serialNumber attribute, as go-libp2p's certificates carry.
  const std::string subject = core::to_hex(serial);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  int rc = gnutls_x509_crt_set_version(crt->get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt->get(), serial.data(), serial.size());
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt->get(), kOidSubjectSerialNumber, 0, subject.data(),
                                       static_cast<unsigned>(subject.size()));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt->get(), now - kBackdate);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt->get(), now + kLifetime);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt->get(), key->get());
  if (rc >= 0) rc = gnutls_pubkey_import_x509(spki_key->get(), crt->get(), 0);
  Datum spki;
  if (rc >= 0) rc = gnutls_pubkey_export2(spki_key->get(), GNUTLS_X509_FMT_DER, spki.out());
  if (rc < 0) return gnutls_failed("certificate fields", rc);

  const auto signature = host.sign(signed_message(spki.view()));
  const core::Bytes extension = encode_signed_key(
      {host.encoded_public_key(), core::Bytes(signature.begin(), signature.end())});
  // Critical: a peer that cannot read it cannot authenticate us, and should
  // say so rather than carry on. js-libp2p marks it so too and reads only the
  // first extension, so it also goes first (and alone).
  const std::string oid(kExtensionOid);
  rc = gnutls_x509_crt_set_extension_by_oid(crt->get(), oid.c_str(), extension.data(),
                                            extension.size(), 1);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt->get(), crt->get(), key->get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return gnutls_failed("signing", rc);

  Datum der;
  Datum pkcs8;
  rc = gnutls_x509_crt_export2(crt->get(), GNUTLS_X509_FMT_DER, der.out());
  if (rc >= 0) {
    rc = gnutls_x509_privkey_export2_pkcs8(key->get(), GNUTLS_X509_FMT_DER, nullptr,
                                           GNUTLS_PKCS_PLAIN, pkcs8.out());
  }
  if (rc < 0) return gnutls_failed("export", rc);
  Certificate out{core::Bytes(der.view().begin(), der.view().end()),
                  core::SecretBuffer(pkcs8.view().size())};
  std::memcpy(out.private_key.data(), pkcs8.view().data(), pkcs8.view().size());
  return out;
}

Result<PeerId> verify_certificate(core::ByteView der, std::chrono::system_clock::time_point now) {
  if (der.size() > kMaxCertificateLen) {
    return fail(Errc::TooLarge, "tls certificate: " + std::to_string(der.size()) + " bytes");
  }
  // Our own walk first: it bounds what GnuTLS is given to one certificate
  // and finds the exact bytes the two signatures cover.
  const auto parts = split_certificate(der);
  if (!parts) return std::unexpected(parts.error());
  auto crt = create<Crt>(gnutls_x509_crt_init);
  if (!crt) return std::unexpected(crt.error());
  const gnutls_datum_t input = as_datum(der);
  if (gnutls_x509_crt_import(crt->get(), &input, GNUTLS_X509_FMT_DER) < 0) {
    return malformed("GnuTLS cannot read it");
  }

  if (auto valid = check_validity(crt->get(), now); !valid) return std::unexpected(valid.error());
  if (auto signed_by_itself = check_self_signature(crt->get(), *parts); !signed_by_itself) {
    return std::unexpected(signed_by_itself.error());
  }
  const auto extension = libp2p_extension(crt->get());
  if (!extension) return std::unexpected(extension.error());
  const auto signed_key = decode_signed_key(*extension);
  if (!signed_key) return std::unexpected(signed_key.error());

  const auto host = crypto::decode_ed25519_public_key(signed_key->public_key);
  if (!host) {
    return fail(host.error().code(), "tls certificate: host key: " + host.error().text());
  }
  if (!crypto::verify_ed25519(*host, signed_message(parts->spki), signed_key->signature)) {
    return fail(Errc::Authentication, "tls certificate: host signature does not verify");
  }
  return PeerId::from_public_key(*host);
}

}  // namespace tavoku::p2p::tls
