/*
 * Pins the exact behaviour of the text and time helpers: hex, base64, UTF-8 checking and the
 * millisecond clock. The decoders signal bad input by returning an empty optional-like result, so
 * the refusal cases look at has_value() while the good cases compare contents. The UTF-8 check
 * works the other way round, with an empty result meaning the text is valid. The cases share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tavoku/core/base64.hpp"
#include "tavoku/core/clock.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::core {
namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  // 0x00 and 0x0f show that leading zero digits are kept, so each byte always takes two
  // characters.
  const Bytes bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(from_hex("000fa0ff5c"), bytes);
  EXPECT_EQ(from_hex("000FA0Ff5C"), bytes);
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_EQ(to_hex(Bytes{}), "");
}

TEST(HexTest, RefusesMalformedText) {
  // "0" and "abc" fail on odd length, "0g" and "g0" put the bad digit in each half of a byte, and
  // "0x00" has an even length but no prefix is skipped.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "zz"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
  // The array form needs an exact length: three bytes and one byte are both refused for a size of
  // two, with no truncation or padding.
  EXPECT_FALSE(from_hex_array<2>("000102").has_value());
  EXPECT_FALSE(from_hex_array<2>("00").has_value());
  EXPECT_EQ(from_hex_array<2>("0aFF"), (ByteArray<2>{0x0a, 0xff}));
}

TEST(Base64Test, RoundTripsTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Plain lengths 0 to 6 reach each padding form twice or more: none, "==" after one spare byte
  // and "=" after two.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
  // The bits of fb ff bf split into the six-bit groups 62, 63, 62, 63, which are the two symbols
  // where the standard and URL-safe alphabets differ.
  const Bytes all_symbols{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(all_symbols), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), all_symbols);
}

TEST(Base64Test, RefusesAnythingButCanonicalPaddedText) {
  // In "Zh==" the h is 33, binary 100001, but one byte uses just its top two bits, so the low bits
  // must be zero as in "Zg==". Accepting both would give one value two encodings.
  for (std::string_view bad : {
           "Zg",        // padding missing
           "Zm8",       // padding missing
           "Zg=",       // short padding
           "Z===",      // too much padding
           "Zg==Zg==",  // padding in the middle
           "Zh==",      // unused bits set
           "Zm9=",      // unused bits set
           "Zm9v\n",    // whitespace
           "Zm-v",      // URL-safe alphabet
           "Zm_v",
           "=Zm9",
       }) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Utf8Test, AcceptsWellFormedAndRefusesTheRest) {
  // The number is the index of the lead byte of the bad sequence, not of the byte that exposes it:
  // "ok\xc3(" gives 2, although the wrong byte is at 3.
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},       // é
      {"\xe2\x82\xac", std::nullopt},      // €
      {"\xf0\x9f\x98\x80", std::nullopt},  // U+1F600
      {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF
      {"ab\x80", 2},                       // lone continuation byte
      {"\xc0\xaf", 0},                     // overlong "/"
      {"\xe0\x80\xaf", 0},                 // overlong, three bytes
      {"\xed\xa0\x80", 0},                 // surrogate U+D800
      {"\xf4\x90\x80\x80", 0},             // above U+10FFFF
      {"x\xe2\x82", 1},                    // truncated sequence
      {"\xff", 0},
      {"ok\xc3(", 2},  // bad continuation
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(utf8_error_offset(text), offset) << testing::PrintToString(text);
  }
}

TEST(ClockTest, MillisecondsSinceEpochAndZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_ms(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{milliseconds(1'700'000'000'123)}), 1'700'000'000'123u);
  // Times before 1970 clamp to zero; a negative count turned into an unsigned value would become a
  // huge timestamp.
  EXPECT_EQ(unix_ms(system_clock::time_point{} - hours(1)), 0u);
  const auto before = now_unix_ms();
  EXPECT_GT(before, 1'700'000'000'000u);
  // Equality is allowed because both reads can fall in the same millisecond.
  EXPECT_GE(now_unix_ms(), before);
}

}  // namespace
}  // namespace tavoku::core
