#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "tavoku/registry/code_book.hpp"

namespace tavoku::registry {

// Delivers verification codes by e-mail.
class Mailer {
 public:
  virtual ~Mailer() = default;
  // Hands the code to `to` over for delivery without waiting on the network;
  // a failed delivery is logged (without the code), never reported back.
  virtual void send_code(const std::string& to, const VerificationCode& code) = 0;
};

// Writes {"event":"mail","to":ADDRESS,"code":"NNNNNN"} as one line to `out`:
// for a server run alone and for tests, which read the code there.
std::unique_ptr<Mailer> make_console_mailer(std::FILE* out);

struct SmtpSettings {
  std::string url;   // smtp://host:port or smtps://host:port
  std::string from;  // the sender address
  std::string user;  // empty: no authentication
  std::string password;
};

// The settings from TAVOKU_SMTP_URL, TAVOKU_SMTP_FROM, TAVOKU_SMTP_USER and
// TAVOKU_SMTP_PASSWORD; the error names what is missing or wrong.
std::expected<SmtpSettings, std::string> smtp_settings_from_environment();

// True when the URL's host is this machine: "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1. A name is never taken for local by
// its look ("127.mail.example" is a name like any other).
bool smtp_url_is_local(const std::string& url);

// Sends through an SMTP server with libcurl, from one worker thread. The
// connection must use TLS (smtps://, or STARTTLS on smtp://) unless the
// server is on this machine (smtp_url_is_local), so the password never
// crosses a network in the clear.
std::unique_ptr<Mailer> make_smtp_mailer(SmtpSettings settings);

}  // namespace tavoku::registry
