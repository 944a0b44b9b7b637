/*
 * Checks the command-line parser with its usage text, and the loading and creating of the key
 * file. The parser tests need no files. The key tests use real files and modes in a temporary
 * folder that is made anew for each test, and compare seeds through the peer ids they lead to.
 */
#include "tavoku/relay/relay_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/relay/key_file.hpp"

namespace tavoku::relay {
namespace {

namespace fs = std::filesystem;

// Goes from the defaults, through a line that sets every option that takes a value, to lines that
// must fail, and ends with the usage text.
TEST(RelayOptions, ReadsEveryOptionAndRefusesWhatIsWrong) {
  auto defaults = parse_options({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->listen,
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"}));
  // 256 MiB, or 268435456 bytes: the same number the usage text is searched for at the end.
  EXPECT_EQ(defaults->server.circuit_data_limit, 256u * 1024 * 1024);

  // The five reservation and circuit counts are 3, 1, 2, 5 and 6, all different, so a table row
  // that set its neighbour's field would show. The zeros check that "no limit" values are
  // accepted.
  auto all = parse_options({"--listen",
                            "/ip4/127.0.0.1/tcp/0",
                            "--listen",
                            "/ip4/0.0.0.0/tcp/9",
                            "--key-file",
                            "/tmp/k",
                            "--reservation-ttl",
                            "60",
                            "--max-reservations",
                            "3",
                            "--max-reservations-per-peer",
                            "1",
                            "--max-reservations-per-ip",
                            "2",
                            "--max-circuits",
                            "5",
                            "--max-circuits-per-peer",
                            "6",
                            "--circuit-duration",
                            "0",
                            "--circuit-data-limit",
                            "1048576",
                            "--circuit-bytes-per-second",
                            "0",
                            "--max-connections",
                            "2048"});
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->listen.size(), 2u);
  EXPECT_EQ(all->key_file, "/tmp/k");
  EXPECT_EQ(all->max_connections, 2048u);
  const auto& s = all->server;
  EXPECT_EQ(s.reservation_ttl, std::chrono::seconds(60));
  EXPECT_EQ(s.max_reservations, 3u);
  EXPECT_EQ(s.max_reservations_per_peer, 1u);
  EXPECT_EQ(s.max_reservations_per_ip, 2u);
  EXPECT_EQ(s.max_circuits, 5u);
  EXPECT_EQ(s.max_circuits_per_peer, 6u);
  EXPECT_EQ(s.circuit_duration, std::chrono::seconds(0));
  EXPECT_EQ(s.circuit_data_limit, 1048576u);
  EXPECT_EQ(s.circuit_bytes_per_second, 0u);

  // The cases fail at different points. "--listen" alone lacks its value, "-1" and "12x" are
  // refused by the number parser, and a reservation time of 0 is caught only after the loop.
  // "--bogus" is given a value so that it reaches the flag lookup.
  const std::vector<std::vector<std::string>> wrong = {
      {"--listen"},
      {"--listen", "not-an-address"},
      {"--max-circuits", "-1"},
      {"--max-circuits", "12x"},
      {"--reservation-ttl", "0"},
      {"--max-connections", "0"},
      {"--bogus", "1"},
  };
  for (const auto& args : wrong) {
    EXPECT_FALSE(parse_options(args)) << args[0];
  }
  EXPECT_NE(usage().find("--circuit-data-limit N"), std::string::npos);
  EXPECT_NE(usage().find("(default 268435456)"), std::string::npos);
  EXPECT_NE(usage().find("--max-connections N"), std::string::npos);
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process run
    // in turn, so they can share the name; SetUp clears whatever is left there.
    dir_ = fs::temp_directory_path() / ("tavoku-relay-key-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Gives two seeds a form that can be compared and printed: a failed check shows public peer ids,
  // not the secret.
  static std::string peer_of(const core::SecretBytes<32>& seed) {
    return p2p::PeerId::from_public_key(core::Identity::from_secret(seed).public_key()).to_text();
  }
  fs::path dir_;
};

TEST_F(KeyFile, IsCreatedOwnerOnlyAndReadBackTheSame) {
  const auto file = path("relay.key");
  auto created = load_or_create_key(file);
  ASSERT_TRUE(created) << created.error();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 64 hex characters and the newline.
  EXPECT_EQ(fs::file_size(file), 65u);
  // The file exists now, so this call takes the reading path and must arrive at the seed that
  // create() returned.
  auto again = load_or_create_key(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(peer_of(*created), peer_of(*again));

  // Readable by others: refused, unless it is the public development key.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  // The content is the key accepted a moment ago; only the group's read bit has changed.
  EXPECT_FALSE(load_or_create_key(file));
  const auto development = path("development.key");
  // The unnamed stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before it is loaded.
  std::ofstream(development)
      << "d07780313dc33248b66e5654ff9859c1a5a1f0b5c73ec17912ed0aaf43cafb18\n";
  // Sets the bit explicitly, so the exception for the development key is exercised whatever the
  // umask is.
  fs::permissions(development, fs::perms::others_read, fs::perm_options::add);
  auto public_key = load_or_create_key(development);
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_EQ(peer_of(*public_key), kDevelopmentPeerId);
}

TEST_F(KeyFile, RefusesWhatIsNotAKey) {
  struct Case {
    const char* name;
    const char* content;
  };
  // "too long" holds 66 hex characters, a well-formed 33 bytes, so here it is the length that must
  // be refused.
  const Case cases[] = {
      {"empty", ""},
      {"short", "abcd\n"},
      {"not hex", "zz780313dc33248b66e5654ff9859c1a5a1f0b5c73ec17912ed0aaf43cafb18\n"},
      {"too long", "d07780313dc33248b66e5654ff9859c1a5a1f0b5c73ec17912ed0aaf43cafb1800\n"},
  };
  for (const auto& c : cases) {
    const auto file = path(c.name);
    std::ofstream(file) << c.content;
    // Owner-only mode leaves the content as the sole reason for a refusal.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(load_or_create_key(file)) << c.name;
  }
  // A directory where the file should be is no key either.
  fs::create_directories(path("dir"));
  // A directory can be opened for reading, so it is the check for a regular file that turns it
  // down.
  EXPECT_FALSE(load_or_create_key(path("dir")));
  // Nor a missing folder.
  EXPECT_FALSE(load_or_create_key(path("missing/relay.key")));
}

}  // namespace
}  // namespace tavoku::relay
