/*
 * Runs the command-line parser on short argument lists and compares the resulting Config, or
 * expects an error. One test walks a table of numeric limits, the other covers the database and
 * proxy options. Both also pin down defaults, so changing a default listed here means changing the
 * test.
 */
#include "tavoku/registry/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavoku::registry {
namespace {

// The list holds options only, with no program name in front; an empty list is valid and yields
// the defaults.
std::expected<Config, std::string> parse(std::vector<const char*> args) {
  return parse_command_line(args);
}

TEST(RegistryConfig, LimitOptionsSetTheirLimits) {
  const ServiceLimits defaults;
  EXPECT_EQ(defaults.signed_calls_per_minute, 120u);
  EXPECT_EQ(defaults.friend_requests_per_hour, 30u);
  EXPECT_EQ(defaults.pending_requests_per_account, 100u);
  EXPECT_EQ(defaults.sockets.per_account, 8u);
  EXPECT_EQ(defaults.sockets.per_address, 128u);
  EXPECT_EQ(defaults.sockets.total, 10000u);

  const struct {
    const char* option;
    // Each row sets exactly one of the two member pointers, because the socket limits sit in a
    // nested struct. The check below follows whichever is not null.
    std::size_t ServiceLimits::*field;
    std::size_t SocketLimits::*socket_field;
  } cases[] = {
      {"--signed-calls-per-minute", &ServiceLimits::signed_calls_per_minute, nullptr},
      {"--friend-requests-per-hour", &ServiceLimits::friend_requests_per_hour, nullptr},
      {"--pending-requests", &ServiceLimits::pending_requests_per_account, nullptr},
      {"--codes-per-client-hour", &ServiceLimits::codes_per_client_hour, nullptr},
      {"--codes-per-address-hour", &ServiceLimits::codes_per_address_hour, nullptr},
      {"--sockets-per-account", nullptr, &SocketLimits::per_account},
      {"--sockets-per-address", nullptr, &SocketLimits::per_address},
      {"--max-sockets", nullptr, &SocketLimits::total},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // 7 differs from all six defaults checked above, so for those options an ignored value would
    // show.
    const auto config = parse({c.option, "7"});
    ASSERT_TRUE(config) << config.error();
    const auto& limits = config->limits;
    EXPECT_EQ(c.field ? limits.*c.field : limits.sockets.*c.socket_field, 7u);
    // The last value would fit a 64-bit size_t, so refusing it takes a smaller upper bound in the
    // parser.
    for (const char* bad : {"0", "-1", "x", "", "99999999999"}) {
      EXPECT_FALSE(parse({c.option, bad})) << bad;
    }
    EXPECT_FALSE(parse({c.option}));
  }
}

TEST(RegistryConfig, DatabaseAndProxyOptions) {
  auto config = parse({"--db", "postgresql:///registry?host=/run/postgresql", "--db-connections",
                       "8", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1"});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->database, "postgresql:///registry?host=/run/postgresql");
  EXPECT_EQ(config->db_connections, 8u);
  // A repeated --trusted-proxy adds to the list in the order given instead of replacing the
  // earlier entry.
  ASSERT_EQ(config->http.trusted_proxies.size(), 2u);
  EXPECT_EQ(config->http.trusted_proxies[1].to_string(), "::1");
  EXPECT_TRUE(parse({})->http.trusted_proxies.empty());
  EXPECT_EQ(parse({})->db_connections, 16u);
  // A proxy must be a single literal IP address: host names and network ranges are refused, as is
  // an option without its value.
  for (const auto& bad : std::vector<std::vector<const char*>>{
           {"--db-connections", "1"},  // a signed change needs two
           {"--db-connections", "x"},
           {"--trusted-proxy", "proxy.example"},
           {"--trusted-proxy", "10.0.0.0/8"},
           {"--trusted-proxy"},
       }) {
    EXPECT_FALSE(parse(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace tavoku::registry
