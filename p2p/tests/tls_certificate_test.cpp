/*
 * Tests the making and checking of libp2p TLS certificates against two outside libraries: GnuTLS
 * writes forged ones and OpenSSL reads the real ones. A Forgery describes how a certificate
 * departs from a valid one, forge turns it into DER, and verify_certificate must then return the
 * host's peer id or a particular error. Forged certificates are dated around kNow and verified at
 * kNow, so their outcome does not depend on the clock. The helpers report trouble through
 * non-fatal expectations and carry on, while the tests assert on a result before they dereference
 * it. The tests share constants but no mutable state, so they can run in any order.
 */
#include "tavoku/p2p/security/tls_certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"

namespace tavoku::p2p::tls {
namespace {

using core::Bytes;
using std::chrono::hours;
using std::chrono::seconds;

// Forged certificates are valid around this instant, whatever the machine's
// clock says.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

// Generates a new random identity on each call, so two hosts in one test have different peer ids.
Keypair make_host() {
  return Keypair(std::make_shared<core::Identity>(core::Identity::generate()));
}

// Malformed text fails the running test without ending it, and the caller goes on with empty
// bytes.
Bytes hex(const std::string& text) {
  auto bytes = core::from_hex(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

// Copies both inputs before returning, so views of temporaries, as in the nested calls below, are
// fine as arguments.
Bytes cat(core::ByteView a, core::ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- DER written by hand, apart from the code under test -------------------

Bytes tlv(std::uint8_t tag, core::ByteView value) {
  // The length takes the shortest form DER allows: 100 is written as 64, 200 as 81 c8 and 1000 as
  // 82 03 e8. Two length bytes are the most written here, so value may hold at most 65535 bytes.
  Bytes out{tag};
  const std::size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  return cat(out, value);
}

// A SEQUENCE of two OCTET STRINGs, key first. The fields are not checked, so tests can pass keys
// and signatures of any length; two empty ones give 30 04 04 00 04 00.
Bytes signed_key_der(core::ByteView key, core::ByteView signature) {
  return tlv(0x30, cat(tlv(0x04, key), tlv(0x04, signature)));
}

// The header and whole length of the element at pos (short or long form of
// up to two bytes, all our fixtures need).
std::size_t header_len(const Bytes& der, std::size_t pos) {
  // Below 0x80 this byte is the length itself; otherwise its low seven bits count the length bytes
  // that follow. So 0x82 gives a header of 2 + 2 = 4 bytes.
  const std::uint8_t first = der.at(pos + 1);
  return first < 0x80 ? 2 : 2 + (first & 0x7f);
}
// Counts the header too, so that adding the result to pos lands on the next element. For 30 82 01
// ae it returns 4 + 430 = 434. Any first length byte other than 0x81 in the long form is read as
// having two bytes after it.
std::size_t element_len(const Bytes& der, std::size_t pos) {
  const std::uint8_t first = der.at(pos + 1);
  if (first < 0x80) return 2 + first;
  if (first == 0x81) return 3 + der.at(pos + 2);
  return 4 + (der.at(pos + 2) << 8 | der.at(pos + 3));
}

// ---- Certificates forged with GnuTLS ---------------------------------------

void ok(int rc) {
  // GnuTLS reports errors as negative codes, and some calls return a positive count on success,
  // hence "at least 0" and not "equal to 0".
  EXPECT_GE(rc, 0) << gnutls_strerror(rc);
}

// For data that GnuTLS allocated for the caller: copies it and releases the original with GnuTLS's
// own free function. The datum must not be read afterwards.
Bytes take(gnutls_datum_t& datum) {
  Bytes out(datum.data, datum.data + datum.size);
  gnutls_free(datum.data);
  return out;
}

// A generated key pair that owns its two GnuTLS handles for as long as the object lives. The
// accessors lend the handles out, so whoever uses them must not release them or outlive the
// object.
class GnuKey {
 public:
  explicit GnuKey(gnutls_pk_algorithm_t algorithm = GNUTLS_PK_ECDSA) {
    // The one bits argument means two things to GnuTLS: a modulus size for RSA, and for the curve
    // algorithms a curve packed in by GNUTLS_CURVE_TO_BITS.
    const unsigned bits = algorithm == GNUTLS_PK_RSA ? 2048
                          : algorithm == GNUTLS_PK_ECDSA
                              ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)
                              : GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);
    ok(gnutls_privkey_init(&private_));
    ok(gnutls_privkey_generate(private_, algorithm, bits, 0));
    ok(gnutls_pubkey_init(&public_));
    // The public half is derived from the private one, so this must come after the key is
    // generated.
    ok(gnutls_pubkey_import_privkey(public_, private_, 0, 0));
  }
  ~GnuKey() {
    gnutls_pubkey_deinit(public_);
    gnutls_privkey_deinit(private_);
  }
  // A copy would hold the same handles and release them a second time.
  GnuKey(const GnuKey&) = delete;
  GnuKey& operator=(const GnuKey&) = delete;

  gnutls_privkey_t private_key() const { return private_; }
  gnutls_pubkey_t public_key() const { return public_; }
  // The DER SubjectPublicKeyInfo, which is the form of the certificate key that the host's
  // signature covers.
  Bytes spki() const {
    gnutls_datum_t out{};
    ok(gnutls_pubkey_export2(public_, GNUTLS_X509_FMT_DER, &out));
    return take(out);
  }

 private:
  gnutls_privkey_t private_ = nullptr;
  gnutls_pubkey_t public_ = nullptr;
};

// Replaces the first occurrence of `from` in the TBSCertificate by `to` (of
// the same length) and signs the result again with key (ECDSA): for what
// GnuTLS will not write itself.
Bytes patch_and_resign(const Bytes& der, const Bytes& from, const Bytes& to, const GnuKey& key) {
  // The TBSCertificate is the first element inside the outer SEQUENCE, so it starts right after
  // that header. It is cut out with its own header, because the signature covers the whole
  // element.
  const std::size_t outer_header = header_len(der, 0);
  const std::size_t tbs_len = element_len(der, outer_header);
  Bytes tbs(der.begin() + outer_header, der.begin() + outer_header + tbs_len);
  const auto at = std::search(tbs.begin(), tbs.end(), from.begin(), from.end());
  EXPECT_NE(at, tbs.end());
  // Overwriting in place leaves every enclosing DER length correct, which is why both patterns
  // need the same size. When the pattern is missing, the expectation above fails and the bytes
  // stay as they were.
  if (at != tbs.end()) std::copy(to.begin(), to.end(), at);
  // The signature algorithm that follows the TBSCertificate is carried over unchanged. It
  // therefore has to name ECDSA with SHA-256 already, which is what the new signature below uses.
  const std::size_t algorithm_at = outer_header + tbs_len;
  const Bytes algorithm(der.begin() + algorithm_at,
                        der.begin() + algorithm_at + element_len(der, algorithm_at));
  const gnutls_datum_t data{tbs.data(), static_cast<unsigned>(tbs.size())};
  gnutls_datum_t signature{};
  ok(gnutls_privkey_sign_data2(key.private_key(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &signature));
  // A BIT STRING starts with the number of unused bits in its last byte. A signature is whole
  // bytes, so that number is 0.
  const Bytes bits = cat(Bytes{0}, take(signature));
  return tlv(0x30, cat(cat(tbs, algorithm), tlv(0x03, bits)));
}

// One X.509 extension as given to GnuTLS: value is the DER inside the extension, without the OCTET
// STRING that wraps it in the certificate.
struct Extension {
  std::string oid;
  Bytes value;
  bool critical = false;
};

// What goes into a forged certificate; as it stands, a valid one.
struct Forgery {
  std::optional<Bytes> host_key{};  // the encoded host key; the host's own when unset
  std::string prefix{kSignaturePrefix};
  // The host signs the public key of a second pair, while the certificate still carries the first.
  // The signature is then genuine but vouches for the wrong key.
  bool host_signs_other_key = false;
  // When set, these bytes go in as they are, and host_key, prefix and host_signs_other_key have no
  // effect.
  std::optional<Bytes> signed_key{};  // the extension's content, instead of a proper one
  int libp2p_extensions = 1;
  bool libp2p_critical = true;
  std::vector<Extension> extra{};  // before the libp2p extension
  // Both ends of the validity period are offsets from kNow, so a negative not_after makes a
  // certificate that has already expired.
  seconds not_before = -hours(1);
  seconds not_after = hours(1);
  gnutls_pk_algorithm_t key_type = GNUTLS_PK_ECDSA;
  // The certificate keeps its own public key but is signed with another private key, so its
  // self-signature does not verify.
  bool signed_by_other_key = false;
  bool other_issuer = false;
  bool unique_id = false;
};

// GnuTLS replaces an extension set twice, so the second libp2p extension is
// written under this OID (as long as the real one) and renamed afterwards.
const char* const kStandInOid = "1.3.6.1.4.1.53594.1.9";
// This and the next constant differ in their last byte alone, as patch_and_resign needs: the
// rename changes no DER length.
const char* const kStandInOidDer = "060a2b0601040183a25a0109";
const char* const kLibp2pOidDer = "060a2b0601040183a25a0101";
// Again a pair that differs in one byte, here the attribute's one-character value, so an issuer
// can be altered without moving anything after it.
const char* const kSerialNumberOne = "0603550405130131";  // serialNumber=1
const char* const kSerialNumberTwo = "0603550405130132";

// Builds the certificate in three stages: fill in the fields, sign, and then patch the signed DER
// for what GnuTLS would not write. Each call generates new certificate keys, so forging the same
// Forgery twice gives different bytes.
Bytes forge(const Keypair& host, const Forgery& f) {
  const GnuKey key(f.key_type);
  const GnuKey other;
  gnutls_x509_crt_t crt = nullptr;
  ok(gnutls_x509_crt_init(&crt));
  // Takes ownership right after initialisation, so the certificate is released on every way out of
  // the function.
  const std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)>
      owner(crt, gnutls_x509_crt_deinit);
  const std::uint8_t serial = 42;
  // Extensions exist only in version 3 certificates.
  ok(gnutls_x509_crt_set_version(crt, 3));
  ok(gnutls_x509_crt_set_serial(crt, &serial, 1));
  // This sets the subject. The issuer is filled in at signing from the subject of the issuing
  // certificate, which is crt itself, so the two names match unless other_issuer alters one.
  ok(gnutls_x509_crt_set_dn_by_oid(crt, "2.5.4.5", 0, "1", 1));
  ok(gnutls_x509_crt_set_activation_time(
      crt, std::chrono::system_clock::to_time_t(kNow + f.not_before)));
  ok(gnutls_x509_crt_set_expiration_time(crt,
                                         std::chrono::system_clock::to_time_t(kNow + f.not_after)));
  ok(gnutls_x509_crt_set_pubkey(crt, key.public_key()));
  if (f.unique_id) ok(gnutls_x509_crt_set_subject_unique_id(crt, "\x01", 1));
  // Extensions are written in the order they are set, so these come before the libp2p one and the
  // verifier has to pass over them to find it.
  for (const auto& e : f.extra) {
    ok(gnutls_x509_crt_set_extension_by_oid(crt, e.oid.c_str(), e.value.data(), e.value.size(),
                                            e.critical));
  }
  Bytes content;
  if (f.signed_key) {
    content = *f.signed_key;
  } else {
    // The host signs the prefix followed directly by the certificate key. That ties the key to the
    // host, so changing either part must make the verifier refuse.
    const Bytes spki = (f.host_signs_other_key ? other : key).spki();
    const auto signature = host.sign(cat(core::as_bytes(f.prefix), spki));
    // A host_key given in the Forgery replaces just the encoded key. The signature beside it is
    // still made by the real host.
    content = signed_key_der(f.host_key.value_or(host.encoded_public_key()), signature);
  }
  const std::string oid(kExtensionOid);
  for (int i = 0; i < f.libp2p_extensions; ++i) {
    ok(gnutls_x509_crt_set_extension_by_oid(crt, i == 0 ? oid.c_str() : kStandInOid, content.data(),
                                            content.size(), f.libp2p_critical));
  }
  const auto& signer = f.signed_by_other_key ? other : key;
  // GnuTLS pairs Ed25519 with SHA-512; the ECDSA and RSA certificates are signed over SHA-256.
  const auto digest = f.key_type == GNUTLS_PK_EDDSA_ED25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256;
  ok(gnutls_x509_crt_privkey_sign(crt, crt, signer.private_key(), digest, 0));
  gnutls_datum_t out{};
  ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out));
  Bytes der = take(out);
  // Patching has to follow signing, because it edits finished DER and then signs it anew. Both
  // patches sign with key using ECDSA, so they need the default key_type, and they would undo
  // signed_by_other_key.
  if (f.libp2p_extensions > 1)
    der = patch_and_resign(der, hex(kStandInOidDer), hex(kLibp2pOidDer), key);
  // The first match is the one replaced, and the issuer stands before the subject in a
  // TBSCertificate, so the issuer changes and the subject stays.
  if (f.other_issuer)
    der = patch_and_resign(der, hex(kSerialNumberOne), hex(kSerialNumberTwo), key);
  return der;
}

// ---- OpenSSL's reading of a certificate -------------------------------------

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// d2i_X509 moves p past what it consumed, so comparing p with the end catches trailing bytes that
// OpenSSL would otherwise ignore. The result is null when parsing fails, and callers assert on it.
X509Ptr openssl_read(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  EXPECT_EQ(p, der.data() + der.size()) << "OpenSSL read a different length";
  return x509;
}

// Returns the content of the extension's OCTET STRING, or empty bytes when the extension is
// absent. The data belongs to x509, hence the copy.
Bytes openssl_libp2p_extension(X509* x509) {
  const std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> oid(
      OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1), ASN1_OBJECT_free);
  // Starting from -1 makes the search include the extension at index 0.
  const int index = X509_get_ext_by_OBJ(x509, oid.get(), -1);
  if (index < 0) return {};
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x509, index));
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  return Bytes(bytes, bytes + ASN1_STRING_length(data));
}

// ---- Our own certificates ---------------------------------------------------

// Each certificate has a key of its own, which GnuTLS (as the QUIC transport
// will) loads with that certificate and refuses with another.
TEST(TlsCertificate, EachCertificateVerifiesToTheHostWithAFreshKey) {
  const Keypair host = make_host();
  auto first = make_certificate(host);
  auto second = make_certificate(host);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  for (const auto* cert : {&*first, &*second}) {
    auto peer = verify_certificate(cert->der);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(*peer, host.peer_id());
  }
  // The certificate is the first one in both rounds and just the key varies, so loading must
  // succeed with the first key and fail with the second.
  for (const auto* key_of : {&*first, &*second}) {
    gnutls_certificate_credentials_t credentials = nullptr;
    ok(gnutls_certificate_allocate_credentials(&credentials));
    const gnutls_datum_t cert{first->der.data(), static_cast<unsigned>(first->der.size())};
    const gnutls_datum_t key{const_cast<unsigned char*>(key_of->private_key.data()),
                             static_cast<unsigned>(key_of->private_key.size())};
    const int rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key,
                                                        GNUTLS_X509_FMT_DER, nullptr, 0);
    EXPECT_EQ(rc >= 0, key_of == &*first) << gnutls_strerror(rc);
    gnutls_certificate_free_credentials(credentials);
  }
  auto a = openssl_read(first->der);
  auto b = openssl_read(second->der);
  ASSERT_TRUE(a && b);
  // Certificates from the same host must also differ in serial number, not in key alone.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

// OpenSSL, which shares no code with the certificate's maker, finds every
// property a libp2p peer relies on.
TEST(TlsCertificate, OpenSslReadsWhatPeersRelyOn) {
  const Keypair host = make_host();
  auto cert = make_certificate(host);
  ASSERT_TRUE(cert) << cert.error();
  auto x509 = openssl_read(cert->der);
  ASSERT_TRUE(x509);
  EXPECT_EQ(X509_get_version(x509.get()), X509_VERSION_3);

  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  std::size_t group_len = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  // X509_verify returns 1 for a good signature, 0 for a bad one and a negative number on error, so
  // the result is compared with 1 and not merely tested for being non-zero.
  EXPECT_EQ(X509_verify(x509.get(), key), 1) << "self-signature";
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x509.get()), X509_get_subject_name(x509.get())), 0);

  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509.get()), nullptr), BN_free);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  // Counts the bytes of the number without leading zeros, so a serial whose top byte was zero
  // would come out shorter than 16 and fail.
  EXPECT_EQ(BN_num_bytes(serial.get()), 16);

  int days = 0;
  int secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x509.get()), X509_get0_notAfter(x509.get())),
      1);
  // A lifetime of 100 years of 365 days plus one hour: 36500 days and 3600 seconds, or 3153603600
  // seconds in all. That is more than a 32-bit int holds, hence the LL factors.
  EXPECT_EQ(days * 86400LL + secs, 100LL * 365 * 86400 + 3600);
  // A negative result means notBefore has passed. OpenSSL returns 0 for a time it cannot read,
  // which fails here as well.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x509.get())), 0);

  // The libp2p extension: first, critical, and its SignedKey signed by the
  // host over the certificate key as OpenSSL encodes it.
  ASSERT_EQ(X509_get_ext_count(x509.get()), 1);
  X509_EXTENSION* extension = X509_get_ext(x509.get(), 0);
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
  EXPECT_EQ(std::string(oid), kExtensionOid);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  const Bytes content = openssl_libp2p_extension(x509.get());
  const unsigned char* p = content.data();
  // Reads the SEQUENCE without assuming what its fields are, so their number and types can be
  // checked one by one. The deleter releases the fields together with the stack that holds them.
  std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)> fields(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(content.size())),
      [](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); });
  ASSERT_TRUE(fields);
  ASSERT_EQ(sk_ASN1_TYPE_num(fields.get()), 2);
  Bytes parts[2];
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* field = sk_ASN1_TYPE_value(fields.get(), i);
    // The value is a union, and octet_string may be read only once the type is known to match.
    ASSERT_EQ(field->type, V_ASN1_OCTET_STRING);
    const auto* bytes = ASN1_STRING_get0_data(field->value.octet_string);
    parts[i].assign(bytes, bytes + ASN1_STRING_length(field->value.octet_string));
  }
  EXPECT_EQ(parts[0], host.encoded_public_key());
  unsigned char* spki = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  const int spki_len = i2d_PUBKEY(key, &spki);
  ASSERT_GT(spki_len, 0);
  const Bytes spki_der(spki, spki + spki_len);
  OPENSSL_free(spki);
  EXPECT_TRUE(core::Identity::verify(host.public_key(),
                                     cat(core::as_bytes(kSignaturePrefix), spki_der), parts[1]));

  // The private key: PKCS#8, and the certificate's.
  const unsigned char* k = cert->private_key.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(cert->private_key.size())),
      PKCS8_PRIV_KEY_INFO_free);
  ASSERT_TRUE(info);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> private_key(EVP_PKCS82PKEY(info.get()),
                                                             EVP_PKEY_free);
  ASSERT_TRUE(private_key);
  // Compares the public half of the private key with the key in the certificate, so a well-formed
  // key from another pair would fail.
  EXPECT_EQ(X509_check_private_key(x509.get(), private_key.get()), 1);
}

// ---- A certificate from elsewhere -------------------------------------------

// A certificate published with the libp2p TLS handshake as a known answer,
// for an Ed25519 host key. (The other three published ones have ECDSA or
// secp256k1 host keys, which we refuse before anything else about them
// matters; the forged certificates below cover that refusal.)
const char* const kPublished =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936"
    "303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301"
    "313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132"
    "721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
    "e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c"
    "4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cf"
    "b8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a"
    "06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc60"
    "71ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
const char* const kPublishedPeer = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";

// Valid from 1975-01-01 13:00:00 UTC until 4096 (which a time_point of
// system_clock cannot reach; forged certificates try that edge).
TEST(TlsPublished, VerifiesToItsPeerFromTheSecondItSays) {
  const Bytes der = hex(kPublished);
  // 1826 days from 1970 to 1975, one of them a leap day, make 157766400 seconds, and 13 hours add
  // 46800.
  const auto from = std::chrono::system_clock::from_time_t(157813200);
  for (const auto at : {from, kNow, std::chrono::system_clock::now()}) {
    auto peer = verify_certificate(der, at);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->to_text(), kPublishedPeer);
  }
  // One second before the start is refused as Authentication, not Protocol: the certificate
  // parses, but it does not hold at that time.
  auto early = verify_certificate(der, from - seconds(1));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), Errc::Authentication);
}

TEST(TlsSignedKey, ReadsThePublishedExtensionAndWritesItBack) {
  auto x509 = openssl_read(hex(kPublished));
  ASSERT_TRUE(x509);
  const Bytes content = openssl_libp2p_extension(x509.get());
  auto key = decode_signed_key(content);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(core::to_hex(key->public_key),
            "08011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9");
  EXPECT_EQ(key->signature.size(), 64u);
  // Decoding and encoding must give back the published bytes exactly. The 36-byte key and the
  // 64-byte signature each gain a two-byte header, which makes 104 bytes inside the SEQUENCE.
  EXPECT_EQ(encode_signed_key(*key), content);
}

// Both length forms, at each edge, written as DER says.
TEST(TlsSignedKey, LengthsRoundTripAtEveryForm) {
  // 127 is the last length in one byte, 128 and 255 bound the form with 81, and 256 is the first
  // to need 82. The signature is half as long as the key, so n = 256 puts a different form in each
  // field.
  for (const std::size_t n : {0u, 127u, 128u, 255u, 256u, 1000u}) {
    const SignedKey key{Bytes(n, 0xab), Bytes(n / 2, 0xcd)};
    const Bytes der = encode_signed_key(key);
    // Compared with the hand-written encoding first, because a round trip alone would pass if
    // encoder and decoder shared the same mistake.
    EXPECT_EQ(der, signed_key_der(key.public_key, key.signature)) << n;
    auto back = decode_signed_key(der);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->public_key, key.public_key);
    EXPECT_EQ(back->signature, key.signature);
  }
}

// DER allows one encoding for each value, so forms that BER tolerates are refused along with wrong
// structures. For instance 30 81 04 spends two bytes on the length 4, which fits in one. Every
// case must give an error, with no partial result, and the code is Protocol throughout.
TEST(TlsSignedKey, RefusesWhatIsNotExactlyTwoOctetStrings) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"an OCTET STRING alone", "0400"},
      {"an empty SEQUENCE", "3000"},
      {"one field", "30020400"},
      {"three fields", "3006040004000400"},
      {"an INTEGER for the signature", "300504000201ff"},
      {"a byte after the SEQUENCE", "30040400040000"},
      {"a length past the end", "300504000400"},
      {"a field longer than the SEQUENCE", "3006040004040000"},
      {"BER indefinite length", "3080040004000000"},
      {"a long form for a short length", "30810404000400"},
      {"a long form with a leading zero", "3082000404000400"},
      {"five length bytes", "3085000000000404000400"},
      {"a length of four gigabytes", "3084ffffffff04000400"},
      {"a multi-byte tag", "3f8104000400"},
  };
  for (const auto& c : cases) {
    auto key = decode_signed_key(hex(c.hex));
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().code(), Errc::Protocol) << c.name;
  }
}

// ---- Hostile certificates ---------------------------------------------------

std::vector<Extension> numbered_extensions(std::size_t count) {
  std::vector<Extension> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"1.2.3." + std::to_string(i + 1), {0x05, 0x00}});
  }
  return out;
}

TEST(TlsHostile, ForgedCertificates) {
  // Each case changes a field or two of a valid Forgery, so the refusal can be put down to that
  // change. The extension limit includes the libp2p one, hence kMaxExtensions - 1 extras pass and
  // kMaxExtensions do not. In the key usage values the third byte counts unused bits: 07 80 sets
  // bit 0, digital signature, and 02 04 sets bit 5, certificate signing.
  const struct {
    const char* name;
    Forgery forgery;
    std::optional<Errc> refused;  // nullopt: accepted
    const char* because;          // words of the refusal
  } cases[] = {
      {"as forged", {}, std::nullopt, ""},
      // go-libp2p's own choice.
      {"libp2p extension not critical", {.libp2p_critical = false}, std::nullopt, ""},
      {"an unknown extension, not critical",
       {.extra = {{"1.2.3.4", {0x05, 0x00}, false}}},
       std::nullopt,
       ""},
      {"critical basic constraints",
       {.extra = {{"2.5.29.19", {0x30, 0x00}, true}}},
       std::nullopt,
       ""},
      {"critical key usage: digital signature",
       {.extra = {{"2.5.29.15", {0x03, 0x02, 0x07, 0x80}, true}}},
       std::nullopt,
       ""},
      {"valid from this second", {.not_before = seconds(0)}, std::nullopt, ""},
      {"valid until this second", {.not_after = seconds(0)}, std::nullopt, ""},
      {"an Ed25519 certificate key", {.key_type = GNUTLS_PK_EDDSA_ED25519}, std::nullopt, ""},
      {"as many extensions as allowed",
       {.extra = numbered_extensions(kMaxExtensions - 1)},
       std::nullopt,
       ""},
      {"one extension too many",
       {.extra = numbered_extensions(kMaxExtensions)},
       Errc::TooLarge,
       "too many extensions"},
      {"no libp2p extension", {.libp2p_extensions = 0}, Errc::Protocol, "no libp2p extension"},
      // GnuTLS itself refuses a certificate that repeats an extension.
      {"two libp2p extensions", {.libp2p_extensions = 2}, Errc::Protocol, ""},
      {"an unknown critical extension",
       {.extra = {{"1.2.3.4", {0x05, 0x00}, true}}},
       Errc::Protocol,
       "unknown critical extension 1.2.3.4"},
      {"key usage: certificate signing only",
       {.extra = {{"2.5.29.15", {0x03, 0x02, 0x02, 0x04}, true}}},
       Errc::Protocol,
       "key usage"},
      {"host signs under another prefix",
       {.prefix = "libp2p-tls-handshake"},
       Errc::Authentication,
       "host signature"},
      {"host signs another key",
       {.host_signs_other_key = true},
       Errc::Authentication,
       "host signature"},
      {"host signature of 63 bytes",
       {.signed_key = signed_key_der(cat(hex("08011220"), Bytes(32, 9)), Bytes(63, 1))},
       Errc::Authentication,
       "host signature"},
      {"secp256k1 host key",
       {.host_key = cat(hex("0802122102"), Bytes(32, 7))},
       Errc::Unsupported,
       "host key"},
      {"host key not protobuf", {.host_key = Bytes{0xff, 0xff}}, Errc::Protocol, "host key"},
      {"SignedKey with three fields",
       {.signed_key = hex("3006040004000400")},
       Errc::Protocol,
       "SignedKey"},
      {"SignedKey a NULL", {.signed_key = hex("0500")}, Errc::Protocol, "SignedKey"},
      {"SignedKey in BER's indefinite form",
       {.signed_key = hex("3080040004000000")},
       Errc::Protocol,
       "SignedKey"},
      {"expired a second ago",
       {.not_before = -hours(2), .not_after = -seconds(1)},
       Errc::Authentication,
       "expired"},
      {"valid in a second",
       {.not_before = seconds(1), .not_after = hours(2)},
       Errc::Authentication,
       "not valid yet"},
      {"signed by another key",
       {.signed_by_other_key = true},
       Errc::Authentication,
       "self-signature"},
      {"issuer other than the subject",
       {.other_issuer = true},
       Errc::Authentication,
       "not self-issued"},
      {"a subject unique id", {.unique_id = true}, Errc::Protocol, "unique"},
      {"an RSA certificate key", {.key_type = GNUTLS_PK_RSA}, Errc::Unsupported, "key type"},
  };
  const Keypair host = make_host();
  for (const auto& c : cases) {
    // Forged and verified at the same instant, which makes the edges exact: a period that starts
    // or ends at kNow is accepted, and one that misses it by a second is refused.
    auto peer = verify_certificate(forge(host, c.forgery), kNow);
    if (!c.refused) {
      ASSERT_TRUE(peer) << c.name << ": " << peer.error();
      EXPECT_EQ(*peer, host.peer_id()) << c.name;
      continue;
    }
    ASSERT_FALSE(peer) << c.name;
    EXPECT_EQ(peer.error().code(), *c.refused) << c.name << ": " << peer.error();
    // Checks the wording as well as the code, because many cases share a code and could otherwise
    // be refused for another reason unnoticed. An empty because matches any text.
    EXPECT_NE(peer.error().text().find(c.because), std::string::npos)
        << c.name << ": " << peer.error();
  }
}

TEST(TlsHostile, DamagedBytes) {
  auto cert = make_certificate(make_host());
  ASSERT_TRUE(cert);
  const Bytes& good = cert->der;
  Bytes flipped = good;
  // The signature is the last element of a certificate, so changing the lowest bit of the final
  // byte leaves the DER well formed. It is therefore refused as Authentication, where the cut or
  // extended inputs give Protocol.
  flipped.back() ^= 0x01;
  const struct {
    const char* name;
    Bytes der;
    Errc refused;
  } cases[] = {
      {"nothing", {}, Errc::Protocol},
      {"one byte short", Bytes(good.begin(), good.end() - 1), Errc::Protocol},
      {"half", Bytes(good.begin(), good.begin() + good.size() / 2), Errc::Protocol},
      {"a byte after it", cat(good, Bytes{0}), Errc::Protocol},
      {"a chain of two", cat(good, good), Errc::Protocol},
      {"a changed self-signature", flipped, Errc::Authentication},
  };
  for (const auto& c : cases) {
    auto peer = verify_certificate(c.der);
    ASSERT_FALSE(peer) << c.name;
    EXPECT_EQ(peer.error().code(), c.refused) << c.name << ": " << peer.error();
  }
}

// A valid certificate of exactly `size` bytes, grown by an extension no one
// reads. ECDSA signatures vary in length by a byte or two: retried until one
// lands on the size.
Bytes certificate_of_size(const Keypair& host, std::size_t size) {
  // A first guess that takes the rest of the certificate to be about 600 bytes; the loop corrects
  // it. The size asked for must be at least 600, as a negative padding would become a huge count
  // when converted.
  long padding = static_cast<long>(size) - 600;
  for (int attempt = 0; attempt < 64; ++attempt) {
    Forgery forgery;
    forgery.extra = {{"1.2.3.4", Bytes(static_cast<std::size_t>(padding), 0), false}};
    const Bytes der = forge(host, forgery);
    if (der.size() == size) return der;
    // Moves the padding by the amount missed: a certificate three bytes too long takes three off.
    // The next try has new keys and a new signature, whose length may differ again, so one
    // correction may not be enough.
    padding += static_cast<long>(size) - static_cast<long>(der.size());
  }
  // The test is marked as failed here, and the empty result then goes to the verifier like any
  // other certificate.
  ADD_FAILURE() << "no certificate of " << size << " bytes";
  return {};
}

TEST(TlsHostile, SizeLimitHoldsToTheByte) {
  const Keypair host = make_host();
  auto at_limit = verify_certificate(certificate_of_size(host, kMaxCertificateLen), kNow);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, host.peer_id());
  // Built the same way as the one accepted above and one byte longer, so its length is what the
  // verifier must refuse it for.
  auto past_limit = verify_certificate(certificate_of_size(host, kMaxCertificateLen + 1), kNow);
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error().code(), Errc::TooLarge);
}

}  // namespace
}  // namespace tavoku::p2p::tls
