/*
 * Checks Ed25519 signing through Identity, first against published vectors and then with freshly
 * generated keys. The vectors tie seed, public key and signature to fixed values, while the
 * generated identities show that verification depends on the key, the message and the full
 * signature length. Hex strings are decoded on the way in and encoded again for comparison, so
 * these tests also lean on the hex helpers.
 */
#include "tavoku/core/identity.hpp"

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

TEST(IdentityTest, MatchesTheRfc8032Vectors) {
  // The fields are hex text; the seed is the 32-byte private input, not an expanded key.
  struct Vector {
    std::string_view seed, public_key, message, signature;
  };
  // RFC 8032 section 7.1, tests 1 to 3.
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const auto id = Identity::from_secret(SecretBytes<32>(*from_hex(v.seed)));
    EXPECT_EQ(id.public_key_hex(), v.public_key);
    // The first vector has an empty message, which decodes to an empty buffer and not to a
    // failure, so the dereference is valid.
    const Bytes message = *from_hex(v.message);
    const auto sig = id.sign(message);
    // Ed25519 signatures are deterministic, with no random nonce, so an exact comparison is
    // possible.
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(Identity::verify(id.public_key(), message, sig));
    Bytes other = message;
    // Appending a zero byte changes the length and nothing else; even the empty message becomes a
    // different one.
    other.push_back(0);
    EXPECT_FALSE(Identity::verify(id.public_key(), other, sig));
  }
}

TEST(IdentityTest, GeneratedIdentitiesAreDistinctAndSignForThemselves) {
  const auto a = Identity::generate();
  const auto b = Identity::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  // A 32-byte key gives 64 hex characters.
  EXPECT_EQ(a.public_key_hex().size(), 64u);
  EXPECT_EQ(a.public_key_hex(), to_hex(a.public_key()));
  const Bytes message{1, 2, 3};
  const auto sig = a.sign(message);
  EXPECT_TRUE(Identity::verify(a.public_key(), message, sig));
  EXPECT_FALSE(Identity::verify(b.public_key(), message, sig));
  // Dropping the last byte leaves 63, which must be refused as a plain false result.
  EXPECT_FALSE(Identity::verify(a.public_key(), message, ByteView(sig).first(63)));
  // The same seed gives the same identity.
  EXPECT_EQ(Identity::from_secret(a.secret_seed()).public_key(), a.public_key());
  // A generated identity starts without a username; one is not derived from the key.
  EXPECT_FALSE(a.username().has_value());
}

}  // namespace
}  // namespace tavoku::core
