/*
 * Converts the handshake payload, an identity key and its signature, to and from protobuf fields;
 * whether the signature holds is left to the caller.
 */
#include "tavoku/p2p/security/noise_payload.hpp"

#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::noise {
namespace {
// These numbers are the wire format, so both peers must agree on them.
constexpr std::uint32_t kIdentityKeyField = 1;
constexpr std::uint32_t kIdentitySigField = 2;
}  // namespace

core::Bytes encode_payload(const HandshakePayload& payload) {
  core::Bytes out;
  protobuf::append_bytes_field(out, kIdentityKeyField, payload.identity_key);
  protobuf::append_bytes_field(out, kIdentitySigField, payload.identity_sig);
  return out;
}

Result<HandshakePayload> decode_payload(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  HandshakePayload payload;
  bool has_key = false;
  bool has_sig = false;
  // Other fields are skipped, and a repeated one replaces the earlier value. The loop also stops
  // on malformed input, hence the failed() check after it.
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Bytes) continue;
    if (field->number == kIdentityKeyField) {
      payload.identity_key.assign(field->bytes.begin(), field->bytes.end());
      has_key = true;
    } else if (field->number == kIdentitySigField) {
      payload.identity_sig.assign(field->bytes.begin(), field->bytes.end());
      has_sig = true;
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed noise handshake payload");
  // Only presence is required; an empty field passes here.
  if (!has_key || !has_sig) return fail(Errc::Protocol, "noise handshake payload without identity");
  return payload;
}

}  // namespace tavoku::p2p::noise
