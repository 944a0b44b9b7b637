/*
 * Encodes a byte sequence as a CBOR array of small integers, and decodes one that arrives in
 * chunks cut at arbitrary points. The decoder also takes a byte string of definite length. It is a
 * state machine: feed() checks the size limit, passes the chunk to decode(), then drops output
 * beyond what may be kept. An integer split between chunks survives in argument_ and
 * argument_left_. finish() comes last and fails unless the item is complete.
 */
#include "tavoku/p2p/protocols/cbor_bytes.hpp"

namespace tavoku::p2p::cbor {
namespace {

constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kIndefinite = 31;
constexpr std::uint8_t kBreak = 0xff;
// Never reserve more than this up front: a header may claim any length.
constexpr std::size_t kMaxReserve = 1 << 20;

// The major type fills the top three bits. A value below 24 sits in the low five bits; a larger
// one follows big-endian in 1, 2, 4 or 8 bytes, so an array of 300 items starts 0x99 0x01 0x2c.
void append_head(core::Bytes& out, std::uint8_t major, std::uint64_t value) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(m | value));
    return;
  }
  int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffff ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (bytes == 1   ? 24
                                               : bytes == 2 ? 25
                                               : bytes == 4 ? 26
                                                            : 27)));
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::unexpected<Error> malformed(const char* what) {
  return fail(Errc::Protocol, std::string("cbor: ") + what);
}

// Bytes that follow an initial byte for its additional information; -1 for
// reserved values and indefinite lengths.
int argument_bytes(std::uint8_t info) {
  if (info < 24) return 0;
  // 24, 25, 26 and 27 stand for 1, 2, 4 and 8 following bytes.
  if (info <= 27) return 1 << (info - 24);
  return -1;
}

}  // namespace

// Mirrors encode_bytes(), which reserves by this result. {5, 200} needs 4 bytes: one for the head,
// one for 5 and two for 200.
std::size_t encoded_size(core::ByteView data) {
  core::Bytes head;
  append_head(head, kMajorArray, data.size());
  std::size_t size = head.size();
  for (auto b : data)
    size += b < 24 ? 1 : 2;
  return size;
}

core::Bytes encode_bytes(core::ByteView data) {
  core::Bytes out;
  out.reserve(encoded_size(data));
  append_head(out, kMajorArray, data.size());
  for (auto b : data) {
    if (b >= 24) out.push_back(24);
    out.push_back(b);
  }
  return out;
}

Result<void> BytesDecoder::start_item(std::uint8_t initial) {
  const std::uint8_t major = initial >> 5;
  const std::uint8_t info = initial & 0x1f;
  if (major != kMajorArray && major != kMajorBytes) return malformed("not a byte sequence");
  byte_string_ = major == kMajorBytes;
  if (info == kIndefinite) {
    if (byte_string_) return malformed("chunked byte strings are not accepted");
    // There is no length to check here, so length_known() is skipped and feed() alone enforces the
    // limits.
    indefinite_ = true;
    state_ = State::Items;
    return {};
  }
  const int n = argument_bytes(info);
  if (n < 0) return malformed("reserved length");
  argument_ = info < 24 ? info : 0;
  argument_left_ = n;
  state_ = State::Length;
  return {};
}

// Runs once the length is complete and rejects an impossible one before anything is reserved. A
// length above max_kept_ is still decoded to the end, but its content is thrown away.
Result<void> BytesDecoder::length_known() {
  remaining_ = argument_;
  // Each item or byte takes at least one encoded byte.
  if (remaining_ > max_encoded_) {
    return fail(Errc::TooLarge, "request above " + std::to_string(max_encoded_) + " bytes");
  }
  declared_ = remaining_;
  if (remaining_ > max_kept_) {
    discarding_ = true;
  } else {
    out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kMaxReserve)));
  }
  state_ = remaining_ == 0 ? State::Done : byte_string_ ? State::ByteString : State::Items;
  return {};
}

Result<void> BytesDecoder::feed(core::ByteView chunk) {
  // This check keeps consumed_ from passing max_encoded_, so the subtraction cannot wrap.
  if (chunk.size() > max_encoded_ - consumed_) {
    return fail(Errc::TooLarge, "request above " + std::to_string(max_encoded_) + " bytes");
  }
  consumed_ += chunk.size();
  // The result is held back so that the trimming below also happens when decoding fails.
  auto result = decode(chunk);
  // Bytes past the limit of what is kept are counted, never held.
  if (!discarding_ && out_.size() > max_kept_) discarding_ = true;
  if (discarding_) {
    discarded_ += out_.size();
    out_.clear();
  }
  return result;
}

Result<void> BytesDecoder::decode(core::ByteView chunk) {
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  while (i < n) {
    switch (state_) {
      case State::Start:
        if (auto r = start_item(chunk[i++]); !r) return r;
        // A length held in the initial byte needs no further input. Without this step an empty
        // array, the single byte 0x80, would end the loop still in Length and finish() would call
        // it incomplete.
        if (state_ == State::Length && argument_left_ == 0) {
          if (auto r = length_known(); !r) return r;
        }
        break;
      case State::Length:
        while (argument_left_ > 0 && i < n) {
          argument_ = (argument_ << 8) | chunk[i++];
          --argument_left_;
        }
        if (argument_left_ > 0) break;
        if (auto r = length_known(); !r) return r;
        break;
      case State::ByteString: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
        out_.insert(out_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i),
                    chunk.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Done;
        break;
      }
      case State::Items: {
        // The common cases, one or two encoded bytes per item, run in this
        // tight loop that writes straight into room made for the chunk.
        const std::size_t before = out_.size();
        // An item takes at least one byte, so the bytes left bound the items this chunk can yield.
        // For 0x05 0x18 0xc8 the room is 3 and two items are produced; the resize after the loop
        // removes the spare one.
        const std::size_t room =
            indefinite_ ? n - i
                        : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
        out_.resize(before + room);
        std::uint8_t* o = out_.data() + before;
        std::uint8_t* const o_end = o + room;
        bool item_split = false;
        while (i < n && o < o_end) {
          const std::uint8_t b = chunk[i];
          if (b < 24) {
            *o++ = b;
            ++i;
          } else if (b == 24 && i + 1 < n) {
            *o++ = chunk[i + 1];
            i += 2;
          } else if (indefinite_ && b == kBreak) {
            // Clearing both fields makes the array look like a finished definite one, which leads
            // to Done below.
            ++i;
            indefinite_ = false;
            remaining_ = 0;
            break;
          } else {
            // Reached for wider integers, for anything that is no unsigned integer, and for a 24
            // whose value byte lies in the next chunk.
            if ((b >> 5) != kMajorUnsigned) {
              out_.resize(static_cast<std::size_t>(o - out_.data()));
              return malformed("array item is not a byte");
            }
            const int width = argument_bytes(b & 0x1f);
            if (width <= 0) {
              out_.resize(static_cast<std::size_t>(o - out_.data()));
              return malformed("bad integer");
            }
            argument_ = 0;
            argument_left_ = width;
            ++i;
            item_split = true;
            break;
          }
        }
        const std::size_t produced = static_cast<std::size_t>(o - (out_.data() + before));
        out_.resize(before + produced);
        // An item that was split is not in produced; the Item state counts it once it is complete.
        if (!indefinite_ && remaining_ > 0) remaining_ -= produced;
        if (item_split) {
          state_ = State::Item;
        } else if (!indefinite_ && remaining_ == 0) {
          state_ = State::Done;
        }
        break;
      }
      case State::Item:
        while (argument_left_ > 0 && i < n) {
          argument_ = (argument_ << 8) | chunk[i++];
          --argument_left_;
        }
        if (argument_left_ > 0) break;
        // Longer encodings of a small value are accepted: 0x19 0x00 0x07 gives 7, while 0x19 0x01
        // 0x00 is 256 and fails.
        if (argument_ > 0xff) return malformed("array item is not a byte");
        out_.push_back(static_cast<std::uint8_t>(argument_));
        if (!indefinite_) --remaining_;
        state_ = (!indefinite_ && remaining_ == 0) ? State::Done : State::Items;
        break;
      case State::Done:
        return malformed("bytes after the item");
    }
  }
  return {};
}

Result<core::Bytes> BytesDecoder::finish() {
  if (state_ != State::Done) return malformed("incomplete item");
  // Discarded content gives an empty result, not an error.
  if (discarding_) return core::Bytes{};
  return std::move(out_);
}

}  // namespace tavoku::p2p::cbor
