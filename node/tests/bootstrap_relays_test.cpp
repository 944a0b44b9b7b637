/*
 * Checks how the relay list is chosen between an environment value and the built-in addresses,
 * when a warning is logged, and which peer ids are drawn from the result. The built-in list is
 * checked against an id computed from the development key, so key and addresses cannot drift
 * apart.
 */
#include "tavoku/node/bootstrap_relays.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/node/build_settings.hpp"

namespace tavoku::node {
namespace {

using core::testing_support::LogCapture;

constexpr const char* kRelay =
    "/ip4/198.51.100.4/tcp/4001/p2p/12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB";
// Compared with the whole captured line, level included, so a change of level fails the test as
// well.
constexpr const char* kWarning =
    "WARN TAVOKU_RELAY_ADDRS set but contains no valid multiaddrs, using defaults";

std::vector<std::string> as_text(const std::vector<p2p::Multiaddr>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses)
    out.push_back(a.to_string());
  return out;
}

TEST(BootstrapRelays, EnvironmentValueReplacesTheListWhenAnyPieceParses) {
  const auto builtin = as_text(builtin_relay_addresses());
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> expected;  // empty: the built-in list
    bool warns;
  };
  // One good piece is enough to replace the list, and bad pieces beside it are dropped without a
  // warning. A value that is set but empty differs from an unset one: both give the built-in list,
  // but only the set one warns.
  const std::vector<Case> cases = {
      {std::nullopt, {}, false},
      {std::string("  ") + kRelay + " , not-an-address", {kRelay}, false},
      {std::string(kRelay) + ",/ip4/198.51.100.5/tcp/4001",
       {kRelay, "/ip4/198.51.100.5/tcp/4001"},
       false},
      {"nonsense, /ip4/999.1.1.1/tcp/1", {}, true},
      {"", {}, true},
      {" , ,", {}, true},
      {std::string("\xff\xfe") + kRelay, {}, false},  // not Unicode: as if unset
  };
  for (const auto& c : cases) {
    auto& logs = LogCapture::get();
    // The capture is shared between cases, so it is emptied first and the count below belongs to
    // this case alone.
    logs.clear();
    const auto got = as_text(
        relay_addresses_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt));
    EXPECT_EQ(got, c.expected.empty() ? builtin : c.expected) << c.value.value_or("<unset>");
    const auto lines = logs.lines("tavoku_core::node");
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.value.value_or("<unset>");
    // EXPECT_EQ does not stop the test, so the emptiness check keeps lines[0] from reading past
    // the end.
    if (c.warns && !lines.empty()) {
      EXPECT_EQ(lines[0], kWarning);
    }
  }
}

TEST(BootstrapRelays, BuiltInListIsTheDevelopmentRelayOverTcpAndQuic) {
  // The default build names the relay whose key is kept for development,
  // on this machine: nothing leaves it unless a deployment says so.
  const auto builtin = builtin_relay_addresses();
  ASSERT_EQ(builtin.size(), 2u);
  std::ifstream key_file(TAVOKU_DEV_RELAY_KEY);
  std::string seed_hex;
  key_file >> seed_hex;
  const auto seed = core::from_hex_array<32>(seed_hex);
  ASSERT_TRUE(seed) << "no development key in " << TAVOKU_DEV_RELAY_KEY;
  // Follows the chain from secret seed to public key to peer id, the id that both addresses must
  // end in.
  const auto relay = core::Identity::from_secret(core::SecretBytes<32>(*seed));
  const auto relay_id = p2p::PeerId::from_public_key(relay.public_key());
  if (kBuiltinRelayAddresses.find("/ip4/127.0.0.1/") == std::string_view::npos) {
    GTEST_SKIP() << "built with a deployment's relay list";
  }
  EXPECT_EQ(as_text(builtin), (std::vector<std::string>{
                                  "/ip4/127.0.0.1/tcp/4001/p2p/" + relay_id.to_text(),
                                  "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + relay_id.to_text()}));
}

TEST(BootstrapRelays, PeerIdsComeFromAddressesThatNameOne) {
  ::setenv("TAVOKU_RELAY_ADDRS",
           (std::string(kRelay) + ",/ip4/198.51.100.5/tcp/4001," + kRelay).c_str(), 1);
  // Three pieces go in: the relay twice and an address without a peer id. One id comes out. The
  // variable is cleared before the assertions, so a failure cannot leave it set for later tests.
  const auto ids = bootstrap_relay_peer_ids();
  ::unsetenv("TAVOKU_RELAY_ADDRS");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->to_text(), "12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB");
}

}  // namespace
}  // namespace tavoku::node
