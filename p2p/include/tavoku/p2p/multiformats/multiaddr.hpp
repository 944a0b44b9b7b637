#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p {

// The multiaddr protocols this library reads and writes, by their codes.
enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Udp = 273,
  Ip6 = 41,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  P2p = 421,
  P2pCircuit = 290,
  QuicV1 = 461,
};

// One protocol of an address with its value in binary form: 4 or 16 address
// bytes, a big-endian port, a peer id multihash, a domain name; empty for
// protocols without a value.
struct Component {
  Protocol protocol;
  core::Bytes value;

  friend bool operator==(const Component&, const Component&) = default;
};

// A multiaddress, kept both as components and in its binary form.
class Multiaddr {
 public:
  Multiaddr() = default;

  // Parses the text form ("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW..."). Fails
  // with InvalidArgument naming what is wrong.
  static Result<Multiaddr> parse(std::string_view text);
  // Parses the binary form, as carried by identify. Fails with Protocol.
  static Result<Multiaddr> from_bytes(core::ByteView bytes);
  static Multiaddr from_components(std::vector<Component> components);

  std::string to_string() const;
  core::Bytes to_bytes() const;
  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  bool has(Protocol protocol) const;

  // The peer id of the last /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // This address with a trailing /p2p component removed.
  Multiaddr without_peer_id() const;
  // This address followed by other's components.
  Multiaddr encapsulate(const Multiaddr& other) const;
  Multiaddr with_peer_id(const PeerId& id) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}
  std::vector<Component> components_;
};

// Addresses longer than this (binary) are refused by both parsers.
inline constexpr std::size_t kMaxMultiaddrLen = 1024;

}  // namespace tavoku::p2p
