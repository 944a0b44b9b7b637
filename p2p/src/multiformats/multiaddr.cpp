/*
 * Parses, prints and edits multiaddrs, held as a list of components that each pair a protocol with
 * its value in binary form. Text and binary input both go through the kProtocols table, which says
 * how many value bytes follow a protocol, and their values are validated before a Multiaddr is
 * built. The printing functions then rely on that and don't check again. Editing functions return
 * a new Multiaddr and leave the original alone.
 */
#include "tavoku/p2p/multiformats/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p {
namespace {

// Value sizes in bytes; kVariable marks a varint length prefix.
constexpr int kVariable = -1;

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  int size;
};

// A protocol needs a row here to be parsed or printed. One whose value isn't plain name text also
// needs its own case in value_from_text, value_valid and value_to_text.
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::Ip4, "ip4", 4},           {Protocol::Tcp, "tcp", 2},
    {Protocol::Udp, "udp", 2},           {Protocol::Ip6, "ip6", 16},
    {Protocol::Dns, "dns", kVariable},   {Protocol::Dns4, "dns4", kVariable},
    {Protocol::Dns6, "dns6", kVariable}, {Protocol::Dnsaddr, "dnsaddr", kVariable},
    {Protocol::P2p, "p2p", kVariable},   {Protocol::P2pCircuit, "p2p-circuit", 0},
    {Protocol::QuicV1, "quic-v1", 0},
};

const ProtocolInfo* by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the older name of the same protocol
  for (const auto& info : kProtocols) {
    if (info.name == name) return &info;
  }
  // Null means unknown. The parsers turn it into an error, while to_string and to_bytes
  // dereference the result of by_code directly.
  return nullptr;
}

const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& info : kProtocols) {
    if (static_cast<std::uint64_t>(info.protocol) == code) return &info;
  }
  return nullptr;
}

constexpr std::size_t kMaxNameLen = 255;

std::unexpected<Error> bad_text(std::string what) {
  return fail(Errc::InvalidArgument, "invalid multiaddr: " + what);
}

// Declared ahead because value_from_text uses it for names.
bool value_valid(Protocol protocol, core::ByteView value);

Result<core::Bytes> value_from_text(const ProtocolInfo& info, std::string_view text) {
  switch (info.protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: {
      const bool v4 = info.protocol == Protocol::Ip4;
      // 45 characters is the longest text form of an IPv6 address.
      if (text.size() > 45) return bad_text("bad address");
      // inet_pton needs a terminated string, which a string_view into the middle of the address is
      // not.
      std::string copy(text);
      core::Bytes out(v4 ? 4 : 16);
      if (inet_pton(v4 ? AF_INET : AF_INET6, copy.c_str(), out.data()) != 1) {
        return bad_text("bad address " + copy);
      }
      return out;
    }
    case Protocol::Tcp:
    case Protocol::Udp: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first non-digit, so the end check rejects "80x". The
      // five-character cap rejects "000080", while "00080" still reads as 80.
      if (ec != std::errc() || end != text.data() + text.size() || port > 65535 || text.empty() ||
          text.size() > 5) {
        return bad_text("bad port " + std::string(text));
      }
      // Network byte order: 4001 is 0x0fa1 and becomes 0f a1.
      return core::Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Protocol::P2p: {
      auto id = PeerId::from_text(text);
      if (!id) return bad_text("bad peer id " + std::string(text));
      return id->bytes();
    }
    default: {  // domain names, held to the same rules as in binary form
      core::Bytes name(text.begin(), text.end());
      if (!value_valid(info.protocol, name)) return bad_text("bad name");
      return name;
    }
  }
}

// Checks a binary value the way value_from_text would produce it.
bool value_valid(Protocol protocol, core::ByteView value) {
  switch (protocol) {
    case Protocol::P2p:
      return PeerId::from_bytes(value).has_value();
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: {
      if (value.empty() || value.size() > kMaxNameLen) return false;
      for (auto c : value) {
        // A slash inside a name would split into extra components when the text form is parsed
        // again. The range also shuts out spaces, control characters and non-ASCII bytes.
        if (c == '/' || c < 0x21 || c > 0x7e) return false;
      }
      return true;
    }
    default:
      // Fixed-size values need no further check, because from_bytes cuts them to the table's size.
      return true;
  }
}

// Expects a value of the right size for its protocol: inet_ntop reads 4 or 16 bytes, the port two,
// and the peer id is dereferenced without a test.
std::string value_to_text(const Component& component) {
  switch (component.protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: {
      char text[INET6_ADDRSTRLEN] = {};
      const bool v4 = component.protocol == Protocol::Ip4;
      inet_ntop(v4 ? AF_INET : AF_INET6, component.value.data(), text, sizeof text);
      return text;
    }
    case Protocol::Tcp:
    case Protocol::Udp:
      return std::to_string((component.value[0] << 8) | component.value[1]);
    case Protocol::P2p:
      return PeerId::from_bytes(component.value)->to_text();
    default:
      return std::string(core::as_text(component.value));
  }
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return bad_text("must start with /");
  // The text of any address the binary limit allows must parse back: the
  // widest growth is /p2p-circuit, two bytes written as twelve characters.
  // The binary size is checked once parsed.
  if (text.size() > 6 * kMaxMultiaddrLen) return bad_text("too long");
  std::vector<Component> components;
  std::size_t pos = 1;
  while (pos < text.size()) {
    // With no further slash find returns npos, and min turns that into the end of the text.
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view name = text.substr(pos, end - pos);
    const ProtocolInfo* info = by_name(name);
    if (info == nullptr) return bad_text("unknown protocol " + std::string(name));
    // Ends up one past text.size() when no slash follows. That is how "/tcp" is reported as a
    // missing value, while "/tcp/" goes on with an empty value and fails as a bad port.
    pos = end + 1;
    Component component{info->protocol, {}};
    if (info->size != 0) {
      if (pos > text.size()) return bad_text("missing value for " + std::string(name));
      const std::size_t value_end = std::min(text.find('/', pos), text.size());
      auto value = value_from_text(*info, text.substr(pos, value_end - pos));
      if (!value) return std::unexpected(value.error());
      component.value = std::move(*value);
      pos = value_end + 1;
    }
    components.push_back(std::move(component));
  }
  // A trailing slash is tolerated, an empty protocol name in between is not.
  if (components.empty()) return bad_text("no protocols");
  Multiaddr out(std::move(components));
  if (out.to_bytes().size() > kMaxMultiaddrLen) return bad_text("too long");
  return out;
}

Result<Multiaddr> Multiaddr::from_bytes(core::ByteView bytes) {
  auto malformed = [](std::string what) { return fail(Errc::Protocol, "bad multiaddr: " + what); };
  if (bytes.empty()) return malformed("empty");
  if (bytes.size() > kMaxMultiaddrLen) return malformed("too long");
  std::vector<Component> components;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto code = varint::decode(bytes.subspan(pos));
    if (code.status != varint::Status::Ok) return malformed("bad protocol code");
    pos += code.length;
    const ProtocolInfo* info = by_code(code.value);
    if (info == nullptr) return malformed("unknown protocol " + std::to_string(code.value));
    // Meaningless for kVariable, where -1 wraps to a huge number; the branch below replaces it
    // before use.
    std::size_t size = static_cast<std::size_t>(info->size);
    if (info->size == kVariable) {
      const auto length = varint::decode(bytes.subspan(pos));
      if (length.status != varint::Status::Ok) return malformed("bad value length");
      pos += length.length;
      // Compared at full width before the cast, and against the bytes left rather than by adding
      // to pos, so a huge length can't wrap around.
      if (length.value > bytes.size() - pos) return malformed("truncated value");
      size = static_cast<std::size_t>(length.value);
    }
    if (size > bytes.size() - pos) return malformed("truncated value");
    const auto value = bytes.subspan(pos, size);
    if (!value_valid(info->protocol, value)) return malformed("bad " + std::string(info->name));
    // Copies the value, so the result doesn't depend on the caller's buffer.
    components.push_back({info->protocol, core::Bytes(value.begin(), value.end())});
    pos += size;
  }
  return Multiaddr(std::move(components));
}

// Nothing is checked here. The caller must supply protocols found in kProtocols and values that
// are valid for them, because printing depends on both.
Multiaddr Multiaddr::from_components(std::vector<Component> components) {
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& component : components_) {
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(component.protocol));
    out += '/';
    out += info->name;
    // Protocols without a value, such as quic-v1, print as the name alone.
    if (info->size != 0) {
      out += '/';
      out += value_to_text(component);
    }
  }
  return out;
}

core::Bytes Multiaddr::to_bytes() const {
  core::Bytes out;
  for (const auto& component : components_) {
    varint::append(out, static_cast<std::uint64_t>(component.protocol));
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(component.protocol));
    // Only variable values carry a length; from_bytes takes the other sizes from the table.
    if (info->size == kVariable) varint::append(out, component.value.size());
    out.insert(out.end(), component.value.begin(), component.value.end());
  }
  return out;
}

bool Multiaddr::has(Protocol protocol) const {
  for (const auto& component : components_) {
    if (component.protocol == protocol) return true;
  }
  return false;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Searched from the back, so /p2p/A/p2p-circuit/p2p/B gives B, the peer behind the relay. If
  // nothing follows p2p-circuit, the result is A.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->protocol == Protocol::P2p) return PeerId::from_bytes(it->value);
  }
  return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
  auto components = components_;
  // Drops only a trailing id; a relay's id further forward is part of the route and stays.
  if (!components.empty() && components.back().protocol == Protocol::P2p) components.pop_back();
  return Multiaddr(std::move(components));
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  auto components = components_;
  components.insert(components.end(), other.components_.begin(), other.components_.end());
  return Multiaddr(std::move(components));
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  // Removing the old trailing id first means it is replaced: /tcp/4001/p2p/A with B gives
  // /tcp/4001/p2p/B, not two ids in a row.
  auto components = without_peer_id().components_;
  components.push_back({Protocol::P2p, id.bytes()});
  return Multiaddr(std::move(components));
}

}  // namespace tavoku::p2p
