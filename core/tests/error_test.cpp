/*
 * Fixes the two text forms of CoreError, the numeric values of selected kinds and the way Result
 * carries an error. Errors are built through the factory functions, then read back through
 * to_string(), debug_string(), the stream operator and the accessors. The strings are compared
 * whole, so a change of wording or punctuation fails here, and other tests in the program compare
 * the same renderings.
 */
#include "tavoku/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace tavoku::core {
namespace {

// One error with its two expected forms: the sentence with a lower-case prefix, and the debug form
// that looks like a constructor call.
struct RenderCase {
  CoreError error;
  std::string rendering;
  std::string debug;
};

TEST(CoreErrorTest, EveryKindRendersExactly) {
  // The Io row shows the two forms diverging: the system error number appears in the debug text
  // alone. Its raw string needs the x delimiter because the payload itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const RenderCase cases[] = {
      {CoreError::crypto("aead::Error"), "crypto error: aead::Error", R"(Crypto("aead::Error"))"},
      {CoreError::serialization("Slice had bytes remaining after deserialization"),
       "serialization error: Slice had bytes remaining after deserialization",
       R"(Serialization("Slice had bytes remaining after deserialization"))"},
      {CoreError::identity("bad point"), "identity error: bad point", R"(Identity("bad point"))"},
      {CoreError::network("dial failed"), "network error: dial failed",
       R"(Network("dial failed"))"},
      {CoreError::keystore("wrong password"), "keystore error: wrong password",
       R"(Keystore("wrong password"))"},
      {CoreError::invalid_signature(), "invalid signature", "InvalidSignature"},
      {CoreError::key_exchange("all-zero shared secret"),
       "key exchange error: all-zero shared secret", R"(KeyExchange("all-zero shared secret"))"},
      {CoreError::messaging("empty content"), "messaging error: empty content",
       R"(Messaging("empty content"))"},
      {CoreError::storage("failed to open database: x"),
       "storage error: failed to open database: x", R"(Storage("failed to open database: x"))"},
      {CoreError::banned(), "peer is banned", "Banned"},
      {CoreError::no_session(), "no active session with peer", "NoSession"},
      {CoreError::message_too_large(8193, 8192), "message too large: 8193 bytes (max 8192)",
       "MessageTooLarge(8193, 8192)"},
      {CoreError::message_too_large(52428801, 52428800),
       "message too large: 52428801 bytes (max 52428800)", "MessageTooLarge(52428801, 52428800)"},
      {CoreError::io_from_errno(ENOENT), "io error: No such file or directory",
       R"x(Io("No such file or directory (system error 2)"))x"},
      // Payload texts are shown verbatim in the rendering and escaped in the
      // debug rendering.
      {CoreError::messaging("say \"hi\"\n"), "messaging error: say \"hi\"\n",
       R"x(Messaging("say \"hi\"\n"))x"},
      {CoreError::crypto(""), "crypto error: ", R"(Crypto(""))"},
  };
  for (const auto& c : cases) {
    // Adds the expected rendering to failure messages, since the rows share the same assertion
    // lines.
    SCOPED_TRACE(c.rendering);
    EXPECT_EQ(c.error.to_string(), c.rendering);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream os;
    // Streaming must give the same text as to_string(), not the debug form; tests that print an
    // error after a failed assertion rely on this operator.
    os << c.error;
    EXPECT_EQ(os.str(), c.rendering);
  }
}

// Inserting or moving a kind ahead of one of these shifts its number and fails the test. Appending
// after Io leaves them unchanged.
TEST(CoreErrorTest, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Crypto), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidSignature), 5);
  EXPECT_EQ(static_cast<int>(ErrorKind::Banned), 9);
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 12);
  EXPECT_EQ(CoreError::no_session().kind(), ErrorKind::NoSession);
  // Different values for size and max reveal swapped arguments: 1 is the actual size, 2 the limit.
  EXPECT_EQ(CoreError::message_too_large(1, 2).size(), 1u);
  EXPECT_EQ(CoreError::message_too_large(1, 2).max(), 2u);
}

TEST(CoreErrorTest, ResultCarriesValueOrError) {
  // Returns a plain value on success and a wrapped error on failure, so both conversions into
  // Result are exercised: 4 gives 2, 3 gives the error.
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail(CoreError::messaging("odd"));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error(), CoreError::messaging("odd"));
  // Both errors are of the messaging kind, so equality has to compare the payload text as well.
  EXPECT_NE(half(3).error(), CoreError::messaging("even"));
}

}  // namespace
}  // namespace tavoku::core
