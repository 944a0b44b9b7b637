#include "update_core.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "update_test_support.hpp"

namespace tavoku::app::update {
namespace {

using namespace testing_support;

std::array<std::uint8_t, 64> hash_of(const std::string& text) {
  FileHash h;
  h.update(core::as_bytes(text));
  return h.finish();
}

// Flips one character of line `line` (0-based) at `column` of a .minisig
// file, keeping it valid base64 where it was.
std::string flip(std::string text, int line, std::size_t column) {
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i)
    pos = text.find('\n', pos) + 1;
  char& c = text[pos + column];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("minisign");
    key_ = make_key(dir_, "release");
    package_ = dir_ / "package";
    write_file(package_, std::string(100000, 'p') + "end");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  KeyPair key_;
  fs::path package_;
};

TEST_F(MinisignTest, AcceptsWhatMinisignSignsWithTheSameKeyBothAsSettingAndLine) {
  const auto from_setting = parse_public_key_setting(b64(key_.public_file_text()));
  const auto from_line = parse_public_key_line(key_.key_line());
  ASSERT_TRUE(from_setting) << from_setting.error();
  ASSERT_TRUE(from_line) << from_line.error();
  EXPECT_EQ(from_setting->key, from_line->key);
  EXPECT_EQ(from_setting->key_id, from_line->key_id);
  EXPECT_EQ(b64(key_.public_file_text()).size(), 152u);

  const auto signature = parse_signature(sign(key_, package_, false, "timestamp:1 file:package"));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:package");
  EXPECT_EQ(verify(*from_setting, *signature, hash_of(read_file(package_))), std::nullopt);
  // The tool agrees that this is a good signature.
  EXPECT_EQ(run("minisign -V -P '" + key_.key_line() + "' -x '" + package_.string() +
                ".minisig' -m '" + package_.string() + "'"),
            0);
}

TEST_F(MinisignTest, RefusesEveryTamperedPiece) {
  const auto key = *parse_public_key_line(key_.key_line());
  const std::string good = sign(key_, package_);
  const auto content_hash = hash_of(read_file(package_));
  const KeyPair other = make_key(dir_, "other");
  const std::string by_other = sign(other, package_);
  // The other key's bytes under the release key's id: only the signature
  // check can tell.
  PublicKey impostor = *parse_public_key_line(other.key_line());
  impostor.key_id = key.key_id;

  struct Case {
    const char* what;
    std::string minisig;
    PublicKey key;
    std::array<std::uint8_t, 64> hash;
    std::string problem;
  };
  const Case cases[] = {
      {"changed package", good, key, hash_of(read_file(package_) + "x"),
       "the package signature does not match"},
      {"changed signature bytes", flip(good, 1, 40), key, content_hash,
       "the package signature does not match"},
      {"changed trusted comment", flip(good, 2, 20), key, content_hash,
       "the signature's trusted comment does not match"},
      {"changed global signature", flip(good, 3, 10), key, content_hash,
       "the signature's trusted comment does not match"},
      {"signed by another key", by_other, key, content_hash,
       "the package was signed with a different key"},
      {"another key claiming our id", good, impostor, content_hash,
       "the package signature does not match"},
  };
  for (const auto& c : cases) {
    const auto signature = parse_signature(c.minisig);
    ASSERT_TRUE(signature) << c.what << ": " << signature.error();
    EXPECT_EQ(verify(c.key, *signature, c.hash), c.problem) << c.what;
  }
}

TEST_F(MinisignTest, RefusesLegacyAndMalformedSignatureFiles) {
  const std::string good = sign(key_, package_);
  const std::string legacy = sign(key_, package_, true);
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {legacy, "legacy (not prehashed) signatures are not accepted"},
      {"", "malformed signature file"},
      {good.substr(0, good.rfind("trusted comment")), "malformed signature file"},
      {"untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n", "malformed signature"},
      {flip(good, 0, 0), "malformed signature file"},
      {"untrusted comment: x\n" + b64("XY" + std::string(72, 'k')) + "\ntrusted comment: y\n" +
           b64(std::string(64, 'g')) + "\n",
       "unknown signature algorithm"},
      {"untrusted comment: x\n" + b64("ED" + std::string(72, 'k')) + "\ntrusted comment: y\n" +
           b64(std::string(63, 'g')) + "\n",
       "malformed global signature"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.problem) << c.text;
  }
}

TEST(PublicKeyTest, RefusesMalformedKeys) {
  const std::string line = b64("Ed" + std::string(8, 'i') + std::string(32, 'k'));
  ASSERT_TRUE(parse_public_key_line(line));
  struct Case {
    std::string setting;
    std::string problem;
  };
  const Case cases[] = {
      {"not base64!", "public key setting is not base64"},
      {b64(line), "public key setting is not a minisign public-key file"},
      {b64("untrusted comment: k\n"), "public key setting is not a minisign public-key file"},
      {b64("untrusted comment: k\n" + b64("Ed" + std::string(39, 'k')) + "\n"),
       "malformed public key"},
      {b64("untrusted comment: k\n" + b64("ED" + std::string(40, 'k')) + "\n"),
       "public key is not an Ed25519 minisign key"},
      {b64("untrusted comment: k\r\n" + line + "\r\n"), ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_public_key_setting(c.setting);
    if (c.problem.empty()) {
      EXPECT_TRUE(parsed) << c.setting;
    } else {
      ASSERT_FALSE(parsed) << c.setting;
      EXPECT_EQ(parsed.error(), c.problem) << c.setting;
    }
  }
}

TEST(VersionTest, OrdersAsSemanticVersioning) {
  const char* ascending[] = {"0.0.1",       "0.0.2",         "0.1.0",
                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.2.0",       "1.10.0",        "2.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = parse_version(ascending[i]);
    const auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(*parse_version("1.0.0+build.5"), *parse_version("1.0.0"));
  EXPECT_EQ(*parse_version("1.0.0-rc.1+x"), *parse_version("1.0.0-rc.1"));
  EXPECT_EQ(parse_version("18446744073709551615.0.0")->major,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(VersionTest, RefusesWhatIsNotAVersion) {
  for (const char* text :
       {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
        "1.0.0+", "1.0.0-a_b", "-1.0.0", "1.0.x", " 1.0.0", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
}

TEST(ManifestTest, ReadsTheFieldsForThisPlatform) {
  const auto m =
      parse_manifest(R"({"version":"0.2.0","notes":"Faster.","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"windows-x86_64":{"url":"https://a/w","signature":"c2ln"},
                 "linux-x86_64":{"url":"https://a/l","signature":"bGlu"}}})",
                     "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->notes, "Faster.");
  EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m->url, "https://a/l");
  EXPECT_EQ(m->signature, "bGlu");

  const auto bare = parse_manifest(
      R"({"version":"1.0.0","notes":null,"platforms":{"p":{"url":"u","signature":"s"}}})", "p");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->pub_date, std::nullopt);
}

TEST(ManifestTest, RefusesHostileOrBrokenManifests) {
  const std::string entry = R"("platforms":{"p":{"url":"u","signature":"s"}})";
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"", "the manifest is not a JSON object"},
      {"[1,2]", "the manifest is not a JSON object"},
      {"{\"version\":\"1.0.0\",", "the manifest is not a JSON object"},
      {std::string(40000, '[') + std::string(40000, ']'), "the manifest is too large"},
      {std::string(30000, '[') + std::string(30000, ']'), "the manifest is not a JSON object"},
      {"{\"notes\":\"" + std::string(70000, 'n') + "\"}", "the manifest is too large"},
      {"{" + entry + "}", "the manifest has no \"version\""},
      {"{\"version\":2," + entry + "}", "the manifest's \"version\" is not a string"},
      {"{\"version\":\"two\"," + entry + "}", "the manifest's version is not a semantic version"},
      {"{\"version\":\"1.0.0\",\"notes\":[]," + entry + "}",
       "the manifest's \"notes\" is not a string"},
      {"{\"version\":\"1.0.0\",\"pub_date\":5," + entry + "}",
       "the manifest's \"pub_date\" is not a string"},
      {R"({"version":"1.0.0"})", "the manifest has no \"platforms\" object"},
      {R"({"version":"1.0.0","platforms":[]})", "the manifest has no \"platforms\" object"},
      {R"({"version":"1.0.0","platforms":{"q":{"url":"u","signature":"s"}}})",
       "the manifest has no package for p"},
      {R"({"version":"1.0.0","platforms":{"p":"u"}})", "the manifest has no package for p"},
      {R"({"version":"1.0.0","platforms":{"p":{"signature":"s"}}})", "the manifest has no \"url\""},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":{}}}})",
       "the manifest's \"signature\" is not a string"},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.text, "p");
    ASSERT_FALSE(m) << c.text.substr(0, 80);
    EXPECT_EQ(m.error(), c.problem) << c.text.substr(0, 80);
  }
}

TEST(ProgressTest, TruncatesClampsAndTreatsUnknownTotalsAsZero) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::uint32_t progress;
  };
  const Case cases[] = {
      {10'000'000, 10'000'000, 100},
      {1, 3, 33},
      {2, 3, 66},
      {999, 1000, 99},
      {0, 1000, 0},
      {0, 0, 0},
      {5, 0, 4294967295u},
      {kMax, 1, 4294967295u},
      {42949672, 1, 4294967200u},
      {5, std::nullopt, 0},
      {10'000'000, std::nullopt, 0},
      {2000, 1000, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.progress)
        << c.downloaded << "/" << (c.total ? std::to_string(*c.total) : "null");
  }
  EXPECT_EQ(progress_payload(10'000'000, 10'000'000).dump(),
            R"({"downloaded":10000000,"progress":100,"total":10000000})");
  EXPECT_EQ(progress_payload(7, std::nullopt).dump(),
            R"({"downloaded":7,"progress":0,"total":null})");
}

TEST(FeedTest, BuildsTheRawFileAddressAndRefusesPlainHttpElsewhere) {
  EXPECT_EQ(feed_address("gitlab.example.org", "chat-team/tavoku app"),
            "https://gitlab.example.org/api/v4/projects/chat-team%2Ftavoku%20app/repository/files/"
            "updates%2Fupdate.json/raw?ref=main");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://gitlab.com/x", true},        {"http://127.0.0.1:8000/u", true},
      {"http://localhost:1/u", true},        {"http://[::1]:1/u", true},
      {"http://gitlab.com/x", false},        {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},         {"not a url", false},
      {"http://127.0.0.1.evil.com/", false}, {"http://127.0.0.1.evil.com:80/x", false},
      {"http://localhost.evil.com/", false}, {"http://u@127.0.0.1:5/x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!address_refusal(c.url).has_value(), c.allowed) << c.url;
}

}  // namespace
}  // namespace tavoku::app::update
