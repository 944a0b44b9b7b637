/*
 * Packs plaintext into length-prefixed Noise messages, encrypting it as it arrives. append opens a
 * message when none is open and closes each full one; take closes the last and hands over the
 * bytes.
 */
#include "tavoku/p2p/security/noise_sealer.hpp"

#include <algorithm>

namespace tavoku::p2p::noise {
namespace {

constexpr std::size_t kLengthLen = 2;

}  // namespace

bool Sealer::append(core::ByteView plaintext) {
  while (!plaintext.empty()) {
    if (open_at_ == kNoMessage) {
      if (!cipher_.begin_message()) return false;
      // An offset, not a pointer, as out_ may move when it grows. The two length bytes stay
      // reserved until close_message knows the size.
      open_at_ = out_.size();
      open_len_ = 0;
      out_.extend(kLengthLen);
    }
    const std::size_t n = std::min(plaintext.size(), kMaxPlaintextLen - open_len_);
    if (!cipher_.encrypt_part(plaintext.first(n), out_.extend(n))) return false;
    open_len_ += n;
    plaintext = plaintext.subspan(n);
    if (open_len_ == kMaxPlaintextLen && !close_message()) return false;
  }
  return true;
}

bool Sealer::take(ByteBuffer& out) {
  if (open_at_ != kNoMessage && !close_message()) return false;
  out.clear();
  // The caller's cleared buffer becomes the next out_.
  out.swap(out_);
  return true;
}

bool Sealer::close_message() {
  // The tag counts towards the length: 3 bytes of plaintext and a 16-byte tag give 00 13.
  if (!cipher_.end_message(out_.extend(kTagLen))) return false;
  const std::size_t length = open_len_ + kTagLen;
  out_.data()[open_at_] = static_cast<std::uint8_t>(length >> 8);
  out_.data()[open_at_ + 1] = static_cast<std::uint8_t>(length);
  open_at_ = kNoMessage;
  return true;
}

}  // namespace tavoku::p2p::noise
