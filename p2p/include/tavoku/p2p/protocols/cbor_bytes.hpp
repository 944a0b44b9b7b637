#pragma once

#include <cstdint>
#include <optional>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"

// A byte string in CBOR (RFC 8949) the way a generic serialiser writes a
// byte sequence: a definite-length array whose items are the bytes as
// unsigned integers (values below 24 in one byte, the others in two).
namespace tavoku::p2p::cbor {

core::Bytes encode_bytes(core::ByteView data);
// The encoded size of data, without encoding it.
std::size_t encoded_size(core::ByteView data);

// Decodes one such item as it arrives in pieces, refusing more than
// max_encoded input bytes. Also accepts what other generic decoders take
// for a byte sequence: indefinite-length arrays, integers written wider
// than needed, and a plain CBOR byte string. An item of more than max_kept
// bytes is still read to its end but not kept: only its size is known.
class BytesDecoder {
 public:
  explicit BytesDecoder(std::size_t max_encoded, std::size_t max_kept = SIZE_MAX)
      : max_encoded_(max_encoded), max_kept_(max_kept) {}

  // TooLarge past the limit (at once when a header announces more items
  // than the limit leaves room for), Protocol on anything but the forms
  // above or on bytes after the item.
  Result<void> feed(core::ByteView chunk);
  // The decoded bytes (empty when the item was above max_kept); Protocol
  // when the item is incomplete.
  Result<core::Bytes> finish();

  std::size_t consumed() const { return consumed_; }
  // The length the item's header announced, once read; none for an
  // indefinite-length array.
  std::optional<std::uint64_t> declared_length() const { return declared_; }
  // Bytes decoded so far, kept or not.
  std::uint64_t decoded() const { return discarded_ + out_.size(); }
  // The item is above max_kept: its bytes are counted and dropped.
  bool discarding() const { return discarding_; }

 private:
  Result<void> decode(core::ByteView chunk);
  enum class State : std::uint8_t { Start, Length, Items, Item, ByteString, Done };

  Result<void> start_item(std::uint8_t initial);
  Result<void> length_known();

  std::size_t max_encoded_;
  std::size_t max_kept_;
  std::size_t consumed_ = 0;
  std::optional<std::uint64_t> declared_;
  std::uint64_t discarded_ = 0;
  bool discarding_ = false;
  State state_ = State::Start;
  bool indefinite_ = false;
  bool byte_string_ = false;
  std::uint64_t remaining_ = 0;  // items (array) or bytes (byte string) still to come
  std::uint64_t argument_ = 0;   // the integer being assembled
  int argument_left_ = 0;        // its bytes still to come
  core::Bytes out_;
};

}  // namespace tavoku::p2p::cbor
