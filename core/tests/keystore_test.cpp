/*
 * Checks the password-protected identity file from the outside: what save writes, which files load
 * accepts, and where the file is placed. The tests that touch the disk work in a temporary folder
 * of their own, alter raw bytes or leftovers there, and compare the outcome with the saved
 * identity or an exact error text. One test exchanges files with a separate Python tool in both
 * directions, so the two must agree on the format. The tests at the end cover file names, which
 * ignore case, and the data folder, chosen by environment variables.
 */
#include "tavoku/core/keystore.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "tavoku/core/hex.hpp"

namespace tavoku::core::keystore {
namespace {

namespace fs = std::filesystem;

class KeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array and is
    // copied to dir_ afterwards. If it fails, the assertion makes gtest skip the test body.
    char pattern[] = "/tmp/tavoku-keystore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened gives empty Bytes, not an error, so only the checks that follow
  // can notice it.
  static Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
};

TEST_F(KeystoreTest, SavesAndLoadsWithFreshSaltAndNonceEachTime) {
  const auto id = Identity::generate();
  const auto path = dir_ / "sub" / "keystore_0011223344556677.menc";
  ASSERT_TRUE(save(id, "correct horse", path).has_value());
  const Bytes first = read_file(path);
  ASSERT_EQ(first.size(), kFileSize);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{'T', 'V', 'K', 'U', 1}));
  // The temporary file takes the target's name with .menc replaced by .tmp.
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "keystore_0011223344556677.tmp"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(save(id, "correct horse", path).has_value());
  const Bytes second = read_file(path);
  // Offsets 5 to 32 hold the salt and nonce, 28 bytes. Identity and password are unchanged, so a
  // difference here means new values were drawn.
  EXPECT_NE(Bytes(first.begin() + 5, first.begin() + 33),
            Bytes(second.begin() + 5, second.begin() + 33));
  EXPECT_NE(first, second);

  auto loaded = load("correct horse", path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key(), id.public_key());
  EXPECT_FALSE(loaded->username().has_value());
}

TEST_F(KeystoreTest, LoadChecksInOrder) {
  const auto id = Identity::generate();
  const auto good = dir_ / "good.menc";
  ASSERT_TRUE(save(id, "pw", good).has_value());
  const Bytes bytes = read_file(good);

  // Each variant changes a new copy of the valid bytes in its own file, so changes do not add up
  // and good.menc stays intact for the wrong-password cases.
  auto variant = [&](const char* name, auto change) {
    Bytes b = bytes;
    change(b);
    const auto path = dir_ / name;
    write_file(path, b);
    return path;
  };
  struct Case {
    std::string what;
    fs::path path;
    std::string password;
    std::string error;
  };
  // The expected texts fix the order of the checks: password, opening the file, size, magic,
  // version, and decryption last. An empty password is reported even for a missing file. A wrong
  // password and a flipped byte give the same message, as a failed tag check cannot tell them
  // apart.
  const Case cases[] = {
      {"empty password on a missing file", dir_ / "missing.menc", "",
       "keystore error: password must not be empty"},
      {"missing file", dir_ / "missing.menc", "pw", "io error: No such file or directory"},
      {"80 bytes", variant("short", [](Bytes& b) { b.pop_back(); }), "pw",
       "keystore error: invalid keystore size: expected 81, got 80"},
      {"82 bytes", variant("long", [](Bytes& b) { b.push_back(0); }), "pw",
       "keystore error: invalid keystore size: expected 81, got 82"},
      {"4096 bytes", variant("huge", [](Bytes& b) { b.resize(4096); }), "pw",
       "keystore error: invalid keystore size: expected 81, got 4096"},
      {"empty file", variant("empty", [](Bytes& b) { b.clear(); }), "pw",
       "keystore error: invalid keystore size: expected 81, got 0"},
      {"wrong magic and version",
       variant("magic",
               [](Bytes& b) {
                 // Both bytes are wrong and the message names the magic, so the version is looked
                 // at later.
                 b[0] = 'X';
                 b[4] = 9;
               }),
       "pw", "keystore error: invalid keystore magic"},
      {"version 2", variant("version", [](Bytes& b) { b[4] = 2; }), "pw",
       "keystore error: unsupported keystore version: 2"},
      {"version 0", variant("version0", [](Bytes& b) { b[4] = 0; }), "pw",
       "keystore error: unsupported keystore version: 0"},
      {"wrong password", good, "PW", "keystore error: wrong password or corrupted keystore"},
      {"password with a trailing space", good, "pw ",
       "keystore error: wrong password or corrupted keystore"},
      // One flipped byte in each of salt, nonce, ciphertext and tag.
      {"salt", variant("salt", [](Bytes& b) { b[5] ^= 1; }), "pw",
       "keystore error: wrong password or corrupted keystore"},
      {"nonce", variant("nonce", [](Bytes& b) { b[32] ^= 1; }), "pw",
       "keystore error: wrong password or corrupted keystore"},
      {"ciphertext", variant("cipher", [](Bytes& b) { b[33] ^= 1; }), "pw",
       "keystore error: wrong password or corrupted keystore"},
      {"tag", variant("tag", [](Bytes& b) { b[80] ^= 0x80; }), "pw",
       "keystore error: wrong password or corrupted keystore"},
      {"a folder", dir_, "pw", "io error: Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = load(c.password, c.path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
}

TEST_F(KeystoreTest, SaveRefusesAnEmptyPasswordAndKeepsTheOldFileOnFailure) {
  const auto id = Identity::generate();
  const auto path = dir_ / "k.menc";
  EXPECT_EQ(save(id, "", path).error().to_string(), "keystore error: password must not be empty");
  EXPECT_FALSE(fs::exists(path));

  // The parent "folder" is a file: the folder cannot be created.
  write_file(dir_ / "plain", Bytes{1});
  auto blocked = save(id, "pw", dir_ / "plain" / "k.menc");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);

  // The temporary file's place is taken by a folder: nothing is replaced.
  ASSERT_TRUE(save(id, "pw", path).has_value());
  const Bytes before = read_file(path);
  fs::create_directory(dir_ / "k.tmp");
  // The child keeps k.tmp from being removed like an empty folder, so save has to fail before it
  // touches the target.
  fs::create_directory(dir_ / "k.tmp" / "x");
  auto failed = save(Identity::generate(), "pw", path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "keystore error: Is a directory");
  EXPECT_EQ(read_file(path), before);
}

TEST_F(KeystoreTest, SavedFileIsOwnerOnlyWhateverTheLeftoverTemporaryAllowed) {
  const auto id = Identity::generate();
  const auto path = dir_ / "k.menc";
  const auto tmp = dir_ / "k.tmp";
  // Opening and truncating an existing file keeps its mode, so a reused k.tmp with 0644 would pass
  // that mode on to k.menc. Each pass needs a new leftover because the save before it has removed
  // the last one.
  for (const auto mode : {fs::perms(0644), fs::perms(0666), fs::perms(0755)}) {
    write_file(tmp, Bytes{1, 2, 3});
    fs::permissions(tmp, mode);
    ASSERT_EQ(fs::status(tmp).permissions() & fs::perms::all, mode);
    ASSERT_TRUE(save(id, "pw", path).has_value());
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << std::oct << static_cast<unsigned>(mode);
    EXPECT_EQ(read_file(path).size(), kFileSize);
  }
  EXPECT_EQ(load("pw", path)->public_key(), id.public_key());
}

// Runs the independent keystore tool and returns what it printed.
std::string run_tool(const std::string& args) {
  // popen hands the command to a shell, so an argument with a space must come quoted, as the
  // passwords below do.
  const std::string cmd = "/usr/bin/python3 " TAVOKU_CORE_TEST_TOOLS "/keystore_tool.py " + args;
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr)
    out += buf;
  const int status = pclose(pipe);
  // The status text cannot equal a hex key, so the caller's comparison fails and shows the tool's
  // output.
  if (status != 0) return "exit status " + std::to_string(status) + ": " + out;
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST_F(KeystoreTest, AgreesWithAnIndependentImplementation) {
  // Theirs to ours.
  const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const auto theirs = dir_ / "theirs.menc";
  // The tool prints the public key that belongs to the seed, and load must arrive at the same one.
  // The password has a space and non-ASCII letters, so both sides must use the same bytes for it.
  EXPECT_EQ(run_tool("write " + seed_hex + " 'pässwörd 1' " + theirs.string()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto loaded = load("pässwörd 1", theirs);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key_hex(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // Ours to theirs.
  const auto id = Identity::generate();
  const auto ours = dir_ / "ours.menc";
  ASSERT_TRUE(save(id, "another one", ours).has_value());
  EXPECT_EQ(run_tool("read 'another one' " + ours.string()), id.public_key_hex());
}

TEST(KeystoreNameTest, CaseVariantsShareAFileName) {
  // The expected names come from b3sum over the lower-cased texts.
  EXPECT_EQ(file_name("alice@example.com"), "keystore_b0592e381d5b6b5b.menc");
  EXPECT_EQ(file_name("ALICE@Example.COM"), "keystore_b0592e381d5b6b5b.menc");
  // The literal is split because a hex escape takes every hex digit that follows: \x9fe would be
  // read as one value.
  EXPECT_EQ(file_name("stra\xc3\x9f"
                      "e@example.com"),
            "keystore_14db1a2624a7cd63.menc");  // straße
  // Lower-casing turns ẞ into ß and not into ss, so both spellings share a name.
  EXPECT_EQ(file_name("STRA\xe1\xba\x9e"
                      "E@EXAMPLE.COM"),
            "keystore_14db1a2624a7cd63.menc");  // STRAẞE
  // Ä and ä, Σ and σ: not only ASCII letters are folded.
  EXPECT_EQ(file_name("\xc3\x84rger"), file_name("\xc3\xa4rger"));
  EXPECT_EQ(file_name("\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1"),
            file_name("\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1"));
  // Anything but case makes a different name.
  EXPECT_NE(file_name("alice@example.com"), file_name("alice@example.co"));
  EXPECT_NE(file_name("alice@example.com"), file_name(" alice@example.com"));
  // Empty text is no error and still gives 16 hex digits.
  EXPECT_TRUE(std::regex_match(file_name(""), std::regex("keystore_[0-9a-f]{16}\\.menc")));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // All five variables are saved and unset first, so a value from the surrounding environment
  // cannot win over the ones under test. A name in values has to be one of the five, since the
  // destructor restores just those.
  explicit ScopedEnv(const std::vector<std::pair<const char*, std::string>>& values) {
    for (const char* name :
         {"TAVOKU_DATA_DIR", "APPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME"}) {
      const char* old = std::getenv(name);
      // The text is copied at once, because the pointer from getenv may become invalid when the
      // environment changes. nullopt marks a variable that was unset, which is not the same as
      // empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values)
      setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(KeystoreTest, DataFolderFollowsTheVariablesInOrder) {
  const std::string d = dir_.string();
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    fs::path expected;
  };
  // The pairs show which variable wins: TAVOKU_DATA_DIR over APPDATA, APPDATA over USERPROFILE,
  // and USERPROFILE or XDG_CONFIG_HOME over HOME. The first is taken as the folder itself, the
  // others get a subfolder.
  const Case cases[] = {
      {{{"TAVOKU_DATA_DIR", d + "/custom"}, {"APPDATA", d + "/roaming"}}, dir_ / "custom"},
      // Used as it stands: no check for "..".
      {{{"TAVOKU_DATA_DIR", d + "/a/../b"}}, fs::path(d + "/a/../b")},
      {{{"APPDATA", d + "/roaming"}, {"USERPROFILE", d + "/profile"}}, dir_ / "roaming" / "tavoku"},
      {{{"USERPROFILE", d + "/profile"}, {"HOME", d + "/home"}}, dir_ / "profile" / "tavoku"},
      {{{"XDG_CONFIG_HOME", d + "/xdg"}, {"HOME", d + "/home"}}, dir_ / "xdg" / "tavoku"},
      {{{"HOME", d + "/home"}}, dir_ / "home" / ".config" / "tavoku"},
      // Not valid UTF-8: ignored like an unset variable.
      {{{"TAVOKU_DATA_DIR", d + "/\xff"}, {"HOME", d + "/home"}},
       dir_ / "home" / ".config" / "tavoku"},
  };
  for (const auto& c : cases) {
    // Has to live to the end of the pass, so that path_for sees the same variables as data_dir.
    const ScopedEnv scoped(c.env);
    const fs::path dir = data_dir();
    // Paths are compared by their text, so "a/../b" shortened to "b" would fail here.
    EXPECT_EQ(dir, c.expected);
    // The test makes none of these folders itself, so data_dir has to create them.
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(path_for("Bob"), c.expected / file_name("bob"));
  }
}

}  // namespace
}  // namespace tavoku::core::keystore
