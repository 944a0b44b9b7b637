#include "tavoku/p2p/protocols/gossipsub/signing.hpp"

#include "tavoku/core/blake3.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"

namespace tavoku::p2p::gossipsub {

MessageId message_id(const Message& message) {
  static const core::Bytes kEmpty;
  const auto digest = core::blake3::hash(message.data ? *message.data : kEmpty);
  return MessageId(digest.begin(), digest.end());
}

core::Bytes signing_payload(const Message& message) {
  Message unsigned_copy;
  unsigned_copy.from = message.from;
  unsigned_copy.data = message.data;
  unsigned_copy.seqno = message.seqno;
  unsigned_copy.topic = message.topic;
  const auto prefix = core::as_bytes(kSignaturePrefix);
  core::Bytes out(prefix.begin(), prefix.end());
  const auto body = encode(unsigned_copy);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Message make_signed(const Keypair& keypair, std::string topic, core::Bytes data,
                    std::uint64_t seqno) {
  Message message;
  message.from = keypair.peer_id().bytes();
  message.data = std::move(data);
  core::Bytes seq(kSeqnoLen);
  for (std::size_t i = 0; i < kSeqnoLen; ++i)
    seq[i] = static_cast<std::uint8_t>(seqno >> (8 * (kSeqnoLen - 1 - i)));
  message.seqno = std::move(seq);
  message.topic = std::move(topic);
  const auto signature = keypair.sign(signing_payload(message));
  message.signature = core::Bytes(signature.begin(), signature.end());
  return message;
}

Result<PeerId> verify_signed(const Message& message) {
  if (!message.from) return fail(Errc::Authentication, "message names no author");
  if (!message.seqno || message.seqno->size() != kSeqnoLen)
    return fail(Errc::Authentication, "message without an 8-byte seqno");
  if (!message.signature) return fail(Errc::Authentication, "unsigned message");
  auto author = PeerId::from_bytes(*message.from);
  if (!author) return fail(Errc::Authentication, "message author is not a peer id");
  std::optional<core::PublicKey> key;
  if (message.key) {
    auto decoded = crypto::decode_ed25519_public_key(*message.key);
    if (!decoded || PeerId::from_public_key(*decoded) != *author)
      return fail(Errc::Authentication, "message key does not match its author");
    key = *decoded;
  } else {
    key = author->ed25519_public_key();
    if (!key) return fail(Errc::Authentication, "message author's key is unknown");
  }
  if (!crypto::verify_ed25519(*key, signing_payload(message), *message.signature))
    return fail(Errc::Authentication, "bad message signature");
  return std::move(*author);
}

}  // namespace tavoku::p2p::gossipsub
