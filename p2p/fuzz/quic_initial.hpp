#pragma once

// A client's Initial packets made and opened outside any connection: the
// keys follow from the destination connection id alone, so a test or a fuzz
// target can send first packets whose frames it chose, and read the frames
// of a real client's first packet.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quic_fuzz_support.hpp"
#include "tavoku/core/bytes.hpp"

namespace tavoku::p2p::fuzz {

using core::Bytes;
using core::ByteView;

// The version 1 Initial salt, as QUIC v1 publishes it.
inline constexpr std::array<std::uint8_t, 20> kInitialSalt = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

struct InitialKeys {
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 12> iv;
  std::array<std::uint8_t, 16> hp;
};

inline gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return gnutls_datum_t{const_cast<std::uint8_t*>(data), static_cast<unsigned>(size)};
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
inline bool expand_label(const std::uint8_t* secret, std::size_t secret_len,
                         const std::string& label, std::uint8_t* out, std::size_t out_len) {
  const std::string full = "tls13 " + label;
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(out_len >> 8));
  info.push_back(static_cast<std::uint8_t>(out_len));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  const gnutls_datum_t key = datum(secret, secret_len);
  const gnutls_datum_t info_datum = datum(info.data(), info.size());
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info_datum, out, out_len) == 0;
}

// The keys a client protects its Initial packets with when it addresses dcid.
inline std::optional<InitialKeys> client_initial_keys(ByteView dcid) {
  std::array<std::uint8_t, 32> initial{};
  const gnutls_datum_t ikm = datum(dcid.data(), dcid.size());
  const gnutls_datum_t salt = datum(kInitialSalt.data(), kInitialSalt.size());
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return {};
  std::array<std::uint8_t, 32> client{};
  InitialKeys keys{};
  if (!expand_label(initial.data(), initial.size(), "client in", client.data(), client.size()) ||
      !expand_label(client.data(), client.size(), "quic key", keys.key.data(), keys.key.size()) ||
      !expand_label(client.data(), client.size(), "quic iv", keys.iv.data(), keys.iv.size()) ||
      !expand_label(client.data(), client.size(), "quic hp", keys.hp.data(), keys.hp.size())) {
    return {};
  }
  return keys;
}

// One AES block, the header protection mask.
inline bool aes_block(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in,
                      std::uint8_t* out) {
  // CBC over one block from a zero IV is the plain block cipher.
  std::array<std::uint8_t, 16> zero{};
  const gnutls_datum_t k = datum(key.data(), key.size());
  const gnutls_datum_t iv = datum(zero.data(), zero.size());
  gnutls_cipher_hd_t handle;
  if (gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_128_CBC, &k, &iv) != 0) return false;
  const int rv = gnutls_cipher_encrypt2(handle, in, 16, out, 16);
  gnutls_cipher_deinit(handle);
  return rv == 0;
}

struct InitialFields {
  std::uint32_t version = 1;
  Bytes dcid;
  Bytes scid;
  Bytes token;
  std::uint32_t packet_number = 0;
  std::size_t pn_len = 1;  // 1 to 4
  Bytes frames;            // the plaintext payload
  std::size_t pad_to = 0;  // the datagram grows to this with PADDING frames
};

inline std::size_t varint_len(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

inline void put_varint(Bytes& out, std::uint64_t v) {
  const std::size_t n = varint_len(v);
  const std::uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) b |= prefix;
    out.push_back(b);
  }
}

// An Initial packet a client could have sent: the frames sealed with the
// keys its destination id gives, the header protected.
inline std::optional<Bytes> seal_initial(const InitialFields& f) {
  const auto keys = client_initial_keys(f.dcid);
  if (!keys) return {};
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(0xc0 | (f.pn_len - 1)));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(f.version >> shift));
  out.push_back(static_cast<std::uint8_t>(f.dcid.size()));
  out.insert(out.end(), f.dcid.begin(), f.dcid.end());
  out.push_back(static_cast<std::uint8_t>(f.scid.size()));
  out.insert(out.end(), f.scid.begin(), f.scid.end());
  put_varint(out, f.token.size());
  out.insert(out.end(), f.token.begin(), f.token.end());
  constexpr std::size_t kTag = 16;
  Bytes plain = f.frames;
  // The header protection samples 16 bytes from 4 past the packet number.
  if (plain.size() + f.pn_len < 4) plain.resize(4 - f.pn_len, 0);
  const std::size_t fixed = out.size() + 2 + f.pn_len + kTag;
  if (f.pad_to > fixed + plain.size()) plain.resize(f.pad_to - fixed, 0);
  const std::size_t length = f.pn_len + plain.size() + kTag;
  if (length >= 16384) return {};
  out.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  out.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = out.size();
  for (std::size_t i = 0; i < f.pn_len; ++i)
    out.push_back(static_cast<std::uint8_t>(f.packet_number >> (8 * (f.pn_len - 1 - i))));
  std::array<std::uint8_t, 12> nonce = keys->iv;
  for (std::size_t i = 0; i < 4; ++i)
    nonce[11 - i] ^= static_cast<std::uint8_t>(f.packet_number >> (8 * i));
  const gnutls_datum_t key = datum(keys->key.data(), keys->key.size());
  gnutls_aead_cipher_hd_t aead;
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return {};
  Bytes sealed(plain.size() + kTag);
  std::size_t sealed_len = sealed.size();
  const int rv =
      gnutls_aead_cipher_encrypt(aead, nonce.data(), nonce.size(), out.data(), out.size(), kTag,
                                 plain.data(), plain.size(), sealed.data(), &sealed_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv != 0 || sealed_len != sealed.size()) return {};
  out.insert(out.end(), sealed.begin(), sealed.end());
  std::array<std::uint8_t, 16> mask{};
  if (!aes_block(keys->hp, out.data() + pn_offset + 4, mask.data())) return {};
  out[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < f.pn_len; ++i)
    out[pn_offset + i] ^= mask[1 + i];
  return out;
}

inline std::uint64_t read_varint(Script& s) {
  const std::uint8_t first = s.byte();
  const std::size_t n = std::size_t{1} << (first >> 6);
  std::uint64_t v = first & 0x3f;
  for (std::size_t i = 1; i < n; ++i)
    v = (v << 8) | s.byte();
  return v;
}

// The frames of a client's Initial packet and the fields around them, or
// nothing when datagram does not start with one that opens.
inline std::optional<InitialFields> open_initial(ByteView datagram) {
  Script s(datagram.data(), datagram.size());
  InitialFields f;
  const std::uint8_t first = s.byte();
  if ((first & 0xf0) != 0xc0) return {};
  f.version = s.u32();
  f.dcid = s.bytes(s.byte());
  f.scid = s.bytes(s.byte());
  f.token = s.bytes(read_varint(s));
  const std::uint64_t length = read_varint(s);
  const std::size_t pn_offset = datagram.size() - s.bytes(SIZE_MAX).size();
  if (length > datagram.size()) return {};
  const std::size_t end = pn_offset + length;
  if (end > datagram.size() || pn_offset + 4 + 16 > end) return {};
  const auto keys = client_initial_keys(f.dcid);
  if (!keys) return {};
  Bytes packet(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(end));
  std::array<std::uint8_t, 16> mask{};
  if (!aes_block(keys->hp, packet.data() + pn_offset + 4, mask.data())) return {};
  packet[0] ^= mask[0] & 0x0f;
  f.pn_len = (packet[0] & 0x03) + 1;
  f.packet_number = 0;
  for (std::size_t i = 0; i < f.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    f.packet_number = (f.packet_number << 8) | packet[pn_offset + i];
  }
  std::array<std::uint8_t, 12> nonce = keys->iv;
  for (std::size_t i = 0; i < 4; ++i)
    nonce[11 - i] ^= static_cast<std::uint8_t>(f.packet_number >> (8 * i));
  const std::size_t header_len = pn_offset + f.pn_len;
  const gnutls_datum_t key = datum(keys->key.data(), keys->key.size());
  gnutls_aead_cipher_hd_t aead;
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return {};
  f.frames.resize(end - header_len);
  std::size_t plain_len = f.frames.size();
  const int rv = gnutls_aead_cipher_decrypt(aead, nonce.data(), nonce.size(), packet.data(),
                                            header_len, 16, packet.data() + header_len,
                                            end - header_len, f.frames.data(), &plain_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv != 0) return {};
  f.frames.resize(plain_len);
  // The padding the sealing adds again.
  while (!f.frames.empty() && f.frames.back() == 0)
    f.frames.pop_back();
  return f;
}

}  // namespace tavoku::p2p::fuzz
