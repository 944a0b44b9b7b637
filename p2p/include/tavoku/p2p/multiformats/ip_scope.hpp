#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "tavoku/p2p/multiformats/multiaddr.hpp"

namespace tavoku::p2p {

// Which addresses count as reachable from anywhere on the internet.
struct AddressScope {
  // The three IPv4 documentation ranges (192.0.2.0/24, 198.51.100.0/24,
  // 203.0.113.0/24) and 2001:db8::/32 are routed nowhere, so they are not
  // global. A network built for tests out of them sets this to let NAT
  // detection and port mapping treat them as the internet they stand for.
  bool documentation_is_global = false;
  // Loopback (127.0.0.0/8, ::1) never leaves the machine. Tests that stand
  // several hosts up on one machine set this so that NAT detection treats
  // loopback as the internet.
  bool loopback_is_global = false;
};

// The IP address a multiaddress starts with (/ip4 or /ip6), if any.
std::optional<boost::asio::ip::address> leading_ip(const Multiaddr& address);

// True for a unicast address outside every special-purpose range
// (private, shared, loopback, link-local, documentation, benchmarking,
// reserved, multicast; IPv6 unique-local and the IPv4-mapped forms of
// those).
bool is_global(const boost::asio::ip::address& ip, AddressScope scope = {});
// True when the address starts with a global IP.
bool is_global(const Multiaddr& address, AddressScope scope = {});

}  // namespace tavoku::p2p
