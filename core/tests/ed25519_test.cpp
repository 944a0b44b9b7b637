#include "tavoku/core/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "../src/ed25519_field.hpp"
#include "../src/ed25519_scalar.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core::ed25519 {
namespace {

ByteArray<32> key_from_hex(std::string_view hex) {
  const auto key = from_hex_array<32>(hex);
  EXPECT_TRUE(key.has_value()) << hex;
  return key.value_or(ByteArray<32>{});
}

Bytes bytes_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

bool sodium_accepts(const ByteArray<32>& key, ByteView message, ByteView signature) {
  return signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

class Ed25519Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// RFC 8032 section 7.1: seed, public key, message, signature.
struct RfcVector {
  std::string_view name;
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

constexpr RfcVector kRfcVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test 1024 (1023-byte message)",
     "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d"
     "94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

TEST_F(Ed25519Test, RfcVectorsVerify) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const ByteArray<32> key = key_from_hex(v.public_key);
    const Bytes message = bytes_from_hex(v.message);
    const Bytes signature = bytes_from_hex(v.signature);

    // The vector's own consistency, so a transcription slip cannot pass as a
    // verifier bug or hide one.
    ByteArray<32> derived_key{};
    ByteArray<64> secret{};
    ByteArray<64> resigned{};
    ASSERT_EQ(
        crypto_sign_seed_keypair(derived_key.data(), secret.data(), bytes_from_hex(v.seed).data()),
        0);
    crypto_sign_detached(resigned.data(), nullptr, message.data(), message.size(), secret.data());
    EXPECT_EQ(to_hex(derived_key), v.public_key);
    EXPECT_EQ(to_hex(resigned), v.signature);

    EXPECT_TRUE(is_valid_public_key(key));
    EXPECT_TRUE(verify(key, message, signature));
  }
}

TEST_F(Ed25519Test, RfcVectorsRejectAnySingleBitFlip) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const ByteArray<32> key = key_from_hex(v.public_key);
    const Bytes message = bytes_from_hex(v.message);
    const Bytes signature = bytes_from_hex(v.signature);

    for (std::size_t bit = 0; bit < 8 * signature.size(); ++bit) {
      Bytes flipped = signature;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify(key, message, flipped)) << "signature bit " << bit;
    }
    // Every bit of short messages; of the long one, every bit of its first and
    // last 16 bytes and one bit (cycling through positions) of each byte between.
    for (std::size_t bit = 0; bit < 8 * message.size(); ++bit) {
      const std::size_t byte = bit / 8;
      const bool edge = byte < 16 || byte + 16 >= message.size();
      if (!edge && bit % 8 != byte % 8) continue;
      Bytes flipped = message;
      flipped[byte] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify(key, flipped, signature)) << "message bit " << bit;
    }
    for (std::size_t bit = 0; bit < 256; ++bit) {
      ByteArray<32> flipped = key;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify(flipped, message, signature)) << "key bit " << bit;
    }
  }
}

TEST_F(Ed25519Test, SignaturesMadeByLibsodiumVerify) {
  for (std::uint32_t round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    // Deterministic pseudo-random seeds and messages keep a failure reproducible.
    ByteArray<randombytes_SEEDBYTES> stream_seed{};
    stream_seed[0] = static_cast<std::uint8_t>(round);
    Bytes material(32 + 2 + 600);
    randombytes_buf_deterministic(material.data(), material.size(), stream_seed.data());
    const std::size_t length = (material[32] | (material[33] << 8)) % 600;
    const ByteView message(material.data() + 34, length);

    ByteArray<32> key{};
    ByteArray<64> secret{};
    ByteArray<64> signature{};
    crypto_sign_seed_keypair(key.data(), secret.data(), material.data());
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());

    EXPECT_TRUE(is_valid_public_key(key));
    EXPECT_TRUE(verify(key, message, signature));

    ByteArray<32> other_key{};
    ByteArray<64> other_secret{};
    crypto_sign_keypair(other_key.data(), other_secret.data());
    EXPECT_FALSE(verify(other_key, message, signature));
  }
}

TEST_F(Ed25519Test, SignatureMustBeExactly64Bytes) {
  const RfcVector& v = kRfcVectors[1];
  const ByteArray<32> key = key_from_hex(v.public_key);
  const Bytes message = bytes_from_hex(v.message);
  const Bytes signature = bytes_from_hex(v.signature);
  ASSERT_TRUE(verify(key, message, signature));

  Bytes longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(verify(key, message, longer));
  EXPECT_FALSE(verify(key, message, ByteView(signature).first(63)));
  EXPECT_FALSE(verify(key, message, ByteView{}));
}

// Which 32-byte keys decompress. Small-order, mixed-order and non-canonical
// encodings are keys; only a y with no matching x is not. The small-order
// encodings are the eight multiples of an order-8 point found as [L]Q for a
// random curve point Q; every row was checked offline with independent
// big-integer arithmetic.
struct KeyCase {
  std::string_view what;
  std::string_view key;
  bool valid;
};

constexpr KeyCase kKeyCases[] = {
    {"identity (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000", true},
    {"order 2 (y = -1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"order 4 (y = 0, x even)", "0000000000000000000000000000000000000000000000000000000000000000",
     true},
    {"order 4 (y = 0, x odd)", "0000000000000000000000000000000000000000000000000000000000000080",
     true},
    {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
    {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
    {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
    {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
    // [a]B plus an order-8 point, for a random a.
    {"mixed order", "1375ba4d29cce4a5d7324dae0471d102a17639ae924ce2e9fde9d912e750c2e0", true},
    {"x = 0, sign bit set (y = 1)",
     "0100000000000000000000000000000000000000000000000000000000000080", true},
    {"x = 0, sign bit set (y = -1)",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
    {"non-canonical y = p + 1 (identity)",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"non-canonical y = p (order 4)",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    // y = 3 is on the curve and not of small order.
    {"non-canonical y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     true},
    // y = 2 is the smallest y >= 2 with (y^2 - 1) / (d y^2 + 1) a non-square.
    {"y = 2, no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
    {"y = 2, no x, sign bit set",
     "0200000000000000000000000000000000000000000000000000000000000080", false},
    {"y = p + 2, no x", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
};

TEST_F(Ed25519Test, PublicKeyValidity) {
  for (const KeyCase& c : kKeyCases) {
    EXPECT_EQ(is_valid_public_key(key_from_hex(c.key)), c.valid) << c.what << " " << c.key;
  }
}

// Signatures on the edges of the rules, with what we and libsodium's
// crypto_sign_verify_detached decide. libsodium refuses small-order keys and
// R values and non-canonical keys, which our peers can produce; that is why
// we verify with our own code. All rows were made offline with independent
// big-integer arithmetic from random scalars; T is an order-8 point (the
// first order-8 key of kKeyCases), k = SHA-512(R || A || M) mod L.
struct EdgeCase {
  std::string_view what;
  std::string_view key;
  std::string_view message;
  std::string_view signature;
  bool ours;
  bool sodium;
};

constexpr std::string_view kIdentity =
    "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOrderTwo =
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view kOrderEight =
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa";
constexpr std::string_view kMixed =
    "1375ba4d29cce4a5d7324dae0471d102a17639ae924ce2e9fde9d912e750c2e0";

constexpr EdgeCase kEdgeCases[] = {
    // R = [s]B: [k]A vanishes for the identity.
    {"identity key", kIdentity, "identity key",
     "c4d2790fd882372980eb39ef8adeab203e416d74ce0d3404d31e1ccf78f250b7b70ec46050191bda07bfa513c2ac0"
     "85b8e63a3f90a675d6ab9128fe4b6295109",
     true, false},
    // s = 0 and R = identity: holds for every message under the identity key.
    {"identity key, identity R, s = 0", kIdentity, "any message at all",
     "010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0"
     "0000000000000000000000000000000000",
     true, false},
    // R = [s]B; message searched until k is even, so [k]A vanishes.
    {"order-2 key, k even", kOrderTwo, "order-2 key even 0",
     "d9a4cad142349942552cf17bae77c39e3e7f11ac1d6cb2d46787f1542b17340cd23a3c90125cb2dc029d9e35d4e44"
     "a766442e60c69a19b955b121fd451bb3f0f",
     true, false},
    // Same R and s, message searched until k is odd: [k]A is the order-2 point.
    {"order-2 key, k odd", kOrderTwo, "order-2 key odd 0",
     "d9a4cad142349942552cf17bae77c39e3e7f11ac1d6cb2d46787f1542b17340cd23a3c90125cb2dc029d9e35d4e44"
     "a766442e60c69a19b955b121fd451bb3f0f",
     false, false},
    // R = [s]B; message searched until k = 0 mod 4.
    {"order-4 key", "0000000000000000000000000000000000000000000000000000000000000000",
     "order-4 key 0",
     "68e599d960fefe92e2680ca46d1344b866f00c6b4ed5c1e7fe5e27871ac8a1ec338d9cf8e5e67c4a2f1b6025f7a12"
     "fa2e30f41480432391b238861402d6f080a",
     true, false},
    // R = [s]B; message searched until k = 0 mod 8.
    {"order-8 key, k = 0 mod 8", kOrderEight, "order-8 key 10",
     "7259866d38eaee9036a635bc0218297acc7b013a8f7362645a815fa2eeccb95a12182a6a48860b784b45b5af8fb23"
     "589224e47328e8e8defabd88b51a6bcf902",
     true, false},
    // R = [s]B - [3]T, a mixed-order R; message searched until k = 3 mod 8.
    {"order-8 key, mixed-order R", kOrderEight, "order-8 key 25",
     "3d5928564e5b7e24523b238cc81e1c8ba11d5ea7e7064c8c518a6ba54c26ae7acc4bfedc50ce336df16122ede4ffc"
     "2cf659e583a58b9e0890e02e7ab344fe007",
     true, false},
    // A = [a]B + T, R = [r]B, s = r + k a; message searched until k = 0 mod 8.
    {"mixed key, k = 0 mod 8", kMixed, "mixed key 12",
     "dc54bee4dbb88eb41a0dbd3f07a3d00a59e38be33f4311ff3a65d4ec605b7b8eea72cc5e1a6c87f7eb9a535af62f7"
     "0ec6dd8fda20572d971106a2bb79a80dc03",
     true, true},
    // R = [r]B - [5]T, s = r + k a; message searched until k = 5 mod 8.
    {"mixed key, mixed-order R", kMixed, "mixed key mixed R 2",
     "f0510531d0dec6de1ffc654842835d09c42539560a4f30ad8a2e48e53f60f9f6ffd94f6d82c700a1f5c88299e9fa7"
     "8c3b0e3b13067bd82dae7ca3c1b15e1ca03",
     true, true},
    // R = -[2]T (order 4), s = k a; message searched until k = 2 mod 8.
    {"mixed key, small-order R", kMixed, "mixed key small R 16",
     "00000000000000000000000000000000000000000000000000000000000000803ac9c3237fd0d146339a6ec357810"
     "b03112b07a6f6e67436c1514dd244097700",
     true, false},
    // R = [r]B, s = r + k a with k = 1 mod 8: [8]R = [8s]B - [8k]A holds, R = [s]B - [k]A does not.
    {"mixed key, only the cofactored equation holds", kMixed, "mixed key cofactored only 7",
     "dc54bee4dbb88eb41a0dbd3f07a3d00a59e38be33f4311ff3a65d4ec605b7b8e286a1714f015459acca477a30db93"
     "5bf340d9196e43bf12601d2a8d530a8d707",
     false, false},
    // Identity encoded with y = p + 1; R = [s]B.
    {"non-canonical identity key",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "non-canonical identity key",
     "054668e06ca6d6ddf118d530de2359ea31a57b749d31c3a9a13bb4e2273a16bd0d22b5695e27fc402f0976f4be2e9"
     "dbbe101e1570a4ed1c2ad5f22364746ec05",
     true, false},
    // Order-4 point encoded with y = p; R = [s]B; message searched until k = 0
    // mod 4 when hashing these key bytes but not when hashing the canonical ones.
    {"non-canonical order-4 key, hashed as given",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "noncanon order-4 key 3",
     "6c73370fe0e1e60bb5d5ea051691fac3b9e4859d337257d13ad576297a95d960f434c38cf2cf8f24c54a46d578188"
     "c9e41b7ebcbba999776169df29f1daf570a",
     true, false},
    // The row above with the same point's canonical encoding: k changes mod 4.
    {"same signature under the canonical encoding",
     "0000000000000000000000000000000000000000000000000000000000000000", "noncanon order-4 key 3",
     "6c73370fe0e1e60bb5d5ea051691fac3b9e4859d337257d13ad576297a95d960f434c38cf2cf8f24c54a46d578188"
     "c9e41b7ebcbba999776169df29f1daf570a",
     false, false},
    // Identity with bit 255 set; R = [s]B.
    {"x = 0 key with sign bit (y = 1)",
     "0100000000000000000000000000000000000000000000000000000000000080", "identity with sign bit",
     "8ef98693e016faee5c1ca7d194efea21312ae9c86293bee2b74619c6cfe1be4c108fae32e508190e8dd3c1da6cb0f"
     "e65bd42764563e954563ffc0e7134a4a109",
     true, false},
    // Order-2 point with bit 255 set; R = [s]B; message searched until k is even.
    {"x = 0 key with sign bit (y = -1)",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "order-2 key with sign bit 1",
     "8ce6aefbe8491201678e13a0a7192a562eba619f74143585c2c10cd7778e4a95355f0e775b2e98a293e44d1c7bb73"
     "0f2bee177d0e0cb6f030d3729bd09b00f01",
     true, false},
    // The identity-R signature with R written as y = p + 1: never matches.
    {"non-canonical R", kIdentity, "non-canonical R",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f00000000000000000000000000000"
     "00000000000000000000000000000000000",
     false, false},
    // s = L would act as s = 0 (which verifies here) if it were reduced.
    {"s = L", kIdentity, "s equal to L",
     "0100000000000000000000000000000000000000000000000000000000000000edd3f55c1a631258d69cf7a2def9d"
     "e1400000000000000000000000000000010",
     false, false},
    // s = L - 1 and R = -B: the largest canonical s.
    {"s = L - 1", kIdentity, "s one below L",
     "58666666666666666666666666666666666666666666666666666666666666e6ecd3f55c1a631258d69cf7a2def9d"
     "e1400000000000000000000000000000010",
     true, false},
    // RFC 8032 test 1 with s + L in place of s.
    {"s + L", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29"
     "380d25bf5f0595bbe24655141438e7a101b",
     false, false},
    // RFC 8032 test 1 with the top three bits of s set.
    {"s with high bits set", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a10eb",
     false, false},
    // The identity-R, s = 0 signature under a y with no x.
    {"key that does not decompress",
     "0200000000000000000000000000000000000000000000000000000000000000", "any message at all",
     "010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0"
     "0000000000000000000000000000000000",
     false, false},
};

TEST_F(Ed25519Test, EdgeSignatures) {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.what);
    const ByteArray<32> key = key_from_hex(c.key);
    const Bytes signature = bytes_from_hex(c.signature);
    ASSERT_EQ(signature.size(), 64u);
    const ByteView message = as_bytes(c.message);
    EXPECT_EQ(verify(key, message, signature), c.ours);
    EXPECT_EQ(sodium_accepts(key, message, signature), c.sodium);
  }
}

// Internal pieces whose rare paths no signature can be steered into: SHA-512
// picks k, and a y in [p, 2^255) almost never arises mid-computation.

// 64-byte little-endian inputs and their residues mod L, computed offline.
// "Barrett one short" rows are inputs where the quotient estimate comes out
// one below the true quotient, so the final correction must run.
struct WideCase {
  std::string_view what;
  std::string_view wide;
  std::string_view reduced;
};

constexpr WideCase kWideCases[] = {
    {"zero",
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"L - 1",
     "ecd3f55c1a631258d69cf7a2def9de140000000000000000000000000000001000000000000000000000000000000"
     "0"
     "0000000000000000000000000000000000",
     "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
    {"L (Barrett one short)",
     "edd3f55c1a631258d69cf7a2def9de140000000000000000000000000000001000000000000000000000000000000"
     "0"
     "0000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"2^256",
     "000000000000000000000000000000000000000000000000000000000000000001000000000000000000000000000"
     "00"
     "000000000000000000000000000000000",
     "1d95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f"},
    {"2^512 - 1 (Barrett one short)",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffffffffffffffffffffffffffff",
     "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903"},
    {"random multiple of L (Barrett one short)",
     "d6bd0759c34e4d7fba3e39eced6744356144177fce64949f1b97ddcdfe708afc2b320e0e97fb00de25c3a0b817796"
     "5b21a7537722073fa52f56fdded3588d30a",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"that multiple minus 1",
     "d5bd0759c34e4d7fba3e39eced6744356144177fce64949f1b97ddcdfe708afc2b320e0e97fb00de25c3a0b817796"
     "5b21a7537722073fa52f56fdded3588d30a",
     "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
    {"multiple of L plus a small remainder (Barrett one short)",
     "9ac8014a3df5f3b93bd23b5231a312e686b4d82e83a0c50777906e5b9db80a0e55338247cd7cab648a2c461c3ad4b"
     "01c1b56eb55bfb5a7de0fa8a9e929b995a7",
     "74306378b5437d8a755622d6d7a0b48cb048f279414ed5320000000000000000"},
};

TEST(Ed25519Internal, WideScalarReduction) {
  for (const WideCase& c : kWideCases) {
    const auto wide = from_hex_array<64>(c.wide);
    ASSERT_TRUE(wide.has_value()) << c.what;
    EXPECT_EQ(to_hex(reduce_scalar_wide(*wide)), c.reduced) << c.what;
  }
}

TEST(Ed25519Internal, FieldEncodingIsCanonical) {
  struct Case {
    std::string_view what;
    std::string_view input;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"bit 255 is ignored", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"p - 1 stays", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(field_to_bytes(field_from_bytes(key_from_hex(c.input)))), c.encoded) << c.what;
  }
  // Arithmetic that lands exactly on p must also come out as zero.
  const FieldElement minus_one = field_from_bytes(key_from_hex(cases[4].input));
  EXPECT_TRUE(is_zero(minus_one + kFieldOne));
  EXPECT_FALSE(is_negative(-kFieldZero));
}

}  // namespace
}  // namespace tavoku::core::ed25519
