#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavoku/core/secret.hpp"
#include "tavoku/registry/server_secret.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

inline constexpr std::int64_t kCodeLifetimeSeconds = 600;
inline constexpr std::int64_t kCodeMaxAttempts = 5;
// A new code for an address waits this long after the last one, unless that
// one has been used.
inline constexpr std::int64_t kCodeSpacingSeconds = 60;

// Six decimal digits as ASCII, wiped when dropped.
using VerificationCode = core::SecretBytes<6>;

// The one-time codes that prove control of an e-mail address. Codes are
// stored only as keyed hashes; each lives 10 minutes, allows at most 5
// wrong tries and is consumed by the first right one.
class CodeBook {
 public:
  enum class Outcome { Ok, Invalid, Expired, TooManyAttempts };
  struct Check {
    Outcome outcome = Outcome::Invalid;
    std::string detail;  // what the code was issued with, when Ok
  };

  CodeBook(Storage& storage, const ServerSecret& secret) : storage_(storage), secret_(secret) {}

  // A new random code for (purpose, address), replacing any earlier one.
  StorageResult<VerificationCode> issue(std::string_view purpose, std::string_view address,
                                        std::string_view detail, std::int64_t now);

  // True while the code last issued for (purpose, address) is unused and
  // younger than kCodeSpacingSeconds.
  StorageResult<bool> recently_issued(std::string_view purpose, std::string_view address,
                                      std::int64_t now);

  // Checks a candidate. Every check of an existing code counts as a try; the
  // sixth try after five wrong ones is refused even when right. A code that
  // is not six digits counts as wrong.
  StorageResult<Check> check(std::string_view purpose, std::string_view address,
                             std::string_view candidate, std::int64_t now);

 private:
  Storage& storage_;
  const ServerSecret& secret_;
};

}  // namespace tavoku::registry
