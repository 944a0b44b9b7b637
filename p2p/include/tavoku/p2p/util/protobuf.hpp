#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavoku/core/bytes.hpp"

// The small part of the protobuf wire format that libp2p's messages use
// (varints and length-delimited fields), written by hand: the messages are a
// handful of fields, and a reader that only ever yields views into the
// input, with every length checked, is easy to audit and to fuzz.
namespace tavoku::p2p::protobuf {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

void append_varint_field(core::Bytes& out, std::uint32_t field, std::uint64_t value);
void append_bytes_field(core::Bytes& out, std::uint32_t field, core::ByteView value);
void append_string_field(core::Bytes& out, std::uint32_t field, std::string_view value);

// One field as read: number, type and either the varint value or a view of
// the bytes (valid as long as the input is).
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;
  core::ByteView bytes;
};

// Walks the fields of one message. next() returns nullopt at the end of the
// input or on malformed input; failed() tells the two apart. Fixed-width
// fields are skipped over by the caller like any unknown field; group wire
// types (3, 4) and field number 0 are malformed.
class Reader {
 public:
  explicit Reader(core::ByteView input) : input_(input) {}
  std::optional<Field> next();
  bool failed() const { return failed_; }

 private:
  core::ByteView input_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace tavoku::p2p::protobuf
