/*
 * Converts hole punch messages to and from protobuf, with a type field and repeated address
 * fields. Both directions respect kMaxMessageLen and kMaxAddresses. Surplus or unreadable
 * addresses are dropped, while a bad type or broken framing fails the whole message.
 */
#include "tavoku/p2p/protocols/dcutr_message.hpp"

#include "tavoku/p2p/multiformats/varint.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::dcutr {
namespace {
constexpr std::uint32_t kType = 1;
constexpr std::uint32_t kObsAddrs = 2;
}  // namespace

core::Bytes encode(const HolePunch& message) {
  core::Bytes out;
  protobuf::append_varint_field(out, kType, static_cast<std::uint32_t>(message.type));
  std::size_t written = 0;
  for (const auto& address : message.addresses) {
    if (written == kMaxAddresses) break;
    // An address that would overflow the message is skipped and the loop goes on, since a shorter
    // one may still fit. A 12-byte address costs 14 bytes: key, length and content.
    const core::Bytes bytes = address.to_bytes();
    // Key, length prefix and the address itself.
    if (out.size() + 1 + varint::encoded_len(bytes.size()) + bytes.size() > kMaxMessageLen)
      continue;
    protobuf::append_bytes_field(out, kObsAddrs, bytes);
    ++written;
  }
  return out;
}

Result<HolePunch> decode(core::ByteView bytes) {
  if (bytes.size() > kMaxMessageLen) return fail(Errc::TooLarge, "hole punch message too large");
  protobuf::Reader reader(bytes);
  HolePunch message;
  // Records that a type was really read, as message.type alone cannot show it.
  bool typed = false;
  while (auto field = reader.next()) {
    if (field->number == kType) {
      if (field->type != protobuf::WireType::Varint) {
        return fail(Errc::Protocol, "hole punch type is not a varint");
      }
      if (field->varint == static_cast<std::uint32_t>(MessageType::Connect)) {
        message.type = MessageType::Connect;
      } else if (field->varint == static_cast<std::uint32_t>(MessageType::Sync)) {
        message.type = MessageType::Sync;
      } else {
        return fail(Errc::Protocol, "unknown hole punch message type");
      }
      typed = true;
    } else if (field->number == kObsAddrs && field->type == protobuf::WireType::Bytes) {
      // Extra addresses are ignored, but reading continues because the type may come later.
      if (message.addresses.size() >= kMaxAddresses) continue;
      if (auto address = Multiaddr::from_bytes(field->bytes)) {
        message.addresses.push_back(std::move(*address));
      }
    }
  }
  // The loop ends the same way on malformed input as at the end, so the two are told apart here.
  if (reader.failed()) return fail(Errc::Protocol, "malformed hole punch message");
  if (!typed) return fail(Errc::Protocol, "hole punch message without a type");
  return message;
}

}  // namespace tavoku::p2p::dcutr
