/*
 * Mails verification codes through libcurl without making the caller wait for the network.
 * send_code puts a copy of the job in a bounded queue under a mutex, and one worker thread takes
 * jobs out in order and delivers them with the lock released. A delivery that fails is logged and
 * not tried again. The settings are read from the environment and checked before a mailer is
 * built, and the constructor settles once whether the server is on this machine, which decides if
 * TLS is required.
 */
#include <curl/curl.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/registry/mailer.hpp"
#include "tavoku/registry/validation.hpp"

namespace tavoku::registry {
namespace {

constexpr const char* kTarget = "tavoku_registry::mail";
// Codes are rate limited per address and per client, so a queue this long
// only builds up when the mail server is down; then the oldest wait.
constexpr std::size_t kMaxQueued = 1000;

void wipe(std::string& text) {
  // sodium_memzero is not optimised away, as a plain memset on memory about to be freed may be.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Only an address literal is known to stay on this machine: a name, even one
// that starts with "127.", is whatever the resolver makes of it. "localhost"
// is the exception, since libcurl resolves it to the loopback itself.
bool is_loopback_host(std::string_view host) {
  // A URL writes an IPv6 host in brackets, so "[::1]" becomes "::1", the form make_address
  // accepts.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (fold_case(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  // Text that does not parse as an address counts as remote, and so requires TLS.
  return !ec && address.is_loopback();
}

// The URL's host as libcurl itself will read it, so the TLS decision and
// the connection agree.
std::string url_host(const std::string& url) {
  std::string host;
  CURLU* handle = curl_url();
  // Every failure here ends in an empty host, which the settings check refuses and
  // is_loopback_host treats as remote.
  if (handle == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    // The host text was allocated by libcurl, so it is copied first and then freed with libcurl's
    // own function.
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

std::string rfc5322_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

struct Job {
  std::string to;
  VerificationCode code;
};

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings)
      : settings_(std::move(settings)), loopback_(smtp_url_is_local(settings_.url)) {
    // Started in the constructor's body, when all members are already built, because run() uses
    // the mutex and the queue at once.
    worker_ = std::thread([this] { run(); });
  }

  ~SmtpMailer() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the worker cannot miss it between testing its condition and going
      // to sleep.
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
    // Only after the join, because a delivery still in progress reads the password.
    wipe(settings_.password);
  }

  void send_code(const std::string& to, const VerificationCode& code) override {
    {
      std::lock_guard lock(mutex_);
      // With 1000 jobs waiting the new one is dropped and the caller is not told. The job being
      // delivered has already left the queue and is not counted.
      if (queue_.size() >= kMaxQueued) {
        TLOG(WARN, kTarget, "mail queue full, dropping a code");
        return;
      }
      queue_.push_back(Job{to, code.copy()});
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping is tested before the queue, so codes still waiting at shutdown are discarded and
      // not sent.
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // A delivery can take up to 60 seconds; holding the lock that long would block send_code.
      lock.unlock();
      deliver(job);
      lock.lock();
    }
  }

  std::string message_for(const Job& job) const {
    std::string text;
    text += "Date: " + rfc5322_date() + "\r\n";
    text += "To: <" + job.to + ">\r\n";
    text += "From: Tavoku <" + settings_.from + ">\r\n";
    text += "Subject: Your Tavoku verification code\r\n";
    const auto id = core::random_array<16>();
    text += "Message-ID: <" + core::to_hex(id) + "@tavoku-registry>\r\n";
    text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    text += "Your Tavoku verification code is ";
    text.append(reinterpret_cast<const char*>(job.code.data()), job.code.size());
    text += ".\r\nIt expires in 10 minutes. If you did not ask for it, ignore this message.\r\n";
    return text;
  }

  struct Upload {
    const std::string* text;
    std::size_t offset = 0;
  };

  // libcurl calls this until it returns 0, which ends the message. With 1000 bytes of text and
  // room for 400 it returns 400, 400, 200 and then 0.
  static std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t room = size * count;
    const std::size_t left = upload->text->size() - upload->offset;
    const std::size_t n = std::min(room, left);
    std::memcpy(buffer, upload->text->data() + upload->offset, n);
    upload->offset += n;
    return n;
  }

  void deliver(const Job& job) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      TLOG(WARN, kTarget, "mail delivery failed", {{"error", "cannot create a mail client"}});
      return;
    }
    std::string message = message_for(job);
    Upload upload{&message};
    const std::string from = "<" + settings_.from + ">";
    const std::string rcpt = "<" + job.to + ">";
    curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL fails the transfer when the server offers no TLS, while CURLUSESSL_TRY goes
    // on in plain text, which is accepted only for the loopback.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, loopback_ ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    if (!settings_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl does not copy this list, nor the Upload given below, so both must last until the
    // transfer is over.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SmtpMailer::read_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      TLOG(INFO, kTarget, "code mailed");
    } else {
      TLOG(WARN, kTarget, "mail delivery failed", {{"error", curl_easy_strerror(rc)}});
    }
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    // The message holds the code in plain text.
    wipe(message);
  }

  SmtpSettings settings_;
  bool loopback_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::expected<SmtpSettings, std::string> smtp_settings_from_environment() {
  SmtpSettings settings;
  settings.url = env_text("TAVOKU_SMTP_URL");
  settings.from = env_text("TAVOKU_SMTP_FROM");
  settings.user = env_text("TAVOKU_SMTP_USER");
  settings.password = env_text("TAVOKU_SMTP_PASSWORD");
  if (!settings.url.starts_with("smtp://") && !settings.url.starts_with("smtps://")) {
    return std::unexpected(std::string("TAVOKU_SMTP_URL must be an smtp:// or smtps:// URL"));
  }
  if (url_host(settings.url).empty()) {
    return std::unexpected(std::string("TAVOKU_SMTP_URL has no host"));
  }
  if (!is_valid_email(settings.from)) {
    return std::unexpected(std::string("TAVOKU_SMTP_FROM must be a valid e-mail address"));
  }
  // deliver() sends a password only together with a user name, so this one would silently go
  // unused.
  if (settings.user.empty() && !settings.password.empty()) {
    return std::unexpected(std::string("TAVOKU_SMTP_PASSWORD is set without TAVOKU_SMTP_USER"));
  }
  return settings;
}

bool smtp_url_is_local(const std::string& url) {
  return is_loopback_host(url_host(url));
}

std::unique_ptr<Mailer> make_smtp_mailer(SmtpSettings settings) {
  static std::once_flag curl_ready;
  // Done once for the process, however many mailers are made, and before the first worker thread
  // starts.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<SmtpMailer>(std::move(settings));
}

}  // namespace tavoku::registry
