/*
 * Pins down the byte layout of the codec and the inputs it refuses. Record types list their
 * members in fields(), and the codec writes them in that order. sample() fills one record that has
 * each kind of field, kSampleHex is its encoding, and the tests compare the two, then shorten,
 * damage or extend the bytes. Many checks compare error texts, so rewording a message in the codec
 * breaks them.
 */
#include "tavoku/core/codec.hpp"

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"

namespace tavoku::core::codec {
namespace {

// A record without fields encodes to no bytes at all; inside a variant just the index remains.
struct Empty {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct Inner {
  bool flag = false;
  std::optional<std::uint32_t> maybe;
  static constexpr auto fields() { return std::tuple{&Inner::flag, &Inner::maybe}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

using Choice = std::variant<Empty, Inner, std::string>;

struct Sample {
  std::uint8_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  bool d = false;
  std::string text;
  Bytes blob;
  ByteArray<4> fixed{};
  std::optional<std::string> opt;
  std::vector<Inner> list;
  Choice choice;
  std::int64_t signed_value = 0;

  // The order of this list is the order in the encoding, so moving an entry changes the bytes and
  // breaks kSampleHex.
  static constexpr auto fields() {
    return std::tuple{&Sample::a,    &Sample::b,      &Sample::c,           &Sample::d,
                      &Sample::text, &Sample::blob,   &Sample::fixed,       &Sample::opt,
                      &Sample::list, &Sample::choice, &Sample::signed_value};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

Sample sample() {
  Sample s;
  s.a = 0xab;
  // Four different bytes make the byte order visible: this value must come out as 04030201.
  s.b = 0x01020304;
  s.c = 0x1122334455667788;
  s.d = true;
  s.text = "h\xc3\xa9";  // "hé": three bytes
  s.blob = {0xde, 0xad};
  s.fixed = {1, 2, 3, 4};
  s.opt = std::nullopt;
  s.list = {Inner{true, 7}, Inner{false, std::nullopt}};
  s.choice = Inner{false, 0x0a0b0c0d};
  s.signed_value = -2;
  return s;
}

// The encoding of sample(), written by hand from the layout rules.
const char* const kSampleHex =
    "ab"                // a: u8
    "04030201"          // b: u32 little-endian
    "8877665544332211"  // c: u64 little-endian
    "01"                // d: true
    "0300000000000000"
    "68c3a9"  // text: length 3, bytes
    "0200000000000000"
    "dead"              // blob: length 2, bytes
    "01020304"          // fixed: raw, no length
    "00"                // opt: absent
    "0200000000000000"  // list: two elements
    "01"
    "01"
    "07000000"  //   {true, Some(7)}
    "00"
    "00"  //   {false, None}
    "01000000"
    "00"
    "01"
    "0d0c0b0a"           // choice: variant 1 = Inner{false, Some(..)}
    "feffffffffffffff";  // signed_value: -2, two's complement

Bytes sample_bytes() {
  return *from_hex(kSampleHex);
}

// A round trip alone would miss a mistake made alike in encoding and decoding, so the bytes are
// also compared with the handwritten ones.
TEST(CodecTest, EncodesEveryShapeByTheLayoutRules) {
  const Sample s = sample();
  EXPECT_EQ(to_hex(encode(s)), kSampleHex);
  EXPECT_EQ(encoded_size(s), sample_bytes().size());
  auto back = decode<Sample>(sample_bytes());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(CodecTest, RoundTripsVariantsOptionalsAndEmptyValues) {
  const Choice choices[] = {Empty{}, Inner{}, Inner{true, 0xffffffff}, std::string{}, "text"};
  for (const auto& c : choices) {
    auto back = decode<Choice>(encode(c));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(to_hex(encode(Choice{Empty{}})), "00000000");
  // A present but empty byte string keeps its tag 01 and eight zero length bytes, which tells it
  // from an absent one, a single 00.
  EXPECT_EQ(to_hex(encode(std::optional<Bytes>(Bytes{}))), "010000000000000000");
  EXPECT_EQ(to_hex(encode(std::vector<std::string>{})), "0000000000000000");
}

struct FailureCase {
  const char* name;
  std::string hex;
  std::string text;
};

TEST(CodecTest, RefusesMalformedInputWithItsReason) {
  const FailureCase cases[] = {
      {"bool 2", "02", "invalid bool value 2, expected 0 or 1"},
      {"bool 255", "ff", "invalid bool value 255, expected 0 or 1"},
  };
  for (const auto& c : cases) {
    auto r = decode<bool>(*from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), CoreError::serialization(c.text)) << c.name;
  }

  // A complete u32 follows the tag, so the refusal can only come from the tag and not from missing
  // bytes.
  auto tag2 = decode<std::optional<std::uint32_t>>(*from_hex("0207000000"));
  ASSERT_FALSE(tag2.has_value());
  EXPECT_EQ(tag2.error(), CoreError::serialization("invalid option tag 2, expected 0 or 1"));

  // Choice has three alternatives with indexes 0 to 2, so 3 is the first index out of range.
  auto variant3 = decode<Choice>(*from_hex("03000000"));
  ASSERT_FALSE(variant3.has_value());
  EXPECT_EQ(variant3.error(),
            CoreError::serialization("invalid variant index 3, expected below 3"));

  // A bad value deep inside a record fails the whole record.
  Bytes nested = sample_bytes();
  // Counted from the end: signed_value takes 8 bytes, and this Inner takes 6, namely its flag, the
  // option tag and a u32.
  nested[nested.size() - 8 - 6] = 0x02;  // the flag of the Inner inside choice
  auto r = decode<Sample>(nested);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid bool value 2, expected 0 or 1");
}

TEST(CodecTest, RefusesInvalidUtf8Text) {
  // Each length prefix matches the bytes behind it, so the text fails for its content and not for
  // being cut short.
  for (const char* hex : {"0100000000000000"
                          "80",  // lone continuation byte
                          "0200000000000000"
                          "c0af",  // overlong
                          "0300000000000000"
                          "eda080",  // surrogate
                          "0400000000000000"
                          "f4908080"}) {  // above U+10FFFF
    auto r = decode<std::string>(*from_hex(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_TRUE(r.error().text().starts_with("text is not valid UTF-8")) << r.error();
    // The same bytes are fine as a byte string.
    EXPECT_TRUE(decode<Bytes>(*from_hex(hex)).has_value()) << hex;
  }
}

TEST(CodecTest, RefusesEveryTruncation) {
  const Bytes full = sample_bytes();
  // Runs from no bytes at all to one byte short of the full encoding, so the input ends once
  // inside or before each field.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const ByteView prefix(full.data(), n);
    auto r = decode<Sample>(prefix);
    ASSERT_FALSE(r.has_value()) << "prefix of " << n << " bytes";
    EXPECT_TRUE(r.error().text().starts_with("unexpected end of input")) << r.error();
    // Lenient decoding forgives surplus bytes but not missing ones.
    EXPECT_FALSE(decode_lenient<Sample>(prefix).has_value()) << n;
  }
}

TEST(CodecTest, RefusesForgedLengthsWithoutAllocating) {
  // Lengths and counts far beyond the input, up to 2^64 - 1.
  for (const char* hex : {"ffffffffffffffff", "0000000000000080",
                          "0900000000000000"
                          "0102"}) {
    auto text = decode<std::string>(*from_hex(hex));
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().text().starts_with("unexpected end of input")) << text.error();
    EXPECT_FALSE(decode<Bytes>(*from_hex(hex)).has_value());
    EXPECT_FALSE(decode<std::vector<Inner>>(*from_hex(hex)).has_value());
    EXPECT_FALSE(decode<std::vector<std::uint64_t>>(*from_hex(hex)).has_value());
  }
  // Eight bytes hold one u64 but not two.
  EXPECT_FALSE(decode<std::vector<std::uint64_t>>(*from_hex("0200000000000000"
                                                            "0000000000000000"))
                   .has_value());
}

TEST(CodecTest, ExactDecodingRefusesTrailingBytesAndLenientIgnoresThem) {
  Bytes bytes = sample_bytes();
  // Even a zero byte counts as trailing data.
  bytes.push_back(0x00);
  auto exact = decode<Sample>(bytes);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().to_string(),
            "serialization error: Slice had bytes remaining after deserialization");

  // Four surplus bytes now follow the record, and they must not change the decoded value.
  bytes.insert(bytes.end(), {0xff, 0xff, 0xff});
  auto lenient = decode_lenient<Sample>(bytes);
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(*lenient, sample());

  // Index 0 selects Empty, which takes no bytes, so the fifth byte is left over.
  auto empty_trailing = decode<Choice>(*from_hex("0000000000"));
  ASSERT_FALSE(empty_trailing.has_value());
  EXPECT_EQ(empty_trailing.error().text(), kTrailingBytesText);
}

}  // namespace
}  // namespace tavoku::core::codec
