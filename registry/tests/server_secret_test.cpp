/*
 * Checks how a server secret seals storage keys, hashes codes and lives in its file, and how
 * signed calls are accepted or refused by time and repetition. The sealing and hashing tests build
 * secrets from fixed bytes, so a second secret that differs is one fill value away. The file tests
 * go through load_or_create, which both makes a missing file and reads an existing one, so each
 * starts by removing its path. The signed-call test passes the current time in as an argument and
 * shares one replay cache across its steps, which makes their order matter.
 */
#include "tavoku/registry/server_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/registry/signature_check.hpp"

namespace tavoku::registry {
namespace {

core::SecretBytes<32> bytes_of(std::uint8_t fill) {
  return core::SecretBytes<32>(core::Bytes(32, fill));
}

TEST(ServerSecret, SealedStorageKeysOpenOnlyForTheirAccountAndSecret) {
  const auto secret = ServerSecret::from_bytes(bytes_of(1));
  const auto key = bytes_of(9);
  const auto sealed = secret.seal_storage_key("alice", key);
  EXPECT_NE(sealed, secret.seal_storage_key("alice", key));  // fresh nonce each time
  const auto opened = secret.open_storage_key("alice", sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == key);

  EXPECT_FALSE(secret.open_storage_key("bob", sealed));
  EXPECT_FALSE(ServerSecret::from_bytes(bytes_of(2)).open_storage_key("alice", sealed));
  auto tampered = sealed;
  // Flipping one bit keeps the length the same, so this case fails on content alone; the next one
  // drops the last byte instead.
  tampered[20] ^= 1;
  EXPECT_FALSE(secret.open_storage_key("alice", tampered));
  EXPECT_FALSE(secret.open_storage_key("alice", core::ByteView(sealed).first(sealed.size() - 1)));
}

TEST(ServerSecret, CodeHashesSeparateTheirParts) {
  const auto secret = ServerSecret::from_bytes(bytes_of(1));
  const auto base = secret.code_hash("login", "ab", "123456");
  EXPECT_EQ(base, secret.code_hash("login", "ab", "123456"));
  // Both pairs join to "ab123456", so the hashes would be equal if the parts were simply run
  // together.
  EXPECT_NE(base, secret.code_hash("login", "a", "b123456"));
  EXPECT_NE(base, secret.code_hash("register", "ab", "123456"));
  EXPECT_NE(base, secret.code_hash("login", "ab", "123457"));
}

TEST(ServerSecret, FileIsCreatedPrivateAndReadBack) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavoku-registry-secret-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same id would be loaded, and the creation path
  // would go untested.
  std::filesystem::remove(path);
  auto created = ServerSecret::load_or_create(path.string());
  ASSERT_TRUE(created) << created.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The two secrets are compared through their effect: a key sealed by the created one opens only
  // if the loaded one holds the same bytes.
  const auto sealed = created->seal_storage_key("alice", bytes_of(3));
  auto loaded = ServerSecret::load_or_create(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->open_storage_key("alice", sealed));

  // Opening the stream truncates the existing file but keeps its 0600 mode, so the refusal comes
  // from the content, not the permissions.
  std::ofstream(path) << "not a secret\n";
  auto refused = ServerSecret::load_or_create(path.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("64 hex"), std::string::npos);
  std::filesystem::remove(path);
}

TEST(ServerSecret, AFileOthersMayReadIsRefused) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavoku-registry-secret-mode-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ASSERT_TRUE(ServerSecret::load_or_create(path.string()));
  const struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true},  {0400, true},  {0640, false},
               {0604, false}, {0644, false}, {0660, false}};
  // The file keeps its valid content throughout, so the mode alone decides each case. 0400 passes
  // because loading needs no write permission.
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto loaded = ServerSecret::load_or_create(path.string());
    EXPECT_EQ(loaded.has_value(), c.accepted) << std::oct << c.mode;
    if (!loaded) {
      // The operator is told what is wrong and how to put it right.
      EXPECT_NE(loaded.error().find("can be read by other users"), std::string::npos);
      EXPECT_NE(loaded.error().find("chmod 600 " + path.string()), std::string::npos);
      // Refused, not changed behind the operator's back.
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, c.mode);
    }
  }
  std::filesystem::remove(path);
}

TEST(SignedCall, TimestampWindowAndReplay) {
  const auto identity = core::Identity::generate();
  const auto pubkey = identity.public_key_hex();
  const std::int64_t now = 1'700'000'000;
  ReplayCache replays(100);
  // The time is part of the signed text, for example "get_friends:alice:1700000000", so each
  // offset yields a different signature.
  auto sig_for = [&](std::int64_t t) {
    const auto text = "get_friends:alice:" + std::to_string(t);
    return std::pair{text, core::to_hex(identity.sign(core::as_bytes(text)))};
  };
  // The window includes both ends: 300 seconds either way is accepted, 301 is not.
  const struct {
    std::int64_t offset;
    bool accepted;
  } cases[] = {{-300, true}, {300, true}, {0, true}, {-301, false}, {301, false}};
  for (const auto& c : cases) {
    const auto [text, sig] = sig_for(now + c.offset);
    const auto result = check_signed_call(replays, pubkey, text, sig, now + c.offset, now);
    EXPECT_EQ(result.has_value(), c.accepted) << c.offset;
    if (!c.accepted) {
      EXPECT_EQ(result.error().message, "signature expired");
    }
  }
  // Signing is deterministic, so this is the same signature the loop's zero-offset case already
  // had accepted. Without that case the next check would be a first use and succeed.
  const auto [text, sig] = sig_for(now);
  auto replayed = check_signed_call(replays, pubkey, text, sig, now, now + 10);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().status, 401u);
  // Upper-case hex is the same signature, and still a replay.
  std::string upper = sig;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(check_signed_call(replays, pubkey, text, upper, now, now + 10));
  const auto other = core::Identity::generate();
  // The time is current, so only the mismatched key can cause this refusal.
  EXPECT_EQ(check_signed_call(replays, other.public_key_hex(), text, sig, now, now).error().message,
            "invalid signature");
  // The bare check leaves repeats to the caller.
  EXPECT_TRUE(check_signature(pubkey, text, sig, now, now + 10));
  EXPECT_TRUE(check_signature(pubkey, text, sig, now, now + 10));
  // The signature is unchanged; only the clock has moved, one second past the window.
  EXPECT_EQ(check_signature(pubkey, text, sig, now, now + 301).error().message,
            "signature expired");
}

}  // namespace
}  // namespace tavoku::registry
