// The key-exchange half of DmManager: one round of signed ephemeral X25519
// keys, bound to both identities and a timestamp.

#include <algorithm>
#include <cstring>

#include "tavoku/core/dm_manager.hpp"
#include "tavoku/core/ed25519.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::core {
namespace {

constexpr std::string_view kTarget = "tavoku_core::messaging";
// The prefixes differ so that a signature made for an init cannot pass for a response. Both must
// stay 15 bytes long, the length counted in make_transcript.
constexpr std::string_view kInitPrefix = "tavoku-kx-init:";
constexpr std::string_view kResponsePrefix = "tavoku-kx-resp:";

// Lays out the exact bytes that get signed: prefix, signer, other party, ephemeral key, timestamp.
// Each field has a fixed width, so no separators are needed; the total is 119 bytes.
Transcript make_transcript(std::string_view prefix, const PublicKey& first, const PublicKey& second,
                           const ByteArray<32>& ephemeral, std::uint64_t timestamp_ms) {
  static_assert(15 + 32 + 32 + 32 + 8 == std::tuple_size_v<Transcript>);
  Transcript t{};
  auto* out = t.data();
  out = std::copy(prefix.begin(), prefix.end(), out);
  out = std::copy(first.begin(), first.end(), out);
  out = std::copy(second.begin(), second.end(), out);
  out = std::copy(ephemeral.begin(), ephemeral.end(), out);
  // Big-endian here, unlike the little-endian field on the wire.
  for (int shift = 56; shift >= 0; shift -= 8)
    *out++ = static_cast<std::uint8_t>(timestamp_ms >> shift);
  return t;
}

// Wording that tells init failures from response failures. invalid_identity is only the front of a
// message and gets the reason appended; the other two are complete.
struct VerifyTexts {
  std::string_view invalid_identity;
  std::string_view bad_length;
  std::string_view bad_signature;
};

// Runs the checks that init and response share, leaving the signature for last. Bans, clock limits
// and the addressee are not covered here; the two handlers check those themselves.
Result<void> verify_exchange(const PublicKey& signer, const ByteArray<32>& ephemeral,
                             const Bytes& signature, const Transcript& transcript,
                             const VerifyTexts& texts) {
  // X25519 with an all-zero public key gives an all-zero shared secret whatever our own secret is,
  // so the session key would depend on nothing private.
  if (std::all_of(ephemeral.begin(), ephemeral.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail(CoreError::key_exchange("rejected all-zero ephemeral public key"));
  }
  if (!ed25519::is_valid_public_key(signer)) {
    return fail(CoreError::key_exchange(std::string(texts.invalid_identity) +
                                        std::string(kInvalidPublicKeyText)));
  }
  if (signature.size() != kSignatureLen) {
    return fail(CoreError::key_exchange(std::string(texts.bad_length)));
  }
  if (!Identity::verify(signer, transcript, signature)) {
    return fail(CoreError::key_exchange(std::string(texts.bad_signature)));
  }
  return {};
}

Bytes to_bytes(const Signature& sig) {
  return Bytes(sig.begin(), sig.end());
}

}  // namespace

// Used for both signing and verifying, so the two cannot disagree on the layout. The signature
// field is left out, which lets the transcript be built before it is filled in.
Transcript init_transcript(const KeyExchangeInit& init) {
  return make_transcript(kInitPrefix, init.sender_identity, init.recipient_identity,
                         init.ephemeral_public, init.timestamp_ms);
}

// The roles swap here: the responder signs, so its identity comes first.
Transcript response_transcript(const KeyExchangeResponse& response) {
  return make_transcript(kResponsePrefix, response.responder_identity, response.initiator_identity,
                         response.ephemeral_public, response.timestamp_ms);
}

Result<void> DmManager::verify_init(const KeyExchangeInit& init) {
  return verify_exchange(init.sender_identity, init.ephemeral_public, init.identity_sig,
                         init_transcript(init),
                         {"invalid sender identity: ", "invalid init signature length",
                          "init identity signature verification failed"});
}

Result<void> DmManager::verify_response(const KeyExchangeResponse& response) {
  return verify_exchange(response.responder_identity, response.ephemeral_public,
                         response.identity_sig, response_transcript(response),
                         {"invalid responder identity: ", "invalid response signature length",
                          "response identity signature verification failed"});
}

// Keeps the ephemeral secret in pending_ under the peer and returns the signed init for the caller
// to deliver. No session key exists until handle_key_exchange_response finds that entry again.
// Another call for the same peer replaces the stored secret.
KeyExchangeInit DmManager::initiate_key_exchange(const PublicKey& peer) {
  // With a limit of 0 the size test holds even for an empty map, where min_element would return
  // end(); the second test prevents dereferencing that.
  if (pending_.size() >= limits_.max_pending_exchanges && !pending_.empty()) {
    auto oldest = std::min_element(
        pending_.begin(), pending_.end(),
        [](const auto& a, const auto& b) { return a.second.created_ms < b.second.created_ms; });
    const std::string message = "evicting oldest pending key exchange (limit " +
                                std::to_string(limits_.max_pending_exchanges) + ")";
    // Logged before the erase, which invalidates the iterator.
    TLOG(WARN, kTarget, message, {{"peer", to_hex(oldest->first)}});
    pending_.erase(oldest);  // the secret wipes itself
  }

  EphemeralKeyPair ephemeral = EphemeralKeyPair::generate();
  const std::uint64_t now_ms = now();
  // Only the secret is moved out; the public half is still needed for the message below. The same
  // clock reading serves as the entry's age and the signed timestamp.
  pending_.insert_or_assign(peer, PendingExchange{std::move(ephemeral.secret), now_ms});
  get_or_create_conversation(peer);

  KeyExchangeInit init;
  init.sender_identity = identity_->public_key();
  init.recipient_identity = peer;
  init.ephemeral_public = ephemeral.public_key;
  init.timestamp_ms = now_ms;
  // Must come last, since the transcript reads the four fields set above.
  init.identity_sig = to_bytes(identity_->sign(init_transcript(init)));
  TLOG(INFO, kTarget, "key exchange initiated", {{"peer", to_hex(peer)}});
  return init;
}

// Answers a peer's init: derives and stores the session key at once, then returns the signed
// response the initiator needs to derive its own. The signature is checked before the replay and
// tie steps, so an init that fails it cannot erase our pending exchange or alter the conversation.
Result<KeyExchangeResponse> DmManager::handle_key_exchange_init(const KeyExchangeInit& init) {
  const PublicKey& sender = init.sender_identity;
  if (is_banned(sender)) return fail(CoreError::banned());
  if (abs_diff(now(), init.timestamp_ms) > kKeyExchangeClockWindowMs) {
    return fail(CoreError::key_exchange("key exchange timestamp too far from local clock"));
  }
  if (auto ok = verify_init(init); !ok) return fail(ok.error());
  if (init.recipient_identity != identity_->public_key()) {
    return fail(CoreError::key_exchange("key exchange not addressed to us"));
  }
  // An equal timestamp counts as a replay: after 5000, another 5000 is refused and 5001 passes.
  // handle_key_exchange_response sets the same mark, so an init must also be newer than the last
  // response accepted from this peer.
  if (auto it = conversations_.find(sender);
      it != conversations_.end() && it->second.last_key_exchange_ms >= init.timestamp_ms) {
    TLOG(WARN, kTarget, "rejecting replayed key exchange init",
         {{"peer", to_hex(sender)},
          {"ts", init.timestamp_ms},
          {"last_ts", it->second.last_key_exchange_ms}});
    return fail(CoreError::key_exchange(
        "key exchange timestamp not monotonically increasing (replay detected)"));
  }
  if (auto it = pending_.find(sender); it != pending_.end()) {
    // Both sides started at once: the higher public key's exchange goes on.
    const PublicKey& ours = identity_->public_key();
    // memcmp orders the keys by their first differing byte, taken as unsigned. If ours starts with
    // 0x9c and theirs with 0x41, we refuse their init, while the peer, running the same test with
    // the keys swapped, drops its own and answers ours.
    if (std::memcmp(ours.data(), sender.data(), ours.size()) > 0) {
      TLOG(INFO, kTarget, "simultaneous key exchange: we win (higher pubkey), ignoring their init",
           {{"peer", to_hex(sender)}});
      return fail(CoreError::key_exchange(
          "simultaneous key exchange: our pubkey wins, ignoring their init"));
    }
    TLOG(INFO, kTarget, "simultaneous key exchange: they win (higher pubkey), aborting our init",
         {{"peer", to_hex(sender)}});
    // From here on, a response to our own init finds no pending entry and is refused.
    pending_.erase(it);
  }

  EphemeralKeyPair ephemeral = EphemeralKeyPair::generate();
  auto key = derive_session_key(ephemeral.secret, init.ephemeral_public);
  // Returning before the conversation is touched leaves an earlier session key in place when
  // derivation fails.
  if (!key) return fail(key.error());

  Conversation& conversation = get_or_create_conversation(sender);
  conversation.session_key = std::move(*key);
  // Stores the peer's timestamp rather than our clock, because the next init is compared with it.
  conversation.last_key_exchange_ms = init.timestamp_ms;

  KeyExchangeResponse response;
  response.responder_identity = identity_->public_key();
  response.initiator_identity = sender;
  response.ephemeral_public = ephemeral.public_key;
  response.timestamp_ms = now();
  response.identity_sig = to_bytes(identity_->sign(response_transcript(response)));
  TLOG(INFO, kTarget, "key exchange responded", {{"peer", to_hex(sender)}});
  return response;
}

// Finishes an exchange begun by initiate_key_exchange, combining the stored secret with the
// responder's ephemeral key.
Result<void> DmManager::handle_key_exchange_response(const KeyExchangeResponse& response) {
  const PublicKey& responder = response.responder_identity;
  if (is_banned(responder)) return fail(CoreError::banned());
  if (response.initiator_identity != identity_->public_key()) {
    return fail(CoreError::key_exchange("key exchange response not addressed to us"));
  }
  const std::uint64_t now_ms = now();
  // Saturating subtraction gives 0 instead of wrapping when the response is ahead of our clock.
  // With now at 1000 and a timestamp of 1500, this test sees 0 and the next one sees 500.
  if (saturating_sub(now_ms, response.timestamp_ms) > kKeyExchangeClockWindowMs) {
    return fail(CoreError::key_exchange("key exchange response timestamp too old"));
  }
  if (saturating_sub(response.timestamp_ms, now_ms) > kKeyExchangeClockWindowMs) {
    return fail(CoreError::key_exchange("key exchange response timestamp too far in the future"));
  }
  if (auto ok = verify_response(response); !ok) return fail(ok.error());

  // Taken out only after the signature holds, so a badly signed response does not use up the
  // exchange. Past this point the entry is gone whatever happens: after a timeout or failed
  // derivation, a new init is needed. The node owns the secret that pending refers to.
  auto node = pending_.extract(responder);
  if (node.empty()) return fail(CoreError::key_exchange("no pending key exchange for this peer"));
  const PendingExchange& pending = node.mapped();
  // Age is measured on our clock alone, from when the init was created.
  if (saturating_sub(now_ms, pending.created_ms) > kPendingExchangeTimeoutMs) {
    return fail(CoreError::key_exchange("key exchange timed out"));
  }
  auto key = derive_session_key(pending.secret, response.ephemeral_public);
  if (!key) return fail(key.error());

  Conversation& conversation = get_or_create_conversation(responder);
  conversation.session_key = std::move(*key);
  conversation.last_key_exchange_ms = response.timestamp_ms;
  TLOG(INFO, kTarget, "key exchange completed — session established",
       {{"peer", to_hex(responder)}});
  return {};
}

}  // namespace tavoku::core
