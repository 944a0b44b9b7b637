#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tavoku::registry {

// The key under which the per-address limits count a client. An IPv4
// address counts as itself, also when it arrives IPv4-mapped on a
// dual-stack socket; an IPv6 address counts by its /64 prefix, written
// "2001:db8:1:2::/64", since one host commonly holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace tavoku::registry
