#include "tavoku/registry/mailer.hpp"

#include <gtest/gtest.h>

namespace tavoku::registry {
namespace {

// Plain SMTP (and a password in the clear) is allowed only to a server that
// is surely on this machine.
TEST(SmtpMailer, OnlyLoopbackAddressesAndLocalhostAreLocal) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"smtp://127.0.0.1:25", true},
      {"smtp://127.45.6.7:2525", true},
      {"smtp://[::1]:25", true},
      {"smtp://localhost:25", true},
      {"smtp://LOCALHOST", true},
      {"smtp://127.evil.example:25", false},
      {"smtp://127.0.0.1.evil.example", false},
      {"smtp://127.example", false},
      {"smtp://128.0.0.1", false},
      {"smtp://126.255.255.255", false},
      {"smtp://0.0.0.0", false},
      {"smtp://[::2]", false},
      {"smtp://[::ffff:10.0.0.1]", false},
      {"smtp://localhost.evil.example", false},
      {"smtps://mail.example.com:465", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smtp_url_is_local(c.url), c.local) << c.url;
  }
}

}  // namespace
}  // namespace tavoku::registry
