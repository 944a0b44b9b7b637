/*
 * Pins down the accepted and refused inputs of check_username, is_valid_email and fold_case. The
 * first two run through tables with EXPECT_EQ, so one wrong case does not hide the later ones, and
 * the failing input is printed.
 */
#include "tavoku/registry/validation.hpp"

#include <gtest/gtest.h>

namespace tavoku::registry {
namespace {

// Lengths 2 and 32 pass while 1 and 33 fail, which fixes both ends of the range. "\xc3\xa9" is an
// accented letter in UTF-8, so letters outside ASCII count as bad characters.
TEST(Validation, Usernames) {
  const struct {
    const char* name;
    UsernameCheck expected;
  } cases[] = {
      {"al", UsernameCheck::Ok},
      {"Alice_B-2", UsernameCheck::Ok},
      {"abcdefghijklmnopqrstuvwxyz012345", UsernameCheck::Ok},  // 32
      {"a", UsernameCheck::TooShort},
      {"", UsernameCheck::TooShort},
      {"abcdefghijklmnopqrstuvwxyz0123456", UsernameCheck::TooLong},  // 33
      {"al ice", UsernameCheck::BadCharacter},
      {"al.ice", UsernameCheck::BadCharacter},
      {"alice/..", UsernameCheck::BadCharacter},
      {"\xc3\xa9lise", UsernameCheck::BadCharacter},
      {"a:b", UsernameCheck::BadCharacter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_username(c.name), c.expected) << c.name;
  }
}

TEST(Validation, EmailAddresses) {
  const struct {
    const char* email;
    bool valid;
  } cases[] = {
      {"alice@example.com", true},
      {"Alice.B+tag@mail.example.co", true},
      {"a@b.cd", true},
      {"alice@localhost", false},  // one label only
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"a@b@example.com", false},
      {".alice@example.com", false},
      {"al..ice@example.com", false},
      {"alice@-example.com", false},
      {"alice@example..com", false},
      {"alice smith@example.com", false},
      {"alice@example.com\r\nBcc: x@y.z", false},  // header injection
      {"<alice@example.com>", false},
      {"\"alice\"@example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_email(c.email), c.valid) << c.email;
  }
  EXPECT_FALSE(is_valid_email(std::string(250, 'a') + "@b.cd"));
}

TEST(Validation, FoldCaseIsAsciiOnly) {
  EXPECT_EQ(fold_case("Alice@Example.COM"), "alice@example.com");
  // An accented capital in UTF-8 must come back byte for byte, not as its lower-case form.
  EXPECT_EQ(fold_case("\xc3\x89"), "\xc3\x89");
}

}  // namespace
}  // namespace tavoku::registry
