#include "tavoku/p2p/protocols/identify_message.hpp"

#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::identify {
namespace {
constexpr std::uint32_t kPublicKey = 1;
constexpr std::uint32_t kListenAddrs = 2;
constexpr std::uint32_t kProtocols = 3;
constexpr std::uint32_t kObservedAddr = 4;
constexpr std::uint32_t kProtocolVersion = 5;
constexpr std::uint32_t kAgentVersion = 6;
// More entries than any honest peer sends; the rest are ignored.
constexpr std::size_t kMaxListEntries = 128;
}  // namespace

core::Bytes encode(const Info& info) {
  core::Bytes out;
  protobuf::append_string_field(out, kProtocolVersion, info.protocol_version);
  protobuf::append_string_field(out, kAgentVersion, info.agent_version);
  if (!info.public_key.empty()) protobuf::append_bytes_field(out, kPublicKey, info.public_key);
  for (const auto& addr : info.listen_addrs) {
    protobuf::append_bytes_field(out, kListenAddrs, addr.to_bytes());
  }
  if (info.observed_addr) {
    protobuf::append_bytes_field(out, kObservedAddr, info.observed_addr->to_bytes());
  }
  for (const auto& protocol : info.protocols) {
    protobuf::append_string_field(out, kProtocols, protocol);
  }
  return out;
}

Result<Info> decode(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  Info info;
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Bytes) continue;
    const auto text = core::as_text(field->bytes);
    switch (field->number) {
      case kProtocolVersion:
        info.protocol_version = text;
        break;
      case kAgentVersion:
        info.agent_version = text;
        break;
      case kPublicKey:
        info.public_key.assign(field->bytes.begin(), field->bytes.end());
        break;
      case kListenAddrs:
        if (info.listen_addrs.size() < kMaxListEntries) {
          if (auto addr = Multiaddr::from_bytes(field->bytes)) {
            info.listen_addrs.push_back(std::move(*addr));
          }
        }
        break;
      case kObservedAddr:
        if (auto addr = Multiaddr::from_bytes(field->bytes)) info.observed_addr = std::move(*addr);
        break;
      case kProtocols:
        if (info.protocols.size() < kMaxListEntries) info.protocols.emplace_back(text);
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed identify message");
  return info;
}

}  // namespace tavoku::p2p::identify
