#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/bytes.hpp"

// Base58 with the Bitcoin alphabet, as multibase base58btc and peer ids use
// it: each leading zero byte is written as one '1'.
namespace tavoku::p2p::base58 {

std::string encode(core::ByteView bytes);

// nullopt on a character outside the alphabet or a text longer than
// kMaxDecodeLen (peer ids and multihashes are far shorter).
std::optional<core::Bytes> decode(std::string_view text);

inline constexpr std::size_t kMaxDecodeLen = 256;

}  // namespace tavoku::p2p::base58
