#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tavoku/registry/api.hpp"
#include "tavoku/registry/replay_cache.hpp"

namespace tavoku::registry {

inline constexpr std::int64_t kSignatureWindowSeconds = 300;

// True when `sig_hex` (128 hex digits) is a valid Ed25519 signature by
// `pubkey_hex` (64 hex digits) over the UTF-8 bytes of `text`.
bool verify_signature(std::string_view pubkey_hex, std::string_view text, std::string_view sig_hex);

// The check every signed call passes: the timestamp within ±300 s of `now`
// (401 "signature expired") and the signature valid (401 "invalid
// signature"). Repeats are the caller's business (see ReplayCache).
std::expected<void, ApiError> check_signature(std::string_view pubkey_hex, std::string_view text,
                                              std::string_view sig_hex, std::int64_t timestamp,
                                              std::int64_t now);

// The time until which the signature of an accepted call stamped
// `timestamp` must be remembered: after it the window refuses the call by
// itself.
inline std::int64_t replay_expiry(std::int64_t timestamp) {
  return timestamp + kSignatureWindowSeconds + 1;
}

// check_signature, then the signature honoured once: a repeat inside its
// window is refused as a replay (401) without a reply of its own, and a full
// cache refuses with 503. For callers that keep no replies; the service
// answers repeats with ReplayCache::once instead.
std::expected<void, ApiError> check_signed_call(ReplayCache& replays, std::string_view pubkey_hex,
                                                std::string_view text, std::string_view sig_hex,
                                                std::int64_t timestamp, std::int64_t now);

}  // namespace tavoku::registry
