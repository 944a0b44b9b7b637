#include "bridge_script.hpp"

#include <gtest/gtest.h>

#include "tavoku/app/json.hpp"

namespace tavoku::shell {
namespace {

// A literal is safe in a script when it holds nothing that could end the
// string or the script element around it, and still reads back as the text.
TEST(BridgeScript, StringLiteralCannotEndTheStringOrTheScript) {
  const std::string texts[] = {
      "http://registry.tavoku.app:3000",
      "http://x/\"</script><script>alert(1)</script>",
      "http://x/'; alert(1); '",
      "http://x/\\\"); alert(1); //",
      "http://x/<!--<script>",
      "http://x/\u2028\u2029\n\r\t\x01",
      "http://x/\xff\xfe",  // not UTF-8
  };
  for (const auto& text : texts) {
    const std::string literal = js_string_literal(text);
    EXPECT_EQ(literal.find_first_of("<>&\n\r"), std::string::npos) << literal;
    for (unsigned char c : literal)
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << literal;
    ASSERT_GE(literal.size(), 2u);
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    // The one unescaped quote is the closing one.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
      if (literal[i] == '\\') {
        ++i;
      } else {
        EXPECT_NE(literal[i], '"') << literal;
      }
    }
    const auto parsed = app::Json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << literal;
    if (text.find('\xff') == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), text);
    }
  }
}

}  // namespace
}  // namespace tavoku::shell
