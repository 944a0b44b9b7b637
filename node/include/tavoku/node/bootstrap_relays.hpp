#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::node {

// The relay list built into the program (a build setting; by default the
// development relay on this machine).
std::vector<p2p::Multiaddr> builtin_relay_addresses();

// The relays the node uses: TAVOKU_RELAY_ADDRS when it holds at least one
// valid multiaddress (comma-separated, white space trimmed, invalid pieces
// skipped), else the built-in list. Never empty. Read afresh on each call.
std::vector<p2p::Multiaddr> bootstrap_relay_addresses();
// The same rule for a given value of the variable (nullopt: unset).
std::vector<p2p::Multiaddr> relay_addresses_from(std::optional<std::string_view> value);

// The peer ids the relay list names (addresses without one add nothing).
std::set<p2p::PeerId> bootstrap_relay_peer_ids();

}  // namespace tavoku::node
