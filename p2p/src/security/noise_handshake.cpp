/*
 * Runs the Noise XX handshake for either role. write_message and read_message alternate over three
 * steps counted by step_, and both sides must feed the same bytes in the same order into the
 * running hash h_ and the chaining key ck_. Each Diffie-Hellman result renews ck_ and cipher_,
 * which protects the parts that follow, with h_ as associated data. After the third message
 * split() turns ck_ into one cipher for each direction.
 */
#include "tavoku/p2p/security/noise_handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "tavoku/core/random.hpp"

namespace tavoku::p2p::noise {
namespace {

// Exactly 32 bytes, so it is the initial hash as it stands (no padding, no
// hashing), as Noise's InitializeSymmetric prescribes for names of HASHLEN.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == kHashLen);

// Authenticates data1 followed by data2, which saves callers from joining them. The state is wiped
// because it derives from the key.
void hmac(core::ByteView key, core::ByteView data1, core::ByteView data2, std::uint8_t* out) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data1.data(), data1.size());
  crypto_auth_hmacsha256_update(&state, data2.data(), data2.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

// Noise's HKDF with two outputs.
void hkdf2(core::ByteView chaining_key, core::ByteView input, core::SecretBytes<kHashLen>& out1,
           core::SecretBytes<kHashLen>& out2) {
  core::SecretBytes<kHashLen> temp;
  hmac(chaining_key, input, {}, temp.data());
  const std::uint8_t one = 1;
  hmac(temp.view(), {&one, 1}, {}, out1.data());
  const std::uint8_t two = 2;
  // The second output covers the first one followed by the byte 2, so out1 has to be complete by
  // now.
  hmac(temp.view(), out1.view(), {&two, 1}, out2.data());
}

std::unexpected<Error> bad(std::string what) {
  return fail(Errc::Protocol, "noise handshake: " + what);
}

}  // namespace

DhKeypair DhKeypair::generate() {
  core::SecretBytes<kDhLen> secret;
  core::random_bytes(secret.span());
  return from_secret(secret.view());
}

// Any 32 bytes will do as a secret: X25519 fixes the bits it needs during the multiplication.
DhKeypair DhKeypair::from_secret(core::ByteView secret) {
  core::ensure_sodium();
  DhKeypair pair{core::SecretBytes<kDhLen>(secret), {}};
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

XxHandshake::XxHandshake(Role role, DhKeypair static_key, core::ByteView prologue,
                         std::optional<DhKeypair> ephemeral)
    : role_(role), s_(std::move(static_key)), e_(std::move(ephemeral)) {
  core::ensure_sodium();
  std::memcpy(h_.data(), kProtocolName.data(), kHashLen);
  // ck_ takes the bare protocol name, so this must come before the prologue is mixed into h_. Even
  // an empty prologue changes h_, and both sides must pass the same one.
  ck_ = core::SecretBytes<kHashLen>(h_);
  mix_hash(prologue);
}

bool XxHandshake::our_turn() const {
  // The initiator writes messages 0 and 2, the responder message 1.
  const bool initiator_turn = step_ % 2 == 0;
  // At step 1 the responder gets false == false, so it writes; at step 3 the handshake is over and
  // it is nobody's turn.
  return step_ < 3 && initiator_turn == (role_ == Role::Initiator);
}

void XxHandshake::mix_hash(core::ByteView data) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, h_.data(), h_.size());
  crypto_hash_sha256_update(&state, data.data(), data.size());
  crypto_hash_sha256_final(&state, h_.data());
}

// One HKDF call gives the next chaining key and a new cipher key, so whatever is encrypted
// afterwards depends on all the secrets mixed so far.
void XxHandshake::mix_key(core::ByteView input_key_material) {
  core::SecretBytes<kHashLen> new_ck;
  core::SecretBytes<kHashLen> key;
  hkdf2(ck_.view(), input_key_material, new_ck, key);
  ck_ = std::move(new_ck);
  cipher_ = CipherState(std::move(key));
}

bool XxHandshake::dh(const core::SecretBytes<kDhLen>& secret,
                     const core::ByteArray<kDhLen>& public_key) {
  core::SecretBytes<kDhLen> shared;
  // libsodium refuses low-order points (an all-zero result): such a key
  // would give the peer a shared secret it did not have to earn.
  if (crypto_scalarmult(shared.data(), secret.data(), public_key.data()) != 0) return false;
  mix_key(shared.view());
  return true;
}

// Appends the encrypted bytes to out, or the plain ones while there is no key. With a key and a
// 16-byte tag, a 32-byte static key takes 48 bytes. h_ authenticates the part before the part
// itself is mixed in, and the receiver keeps that order.
bool XxHandshake::encrypt_and_hash(core::ByteView plaintext, core::Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + (cipher_.has_key() ? kTagLen : 0));
  if (!plaintext.empty()) std::memcpy(out.data() + at, plaintext.data(), plaintext.size());
  if (!cipher_.encrypt(h_, {out.data() + at, plaintext.size()}, out.data() + at)) return false;
  mix_hash({out.data() + at, out.size() - at});
  return true;
}

bool XxHandshake::decrypt_and_hash(core::ByteView ciphertext, core::Bytes& out) {
  // Keeps the size below from wrapping around.
  if (cipher_.has_key() && ciphertext.size() < kTagLen) return false;
  out.resize(ciphertext.size() - (cipher_.has_key() ? kTagLen : 0));
  if (!cipher_.decrypt(h_, ciphertext, out.data())) return false;
  // The hash takes the ciphertext, as the sender's did, and only after decrypting, which needed
  // the old h_.
  mix_hash(ciphertext);
  return true;
}

// Step 0 sends the ephemeral key, step 1 the ephemeral and static keys, step 2 the static key,
// each followed by the payload. A failure partway leaves h_ and the keys changed while step_
// stands still, so the handshake must be given up, not retried.
Result<core::Bytes> XxHandshake::write_message(core::ByteView payload) {
  if (!our_turn()) return fail(Errc::InvalidArgument, "noise handshake: not our turn");
  core::Bytes out;
  if (step_ == 0 || step_ == 1) {
    if (!e_) e_ = DhKeypair::generate();
    out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
    mix_hash(e_->public_key);
  }
  if (step_ == 1) {
    if (!dh(e_->secret, *remote_ephemeral_)) return bad("bad ephemeral key");  // ee
  }
  if (step_ == 1 || step_ == 2) {
    // Our static key goes out under the key in force before the next exchange replaces it; the
    // reader follows the same order.
    if (!encrypt_and_hash(s_.public_key, out)) return bad("nonce exhausted");  // s
    // es for the responder, se for the initiator: our static with their ephemeral.
    if (!dh(s_.secret, *remote_ephemeral_)) return bad("bad ephemeral key");
  }
  if (!encrypt_and_hash(payload, out)) return bad("nonce exhausted");
  if (out.size() > kMaxMessageLen) return fail(Errc::InvalidArgument, "noise payload too large");
  ++step_;
  return out;
}

Result<core::Bytes> XxHandshake::read_message(core::ByteView message) {
  if (step_ >= 3 || our_turn()) return bad("unexpected message");
  if (message.size() > kMaxMessageLen) return bad("message too long");
  std::size_t pos = 0;
  if (step_ == 0 || step_ == 1) {
    if (message.size() < kDhLen) return bad("short message");
    core::ByteArray<kDhLen> re;
    std::copy_n(message.begin(), kDhLen, re.begin());
    remote_ephemeral_ = re;
    mix_hash(re);
    pos = kDhLen;
  }
  if (step_ == 1) {
    if (!dh(e_->secret, *remote_ephemeral_)) return bad("bad ephemeral key");  // ee
  }
  if (step_ == 1 || step_ == 2) {
    const std::size_t len = kDhLen + kTagLen;
    // Checked before the subspan, which must lie inside the message.
    if (message.size() - pos < len) return bad("short message");
    core::Bytes rs;
    if (!decrypt_and_hash(message.subspan(pos, len), rs)) return bad("decryption failed");
    pos += len;
    core::ByteArray<kDhLen> key;
    std::copy_n(rs.begin(), kDhLen, key.begin());
    // Kept for the caller, who checks the peer's identity signature against it.
    remote_static_ = key;
    // es for the initiator, se for the responder: our ephemeral with their static.
    if (!dh(e_->secret, key)) return bad("bad static key");
  }
  core::Bytes payload;
  // The rest is the payload. Once there is a key it must hold at least a tag, even for an empty
  // payload.
  if (!decrypt_and_hash(message.subspan(pos), payload)) return bad("decryption failed");
  ++step_;
  return payload;
}

// To be called once, after the third message, as it wipes ck_. The first key serves initiator to
// responder, the second the way back, so the roles take them in opposite order and one side's send
// key is the other's receive key.
TransportCiphers XxHandshake::split() {
  core::SecretBytes<kHashLen> k1;
  core::SecretBytes<kHashLen> k2;
  hkdf2(ck_.view(), {}, k1, k2);
  ck_.wipe();
  if (role_ == Role::Initiator) {
    return {CipherState(std::move(k1)), CipherState(std::move(k2))};
  }
  return {CipherState(std::move(k2)), CipherState(std::move(k1))};
}

}  // namespace tavoku::p2p::noise
