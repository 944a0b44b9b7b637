#include "tavoku/p2p/security/noise_cipher.hpp"

#include <sodium.h>

#include <cstring>

namespace tavoku::p2p::noise {
namespace {

// 2^64 - 1 is reserved by Noise for rekeying and never used as a nonce.
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};

void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i)
    out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

bool CipherState::encrypt(core::ByteView ad, core::ByteView plaintext, std::uint8_t* out) {
  if (!has_key_) {
    if (plaintext.data() != out && !plaintext.empty()) {
      std::memmove(out, plaintext.data(), plaintext.size());
    }
    return true;
  }
  if (nonce_ == kMaxNonce) return false;
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), ad.data(),
                                                     ad.size(), nullptr, nonce, key_.data());
  ++nonce_;
  return true;
}

bool CipherState::decrypt(core::ByteView ad, core::ByteView ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    if (ciphertext.data() != out && !ciphertext.empty()) {
      std::memmove(out, ciphertext.data(), ciphertext.size());
    }
    return true;
  }
  if (ciphertext.size() < kTagLen || nonce_ == kMaxNonce) return false;
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const std::size_t length = ciphertext.size() - kTagLen;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ciphertext.data(), length,
                                                         ciphertext.data() + length, ad.data(),
                                                         ad.size(), nonce, key_.data()) != 0) {
    return false;
  }
  ++nonce_;
  return true;
}

}  // namespace tavoku::p2p::noise
