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

std::expected<void, ApiError> check_signed_call(ReplayCache& replays, std::string_view pubkey_hex,
                                                std::string_view text, std::string_view sig_hex,
                                                std::int64_t timestamp, std::int64_t now) {
  if (timestamp < now - kSignatureWindowSeconds || timestamp > now + kSignatureWindowSeconds) {
    return std::unexpected(ApiError{401, "signature expired"});
  }
  const auto sig = core::from_hex_array<core::kSignatureLen>(sig_hex);
  if (!sig || !verify_signature(pubkey_hex, text, sig_hex)) {
    return std::unexpected(ApiError{401, "invalid signature"});
  }
  // Remembered until the timestamp leaves the window, after which the
  // window check refuses the signature by itself.
  switch (replays.remember(*sig, timestamp + kSignatureWindowSeconds + 1, now)) {
    case ReplayCache::Outcome::Fresh:
      return {};
    case ReplayCache::Outcome::Replayed:
      return std::unexpected(
          ApiError{401, "replayed signature: sign the request again with a new timestamp"});
    case ReplayCache::Outcome::Full:
      break;
  }
  return std::unexpected(ApiError{503, "server busy, try again later"});
}

}  // namespace tavoku::registry
