/*
 * Decides whether an IP address, or a multiaddr that starts with one, counts as globally
 * reachable. The multiaddr form extracts the leading IP and hands it to the IP form, which splits
 * by family. AddressScope can make documentation and loopback ranges count as global; other
 * special ranges stay non-global whatever it says.
 */
#include "tavoku/p2p/multiformats/ip_scope.hpp"

#include <array>
#include <cstdint>

namespace tavoku::p2p {
namespace {

namespace ip = boost::asio::ip;

// The bits of base below prefix must be zero, or the masked comparison in is_global_v4 can't
// match.
struct V4Range {
  std::uint32_t base;
  int prefix;
  bool documentation = false;
  bool loopback = false;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// IANA's IPv4 special-purpose registry, the ranges not globally reachable,
// plus multicast and the limited broadcast address.
constexpr std::array kSpecialV4{
    V4Range{v4(0, 0, 0, 0), 8},
    V4Range{v4(10, 0, 0, 0), 8},
    V4Range{v4(100, 64, 0, 0), 10},
    V4Range{v4(127, 0, 0, 0), 8, false, true},
    V4Range{v4(169, 254, 0, 0), 16},
    V4Range{v4(172, 16, 0, 0), 12},
    V4Range{v4(192, 0, 0, 0), 24},
    V4Range{v4(192, 0, 2, 0), 24, true},
    V4Range{v4(192, 88, 99, 0), 24},
    V4Range{v4(192, 168, 0, 0), 16},
    V4Range{v4(198, 18, 0, 0), 15},
    V4Range{v4(198, 51, 100, 0), 24, true},
    V4Range{v4(203, 0, 113, 0), 24, true},
    V4Range{v4(224, 0, 0, 0), 4},
    V4Range{v4(240, 0, 0, 0), 4},
};

// The ranges don't overlap, so the first match settles the answer and the table's order doesn't
// matter.
bool is_global_v4(const ip::address_v4& address, AddressScope scope) {
  const std::uint32_t value = address.to_uint();
  for (const auto& range : kSpecialV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((value & mask) != range.base) continue;
    return (range.documentation && scope.documentation_is_global) ||
           (range.loopback && scope.loopback_is_global);
  }
  return true;
}

bool is_global_v6(const ip::address_v6& address, AddressScope scope) {
  if (address.is_v4_mapped())
    return is_global_v4(ip::make_address_v4(ip::v4_mapped, address), scope);
  if (address.is_loopback()) return scope.loopback_is_global;
  const auto bytes = address.to_bytes();
  // Only 2000::/3 is assigned for global unicast.
  if ((bytes[0] & 0xe0) != 0x20) return false;
  if (bytes[0] == 0x20 && bytes[1] == 0x01) {
    // 2001:db8::/32, documentation.
    if (bytes[2] == 0x0d && bytes[3] == 0xb8) return scope.documentation_is_global;
    // 2001::/23, IETF protocol assignments (Teredo, benchmarking, ORCHID).
    if (bytes[2] < 0x02) return false;
  }
  // 2002::/16, 6to4 relays: reachable only through an IPv4 address.
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return false;
  return true;
}

}  // namespace

// Looks at the first component only, so a relayed address yields the relay's IP, and one that
// starts with a domain name yields nullopt.
std::optional<boost::asio::ip::address> leading_ip(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return std::nullopt;
  const auto& first = parts.front();
  // The size test keeps the copy within the fixed array, since Multiaddr::from_components takes
  // values unchecked.
  if (first.protocol == Protocol::Ip4 && first.value.size() == 4) {
    ip::address_v4::bytes_type bytes{};
    std::copy(first.value.begin(), first.value.end(), bytes.begin());
    return ip::address(ip::address_v4(bytes));
  }
  if (first.protocol == Protocol::Ip6 && first.value.size() == 16) {
    ip::address_v6::bytes_type bytes{};
    std::copy(first.value.begin(), first.value.end(), bytes.begin());
    return ip::address(ip::address_v6(bytes));
  }
  return std::nullopt;
}

bool is_global(const boost::asio::ip::address& ip, AddressScope scope) {
  return ip.is_v4() ? is_global_v4(ip.to_v4(), scope) : is_global_v6(ip.to_v6(), scope);
}

bool is_global(const Multiaddr& address, AddressScope scope) {
  const auto ip = leading_ip(address);
  // Without a leading IP the answer is false; names are not resolved here.
  return ip && is_global(*ip, scope);
}

}  // namespace tavoku::p2p
