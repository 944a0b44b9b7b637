#include "tavoku/p2p/security/noise_cipher.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace tavoku::p2p::noise {
namespace detail {

void AeadContextDeleter::operator()(void* context) const {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
}

}  // namespace detail

namespace {

// 2^64 - 1 is reserved by Noise for rekeying and never used as a nonce.
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};
constexpr int kNonceLen = 12;

void make_nonce(std::uint64_t n, std::uint8_t out[kNonceLen]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i)
    out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// A context set up for ChaCha20-Poly1305 in one direction, or null when
// OpenSSL cannot provide one (out of memory).
EVP_CIPHER_CTX* context_for(detail::AeadContext& slot, bool encrypt) {
  if (!slot) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return nullptr;
    slot.reset(context);
    const int ok =
        encrypt ? EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                : EVP_DecryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, kNonceLen, nullptr) != 1) {
      slot.reset();
      return nullptr;
    }
  }
  return static_cast<EVP_CIPHER_CTX*>(slot.get());
}

// OpenSSL 3.0's ChaCha20-Poly1305 runs a third slower, on AVX-512 at
// least, when one call covers an odd number of whole 64-byte blocks, or
// starts inside a block and runs on. A full Noise message (65519 bytes)
// hits the first case, a Yamux frame after its 12-byte header the second.
// So long inputs go in up to three calls: up to the next block boundary,
// a run of block pairs, and the rest. The bytes out are the same.
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kFastRunLen = 2 * kBlockLen;

// Feeds len bytes at message offset `offset` to update(in, out, n) in
// those calls; false when one fails.
template <class Update>
bool update_in_runs(std::size_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                    Update update) {
  const std::size_t into_block = offset % kBlockLen;
  const std::size_t head = into_block == 0 ? 0 : std::min(len, kBlockLen - into_block);
  const std::size_t body = (len - head) / kFastRunLen * kFastRunLen;
  const std::size_t runs[3] = {head, body, len - head - body};
  for (const std::size_t n : runs) {
    if (n == 0) continue;
    if (!update(in, out, n)) return false;
    in += n;
    out += n;
  }
  return true;
}

}  // namespace

bool CipherState::encrypt(core::ByteView ad, core::ByteView plaintext, std::uint8_t* out) {
  if (!has_key_) {
    if (plaintext.data() != out && !plaintext.empty()) {
      std::memmove(out, plaintext.data(), plaintext.size());
    }
    return true;
  }
  if (!begin_message()) return false;
  int n = 0;
  if (!ad.empty() && EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(encrypt_context_.get()),
                                       nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  return encrypt_part(plaintext, out) && end_message(out + plaintext.size());
}

bool CipherState::begin_message() {
  if (!has_key_ || nonce_ == kMaxNonce) return false;
  EVP_CIPHER_CTX* context = context_for(encrypt_context_, true);
  if (context == nullptr) return false;
  std::uint8_t nonce[kNonceLen];
  make_nonce(nonce_, nonce);
  message_offset_ = 0;
  return EVP_EncryptInit_ex(context, nullptr, nullptr, key_.data(), nonce) == 1;
}

bool CipherState::encrypt_part(core::ByteView piece, std::uint8_t* out) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(encrypt_context_.get());
  const bool ok = update_in_runs(message_offset_, piece.data(), out, piece.size(),
                                 [&](const std::uint8_t* in, std::uint8_t* to, std::size_t n) {
                                   int written = 0;
                                   return EVP_EncryptUpdate(context, to, &written, in,
                                                            static_cast<int>(n)) == 1;
                                 });
  message_offset_ += piece.size();
  return ok;
}

bool CipherState::end_message(std::uint8_t* tag) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(encrypt_context_.get());
  int n = 0;
  // ChaCha20-Poly1305 is a stream cipher: finishing writes no bytes.
  if (EVP_EncryptFinal_ex(context, tag, &n) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) != 1) return false;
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
  EVP_CIPHER_CTX* context = context_for(decrypt_context_, false);
  if (context == nullptr) return false;
  std::uint8_t nonce[kNonceLen];
  make_nonce(nonce_, nonce);
  const std::size_t length = ciphertext.size() - kTagLen;
  // The tag is copied first: decrypting in place overwrites nothing past
  // the ciphertext, but the order keeps that from mattering.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + length, kTagLen);
  int n = 0;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, key_.data(), nonce) != 1) return false;
  if (!ad.empty() &&
      EVP_DecryptUpdate(context, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  const bool decrypted =
      update_in_runs(0, ciphertext.data(), out, length,
                     [&](const std::uint8_t* in, std::uint8_t* to, std::size_t m) {
                       return EVP_DecryptUpdate(context, to, &n, in, static_cast<int>(m)) == 1;
                     });
  if (!decrypted) return false;
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  if (EVP_DecryptFinal_ex(context, out + length, &n) != 1) {
    // Whatever was written holds no authenticated plaintext; leave none.
    if (length > 0) std::memset(out, 0, length);
    return false;
  }
  ++nonce_;
  return true;
}

}  // namespace tavoku::p2p::noise
