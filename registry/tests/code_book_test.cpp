/*
 * Exercises one-time codes against a real SQLite store held in memory. The fixture builds a fresh
 * store, secret and book for each test, and its issue and check helpers supply a default purpose,
 * address and time. Time is passed in as a number, so expiry and spacing are tested to the second
 * without waiting.
 */
#include "tavoku/registry/code_book.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tavoku/registry/sqlite_storage.hpp"

namespace tavoku::registry {
namespace {

std::string text_of(const VerificationCode& code) {
  return {reinterpret_cast<const char*>(code.data()), code.size()};
}

class CodeBookTest : public ::testing::Test {
 protected:
  CodeBookTest() : storage_(std::move(*open_sqlite_storage(":memory:"))) {}

  std::string issue(std::int64_t at = kStart, std::string_view address = "a@example.com") {
    auto code = book_.issue("login", address, "detail", at);
    EXPECT_TRUE(code);
    return text_of(*code);
  }
  CodeBook::Outcome check(std::string_view code, std::int64_t at = kStart + 1,
                          std::string_view address = "a@example.com") {
    // A storage failure makes value() throw, so it cannot be mistaken for an outcome.
    return book_.check("login", address, code, at).value().outcome;
  }
  static std::string wrong(const std::string& code) {
    // Differs from the given code whatever that is, and keeps the six-digit form.
    return code == "000000" ? "000001" : "000000";
  }

  static constexpr std::int64_t kStart = 1'700'000'000;
  std::unique_ptr<Storage> storage_;
  ServerSecret secret_ = ServerSecret::from_bytes(core::SecretBytes<32>{});
  // Must stay declared after storage_ and secret_: members are initialised in declaration order,
  // and this one is built from both.
  CodeBook book_{*storage_, secret_};
};

TEST_F(CodeBookTest, ARightCodeWorksOnceAndCarriesItsDetail) {
  const auto code = issue();
  auto first = book_.check("login", "a@example.com", code, kStart + 1).value();
  EXPECT_EQ(first.outcome, CodeBook::Outcome::Ok);
  EXPECT_EQ(first.detail, "detail");
  EXPECT_EQ(check(code), CodeBook::Outcome::Invalid);
}

TEST_F(CodeBookTest, CodesAreBoundToPurposeAndAddress) {
  const auto code = issue();
  EXPECT_EQ(check(code, kStart + 1, "b@example.com"), CodeBook::Outcome::Invalid);
  EXPECT_EQ(book_.check("register", "a@example.com", code, kStart + 1).value().outcome,
            CodeBook::Outcome::Invalid);
  // The failed tries with another address and another purpose have not used the code up.
  EXPECT_EQ(check(code), CodeBook::Outcome::Ok);
}

TEST_F(CodeBookTest, ExpiresAfterTenMinutes) {
  const auto code = issue();
  // A successful check consumes a code, so each side of the expiry boundary needs its own. One
  // second before the lifetime ends is still Ok; exactly at the lifetime is Expired.
  const auto again = issue(kStart, "b@example.com");
  EXPECT_EQ(check(again, kStart + kCodeLifetimeSeconds - 1, "b@example.com"),
            CodeBook::Outcome::Ok);
  EXPECT_EQ(check(code, kStart + kCodeLifetimeSeconds), CodeBook::Outcome::Expired);
  // An expired code is gone for good.
  EXPECT_EQ(check(code, kStart + 1), CodeBook::Outcome::Invalid);
}

TEST_F(CodeBookTest, FiveWrongTriesLockTheCode) {
  const auto code = issue();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(check(wrong(code)), CodeBook::Outcome::Invalid);
  EXPECT_EQ(check(code), CodeBook::Outcome::Ok);  // the fifth try may still be right

  const auto locked = issue();
  // The fifth wrong try itself still reports Invalid. The lock shows from the next check on, where
  // even the right code, or one of the wrong length, gets TooManyAttempts.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(check(wrong(locked)), CodeBook::Outcome::Invalid);
  EXPECT_EQ(check(locked), CodeBook::Outcome::TooManyAttempts);
  EXPECT_EQ(check("12345"), CodeBook::Outcome::TooManyAttempts);
}

TEST_F(CodeBookTest, ANewCodeReplacesTheOldOneAndIsSpacedOut) {
  const auto old_code = issue();
  // The spacing interval is half-open: the code counts as recent up to one second before
  // kCodeSpacingSeconds and no longer at that second. Another address is not held back.
  EXPECT_TRUE(
      book_.recently_issued("login", "a@example.com", kStart + kCodeSpacingSeconds - 1).value());
  EXPECT_FALSE(
      book_.recently_issued("login", "a@example.com", kStart + kCodeSpacingSeconds).value());
  EXPECT_FALSE(book_.recently_issued("login", "b@example.com", kStart).value());
  std::string new_code;
  // Random codes can repeat. Drawing again until they differ keeps the old code from being
  // accepted below merely because it equals the new one.
  do
    new_code = issue(kStart + 60);
  while (new_code == old_code);
  EXPECT_EQ(check(old_code, kStart + 61), CodeBook::Outcome::Invalid);
  EXPECT_EQ(check(new_code, kStart + 61), CodeBook::Outcome::Ok);
  // Once used, a code no longer holds back the next one.
  EXPECT_FALSE(book_.recently_issued("login", "a@example.com", kStart + 62).value());
}

TEST_F(CodeBookTest, StoresOnlyAKeyedHash) {
  const auto code = issue();
  const auto record = storage_->code("login", "a@example.com").value();
  ASSERT_TRUE(record);
  const std::string stored(record->code_hash.begin(), record->code_hash.end());
  EXPECT_EQ(stored.find(code), std::string::npos);
  const auto other = ServerSecret::from_bytes(core::SecretBytes<32>(core::Bytes(32, 1)));
  // A different secret must change the hash for the same purpose, address and code, while the
  // fixture's secret must reproduce it. Together these show that the hash is keyed and repeatable.
  EXPECT_NE(other.code_hash("login", "a@example.com", code), record->code_hash);
  EXPECT_EQ(secret_.code_hash("login", "a@example.com", code), record->code_hash);
}

TEST_F(CodeBookTest, CodesAreSixDigitsOverTheWholeRange) {
  std::set<char> first_digits;
  for (int i = 0; i < 300; ++i) {
    // A separate address per draw gives 300 independent records. These have no '@': the book does
    // not check the form of an address.
    const auto code = issue(kStart, "c" + std::to_string(i));
    ASSERT_EQ(code.size(), 6u);
    for (char c : code)
      ASSERT_TRUE(c >= '0' && c <= '9') << code;
    first_digits.insert(code[0]);
  }
  // A leading zero is as likely as any other digit (a range of 100000 to
  // 999999 would never give one); 300 draws miss a digit with p < 1e-12.
  EXPECT_EQ(first_digits.size(), 10u);
}

}  // namespace
}  // namespace tavoku::registry
