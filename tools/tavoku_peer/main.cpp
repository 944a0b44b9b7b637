// tavoku-peer: the diagnostic command line over our libp2p. It prints one
// JSON object per line on standard output and logs on standard error.
//
//   tavoku-peer listen [--seed HEX64] [--listen MULTIADDR ...]
//   tavoku-peer send --to MULTIADDR/p2p/PEER --data-hex HEX [--seed HEX64]
//   tavoku-peer identify --to MULTIADDR/p2p/PEER [--seed HEX64]
//   tavoku-peer upnp [--seed HEX64] [--listen MULTIADDR ...] [--lease SECONDS]
//                    [--discovery-ms MS] [--documentation-global yes|no]
//   tavoku-peer autonat [--listen MULTIADDR ...] [--dial MULTIADDR/p2p/PEER ...]
//                       [--external MULTIADDR ...] [--probe-interval-ms N]
//                       [--scope default|loopback|documentation] [--seed HEX64]
//   tavoku-peer relay reserve RELAY_MULTIADDR/p2p/RELAY [--seed HEX64]
//   tavoku-peer kad put KEY VALUE [--dial MULTIADDR/p2p/PEER ...] [common]
//   tavoku-peer kad get KEY [--dial MULTIADDR/p2p/PEER ...] [common]
//   tavoku-peer gossip sub TOPIC [--dial MULTIADDR/p2p/PEER ...] [common]
//   tavoku-peer gossip pub TOPIC MESSAGE [--dial MULTIADDR/p2p/PEER ...]
//                          [--linger-ms MS] [common]
//   tavoku-peer mdns [--listen MULTIADDR ...] [--seed HEX64] [--kad-mode MODE]
// where [common] is [--listen MULTIADDR ...] [--seed HEX64]
//   [--kad-mode auto|client|server] [--timeout-ms MS]; listen also takes
//   --kad-mode and --topic TOPIC (repeatable), whose messages it prints.
//
// Addresses through a relay (.../p2p/RELAY/p2p-circuit/p2p/PEER) work
// wherever an address is taken.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_commands.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace {

using tavoku::tools::peer::Options;

constexpr std::string_view kUsage =
    "usage: tavoku-peer listen [--seed HEX64] [--listen MULTIADDR ...]\n"
    "       tavoku-peer send --to MULTIADDR/p2p/PEER --data-hex HEX [--seed HEX64]\n"
    "       tavoku-peer identify --to MULTIADDR/p2p/PEER [--seed HEX64]\n"
    "       tavoku-peer upnp [--seed HEX64] [--listen MULTIADDR ...] [--lease SECONDS]\n"
    "                        [--discovery-ms MS] [--documentation-global yes|no]\n"
    "       tavoku-peer autonat [--listen MULTIADDR ...] [--dial MULTIADDR/p2p/PEER ...]\n"
    "                           [--external MULTIADDR ...] [--probe-interval-ms N]\n"
    "                           [--scope default|loopback|documentation] [--seed HEX64]\n"
    "       tavoku-peer relay reserve RELAY_MULTIADDR/p2p/RELAY [--seed HEX64]\n"
    "       tavoku-peer kad put KEY VALUE [--dial MULTIADDR/p2p/PEER ...] [common]\n"
    "       tavoku-peer kad get KEY [--dial MULTIADDR/p2p/PEER ...] [common]\n"
    "       tavoku-peer gossip sub TOPIC [--dial MULTIADDR/p2p/PEER ...] [common]\n"
    "       tavoku-peer gossip pub TOPIC MESSAGE [--dial MULTIADDR/p2p/PEER ...]\n"
    "                              [--linger-ms MS] [common]\n"
    "       tavoku-peer mdns [--listen MULTIADDR ...] [--seed HEX64] [--kad-mode MODE]\n"
    "  [common]: [--listen MULTIADDR ...] [--seed HEX64] [--kad-mode auto|client|server]\n"
    "            [--timeout-ms MS]\n"
    "  listen also takes --kad-mode and --topic TOPIC (repeatable).\n";

// Logs go to standard error so standard output stays machine-readable. The
// network stack logs at info and above unless TAVOKU_LOG asks for more: a
// diagnostic tool lets its user turn the detail up.
void install_logging() {
  namespace log = tavoku::core::log;
  std::optional<log::Filter> filter(std::in_place);
  filter->add_directive("tavoku_p2p=info");
  filter->add_directive("tavoku_core::node=info");
  if (const char* env = std::getenv("TAVOKU_LOG")) filter->add_directives(env);
  const char* no_color = std::getenv("NO_COLOR");
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<log::ConsoleSink>(stderr, no_color == nullptr || !*no_color));
  log::install(std::make_unique<log::Logger>(std::move(*filter), std::move(sinks)));
}

std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
  if (argc < 2) {
    error = "missing command";
    return std::nullopt;
  }
  Options options;
  options.command = argv[1];
  int first_option = 2;
  if (options.command == "relay") {
    // relay reserve RELAY: listen through the relay.
    if (argc < 4 || std::string(argv[2]) != "reserve") {
      error = "relay takes: reserve RELAY_MULTIADDR";
      return std::nullopt;
    }
    options.command = "relay-reserve";
    options.relay = argv[3];
    first_option = 4;
  } else if (options.command == "kad" || options.command == "gossip") {
    // kad put KEY VALUE | kad get KEY | gossip sub TOPIC | gossip pub TOPIC MESSAGE
    const std::string sub = argc > 2 ? argv[2] : "";
    const bool kad = options.command == "kad";
    const int wanted = sub == "put" || sub == "pub" ? 2 : 1;
    const bool known = kad ? (sub == "put" || sub == "get") : (sub == "sub" || sub == "pub");
    if (!known || argc < 3 + wanted) {
      error = kad ? "kad takes: put KEY VALUE, or get KEY"
                  : "gossip takes: sub TOPIC, or pub TOPIC MESSAGE";
      return std::nullopt;
    }
    for (int i = 0; i < wanted; ++i)
      options.args.emplace_back(argv[3 + i]);
    if (options.args[0].empty()) {
      error = kad ? "the key must not be empty" : "the topic must not be empty";
      return std::nullopt;
    }
    options.command += "-" + sub;
    first_option = 3 + wanted;
  } else if (options.command != "listen" && options.command != "send" &&
             options.command != "identify" && options.command != "upnp" &&
             options.command != "autonat" && options.command != "mdns") {
    error = "unknown command " + options.command;
    return std::nullopt;
  }
  for (int i = first_option; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      error = "missing value for " + flag;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--seed") {
      auto seed = tavoku::core::from_hex_array<32>(value);
      if (!seed) {
        error = "--seed takes 64 hex characters";
        return std::nullopt;
      }
      options.seed = *seed;
    } else if (flag == "--listen") {
      options.listen.push_back(value);
    } else if (flag == "--to") {
      options.to = value;
    } else if (flag == "--dial") {
      options.dial.push_back(value);
    } else if (flag == "--external") {
      options.external.push_back(value);
    } else if (flag == "--probe-interval-ms") {
      char* end = nullptr;
      const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || ms > 3'600'000) {
        error = "--probe-interval-ms takes milliseconds up to an hour";
        return std::nullopt;
      }
      options.probe_interval_ms = static_cast<unsigned>(ms);
    } else if (flag == "--scope") {
      if (value != "default" && value != "loopback" && value != "documentation") {
        error = "--scope takes default, loopback or documentation";
        return std::nullopt;
      }
      options.scope = value;
    } else if (flag == "--data-hex") {
      auto data = tavoku::core::from_hex(value);
      if (!data) {
        error = "--data-hex takes hex characters";
        return std::nullopt;
      }
      options.data = std::move(*data);
    } else if (flag == "--lease" || flag == "--discovery-ms") {
      const auto number = parse_count(value);
      if (!number || *number > 86'400'000) {
        error = flag + " takes a whole number";
        return std::nullopt;
      }
      if (flag == "--lease") {
        options.lease = std::chrono::seconds(*number);
      } else {
        options.discovery_wait = std::chrono::milliseconds(*number);
      }
    } else if (flag == "--kad-mode") {
      if (value != "auto" && value != "client" && value != "server") {
        error = "--kad-mode takes auto, client or server";
        return std::nullopt;
      }
      options.kad_mode = value;
    } else if (flag == "--topic") {
      options.topics.push_back(value);
    } else if (flag == "--timeout-ms" || flag == "--linger-ms") {
      const auto number = parse_count(value);
      if (!number || *number > 3'600'000) {
        error = flag + " takes milliseconds up to an hour";
        return std::nullopt;
      }
      (flag == "--timeout-ms" ? options.timeout : options.linger) =
          std::chrono::milliseconds(*number);
    } else if (flag == "--documentation-global") {
      if (value != "yes" && value != "no") {
        error = "--documentation-global takes yes or no";
        return std::nullopt;
      }
      options.documentation_is_global = value == "yes";
    } else {
      error = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if ((options.command == "send" || options.command == "identify") && options.to.empty()) {
    error = "--to is required";
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = parse(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "tavoku-peer: %s\n%.*s", error.c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  install_logging();
  boost::asio::io_context io(1);
  int exit_code = 1;
  boost::asio::co_spawn(io, tavoku::tools::peer::run(io, std::move(*options)),
                        [&](std::exception_ptr e, int code) {
                          if (e) std::rethrow_exception(e);
                          exit_code = code;
                          io.stop();
                        });
  io.run();
  return exit_code;
}
