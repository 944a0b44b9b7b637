#include "tavoku/core/session_crypto.hpp"

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

SecretBytes<32> secret_from_hex(std::string_view hex) {
  return SecretBytes<32>(*from_hex(hex));
}

TEST(SessionKeyTest, BothSidesDeriveTheSameKey) {
  // Secrets 00..1f and 20..3f; the expected key was computed with PyNaCl's
  // X25519 and b3sum --derive-key "tavoku-session-key-v1".
  const auto a =
      secret_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto b =
      secret_from_hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  const auto a_pub =
      *from_hex_array<32>("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  const auto b_pub =
      *from_hex_array<32>("358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  auto ab = derive_session_key(a, b_pub);
  auto ba = derive_session_key(b, a_pub);
  ASSERT_TRUE(ab.has_value()) << ab.error();
  ASSERT_TRUE(ba.has_value()) << ba.error();
  EXPECT_EQ(to_hex(ab->view()), "45bccbc625189a2b425076e6b733f2e348cb727d5a8aaf35a6fb95e90d6dd41d");
  EXPECT_TRUE(*ab == *ba);

  const auto x = EphemeralKeyPair::generate();
  const auto y = EphemeralKeyPair::generate();
  EXPECT_NE(x.public_key, y.public_key);
  auto xy = derive_session_key(x.secret, y.public_key);
  auto yx = derive_session_key(y.secret, x.public_key);
  ASSERT_TRUE(xy && yx);
  EXPECT_TRUE(*xy == *yx);
  EXPECT_FALSE(*xy == *ab);
}

TEST(SessionKeyTest, RefusesZeroAndLowOrderPublicKeys) {
  const auto ours = EphemeralKeyPair::generate();
  auto zero = derive_session_key(ours.secret, ByteArray<32>{});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "key exchange error: rejected all-zero public key");

  // Points of small order on Curve25519 (and a non-canonical form of one):
  // every scalar maps them to the all-zero shared secret.
  for (std::string_view hex : {
           "0100000000000000000000000000000000000000000000000000000000000000",  // order 4
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1, order 2
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
       }) {
    auto r = derive_session_key(ours.secret, *from_hex_array<32>(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().to_string(),
              "key exchange error: ECDH produced zero shared secret (low-order point)")
        << hex;
  }
}

TEST(StorageKeyTest, DerivesFromTheSeedWithItsOwnContext) {
  // Expected value from b3sum --derive-key "tavoku-storage-key-v1" over 00..1f.
  const auto seed =
      secret_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(to_hex(derive_storage_key(seed).view()),
            "4dbffc69accc5e83191ff2a50677817f054a254c15fa052ab8b024b28e1b7860");
}

TEST(SessionSealTest, RoundTripsWithAFreshNonceEachTime) {
  const SessionKey key(
      *from_hex("11111111111111111111111111111111111111111111111111111111111111ff"));
  const Bytes plaintext{'h', 'e', 'l', 'l', 'o'};
  auto one = session_seal(key, plaintext);
  auto two = session_seal(key, plaintext);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->ciphertext.size(), plaintext.size() + 16);
  EXPECT_NE(one->nonce, two->nonce);
  EXPECT_NE(one->ciphertext, two->ciphertext);
  EXPECT_EQ(session_open(key, one->ciphertext, one->nonce), plaintext);
  EXPECT_EQ(session_open(key, two->ciphertext, two->nonce), plaintext);

  auto empty = session_seal(key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(session_open(key, empty->ciphertext, empty->nonce), Bytes{});
}

TEST(SessionSealTest, AnyChangeFailsToOpen) {
  const SessionKey key(
      *from_hex("2222222222222222222222222222222222222222222222222222222222222222"));
  const SessionKey other(
      *from_hex("3333333333333333333333333333333333333333333333333333333333333333"));
  auto sealed = session_seal(key, Bytes(40, 0x5a));
  ASSERT_TRUE(sealed);
  const auto aead_error = CoreError::crypto("aead::Error");
  EXPECT_EQ(session_open(other, sealed->ciphertext, sealed->nonce).error(), aead_error);
  auto nonce = sealed->nonce;
  nonce[0] ^= 1;
  EXPECT_EQ(session_open(key, sealed->ciphertext, nonce).error(), aead_error);
  for (std::size_t i = 0; i < sealed->ciphertext.size(); ++i) {
    Bytes tampered = sealed->ciphertext;
    tampered[i] ^= 0x80;
    ASSERT_FALSE(session_open(key, tampered, sealed->nonce).has_value()) << i;
  }
  EXPECT_EQ(session_open(key, Bytes(15, 0), sealed->nonce).error(), aead_error);
  EXPECT_EQ(session_open(key, Bytes{}, sealed->nonce).error(), aead_error);
}

TEST(StoreSealTest, LaysOutNonceThenCiphertextAndRefusesShortOrChangedInput) {
  const StorageKey key(
      *from_hex("4444444444444444444444444444444444444444444444444444444444444444"));
  const Bytes plaintext(100, 0x42);
  auto stored = store_seal(key, plaintext);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), plaintext.size() + 28);
  EXPECT_EQ(store_open(key, *stored), plaintext);
  EXPECT_NE(*store_seal(key, plaintext), *stored);

  // The nonce travels in front: opening the tail with it as a session
  // ciphertext gives the same plaintext.
  aead::Nonce nonce;
  std::copy_n(stored->begin(), 12, nonce.begin());
  EXPECT_EQ(session_open(key, ByteView(*stored).subspan(12), nonce), plaintext);

  for (std::size_t i = 0; i < stored->size(); ++i) {
    Bytes tampered = *stored;
    tampered[i] ^= 0x01;
    auto r = store_open(key, tampered);
    ASSERT_FALSE(r.has_value()) << i;
    ASSERT_EQ(r.error().to_string(), "crypto error: decryption failed: aead::Error") << i;
  }
  for (std::size_t n : {0, 1, 11}) {
    EXPECT_EQ(store_open(key, Bytes(n, 0)).error().to_string(),
              "crypto error: encrypted data too short")
        << n;
  }
  for (std::size_t n : {12, 13, 27}) {
    EXPECT_EQ(store_open(key, Bytes(n, 0)).error().to_string(),
              "crypto error: decryption failed: aead::Error")
        << n;
  }
}

}  // namespace
}  // namespace tavoku::core
