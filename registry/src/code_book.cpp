/*
 * Issues six-digit codes and checks them against records kept in storage. The record holds only a
 * hash, so the plain code exists just in the value issue() returns. Purpose and address form both
 * the storage key and part of the hash input, so check() must get the same strings as issue(). A
 * successful check consumes the code.
 */
#include "tavoku/registry/code_book.hpp"

#include <sodium.h>

#include "tavoku/core/random.hpp"

namespace tavoku::registry {
namespace {

VerificationCode random_code() {
  // Rejection sampling keeps every one of the 10^6 codes equally likely.
  constexpr std::uint32_t kRange = 1'000'000;
  // UINT32_MAX % kRange is 967295, so the limit is 4294000000. Without redrawing values from there
  // up, codes 0 to 967295 would each have one extra chance.
  constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  std::uint32_t value;
  do {
    core::random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  } while (value >= kLimit);
  value %= kRange;
  VerificationCode code;
  // Filling from the last digit keeps leading zeros: 42 becomes "000042".
  for (int i = 5; i >= 0; --i) {
    code.data()[i] = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::string_view text_of(const VerificationCode& code) {
  return {reinterpret_cast<const char*>(code.data()), code.size()};
}

}  // namespace

StorageResult<VerificationCode> CodeBook::issue(std::string_view purpose, std::string_view address,
                                                std::string_view detail, std::int64_t now) {
  auto code = random_code();
  CodeRecord record;
  record.purpose = purpose;
  record.address = address;
  record.code_hash = secret_.code_hash(purpose, address, text_of(code));
  record.detail = detail;
  record.created_at = now;
  record.expires_at = now + kCodeLifetimeSeconds;
  record.attempts = 0;
  // Replacing the record also resets its attempt count and voids the earlier code.
  if (auto stored = storage_.put_code(record); !stored) return std::unexpected(stored.error());
  return code;
}

StorageResult<bool> CodeBook::recently_issued(std::string_view purpose, std::string_view address,
                                              std::int64_t now) {
  auto record = storage_.code(purpose, address);
  if (!record) return std::unexpected(record.error());
  // Without a record this is false, so a code that was used up no longer holds back the next one.
  return *record && now - (*record)->created_at < kCodeSpacingSeconds;
}

StorageResult<CodeBook::Check> CodeBook::check(std::string_view purpose, std::string_view address,
                                               std::string_view candidate, std::int64_t now) {
  // The try is counted before anything is compared, so concurrent guesses
  // cannot share one count.
  auto record = storage_.count_code_attempt(purpose, address);
  if (!record) return std::unexpected(record.error());
  if (!*record) return Check{Outcome::Invalid, {}};
  const auto& code = **record;
  // The expiry second itself already counts as expired. As the record is deleted, a further try
  // reports Invalid rather than Expired.
  if (now >= code.expires_at) {
    if (auto deleted = storage_.delete_code(purpose, address); !deleted) {
      return std::unexpected(deleted.error());
    }
    return Check{Outcome::Expired, {}};
  }
  // The count includes this try, so exactly kCodeMaxAttempts tries reach the comparison. The
  // record stays, so later tries get this same answer until it expires or is replaced.
  if (code.attempts > kCodeMaxAttempts) return Check{Outcome::TooManyAttempts, {}};
  const auto hash = secret_.code_hash(purpose, address, candidate);
  // Compares in constant time, so timing does not show how many bytes matched.
  if (sodium_memcmp(hash.data(), code.code_hash.data(), hash.size()) != 0) {
    return Check{Outcome::Invalid, {}};
  }
  // Taking by hash lets one of two concurrent correct tries win, and fails if a new code replaced
  // this one since it was read.
  auto taken = storage_.take_code(purpose, address, code.code_hash);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Check{Outcome::Invalid, {}};
  return Check{Outcome::Ok, code.detail};
}

}  // namespace tavoku::registry
