/*
 * Turns the relay's command line into RelayOptions and writes the matching usage text.
 * parse_options starts from the defaults and applies the arguments from left to right, stopping at
 * the first error. The numeric server limits live in one table, which parse_options searches by
 * flag and usage() walks for its help lines, so a new row serves both. Repeated --listen flags add
 * up, while for other options the last value wins.
 */
#include "tavoku/relay/relay_options.hpp"

#include <charconv>
#include <functional>

#include "tavoku/p2p/multiformats/multiaddr.hpp"

namespace tavoku::relay {
namespace {

// The whole text must be one unsigned decimal number. from_chars takes no sign or leading space,
// so "-1" fails; "12x" stops before the end and fails; a number beyond 64 bits sets ec. Empty text
// gives nullopt as well.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// One numeric option: its flag, what it sets, and its help line.
struct Numeric {
  const char* flag;
  const char* help;
  // usage() calls get on a default config to print the default; parse_options calls set on the one
  // being filled. Both speak in plain 64-bit numbers, with durations converted to and from
  // seconds.
  std::function<std::uint64_t(const p2p::relay::RelayServerConfig&)> get;
  std::function<void(p2p::relay::RelayServerConfig&, std::uint64_t)> set;
};

const std::vector<Numeric>& numeric_options() {
  using Config = p2p::relay::RelayServerConfig;
  // Built on the first call and kept for the whole run, so the returned reference and iterators
  // into it stay valid.
  static const std::vector<Numeric> options = {
      {"--reservation-ttl", "seconds a reservation lasts unless renewed",
       [](const Config& c) { return static_cast<std::uint64_t>(c.reservation_ttl.count()); },
       [](Config& c, std::uint64_t v) { c.reservation_ttl = std::chrono::seconds(v); }},
      {"--max-reservations", "reservations held at once",
       [](const Config& c) { return c.max_reservations; },
       [](Config& c, std::uint64_t v) { c.max_reservations = v; }},
      {"--max-reservations-per-peer", "reservations of one peer (one per connection)",
       [](const Config& c) { return c.max_reservations_per_peer; },
       [](Config& c, std::uint64_t v) { c.max_reservations_per_peer = v; }},
      {"--max-reservations-per-ip", "reservations of the peers of one IP address",
       [](const Config& c) { return c.max_reservations_per_ip; },
       [](Config& c, std::uint64_t v) { c.max_reservations_per_ip = v; }},
      {"--max-circuits", "circuits relayed at once", [](const Config& c) { return c.max_circuits; },
       [](Config& c, std::uint64_t v) { c.max_circuits = v; }},
      {"--max-circuits-per-peer", "circuits with one peer at either end",
       [](const Config& c) { return c.max_circuits_per_peer; },
       [](Config& c, std::uint64_t v) { c.max_circuits_per_peer = v; }},
      {"--circuit-duration", "seconds before a circuit is reset (0: no limit)",
       [](const Config& c) { return static_cast<std::uint64_t>(c.circuit_duration.count()); },
       [](Config& c, std::uint64_t v) { c.circuit_duration = std::chrono::seconds(v); }},
      {"--circuit-data-limit", "bytes each direction of a circuit may carry (0: no limit)",
       [](const Config& c) { return c.circuit_data_limit; },
       [](Config& c, std::uint64_t v) { c.circuit_data_limit = v; }},
      {"--circuit-bytes-per-second", "bytes per second in each direction of a circuit (0: no cap)",
       [](const Config& c) { return c.circuit_bytes_per_second; },
       [](Config& c, std::uint64_t v) { c.circuit_bytes_per_second = v; }},
  };
  return options;
}

}  // namespace

std::expected<RelayOptions, std::string> parse_options(const std::vector<std::string>& args) {
  RelayOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Tested before the value check because it takes no value. Parsing goes on afterwards, so
    // "--help --bogus" is still an error.
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected("missing value for " + flag);
    // Steps past the value, and the loop's own increment then reaches the next flag. The value is
    // taken as it stands, even if it looks like a flag.
    const std::string& value = args[++i];
    if (flag == "--listen") {
      // Parsed only to report a bad address early; the text itself is what is stored.
      if (auto parsed = p2p::Multiaddr::parse(value); !parsed) {
        return std::unexpected("--listen: " + parsed.error().text());
      }
      options.listen.push_back(value);
      continue;
    }
    if (flag == "--max-connections") {
      auto count = parse_count(value);
      // Zero is refused here, whereas the options in the table accept it at this stage.
      if (!count || *count == 0) {
        return std::unexpected("--max-connections takes a whole number above 0, not " + value);
      }
      options.max_connections = *count;
      continue;
    }
    if (flag == "--key-file") {
      if (value.empty()) return std::unexpected("--key-file takes a path");
      options.key_file = value;
      continue;
    }
    const auto& numeric = numeric_options();
    auto it = std::find_if(numeric.begin(), numeric.end(),
                           [&](const Numeric& n) { return flag == n.flag; });
    if (it == numeric.end()) return std::unexpected("unknown option " + flag);
    auto count = parse_count(value);
    if (!count) return std::unexpected(flag + " takes a whole number, not " + value);
    it->set(options.server, *count);
  }
  // The table's setter accepts 0, so the final value is checked once all arguments are read.
  // "--reservation-ttl 0 --reservation-ttl 60" therefore passes.
  if (options.server.reservation_ttl.count() == 0) {
    return std::unexpected("--reservation-ttl must be at least 1 second");
  }
  // Filled in only when no --listen was given: a single --listen replaces both default addresses
  // rather than adding to them.
  if (options.listen.empty()) options.listen.assign(kDefaultListen.begin(), kDefaultListen.end());
  return options;
}

std::string usage() {
  // The printed defaults come from freshly made objects, so they follow a change to the structs
  // without an edit here.
  const p2p::relay::RelayServerConfig defaults;
  std::string out =
      "usage: tavoku-relay [--listen MULTIADDR ...] [--key-file PATH] [limits]\n"
      "  --listen MULTIADDR   where to listen (default " +
      std::string(kDefaultListen[0]) + " and " + std::string(kDefaultListen[1]) +
      "; repeat for more)\n"
      "  --key-file PATH      the relay's Ed25519 seed in hex (default relay-key.hex;\n"
      "                       created with mode 0600 when missing)\n"
      "  --max-connections N          connections held at once (default " +
      std::to_string(RelayOptions{}.max_connections) + ")\n";
  for (const auto& n : numeric_options()) {
    std::string flag = "  " + std::string(n.flag) + " N";
    // Help starts at column 31 where the flag leaves room: "  --max-circuits N" is 18 characters
    // and gets 13 spaces. "  --max-reservations-per-peer N" is already 31 long, so it grows to 32
    // to keep one space before its help.
    flag.resize(std::max<std::size_t>(flag.size() + 1, 31), ' ');
    out += flag + n.help + " (default " + std::to_string(n.get(defaults)) + ")\n";
  }
  return out;
}

}  // namespace tavoku::relay
