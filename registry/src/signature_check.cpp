/*
 * Decides whether a signed call may go ahead. The tests run in a fixed order: the timestamp window
 * first, then hex decoding and the signature itself, and last the replay cache, which the caller
 * owns and passes in. A refusal carries the HTTP status to answer with: 401 for the call's own
 * faults, 503 when the cache has no room.
 */
#include "tavoku/registry/signature_check.hpp"

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"

namespace tavoku::registry {

bool verify_signature(std::string_view pubkey_hex, std::string_view text,
                      std::string_view sig_hex) {
  const auto pubkey = core::from_hex_array<core::kPublicKeyLen>(pubkey_hex);
  const auto sig = core::from_hex_array<core::kSignatureLen>(sig_hex);
  if (!pubkey || !sig) return false;
  return core::Identity::verify(*pubkey, core::as_bytes(text), *sig);
}

std::expected<void, ApiError> check_signature(std::string_view pubkey_hex, std::string_view text,
                                              std::string_view sig_hex, std::int64_t timestamp,
                                              std::int64_t now) {
  if (timestamp < now - kSignatureWindowSeconds || timestamp > now + kSignatureWindowSeconds) {
    return std::unexpected(ApiError{401, "signature expired"});
  }
  if (!verify_signature(pubkey_hex, text, sig_hex)) {
    return std::unexpected(ApiError{401, "invalid signature"});
  }
  return {};
}

std::expected<void, ApiError> check_signed_call(ReplayCache& replays, std::string_view pubkey_hex,
                                                std::string_view text, std::string_view sig_hex,
                                                std::int64_t timestamp, std::int64_t now) {
  if (auto checked = check_signature(pubkey_hex, text, sig_hex, timestamp, now); !checked) {
    return checked;
  }
  // This cannot fail, since check_signature has just decoded the same text, so the result is used
  // without a test.
  const auto sig = core::from_hex_array<core::kSignatureLen>(sig_hex);
  // Remembering comes last so that calls with a bad signature or timestamp take no room in the
  // cache.
  switch (replays.remember(*sig, replay_expiry(timestamp), now)) {
    case ReplayCache::Outcome::Fresh:
      return {};
    case ReplayCache::Outcome::Replayed:
      return std::unexpected(ApiError{401, std::string(kReplayedText)});
    case ReplayCache::Outcome::Full:
      break;
  }
  return std::unexpected(ApiError{503, std::string(kReplayCacheFullText)});
}

}  // namespace tavoku::registry
