/*
 * Secures a raw byte stream with Noise and the peer's identity key. secure_outbound and
 * secure_inbound exchange three length-prefixed handshake messages, check the peer's signature
 * over its Noise static key, then move the stream and the two ciphers into a NoiseConnection.
 * There, fill_message decrypts one message in place inside in_, and read_view and read_some hand
 * out the plaintext range it leaves. Outgoing data is sealed by stage and sent by flush; write
 * does both. A message that fails to authenticate closes the stream and sets failed_, which makes
 * later reads fail.
 */
#include "tavoku/p2p/security/noise_connection.hpp"

#include <algorithm>
#include <cstring>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/security/noise_payload.hpp"

namespace tavoku::p2p {
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::noise";
// The length is two bytes, high byte first, and counts the message after it, tag included. 300
// travels as 01 2c.
constexpr std::size_t kFrameHeaderLen = 2;
// Room for several messages, so one socket read can bring in many. A
// connection starts with a small buffer and grows to this only once a
// message needs more room: idle connections and peers that send little
// cost little.
constexpr std::size_t kReadBufferLen = 4 * (kFrameHeaderLen + noise::kMaxMessageLen);
constexpr std::size_t kFirstReadBufferLen = 4096;

// Header and message go out in one write. The message must not exceed 65535 bytes, since the casts
// keep just the low 16 bits of its size.
Task<Result<void>> write_frame(ByteStream& stream, core::ByteView message) {
  core::Bytes frame;
  frame.reserve(kFrameHeaderLen + message.size());
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size()));
  frame.insert(frame.end(), message.begin(), message.end());
  co_return co_await stream.write(frame);
}

Task<Result<core::Bytes>> read_frame(ByteStream& stream) {
  std::uint8_t header[kFrameHeaderLen];
  if (auto done = co_await read_exact(stream, header); !done)
    co_return std::unexpected(done.error());
  // At most 65535 bytes are allocated, whatever the header says.
  core::Bytes message((header[0] << 8) | header[1]);
  if (auto done = co_await read_exact(stream, message); !done) {
    co_return std::unexpected(done.error());
  }
  co_return message;
}

// The bytes our identity key signs: the prefix, then the Noise public key. check_payload builds
// the same sequence for the peer's key, so the two must change together.
core::Bytes signed_static_key(const noise::DhKeypair& key) {
  core::Bytes message(noise::kStaticKeySignaturePrefix.begin(),
                      noise::kStaticKeySignaturePrefix.end());
  message.insert(message.end(), key.public_key.begin(), key.public_key.end());
  return message;
}

// Ties the long-lived identity to this connection's static key: the identity key travels with its
// signature over that static key.
core::Bytes our_payload(const Keypair& local, const noise::DhKeypair& static_key) {
  noise::HandshakePayload payload;
  payload.identity_key = local.encoded_public_key();
  const auto signature = local.sign(signed_static_key(static_key));
  payload.identity_sig.assign(signature.begin(), signature.end());
  return noise::encode_payload(payload);
}

// Checks the peer's payload against the static key the handshake proved it
// holds, and returns the peer id the payload's identity key gives.
Result<PeerId> check_payload(core::ByteView payload_bytes,
                             const core::ByteArray<noise::kDhLen>& remote_static) {
  auto payload = noise::decode_payload(payload_bytes);
  if (!payload) return std::unexpected(payload.error());
  auto key = crypto::decode_ed25519_public_key(payload->identity_key);
  if (!key) {
    return fail(Errc::Authentication, "peer identity key refused: " + key.error().to_string());
  }
  // The key comes from the handshake, not from the payload, so a payload copied from a connection
  // with another static key does not verify.
  core::Bytes message(noise::kStaticKeySignaturePrefix.begin(),
                      noise::kStaticKeySignaturePrefix.end());
  message.insert(message.end(), remote_static.begin(), remote_static.end());
  if (!crypto::verify_ed25519(*key, message, payload->identity_sig)) {
    return fail(Errc::Authentication, "peer signature over its noise key is invalid");
  }
  // Until the signature holds, the identity key is only a claim; the id is therefore derived last.
  return PeerId::from_public_key(*key);
}

}  // namespace

NoiseConnection::NoiseConnection(std::unique_ptr<ByteStream> inner, noise::TransportCiphers ciphers)
    : inner_(std::move(inner)),
      sealer_(std::move(ciphers.send)),
      receive_(std::move(ciphers.receive)) {}

// Yields true once a message is decrypted and false when the stream ends between messages. Callers
// use up the current plaintext first, because its range is overwritten and its bytes may be moved
// here.
Task<Result<bool>> NoiseConnection::fill_message() {
  for (;;) {
    const std::size_t available = in_end_ - in_begin_;
    if (available >= kFrameHeaderLen) {
      const std::size_t length = (in_[in_begin_] << 8) | in_[in_begin_ + 1];
      if (available >= kFrameHeaderLen + length) {
        std::uint8_t* body = in_.data() + in_begin_ + kFrameHeaderLen;
        // length includes the tag. decrypt refuses anything shorter than a tag, which keeps the
        // subtraction below from wrapping.
        if (!receive_.decrypt({}, {body, length}, body)) {
          failed_ = true;
          inner_->close();
          co_return fail(Errc::Protocol, "noise message does not authenticate");
        }
        // With a 16-byte tag, a message of length 19 at offset 0 leaves plaintext at 2 to 5 and
        // moves in_begin_ to 21. A length of 16 is valid and leaves no plaintext at all.
        plain_begin_ = in_begin_ + kFrameHeaderLen;
        plain_end_ = plain_begin_ + (length - noise::kTagLen);
        in_begin_ += kFrameHeaderLen + length;
        co_return true;
      }
    }
    // Keep the partial message at the front so a whole one always fits.
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, available);
      in_end_ = available;
      in_begin_ = 0;
      plain_begin_ = plain_end_ = 0;
    }
    // The buffer grows only when a partial message has filled it. At full size a whole message
    // fits from the front, so the read below has room, and its 0 can only mean the end of the
    // stream.
    if (in_.empty()) {
      in_.resize(kFirstReadBufferLen);
    } else if (in_end_ == in_.size() && in_.size() < kReadBufferLen) {
      in_.resize(kReadBufferLen);
    }
    auto n = co_await inner_->read_some({in_.data() + in_end_, in_.size() - in_end_});
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      // available still counts the bytes of the unfinished message: none is an orderly end, some
      // means the message was cut off.
      if (available == 0) co_return false;
      co_return fail(Errc::Closed, "connection ended inside a noise message");
    }
    in_end_ += *n;
  }
}

// Hands out the rest of the current message without copying it. The view points into in_ and holds
// only until the next read, which may move or resize that buffer. An empty view means the stream
// has ended.
Task<Result<core::ByteView>> NoiseConnection::read_view() {
  if (failed_) co_return fail(Errc::Protocol, "noise connection failed");
  while (plain_begin_ == plain_end_) {
    auto more = co_await fill_message();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return core::ByteView{};
  }
  core::ByteView view(in_.data() + plain_begin_, plain_end_ - plain_begin_);
  plain_begin_ = plain_end_;
  co_return view;
}

Task<Result<std::size_t>> NoiseConnection::read_some(std::span<std::uint8_t> buffer) {
  if (failed_) co_return fail(Errc::Protocol, "noise connection failed");
  // Empty messages are skipped, since returning 0 for one would look like the end of the stream.
  while (plain_begin_ == plain_end_) {
    auto more = co_await fill_message();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::size_t{0};
  }
  // What does not fit stays for the next call: a 100-byte message read through a 40-byte buffer
  // comes out as 40, 40 and 20.
  const std::size_t n = std::min(buffer.size(), plain_end_ - plain_begin_);
  std::memcpy(buffer.data(), in_.data() + plain_begin_, n);
  plain_begin_ += n;
  co_return n;
}

Task<Result<void>> NoiseConnection::write(core::ByteView data) {
  if (!stage(data)) co_return fail(Errc::Protocol, "noise nonces used up");
  co_return co_await flush();
}

// Encrypts into the sealer without sending. Small pieces staged before one flush can share a
// message, and so a header and a tag.
bool NoiseConnection::stage(core::ByteView data) {
  return sealer_.append(data);
}

// take() clears sending_ and swaps the sealed bytes in. Being a member, sending_ keeps them alive
// while the write is suspended, so another flush must not start until this one is done; staging
// more meanwhile touches only the sealer's own buffer.
Task<Result<void>> NoiseConnection::flush() {
  if (!sealer_.take(sending_)) co_return fail(Errc::Protocol, "noise nonces used up");
  if (sending_.empty()) co_return Result<void>{};
  const core::ByteView bytes = sending_.view();
  co_return co_await inner_->write(bytes);
}

// g++ 12 warns that Asio's coroutine frame is freed by another function
// than the one that allocated it (-Wmismatched-new-delete) when it inlines
// the frame's allocator here; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Takes over the stream: on each early return it is destroyed with this coroutine. The static key
// is new for each connection, and the identity key vouches for it.
Task<Result<SecuredConnection>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                const Keypair& local,
                                                std::optional<PeerId> expected) {
  auto static_key = noise::DhKeypair::generate();
  const core::Bytes payload = our_payload(local, static_key);
  noise::XxHandshake handshake(noise::Role::Initiator, std::move(static_key));

  // No key exists yet, so this message would show a payload in the clear; it is sent empty. With
  // nothing to encrypt and no peer key to refuse, it cannot fail at this step.
  auto first = handshake.write_message({});
  if (auto sent = co_await write_frame(*raw, *first); !sent)
    co_return std::unexpected(sent.error());
  auto second = co_await read_frame(*raw);
  if (!second) co_return std::unexpected(second.error());
  auto their_payload = handshake.read_message(*second);
  if (!their_payload) co_return std::unexpected(their_payload.error());
  auto remote = check_payload(*their_payload, *handshake.remote_static());
  if (!remote) co_return std::unexpected(remote.error());
  // Checked before the third message, which carries our identity: a peer other than the one dialed
  // does not get to see it.
  if (expected && *remote != *expected) {
    TLOG(DEBUG, kLogTarget, "peer is not the one dialed",
         {{"expected", expected->to_text()}, {"actual", remote->to_text()}});
    co_return fail(Errc::Authentication, "peer id mismatch: dialed " + expected->to_text() +
                                             ", reached " + remote->to_text());
  }
  auto third = handshake.write_message(payload);
  if (!third) co_return std::unexpected(third.error());
  if (auto sent = co_await write_frame(*raw, *third); !sent)
    co_return std::unexpected(sent.error());
  // split() must wait until the third message is written, since that message still changes the
  // chaining key.
  auto connection = std::make_unique<NoiseConnection>(std::move(raw), handshake.split());
  co_return SecuredConnection{std::move(connection), std::move(*remote)};
}

Task<Result<SecuredConnection>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                               const Keypair& local) {
  auto static_key = noise::DhKeypair::generate();
  const core::Bytes payload = our_payload(local, static_key);
  noise::XxHandshake handshake(noise::Role::Responder, std::move(static_key));

  auto first = co_await read_frame(*raw);
  if (!first) co_return std::unexpected(first.error());
  // The initiator's first payload is not encrypted and carries nothing we use.
  if (auto read = handshake.read_message(*first); !read) co_return std::unexpected(read.error());
  // The responder identifies itself first, before it knows who is calling; the initiator's
  // identity arrives with the third message.
  auto second = handshake.write_message(payload);
  if (!second) co_return std::unexpected(second.error());
  if (auto sent = co_await write_frame(*raw, *second); !sent)
    co_return std::unexpected(sent.error());
  auto third = co_await read_frame(*raw);
  if (!third) co_return std::unexpected(third.error());
  auto their_payload = handshake.read_message(*third);
  if (!their_payload) co_return std::unexpected(their_payload.error());
  auto remote = check_payload(*their_payload, *handshake.remote_static());
  if (!remote) co_return std::unexpected(remote.error());
  // No particular peer is expected here, so the proven id is handed to the caller to judge.
  auto connection = std::make_unique<NoiseConnection>(std::move(raw), handshake.split());
  co_return SecuredConnection{std::move(connection), std::move(*remote)};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tavoku::p2p
