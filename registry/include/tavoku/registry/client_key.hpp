#pragma once

#include <boost/asio/ip/address.hpp>
#include <span>
#include <string>
#include <string_view>

namespace tavoku::registry {

// The key under which the per-address limits count a client. An IPv4
// address counts as itself, also when it arrives IPv4-mapped on a
// dual-stack socket; an IPv6 address counts by its /64 prefix, written
// "2001:db8:1:2::/64", since one host commonly holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

// Whether `peer` is one of `trusted_proxies` (IPv4-mapped or not).
bool is_trusted_proxy(const boost::asio::ip::address& peer,
                      std::span<const boost::asio::ip::address> trusted_proxies);

// The key of the client behind a request that came from `peer`. When `peer`
// is one of `trusted_proxies`, the client is the last address of
// `forwarded_for` (the X-Forwarded-For values, in order, joined by commas):
// the one that proxy saw and added. Anyone else's header is ignored, and so
// is one a trusted proxy sent empty or unreadable: the key is then the
// peer's own.
std::string forwarded_client_key(const boost::asio::ip::address& peer,
                                 std::span<const boost::asio::ip::address> trusted_proxies,
                                 std::string_view forwarded_for);

}  // namespace tavoku::registry
