#include "content_policy.hpp"

#include <gtest/gtest.h>

namespace tavoku::shell {
namespace {

TEST(ContentPolicy, RegistryOriginsComeOnlyFromPlainHttpUrls) {
  struct Case {
    const char* url;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"https://registry.tavoku.app:3000",
       {"https://registry.tavoku.app:3000", "wss://registry.tavoku.app:3000"}},
      // Plain http only to this machine.
      {"http://registry.tavoku.app:3000", {}},
      {"http://10.1.2.3:3000", {}},
      {"http://localhost:3000", {"http://localhost:3000", "ws://localhost:3000"}},
      {"HTTPS://Reg.Example.COM/api/v1?x=1", {"https://reg.example.com", "wss://reg.example.com"}},
      {"https://user:secret@reg.example:8443/",
       {"https://reg.example:8443", "wss://reg.example:8443"}},
      {"http://127.0.0.1:0003000", {"http://127.0.0.1:3000", "ws://127.0.0.1:3000"}},
      {"http://[::1]:3000", {"http://[::1]:3000", "ws://[::1]:3000"}},
      // Anything that could add or change a directive is refused whole.
      {"http://evil;script-src-elem:3000", {}},
      {"http://a'unsafe-eval'", {}},
      {"http://x*:3000", {}},
      {"http://%65vil.example:3000", {}},
      {"http://host:99999", {}},
      {"http://host:", {}},
      {"ftp://host:3000", {}},
      {"ws://host:3000", {}},
      {"registry.tavoku.app:3000", {}},
      {"http://x/\"</script>", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_origins(c.url), c.origins) << c.url;
  }
}

TEST(ContentPolicy, PolicyAllowsOnlyWhatThePageLoads) {
  const std::string sockets[] = {"ws://127.0.0.1:4567"};
  EXPECT_EQ(content_security_policy("https://reg.example", sockets),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; object-src "
            "'none'; "
            "base-uri 'none'; form-action 'none'; connect-src 'self' ws://127.0.0.1:4567 "
            "http://localhost:3000 ws://localhost:3000 https://reg.example wss://reg.example");
  // The development registry is named once; an unusable address adds nothing.
  EXPECT_TRUE(content_security_policy("http://localhost:3000")
                  .ends_with("connect-src 'self' http://localhost:3000 ws://localhost:3000"));
  EXPECT_TRUE(content_security_policy("http://a b")
                  .ends_with("connect-src 'self' http://localhost:3000 ws://localhost:3000"));
}

}  // namespace
}  // namespace tavoku::shell
