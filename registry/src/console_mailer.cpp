#include <mutex>
#include <nlohmann/json.hpp>

#include "tavoku/registry/mailer.hpp"

namespace tavoku::registry {
namespace {

class ConsoleMailer final : public Mailer {
 public:
  explicit ConsoleMailer(std::FILE* out) : out_(out) {}

  void send_code(const std::string& to, const VerificationCode& code) override {
    // This line is the console mailer's whole purpose: the one place a code
    // is shown. Logs never carry it.
    nlohmann::ordered_json line;
    line["event"] = "mail";
    line["to"] = to;
    line["code"] = std::string(reinterpret_cast<const char*>(code.data()), code.size());
    auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Mailer> make_console_mailer(std::FILE* out) {
  return std::make_unique<ConsoleMailer>(out);
}

}  // namespace tavoku::registry
