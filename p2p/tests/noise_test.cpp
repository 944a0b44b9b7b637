/*
 * Checks the Noise handshake, its transport ciphers, the sealer that packs writes into messages,
 * the payload codec and the secured connection. The lower tests drive two state objects directly,
 * handing the output of one to the other, while the connection tests run both ends as coroutines
 * over a pair of in-memory streams on one io_context. Fixed keys appear just where handshake bytes
 * are compared with known answers. Cipher states number their messages implicitly, so a sealing
 * state and its opening counterpart must see them in the same order.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "memory_stream.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"
#include "tavoku/p2p/security/noise_handshake.hpp"
#include "tavoku/p2p/security/noise_payload.hpp"
#include "tavoku/p2p/security/noise_sealer.hpp"

namespace tavoku::p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using core::Bytes;
using core::from_hex;
using core::to_hex;

// Known-answer vectors for Noise_XX_25519_ChaChaPoly_SHA256 from the public
// Noise test-vector collections (static and ephemeral keys fixed).
struct Vector {
  // Hex text, like the other fields. The prologue is never sent but goes into both sides' hash, so
  // both must be given the same one.
  const char* prologue;
  // Indexed by handshake message: 0 and 2 come from the initiator, 1 from the responder.
  const char* payloads[3];
  const char* messages[3];
};

constexpr const char* kInitStatic =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kRespStatic =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr const char* kInitEphemeral =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr const char* kRespEphemeral =
    "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";

// Both vectors share the four keys above, so messages 0 and 1 start with the same 32-byte
// ephemeral public keys. Message 0 has no key to encrypt with yet and carries its payload in
// clear: 32 + 10 bytes in the first vector. Message 1 with an empty payload is 32 (ephemeral key)
// + 48 (static key and tag) + 16 (payload tag) = 96 bytes.
const Vector kVectors[] = {
    {"",
     {"746573745f6d73675f30", "746573745f6d73675f31", "746573745f6d73675f32"},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254746573745f6d73675f30",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6"
      "e8346d4ea17a6f2a0bb4ef4ed56c133cff4572e7a2ba5123ac30618b3d205f5c2d17f50cbca216483ac56bcc78e"
      "33bf520303278db641e5e731b2e3a",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d9f27e318e43ba630594c4d08eeb3b"
      "36d97c7377a2f4f9144b2f0c8095ad92140505b2ab53eff244b14138"}},
    {"6e6f74736563726574",
     {"", "", ""},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6"
      "e8346d4ea17a6f2a0bb4ef4ed56c133cff4588f043d1e49a3289b1beeab8f96b0551a48cddf9f38b1a12e46c6908"
      "644198f3",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d95a04fa1f1c41fb3f00d496f242c1"
      "e44ce5b749b3d54bf74cea2dad086d601fb6"}},
};

// Takes well-formed constants only, since the hex result is dereferenced without a test.
noise::DhKeypair key(const char* hex) {
  return noise::DhKeypair::from_secret(*from_hex(hex));
}

// Every message is compared with its vector and then read by the other side, so writing and
// reading are both held to the same transcript before the transport keys are tried.
TEST(NoiseHandshake, MatchesKnownAnswerVectors) {
  for (const auto& v : kVectors) {
    const Bytes prologue = *from_hex(v.prologue);
    // The last argument pins the ephemeral key. The other tests leave it out, and without it the
    // messages could not be compared with fixed bytes.
    noise::XxHandshake init(noise::Role::Initiator, key(kInitStatic), prologue,
                            key(kInitEphemeral));
    noise::XxHandshake resp(noise::Role::Responder, key(kRespStatic), prologue,
                            key(kRespEphemeral));
    for (int i = 0; i < 3; ++i) {
      // XX has three messages and the initiator speaks first and last, so even i has init write
      // and odd i has resp write.
      auto& writer = i % 2 == 0 ? init : resp;
      auto& reader = i % 2 == 0 ? resp : init;
      auto message = writer.write_message(*from_hex(v.payloads[i]));
      ASSERT_TRUE(message);
      EXPECT_EQ(to_hex(*message), v.messages[i]) << "message " << i;
      auto payload = reader.read_message(*message);
      ASSERT_TRUE(payload) << payload.error();
      EXPECT_EQ(to_hex(*payload), v.payloads[i]);
    }
    ASSERT_TRUE(init.complete() && resp.complete());
    // The hash covers the prologue, the public keys and the ciphertexts in order, so equal hashes
    // mean that both sides saw the same handshake.
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    // Each direction has its own key: what ic.send seals is opened by rc.receive, and rc.send is
    // the separate way back.
    auto ic = init.split();
    auto rc = resp.split();
    // Transport messages of the same vectors.
    const Bytes hello = *from_hex("79656c6c6f777375626d6172696e65");
    // The ciphertext is as long as the plaintext and the tag follows it: 15 + 16 = 31 bytes, the
    // 62 hex digits expected below.
    Bytes sealed(hello.size() + noise::kTagLen);
    ASSERT_TRUE(ic.send.encrypt({}, hello, sealed.data()));
    EXPECT_EQ(to_hex(sealed), "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6");
    Bytes opened(hello.size());
    ASSERT_TRUE(rc.receive.decrypt({}, sealed, opened.data()));
    EXPECT_EQ(opened, hello);
    const Bytes back = *from_hex("7375626d6172696e6579656c6c6f77");
    // The buffer can be reused because back is also 15 bytes long.
    ASSERT_TRUE(rc.send.encrypt({}, back, sealed.data()));
    EXPECT_EQ(to_hex(sealed), "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521");
  }
}

// Stops at message 1, because each refusal checked here happens before a third message could be
// written.
TEST(NoiseHandshake, RefusesTamperedAndOutOfTurnMessages) {
  noise::XxHandshake init(noise::Role::Initiator, noise::DhKeypair::generate());
  noise::XxHandshake resp(noise::Role::Responder, noise::DhKeypair::generate());
  // The refused write must leave resp usable, as the same object reads the first message next.
  EXPECT_FALSE(resp.write_message({}));  // the initiator speaks first
  auto first = init.write_message({});
  ASSERT_TRUE(resp.read_message(*first));
  auto second = resp.write_message(core::as_bytes("payload"));
  ASSERT_TRUE(second);
  Bytes tampered = *second;
  // Bytes 0 to 31 are the plain ephemeral key and 32 to 79 the sealed static key with its tag, so
  // a flipped bit at 40 has to fail authentication.
  tampered[40] ^= 1;  // inside the encrypted static key
  // 60 bytes leave 28 after the ephemeral key, fewer than the 48 the sealed static key needs. The
  // tampered message then goes to the same init object, so the error code below belongs to a read
  // that follows a failed one.
  EXPECT_FALSE(init.read_message(Bytes(second->begin(), second->begin() + 60)));  // short
  auto r = init.read_message(tampered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::Protocol);
}

TEST(NoiseHandshake, RefusesALowOrderEphemeralKey) {
  noise::XxHandshake init(noise::Role::Initiator, noise::DhKeypair::generate());
  noise::XxHandshake resp(noise::Role::Responder, noise::DhKeypair::generate());
  // The identity point: any DH with it gives zero.
  Bytes first(32, 0);
  // Coordinates are little-endian, so this is u = 1. X25519 scalars are multiples of 8 after
  // clamping, which cancels a point of such low order.
  first[0] = 1;
  // Reading message 0 involves no DH, so the key is accepted at this point. The first DH takes
  // place when the responder writes message 1, and that is where the zero result must be refused.
  ASSERT_TRUE(resp.read_message(first));
  EXPECT_FALSE(resp.write_message({}));
}

// Our cipher feeds OpenSSL in runs chosen for speed; a reference
// implementation must see the same bytes whatever the lengths and however
// a message is handed over in pieces.
TEST(NoiseCipher, AgreesWithLibsodiumForAnyLengthAndSplit) {
  // The lengths surround the 64-byte ChaCha20 block and reach the largest plaintext of one Noise
  // message, 65535 - 16 = 65519. Each split case adds up to that, for instance 12 + 52 + 65455,
  // whose second piece ends exactly on a block boundary. The empty list gives a message that is
  // nothing but a tag.
  const std::vector<std::vector<std::size_t>> cases = {
      {},
      {1},
      {12},
      {63},
      {64},
      {65},
      {127},
      {129},
      {65519},
      {12, 65507},
      {12, 52, 65455},
      {100, 3, 4000, 61416},
      {64, 65408, 47},
  };
  core::ensure_sodium();
  for (const auto& pieces : cases) {
    // A fresh key for each case lets every cipher object start at counter 0, which is why one
    // constant nonce serves both directions.
    const auto key = core::random_array<32>();
    std::size_t total = 0;
    for (const std::size_t n : pieces)
      total += n;
    Bytes plaintext(total);
    core::random_bytes(plaintext);
    std::uint8_t nonce[12] = {};  // counter 0: four zero bytes, then 0 little-endian

    noise::CipherState ours(core::SecretBytes<32>{key});
    Bytes sealed(total + noise::kTagLen);
    ASSERT_TRUE(ours.begin_message());
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      // Input and output use the same offset, since the cipher keeps lengths. The tag can be
      // written only after the last part, as it covers all of them.
      ASSERT_TRUE(ours.encrypt_part({plaintext.data() + at, n}, sealed.data() + at));
      at += n;
    }
    ASSERT_TRUE(ours.end_message(sealed.data() + total));
    Bytes opened(total);
    // libsodium returns 0 only if the tag verifies, so this checks our tag as well as the
    // ciphertext.
    ASSERT_EQ(
        crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce, key.data()),
        0)
        << "pieces: " << pieces.size() << ", total " << total;
    EXPECT_EQ(opened, plaintext);

    Bytes theirs(total + noise::kTagLen);
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), nullptr, plaintext.data(), total,
                                              nullptr, 0, nullptr, nonce, key.data());
    noise::CipherState receiver(core::SecretBytes<32>{key});
    // The opposite direction, opened in place: input and output are the same buffer. The tag's
    // room stays at the end, so only the first total bytes are compared.
    ASSERT_TRUE(receiver.decrypt({}, theirs, theirs.data())) << "total " << total;
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), theirs.begin()));
  }
}

// Splits sealed output into its messages, checking each length prefix.
std::vector<Bytes> split_messages(core::ByteView wire) {
  std::vector<Bytes> messages;
  while (!wire.empty()) {
    // An ASSERT cannot be used in a function that returns a value. The EXPECT records the failure
    // and the break below keeps the reads inside the view.
    EXPECT_GE(wire.size(), 2u);
    if (wire.size() < 2) break;
    // The prefix is big-endian and counts the ciphertext with its tag: bytes 01 02 mean 258.
    const std::size_t length = (wire[0] << 8) | wire[1];
    EXPECT_LE(length, wire.size() - 2);
    if (length > wire.size() - 2) break;
    messages.emplace_back(wire.begin() + 2, wire.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    wire = wire.subspan(2 + length);
  }
  return messages;
}

TEST(NoiseSealer, PacksPiecesIntoFullMessagesThatDecryptInOrder) {
  constexpr std::size_t kFull = noise::kMaxPlaintextLen;
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> message_plaintexts;  // what each message must carry
  };
  // Pieces are joined and cut without regard to their borders: 12 + 65536 + 12 + 3 = 65563 bytes
  // make one full message and 44 left over, and 200000 leaves 3443 after three full ones. An
  // exactly full message must not be followed by an empty one, and an empty piece adds nothing.
  const Case cases[] = {
      {{12}, {12}},
      {{12, 65507}, {kFull}},  // a frame header and payload filling one message
      {{12, 65536, 12, 3}, {kFull, 44}},
      {{kFull}, {kFull}},
      {{kFull - 1, 2}, {kFull, 1}},
      {{200000}, {kFull, kFull, kFull, 200000 - 3 * kFull}},
      {{1, 1, 0, 1}, {3}},
  };
  for (const auto& c : cases) {
    const core::SecretBytes<32> key(core::random_array<32>());
    // Sealer and opener hold separate copies of one key and both start counting at zero.
    noise::Sealer sealer{noise::CipherState(key.copy())};
    noise::CipherState opener(key.copy());
    Bytes plaintext;
    for (const std::size_t size : c.pieces) {
      Bytes piece(size);
      core::random_bytes(piece);
      ASSERT_TRUE(sealer.append(piece));
      plaintext.insert(plaintext.end(), piece.begin(), piece.end());
    }
    ByteBuffer wire;
    ASSERT_TRUE(sealer.take(wire));
    EXPECT_EQ(sealer.size(), 0u);
    const auto messages = split_messages(wire.view());
    ASSERT_EQ(messages.size(), c.message_plaintexts.size());
    Bytes opened;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].size(), c.message_plaintexts[i] + noise::kTagLen) << "message " << i;
      Bytes message = messages[i];
      // The opener advances its counter with each message, so this fails if messages were sealed
      // in another order than they lie on the wire.
      ASSERT_TRUE(opener.decrypt({}, message, message.data())) << "message " << i;
      // Opening in place does not shrink the buffer, so the tag is cut off here.
      opened.insert(opened.end(), message.begin(), message.end() - noise::kTagLen);
    }
    EXPECT_EQ(opened, plaintext);
  }
}

// One opener reads both buffers, which shows that the counter runs on across take() and that the
// empty take at the start used up no number.
TEST(NoiseSealer, TakingClosesTheOpenMessageAndLaterPiecesStartTheNext) {
  const core::SecretBytes<32> key(core::random_array<32>());
  noise::Sealer sealer{noise::CipherState(key.copy())};
  noise::CipherState opener(key.copy());
  ByteBuffer wire;
  ASSERT_TRUE(sealer.take(wire));
  EXPECT_TRUE(wire.empty());  // nothing staged: no empty message either
  ASSERT_TRUE(sealer.append(core::as_bytes("first")));
  ASSERT_TRUE(sealer.take(wire));
  ByteBuffer later;
  ASSERT_TRUE(sealer.append(core::as_bytes("second")));
  ASSERT_TRUE(sealer.take(later));
  for (const ByteBuffer* sealed : {&wire, &later}) {
    auto messages = split_messages(sealed->view());
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(opener.decrypt({}, messages[0], messages[0].data()));
    messages[0].resize(messages[0].size() - noise::kTagLen);
    EXPECT_EQ(core::as_text(messages[0]), sealed == &wire ? "first" : "second");
  }
}

Keypair make_keypair() {
  return Keypair(std::make_shared<core::Identity>(core::Identity::generate()));
}

struct HandshakeOutcome {
  Result<SecuredConnection> dialer;
  Result<SecuredConnection> listener;
};

TEST(NoiseConnection, AuthenticatesBothSidesAndCarriesData) {
  boost::asio::io_context io;
  auto streams = testing::memory_pair(io.get_executor());
  auto& a = streams.first;
  auto& b = streams.second;
  const Keypair alice = make_keypair();
  const Keypair bob = make_keypair();
  // Needs at least five messages: four full ones hold 262076 bytes, and 37924 remain.
  Bytes big(300000);
  core::random_bytes(big);
  auto task = [&]() -> Task<bool> {
    // Both handshakes must run at the same time, since each waits for messages from the other;
    // awaiting them one after the other would never finish.
    auto [d, l] = co_await (secure_outbound(std::move(a), alice, bob.peer_id()) &&
                            secure_inbound(std::move(b), bob));
    EXPECT_TRUE(d && l);
    // ASSERT macros use a plain return, which a coroutine does not allow, so the failure is
    // recorded above and the task left by hand before d or l is dereferenced.
    if (!d || !l) co_return false;
    EXPECT_EQ(d->remote_peer, bob.peer_id());
    EXPECT_EQ(l->remote_peer, alice.peer_id());
    // A write larger than one Noise message arrives whole and in order.
    auto sent = co_await d->stream->write(big);
    // The write is awaited to its end before the read on l is started.
    EXPECT_TRUE(sent);
    Bytes got(big.size());
    auto read = co_await read_exact(*l->stream, got);
    EXPECT_TRUE(read);
    EXPECT_EQ(got, big);
    co_await l->stream->write(core::as_bytes("pong"));
    std::uint8_t four[4];
    EXPECT_TRUE(co_await read_exact(*d->stream, four));
    EXPECT_EQ(core::as_text(four), "pong");
    co_return true;
  };
  EXPECT_TRUE(testing::run_task(io, task()));
}

// bob answers with a valid identity of his own while the dialer expects carol, so only the
// comparison of peer ids can make this fail.
TEST(NoiseConnection, DialerRefusesAPeerThatIsNotTheOneDialed) {
  boost::asio::io_context io;
  auto streams = testing::memory_pair(io.get_executor());
  auto& a = streams.first;
  auto& b = streams.second;
  const Keypair alice = make_keypair();
  const Keypair bob = make_keypair();
  const Keypair carol = make_keypair();
  auto task = [&]() -> Task<Result<SecuredConnection>> {
    // The failed dialer drops its stream, which ends the listener's wait.
    auto [d, l] = co_await (secure_outbound(std::move(a), alice, carol.peer_id()) &&
                            secure_inbound(std::move(b), bob));
    EXPECT_FALSE(l);
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    co_return std::move(d);
  };
  auto d = testing::run_task(io, task());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), Errc::Authentication);
}

TEST(NoisePayload, DecodesOnlyPayloadsWithKeyAndSignatureAndSkipsExtensions) {
  noise::HandshakePayload payload{{1, 2, 3}, {4, 5}};
  Bytes encoded = noise::encode_payload(payload);
  // extensions { stream_muxers: "/yamux/1.0.0" } and an unknown field 9
  const Bytes extensions = *from_hex(
      "220e120c2f79616d75782f312e302e30"
      "4801");
  // Protobuf fields may come in any order, so appending is enough. Tag 0x22 is field 4 with 14
  // bytes, and 0x48 is field 9 as a varint; neither may disturb the two fields that are read.
  encoded.insert(encoded.end(), extensions.begin(), extensions.end());
  auto decoded = noise::decode_payload(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->identity_key, payload.identity_key);
  EXPECT_EQ(decoded->identity_sig, payload.identity_sig);
  EXPECT_FALSE(noise::decode_payload(*from_hex("0a0101")));      // no signature
  EXPECT_FALSE(noise::decode_payload(*from_hex("0a05010203")));  // truncated
}

}  // namespace
}  // namespace tavoku::p2p
