#include "tavoku/node/bootstrap_relays.hpp"

#include <cstdlib>
#include <string>

#include "tavoku/core/log.hpp"
#include "tavoku/core/utf8.hpp"
#include "tavoku/node/build_settings.hpp"

namespace tavoku::node {
namespace {

constexpr const char* kLogTarget = "tavoku_core::node";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<p2p::Multiaddr> parse_list(std::string_view text) {
  std::vector<p2p::Multiaddr> out;
  for (;;) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto address = p2p::Multiaddr::parse(piece)) out.push_back(std::move(*address));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::vector<p2p::Multiaddr> builtin_relay_addresses() {
  return parse_list(kBuiltinRelayAddresses);
}

std::vector<p2p::Multiaddr> relay_addresses_from(std::optional<std::string_view> value) {
  if (value && core::is_valid_utf8(*value)) {
    auto parsed = parse_list(*value);
    if (!parsed.empty()) return parsed;
    TLOG(WARN, kLogTarget,
         "TAVOKU_RELAY_ADDRS set but contains no valid multiaddrs, using defaults");
  }
  return builtin_relay_addresses();
}

std::vector<p2p::Multiaddr> bootstrap_relay_addresses() {
  const char* value = std::getenv("TAVOKU_RELAY_ADDRS");
  return relay_addresses_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::set<p2p::PeerId> bootstrap_relay_peer_ids() {
  std::set<p2p::PeerId> out;
  for (const auto& address : bootstrap_relay_addresses()) {
    if (auto peer = address.peer_id()) out.insert(*peer);
  }
  return out;
}

}  // namespace tavoku::node
