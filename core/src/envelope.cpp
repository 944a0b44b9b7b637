/*
 * Wraps messages in signed envelopes, opens them again, and derives content ids for encrypted
 * messages. The signature is made and checked over the encoded payload bytes, which travel
 * unchanged inside the envelope, so opening never has to re-encode a message. Decoding an envelope
 * does not check its signature; open_envelope does that.
 */
#include "tavoku/core/envelope.hpp"

#include "tavoku/core/blake3.hpp"
#include "tavoku/core/codec.hpp"
#include "tavoku/core/ed25519.hpp"

namespace tavoku::core {

SignedEnvelope seal_envelope(const WireMessage& message, const Identity& identity) {
  SignedEnvelope envelope;
  envelope.payload = codec::encode(message);
  envelope.sender_pubkey = identity.public_key();
  const Signature sig = identity.sign(envelope.payload);
  envelope.signature.assign(sig.begin(), sig.end());
  return envelope;
}

Bytes encode_envelope(const SignedEnvelope& envelope) {
  return codec::encode(envelope);
}

Result<SignedEnvelope> decode_envelope(ByteView bytes) {
  return codec::decode_lenient<SignedEnvelope>(bytes);
}

Result<OpenedEnvelope> open_envelope(const SignedEnvelope& envelope) {
  // Tested separately so that a key which does not decode is reported as an identity error, not as
  // an invalid signature.
  if (!ed25519::is_valid_public_key(envelope.sender_pubkey)) {
    return fail(CoreError::identity(std::string(kInvalidPublicKeyText)));
  }
  if (envelope.signature.size() != kSignatureLen) {
    return fail(CoreError::crypto("invalid signature length"));
  }
  if (!Identity::verify(envelope.sender_pubkey, envelope.payload, envelope.signature)) {
    return fail(CoreError::invalid_signature());
  }
  // Parsing waits until the signature over these same bytes has been verified.
  auto message = codec::decode<WireMessage>(envelope.payload);
  if (!message) return fail(message.error());
  return OpenedEnvelope{std::move(*message), envelope.sender_pubkey};
}

ContentId content_id(const EncryptedDm& message) {
  // Hashed field by field rather than encoded first, so a large attachment's
  // ciphertext is not copied just to be hashed.
  Bytes head;
  codec::Writer w(head);
  // The index, nonce and ciphertext length precede the ciphertext in the hash; changing their
  // order or widths changes the resulting ids.
  w.put_int<std::uint32_t>(kEncryptedDmIndex);
  w.put_raw(message.nonce);
  w.put_int<std::uint64_t>(message.ciphertext.size());
  blake3::Hasher hasher;
  hasher.update(head).update(message.ciphertext);
  return hasher.finalize();
}

}  // namespace tavoku::core
