/*
 * Writes and reads single protobuf fields without any schema. The append functions put a key and
 * its value at the end of a buffer, while Reader::next walks an input field by field and leaves it
 * to the caller to interpret the numbers and types.
 */
#include "tavoku/p2p/util/protobuf.hpp"

#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p::protobuf {
namespace {

void append_key(core::Bytes& out, std::uint32_t field, WireType type) {
  // The low three bits hold the wire type and the rest the field number: field 1 as bytes is (1 <<
  // 3) | 2, or 0x0A.
  varint::append(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

// Protobuf varints may carry up to ten bytes and need not be minimal, unlike
// the multiformats varints, so they get their own reader.
bool read_proto_varint(core::ByteView input, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  // Seven bits per byte, lowest first: 0xAC, 0x02 gives 44 + (2 << 7) = 300.
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (pos >= input.size()) return false;
    const std::uint8_t byte = input[pos++];
    // Nine bytes already fill 63 bits, so the tenth may add only one.
    if (shift == 63 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void append_varint_field(core::Bytes& out, std::uint32_t field, std::uint64_t value) {
  append_key(out, field, WireType::Varint);
  varint::append(out, value);
}

void append_bytes_field(core::Bytes& out, std::uint32_t field, core::ByteView value) {
  append_key(out, field, WireType::Bytes);
  varint::append(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void append_string_field(core::Bytes& out, std::uint32_t field, std::string_view value) {
  append_bytes_field(out, field, core::as_bytes(value));
}

// Returns nothing both at the end and on malformed input; failed_ tells them apart and stops
// further reading. Byte fields are views into the input, which must outlive them.
std::optional<Field> Reader::next() {
  if (failed_ || pos_ >= input_.size()) return std::nullopt;
  auto malformed = [this]() -> std::optional<Field> {
    failed_ = true;
    return std::nullopt;
  };
  std::uint64_t key = 0;
  if (!read_proto_varint(input_, pos_, key)) return malformed();
  Field field;
  if ((key >> 3) == 0 || (key >> 3) > 0x1fffffff) return malformed();
  field.number = static_cast<std::uint32_t>(key >> 3);
  switch (key & 7) {
    case 0:
      field.type = WireType::Varint;
      if (!read_proto_varint(input_, pos_, field.varint)) return malformed();
      return field;
    case 1:
    case 5: {
      const std::size_t width = (key & 7) == 1 ? 8 : 4;
      if (input_.size() - pos_ < width) return malformed();
      field.type = (key & 7) == 1 ? WireType::Fixed64 : WireType::Fixed32;
      field.bytes = input_.subspan(pos_, width);
      pos_ += width;
      return field;
    }
    case 2: {
      std::uint64_t length = 0;
      if (!read_proto_varint(input_, pos_, length)) return malformed();
      // Comparing with what is left avoids the overflow that pos_ + length could cause.
      if (length > input_.size() - pos_) return malformed();
      field.type = WireType::Bytes;
      field.bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
      pos_ += static_cast<std::size_t>(length);
      return field;
    }
    // Wire types 3 and 4, the old groups, are refused together with the undefined 6 and 7.
    default:
      return malformed();
  }
}

}  // namespace tavoku::p2p::protobuf
