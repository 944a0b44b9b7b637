#include "tavoku/p2p/multiformats/peer_id.hpp"

#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/multiformats/base58.hpp"
#include "tavoku/p2p/multiformats/multihash.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p {
namespace {

constexpr std::uint64_t kCidVersion1 = 1;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;

// RFC 4648 base32, lower case, no padding: the default multibase of CIDs.
std::optional<core::Bytes> decode_base32_lower(std::string_view text) {
  core::Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'a' && c <= 'z') {
      value = c - 'a';
    } else if (c >= '2' && c <= '7') {
      value = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
    buffer &= (1u << bits) - 1;
  }
  // Leftover bits must be padding zeros of fewer than one byte.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

std::optional<core::Bytes> cid_multihash(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  auto bytes = decode_base32_lower(text.substr(1));
  if (!bytes) return std::nullopt;
  core::ByteView rest(*bytes);
  const auto version = varint::decode(rest);
  if (version.status != varint::Status::Ok || version.value != kCidVersion1) return std::nullopt;
  rest = rest.subspan(version.length);
  const auto codec = varint::decode(rest);
  if (codec.status != varint::Status::Ok || codec.value != kLibp2pKeyCodec) return std::nullopt;
  rest = rest.subspan(codec.length);
  return core::Bytes(rest.begin(), rest.end());
}

}  // namespace

PeerId PeerId::from_public_key(const core::PublicKey& key) {
  return PeerId(multihash::identity(crypto::encode_ed25519_public_key(key)));
}

std::optional<PeerId> PeerId::from_bytes(core::ByteView bytes) {
  const auto decoded = multihash::decode(bytes);
  if (!decoded) return std::nullopt;
  if (decoded->code == multihash::kIdentity) {
    // An inlined key must at least look like an encoded key; we cannot check
    // key types we do not hold, so only the framing is checked.
    if (decoded->digest.empty()) return std::nullopt;
  }
  return PeerId(core::Bytes(bytes.begin(), bytes.end()));
}

std::optional<PeerId> PeerId::from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<core::Bytes> bytes;
  if (text.front() == 'b') {
    bytes = cid_multihash(text);
  } else {
    bytes = base58::decode(text);
  }
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

std::string PeerId::to_text() const {
  return base58::encode(bytes_);
}

std::optional<core::PublicKey> PeerId::ed25519_public_key() const {
  const auto decoded = multihash::decode(bytes_);
  if (!decoded || decoded->code != multihash::kIdentity) return std::nullopt;
  auto key = crypto::decode_ed25519_public_key(decoded->digest);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace tavoku::p2p

std::size_t std::hash<tavoku::p2p::PeerId>::operator()(
    const tavoku::p2p::PeerId& id) const noexcept {
  // The tail of an identifier is key or digest material, already uniform.
  std::size_t h = 0;
  const auto& bytes = id.bytes();
  const std::size_t n = std::min<std::size_t>(bytes.size(), sizeof(h));
  for (std::size_t i = 0; i < n; ++i)
    h = (h << 8) | bytes[bytes.size() - 1 - i];
  return h;
}
