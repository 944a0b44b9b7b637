/*
 * Turns the command line into a Config, or into a message naming the option that failed.
 * parse_command_line walks the arguments once and writes each accepted value straight into a
 * default Config; the first bad option or value ends the parse and drops what was gathered. Ranged
 * numbers go through parse_number, and the plain counts share one table in count_option. The
 * defaults quoted in usage_text are plain text, so a default changed in Config has to be changed
 * there as well.
 */
#include "tavoku/registry/config.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <limits>
#include <string_view>

namespace tavoku::registry {
namespace {

// The 65th --trusted-proxy is refused with the same message as a malformed address.
constexpr std::size_t kMaxTrustedProxies = 64;

// Accepts text only if all of it is a decimal number from min to max, both included. out is
// written on success alone, so a refused value leaves the old one in place. T also sets the
// overflow limit: "70000" read as uint16_t is an error, not a wrapped 4464.
template <class T>
bool parse_number(std::string_view text, T& out, T min, T max) {
  T value{};
  // from_chars skips no spaces and takes no plus sign; for the unsigned types used here it takes
  // no minus either.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end catches trailing text: "80x" yields 80 but stops at the x. Empty text already
  // fails in from_chars.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// The limits set by a plain count; nullptr for any other option.
std::size_t* count_option(ServiceLimits& limits, std::string_view option) {
  // The pointers lead into the caller's limits, so the table is built anew on each call and a
  // result lasts only as long as that object.
  const std::pair<std::string_view, std::size_t*> options[] = {
      {"--signed-calls-per-minute", &limits.signed_calls_per_minute},
      {"--friend-requests-per-hour", &limits.friend_requests_per_hour},
      {"--pending-requests", &limits.pending_requests_per_account},
      {"--sockets-per-account", &limits.sockets.per_account},
      {"--sockets-per-address", &limits.sockets.per_address},
      {"--max-sockets", &limits.sockets.total},
  };
  for (const auto& [name, limit] : options) {
    if (name == option) return limit;
  }
  // Lets parse_command_line fall through to its unknown-option branch.
  return nullptr;
}

}  // namespace

std::string usage_text() {
  return R"(usage: tavoku-registry [options]

  --port N                    port to listen on (default 3000; 0 picks a free one)
  --bind ADDRESS              address to listen on (default 0.0.0.0)
  --trusted-proxy ADDRESS     a reverse proxy in front of the registry (repeatable):
                              for requests from it, the client address is the last
                              one in X-Forwarded-For
  --db PATH|URI               SQLite database file (default tavoku-registry.db;
                              :memory: keeps nothing), or a PostgreSQL database
                              as a postgres:// or postgresql:// URI, which
                              several processes may share
  --db-connections N          connections to PostgreSQL per process (default 16;
                              half as many calls run at once)
  --secret-file PATH          the server secret (default: the database path
                              followed by .secret; created when missing).
                              Required with PostgreSQL: every process sharing
                              the database needs the same file
  --mailer console|smtp       how codes are sent (default console: printed on
                              stdout). smtp reads TAVOKU_SMTP_URL, TAVOKU_SMTP_FROM,
                              TAVOKU_SMTP_USER and TAVOKU_SMTP_PASSWORD
  --threads N                 threads serving requests (default: one per processor)
  --idle-timeout SECONDS      time a client has to send a whole request, and the
                              longest a kept-alive connection may idle (default 30);
                              a notification socket silent this long is pinged, and
                              closed when it stays silent as long again
  --codes-per-address-hour N  codes to one address per hour (default 5)
  --codes-per-client-hour N   sign-up attempts and codes asked for by one client
                              address per hour (default 20)
  --signed-calls-per-minute N signed calls per account per minute (default 120)
  --friend-requests-per-hour N
                              friend requests one account sends per hour (default 30)
  --pending-requests N        one account's friend requests awaiting an answer
                              (default 100)
  --sockets-per-account N     notification sockets per account (default 8)
  --sockets-per-address N     notification sockets per client address (default 128)
  --max-sockets N             notification sockets in all (default 10000)
  --help                      this text

Client addresses are IPv4 addresses, or the /64 an IPv6 address belongs to.
Without --trusted-proxy, X-Forwarded-For is ignored.

Logs go to stderr (filter with TAVOKU_LOG, e.g. TAVOKU_LOG=debug); stdout carries
{"event":"listening","port":N} and, with the console mailer, the codes.
)";
}

// Expects args without the program name. A repeated option overwrites its earlier value, except
// --trusted-proxy, which adds to the list.
std::expected<Config, std::string> parse_command_line(std::span<const char* const> args) {
  Config config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    // Tested first because help takes no value. Parsing goes on afterwards, so "--help --port x"
    // is still an error.
    if (option == "--help" || option == "-h") {
      config.help = true;
      continue;
    }
    // All other options take a value, so this can be checked before the name is looked at.
    if (i + 1 >= args.size())
      return std::unexpected("option " + std::string(option) + " needs a value");
    // The next argument is taken as it stands, even if it starts with dashes; the increment keeps
    // it from being read as an option.
    const std::string_view value = args[++i];
    const auto bad = [&] {
      return std::unexpected("invalid value for " + std::string(option) + ": " +
                             std::string(value));
    };
    if (option == "--port") {
      // The type is spelled out because the int bounds would otherwise clash with the type of the
      // port when T is deduced.
      if (!parse_number<std::uint16_t>(value, config.http.port, 0, 65535)) return bad();
    } else if (option == "--trusted-proxy") {
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(value, ec);
      if (ec || config.http.trusted_proxies.size() >= kMaxTrustedProxies) return bad();
      config.http.trusted_proxies.push_back(address);
    } else if (option == "--bind") {
      // Not checked here: HttpServer::start parses the address and reports a bad one.
      config.http.bind = value;
    } else if (option == "--db") {
      if (value.empty()) return bad();
      config.database = value;
    } else if (option == "--db-connections") {
      // Two is the least because run starts one call thread per two connections, and a call may
      // hold both.
      if (!parse_number<std::size_t>(value, config.db_connections, 2, 1000)) return bad();
    } else if (option == "--secret-file") {
      // An empty secret_file means "not given" to run, so an empty value can't be let through.
      if (value.empty()) return bad();
      config.secret_file = value;
    } else if (option == "--mailer") {
      if (value == "console") {
        config.mailer = MailerKind::Console;
      } else if (value == "smtp") {
        config.mailer = MailerKind::Smtp;
      } else {
        return bad();
      }
    } else if (option == "--threads") {
      // Zero is refused because run reads it as "one per processor".
      if (!parse_number<unsigned>(value, config.threads, 1, 256)) return bad();
    } else if (option == "--idle-timeout") {
      unsigned seconds = 0;
      if (!parse_number<unsigned>(value, seconds, 1, 3600)) return bad();
      config.http.request_timeout = std::chrono::seconds(seconds);
      // One option sets two limits. With 30, a request gets 30 seconds and a socket 60: silent for
      // the first half, it is pinged, and after the second it is closed.
      config.http.ws.idle_timeout = std::chrono::seconds(2 * seconds);
    } else if (option == "--codes-per-address-hour") {
      if (!parse_number<std::size_t>(value, config.limits.codes_per_address_hour, 1, 1000000)) {
        return bad();
      }
    } else if (option == "--codes-per-client-hour") {
      if (!parse_number<std::size_t>(value, config.limits.codes_per_client_hour, 1, 1000000)) {
        return bad();
      }
    } else if (auto* limit = count_option(config.limits, option)) {
      // limit points into config.limits, so the parsed count lands there directly.
      if (!parse_number<std::size_t>(value, *limit, 1, 10000000)) return bad();
    } else {
      return std::unexpected("unknown option " + std::string(option));
    }
  }
  return config;
}

}  // namespace tavoku::registry
