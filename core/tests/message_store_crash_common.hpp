#pragma once

// What the crash writer stores and the crash test expects: message number i
// of one conversation, rebuilt identically on both sides of the kill.

#include <cstdint>
#include <string>

#include "tavoku/core/message_store.hpp"

namespace tavoku::core::crash_test {

inline constexpr std::uint64_t kFirstTimestampMs = 1'700'000'000'000;
// Small enough that the writer grows the map while it is being killed.
inline constexpr std::uint64_t kInitialMapBytes = 256 << 10;

inline StorageKey storage_key() {
  ByteArray<32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  return StorageKey(bytes);
}

inline ByteArray<32> peer() {
  ByteArray<32> p{};
  p.fill(0x42);
  return p;
}

inline StoredMessageRecord record(std::uint64_t index) {
  StoredMessageRecord r;
  for (std::size_t i = 0; i < 8; ++i)
    r.content_id[i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (std::size_t i = 8; i < r.content_id.size(); ++i)
    r.content_id[i] = 0x5a;
  // Sizes up to a few KiB, so some values spill onto LMDB's overflow pages.
  r.content = "message " + std::to_string(index) + " " +
              std::string((index * 7919) % 3000, static_cast<char>('a' + index % 26));
  r.timestamp_ms = kFirstTimestampMs + index;
  r.sender_pubkey = peer();
  r.is_outgoing = index % 2 == 0;
  if (index % 3 == 0) r.sender_content_id = r.content_id;
  return r;
}

}  // namespace tavoku::core::crash_test
