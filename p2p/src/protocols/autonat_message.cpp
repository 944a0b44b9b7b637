/*
 * Translates AutoNAT messages between structs and protobuf bytes. Encoding builds nested messages
 * from the inside out, each as bytes placed in a field of its parent; decoding walks the fields in
 * whatever order they come and hands nested bytes to the decoder for that level. Malformed
 * protobuf at any level fails the whole message, whereas unknown values and unreadable addresses
 * merely leave something unset or skipped. Missing fields are not errors here, so a caller must
 * check type and contents after decode. The length prefix is not part of these bytes and is added
 * by the callers.
 */
#include "tavoku/p2p/protocols/autonat_message.hpp"

#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::autonat {
namespace {

// Message
constexpr std::uint32_t kType = 1;
// Field numbers count within their own message, which is why several constants below share a
// value; each belongs with the encoder and decoder of its message.
constexpr std::uint32_t kDial = 2;
constexpr std::uint32_t kDialResponse = 3;
// Dial
constexpr std::uint32_t kPeer = 1;
// PeerInfo
constexpr std::uint32_t kId = 1;
constexpr std::uint32_t kAddrs = 2;
// DialResponse
constexpr std::uint32_t kStatus = 1;
constexpr std::uint32_t kStatusText = 2;
constexpr std::uint32_t kAddr = 3;

// An unknown number becomes nullopt, not an error: the message still decodes, but its type stays
// unset and a caller expecting a certain type turns it down.
std::optional<MessageType> message_type(std::uint64_t value) {
  switch (value) {
    case 0:
      return MessageType::Dial;
    case 1:
      return MessageType::DialResponse;
    default:
      return std::nullopt;
  }
}

// The encoder writes a status by casting the enumerator, so the enumerator values must agree with
// the numbers here or the two directions drift apart.
std::optional<ResponseStatus> response_status(std::uint64_t value) {
  switch (value) {
    case 0:
      return ResponseStatus::Ok;
    case 100:
      return ResponseStatus::DialError;
    case 101:
      return ResponseStatus::DialRefused;
    case 200:
      return ResponseStatus::BadRequest;
    case 300:
      return ResponseStatus::InternalError;
    default:
      return std::nullopt;
  }
}

// Fields that are not set are left out. Addresses are a repeated field, one entry each, so three
// addresses give three fields with the same number.
core::Bytes encode_peer(const PeerInfo& peer) {
  core::Bytes out;
  if (peer.id) protobuf::append_bytes_field(out, kId, *peer.id);
  for (const auto& addr : peer.addrs)
    protobuf::append_bytes_field(out, kAddrs, addr.to_bytes());
  return out;
}

core::Bytes encode_dial(const Dial& dial) {
  core::Bytes out;
  if (dial.peer) protobuf::append_bytes_field(out, kPeer, encode_peer(*dial.peer));
  return out;
}

core::Bytes encode_response(const DialResponse& response) {
  core::Bytes out;
  // Tests presence rather than value, so Ok, which reads back from 0, is passed on to be written
  // as well.
  if (response.status) {
    protobuf::append_varint_field(out, kStatus, static_cast<std::uint64_t>(*response.status));
  }
  if (response.status_text) protobuf::append_string_field(out, kStatusText, *response.status_text);
  if (response.addr) protobuf::append_bytes_field(out, kAddr, response.addr->to_bytes());
  return out;
}

// The decoders below return nullopt on malformed protobuf. A field of a
// known number but of another wire type is skipped like an unknown one; a
// singular field given twice keeps its last value.
std::optional<PeerInfo> decode_peer(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  PeerInfo peer;
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Bytes) continue;
    if (field->number == kId) {
      peer.id.emplace(field->bytes.begin(), field->bytes.end());
    } else if (field->number == kAddrs && peer.addrs.size() < kMaxDecodedAddrs) {
      if (auto addr = Multiaddr::from_bytes(field->bytes)) peer.addrs.push_back(std::move(*addr));
    }
  }
  // next gives nothing both at the end of the input and on a parse error; failed tells the two
  // apart.
  if (reader.failed()) return std::nullopt;
  return peer;
}

std::optional<Dial> decode_dial(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  Dial dial;
  while (auto field = reader.next()) {
    if (field->number != kPeer || field->type != protobuf::WireType::Bytes) continue;
    auto peer = decode_peer(field->bytes);
    // A broken inner message fails the outer one, up to decode, which turns it into a protocol
    // error.
    if (!peer) return std::nullopt;
    dial.peer = std::move(*peer);
  }
  if (reader.failed()) return std::nullopt;
  return dial;
}

std::optional<DialResponse> decode_response(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  DialResponse response;
  while (auto field = reader.next()) {
    if (field->number == kStatus && field->type == protobuf::WireType::Varint) {
      // A later unknown status clears an earlier known one, and a response without a status is not
      // accepted by the client.
      response.status = response_status(field->varint);
    } else if (field->number == kStatusText && field->type == protobuf::WireType::Bytes) {
      const auto text = core::as_text(field->bytes);
      // Cuts to a fixed number of bytes, which bounds the text a peer can put into our logs and
      // events; a multibyte character at the limit may be split.
      response.status_text.emplace(text.substr(0, kMaxStatusTextLen));
    } else if (field->number == kAddr && field->type == protobuf::WireType::Bytes) {
      auto addr = Multiaddr::from_bytes(field->bytes);
      // An address that cannot be parsed counts as absent. With status Ok the client then reports
      // an error instead of taking itself for reachable.
      response.addr = addr ? std::optional(std::move(*addr)) : std::nullopt;
    }
  }
  if (reader.failed()) return std::nullopt;
  return response;
}

}  // namespace

std::string_view to_string(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Ok:
      return "OK";
    case ResponseStatus::DialError:
      return "E_DIAL_ERROR";
    case ResponseStatus::DialRefused:
      return "E_DIAL_REFUSED";
    case ResponseStatus::BadRequest:
      return "E_BAD_REQUEST";
    case ResponseStatus::InternalError:
      return "E_INTERNAL_ERROR";
  }
  return "unknown";
}

// Builds the request with both nested levels filled in, as the server rejects a dial without peer
// info or without an id.
Message make_dial(core::ByteView peer_id, const std::vector<Multiaddr>& addrs) {
  Message message;
  message.type = MessageType::Dial;
  message.dial.emplace();
  message.dial->peer.emplace();
  message.dial->peer->id.emplace(peer_id.begin(), peer_id.end());
  message.dial->peer->addrs = addrs;
  return message;
}

Message make_dial_response(ResponseStatus status, std::string_view text,
                           std::optional<Multiaddr> addr) {
  Message message;
  message.type = MessageType::DialResponse;
  message.dial_response.emplace();
  message.dial_response->status = status;
  // Empty text is left out of the message, not sent as an empty field; the client reads both the
  // same way.
  if (!text.empty()) message.dial_response->status_text.emplace(text);
  message.dial_response->addr = std::move(addr);
  return message;
}

core::Bytes encode(const Message& message) {
  core::Bytes out;
  if (message.type) {
    protobuf::append_varint_field(out, kType, static_cast<std::uint64_t>(*message.type));
  }
  if (message.dial) protobuf::append_bytes_field(out, kDial, encode_dial(*message.dial));
  if (message.dial_response) {
    protobuf::append_bytes_field(out, kDialResponse, encode_response(*message.dial_response));
  }
  return out;
}

Result<Message> decode(core::ByteView bytes) {
  // Checked before parsing, so the work done on one message is bounded even when the caller did
  // not limit its read.
  if (bytes.size() > kMaxMessageLen) return fail(Errc::Protocol, "AutoNAT message too long");
  protobuf::Reader reader(bytes);
  Message message;
  while (auto field = reader.next()) {
    if (field->number == kType && field->type == protobuf::WireType::Varint) {
      message.type = message_type(field->varint);
    } else if (field->number == kDial && field->type == protobuf::WireType::Bytes) {
      auto dial = decode_dial(field->bytes);
      if (!dial) return fail(Errc::Protocol, "malformed AutoNAT dial");
      message.dial = std::move(*dial);
    } else if (field->number == kDialResponse && field->type == protobuf::WireType::Bytes) {
      auto response = decode_response(field->bytes);
      if (!response) return fail(Errc::Protocol, "malformed AutoNAT dial response");
      message.dial_response = std::move(*response);
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed AutoNAT message");
  // Type and contents are not checked against each other: a message marked Dial but holding just a
  // response is returned as it stands.
  return message;
}

}  // namespace tavoku::p2p::autonat
