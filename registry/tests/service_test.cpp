// What the integration tests cannot wait for: the service's answers once
// ten minutes have passed, with the clock in the test's hand.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/sqlite_storage.hpp"

namespace tavoku::registry {
namespace {

class FakeClock final : public core::Clock {
 public:
  std::uint64_t now_ms() const override { return seconds * 1000; }
  std::uint64_t seconds = 1'700'000'000;
};

class CapturingMailer final : public Mailer {
 public:
  void send_code(const std::string&, const VerificationCode& code) override {
    last = std::string(reinterpret_cast<const char*>(code.data()), code.size());
  }
  std::string last;
};

class NoSockets final : public Notifier {
 public:
  void notify(AccountId, std::string) override {}
  bool is_online(AccountId) const override { return false; }
};

class ServiceTest : public ::testing::Test {
 protected:
  ApiReply post(std::string_view path, const nlohmann::json& body) {
    const auto text = body.dump();
    return service_.handle({"POST", path, text, "127.0.0.1"});
  }
  ApiReply verify(const std::string& code) {
    const auto text = "alice@example.com:" + code + ":" + identity_.public_key_hex();
    return post("/verify", {{"email", "alice@example.com"},
                            {"code", code},
                            {"pubkey", identity_.public_key_hex()},
                            {"sig", core::to_hex(identity_.sign(core::as_bytes(text)))}});
  }
  static std::string error_of(const ApiReply& reply) {
    return nlohmann::json::parse(reply.body).value("error", "");
  }

  FakeClock clock_;
  CapturingMailer mailer_;
  NoSockets sockets_;
  std::unique_ptr<Storage> storage_ = std::move(*open_sqlite_storage(":memory:"));
  ServerSecret secret_ = ServerSecret::from_bytes(core::SecretBytes<32>{});
  RegistryService service_{*storage_, secret_, mailer_, sockets_, clock_, ServiceLimits{}};
  core::Identity identity_ = core::Identity::generate();
};

TEST_F(ServiceTest, CodesExpireAfterTenMinutes) {
  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  const auto signup_code = mailer_.last;
  clock_.seconds += 600;
  auto reply = verify(signup_code);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_NE(error_of(reply).find("code expired"), std::string::npos);

  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  clock_.seconds += 599;
  ASSERT_EQ(verify(mailer_.last).status, 200u);

  ASSERT_EQ(post("/auth/send-code", {{"identifier", "alice"}}).status, 200u);
  const auto login_code = mailer_.last;
  clock_.seconds += 600;
  reply = post("/auth/verify-code", {{"identifier", "alice"}, {"code", login_code}});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_NE(error_of(reply).find("code expired"), std::string::npos);
}

TEST_F(ServiceTest, SweepDropsExpiredCodes) {
  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  service_.sweep();
  EXPECT_TRUE(storage_->code("register", "alice@example.com").value());
  clock_.seconds += 600;
  service_.sweep();
  EXPECT_FALSE(storage_->code("register", "alice@example.com").value());
}

}  // namespace
}  // namespace tavoku::registry
