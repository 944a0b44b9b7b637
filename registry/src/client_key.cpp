/*
 * Reduces a peer address, or the one a listed proxy forwards, to a text key: the full address for
 * IPv4, the /64 prefix for IPv6. Addresses are unmapped before they are compared or turned into
 * keys, so both notations of an IPv4 address agree.
 */
#include "tavoku/registry/client_key.hpp"

#include <algorithm>

namespace tavoku::registry {
namespace {

namespace ip = boost::asio::ip;

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // The first eight bytes of a mapped address are zero, so without this step all IPv4 clients on
    // an IPv6 socket would share one /64 key.
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string client_key(const ip::address& address) {
  const auto plain = unmapped(address);
  if (plain.is_v4()) return plain.to_v4().to_string();
  auto bytes = plain.to_v6().to_bytes();
  // One host can usually pick any address within its /64, so the lower 64 bits are dropped.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

bool is_trusted_proxy(const ip::address& peer, std::span<const ip::address> trusted_proxies) {
  const auto from = unmapped(peer);
  return std::any_of(trusted_proxies.begin(), trusted_proxies.end(),
                     [&](const ip::address& p) { return unmapped(p) == from; });
}

std::string forwarded_client_key(const ip::address& peer,
                                 std::span<const ip::address> trusted_proxies,
                                 std::string_view forwarded_for) {
  // With any other peer, or an empty list, the forwarded text is ignored, since the sender could
  // write anything there.
  if (!is_trusted_proxy(peer, trusted_proxies)) return client_key(peer);
  const auto comma = forwarded_for.rfind(',');
  // Proxies append, so the last entry is the one the listed peer added; "a, b" yields "b".
  const auto last =
      trimmed(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
  boost::system::error_code ec;
  const auto client = ip::make_address(last, ec);
  // Empty or unparsable text falls back to the proxy's own key, which such clients then share.
  if (ec) return client_key(peer);
  return client_key(client);
}

}  // namespace tavoku::registry
