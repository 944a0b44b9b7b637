/*
 * Converts Ed25519 public keys to and from a two-field protobuf message, key type and key bytes,
 * and forwards signature checks to the core library. Decoding accepts the fields in either order
 * and skips unknown ones.
 */
#include "tavoku/p2p/crypto/public_key.hpp"

#include <algorithm>
#include <optional>

#include "tavoku/core/ed25519.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::crypto {
namespace {
constexpr std::uint32_t kTypeField = 1;
constexpr std::uint32_t kDataField = 2;
}  // namespace

core::Bytes encode_ed25519_public_key(const core::PublicKey& key) {
  core::Bytes out;
  // Two tags, the type and the length take one byte each, so a 32-byte key encodes to 36 bytes.
  out.reserve(4 + key.size());
  protobuf::append_varint_field(out, kTypeField, static_cast<std::uint64_t>(KeyType::Ed25519));
  protobuf::append_bytes_field(out, kDataField, key);
  return out;
}

Result<core::PublicKey> decode_ed25519_public_key(core::ByteView encoded) {
  protobuf::Reader reader(encoded);
  std::optional<std::uint64_t> type;
  std::optional<core::ByteView> data;
  // The loop also ends on malformed input, hence the failed() check after it. A repeated field
  // overwrites the earlier one.
  while (auto field = reader.next()) {
    if (field->number == kTypeField && field->type == protobuf::WireType::Varint) {
      type = field->varint;
    } else if (field->number == kDataField && field->type == protobuf::WireType::Bytes) {
      data = field->bytes;
    }
  }
  if (reader.failed() || !type || !data) return fail(Errc::Protocol, "malformed public key");
  // Tested before the length, so another kind of key reports Unsupported rather than a bad length.
  if (*type != static_cast<std::uint64_t>(KeyType::Ed25519)) {
    return fail(Errc::Unsupported, "public key type " + std::to_string(*type) + " not supported");
  }
  if (data->size() != core::kPublicKeyLen) return fail(Errc::Protocol, "bad Ed25519 key length");
  core::PublicKey key;
  std::copy(data->begin(), data->end(), key.begin());
  return key;
}

bool verify_ed25519(const core::PublicKey& key, core::ByteView message, core::ByteView signature) {
  return core::ed25519::verify(key, message, signature);
}

}  // namespace tavoku::p2p::crypto
