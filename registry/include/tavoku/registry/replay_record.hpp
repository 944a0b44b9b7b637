#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "tavoku/core/bytes.hpp"
#include "tavoku/registry/api.hpp"

namespace tavoku::registry {

// The refusals of a copy that cannot be answered from the record.
inline constexpr std::string_view kReplayedText =
    "replayed signature: sign the request again with a new timestamp";
inline constexpr std::string_view kReplayCacheFullText = "server busy, try again later";

// Makes each signed change take effect once: the record of the signatures
// of changes already made, with the reply each got, until their timestamps
// leave the acceptance window. In this process's memory (ReplayCache) or in
// a database that several processes share. Safe to call from any thread.
class ReplayRecord {
 public:
  virtual ~ReplayRecord() = default;

  // Runs `call` for the first copy of a signature and keeps its reply until
  // `expires_at`. A copy seen again before then gets the kept reply and
  // `call` does not run; copies that arrive together are answered one after
  // the other, the later ones from the kept reply. When the first copy left
  // no reply (its call threw, or the reply was too long to keep) a copy is
  // refused as a replay (401). When the record is full, `call` does not run
  // and the reply is 503.
  virtual ApiReply once(core::ByteView signature, std::int64_t expires_at, std::int64_t now,
                        const std::function<ApiReply()>& call) = 0;

  // Forgets the entries whose expiry is at or before `now`; failures are
  // logged.
  virtual void prune(std::int64_t now) = 0;
};

}  // namespace tavoku::registry
