#include "tavoku/registry/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavoku::registry {
namespace {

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
    const auto config = parse({c.option, "7"});
    ASSERT_TRUE(config) << config.error();
    const auto& limits = config->limits;
    EXPECT_EQ(c.field ? limits.*c.field : limits.sockets.*c.socket_field, 7u);
    for (const char* bad : {"0", "-1", "x", "", "99999999999"}) {
      EXPECT_FALSE(parse({c.option, bad})) << bad;
    }
    EXPECT_FALSE(parse({c.option}));
  }
}

}  // namespace
}  // namespace tavoku::registry
