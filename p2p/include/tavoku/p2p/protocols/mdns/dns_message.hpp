#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"

// The part of the DNS message format (RFC 1035, with the multicast
// additions of RFC 6762) that local peer discovery needs: the header,
// questions, and PTR, TXT, A and AAAA records; other record types are kept
// as opaque data. Anything on the local network can send us a packet, so
// the reader bounds every length, count and compression jump.
namespace tavoku::p2p::mdns {

// The largest packet read or written (RFC 6762 section 17).
inline constexpr std::size_t kMaxPacketLen = 9000;
// Questions and records of one message, all sections together. A full
// packet of the smallest possible records (a compressed name and an empty
// body) holds about 750; a packet claiming more than this is refused.
inline constexpr std::size_t kMaxEntries = 256;
// Compression pointers followed while reading one name.
inline constexpr std::size_t kMaxPointerJumps = 16;
// A name's length in wire form, and a label's (RFC 1035 section 2.3.4).
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::size_t kMaxLabelLen = 63;
// One TXT character string.
inline constexpr std::size_t kMaxTxtStringLen = 255;

enum class RecordType : std::uint16_t {
  A = 1,
  Ptr = 12,
  Txt = 16,
  Aaaa = 28,
  Srv = 33,
  Any = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
// The header's QR bit: set in responses.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
// The header's AA bit: multicast responses always set it.
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// Names are dotted text without the final dot ("_p2p._udp.local"); a label
// holding a dot or a zero byte cannot be written this way and is refused.
// Compare them with same_name: DNS names ignore ASCII case.
bool same_name(std::string_view a, std::string_view b);

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;   // the top bit of the class (RFC 6762 section 5.4)
  friend bool operator==(const Question&, const Question&) = default;
};

struct PtrData {
  std::string target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
// Any other type, its data as sent (names inside it are not expanded).
struct RawData {
  core::Bytes bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
using RecordData = std::variant<PtrData, TxtData, AData, AaaaData, RawData>;

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;        // the top bit of the class (RFC 6762 section 10.2)
  std::uint32_t ttl = 0;           // seconds; 0 says the record is gone
  RecordData data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads one packet. Fails with Protocol on anything malformed (a length
// past the end, a compression loop, a label type other than plain or
// pointer, data left over) and TooLarge above kMaxPacketLen or kMaxEntries.
Result<Message> decode(core::ByteView packet);

// Writes a message without name compression. Fails with InvalidArgument on
// a name or TXT string too long for the format, a record whose data does
// not match its type, and with TooLarge when the packet would pass
// kMaxPacketLen or kMaxEntries.
Result<core::Bytes> encode(const Message& message);

// The size encode() gives one record, for packing records into packets.
std::size_t encoded_size(const Record& record);

}  // namespace tavoku::p2p::mdns
