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

// The full check of a signed call: the timestamp within ±300 s of `now`
// ("signature expired"), the signature valid ("invalid signature"), and the
// signature not accepted before inside its window (refused as a replay).
// A signature that passes is remembered.
std::expected<void, ApiError> check_signed_call(ReplayCache& replays, std::string_view pubkey_hex,
                                                std::string_view text, std::string_view sig_hex,
                                                std::int64_t timestamp, std::int64_t now);

}  // namespace tavoku::registry
