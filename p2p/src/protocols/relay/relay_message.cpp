/*
 * Turns hop and stop messages into protobuf bytes and back, and makes and opens the signed
 * vouchers that go with reservations. Both decoders hand their own field numbers to decode_common,
 * which reads the fields in one pass, and then check the message type themselves. Unknown fields
 * and known ones with the wrong wire type are skipped, while a bad value in a known field fails
 * the whole message, except for addresses, which are dropped one by one. make_voucher and
 * open_voucher both go through signing_buffer, so signer and verifier work on the same bytes.
 * Nothing here keeps state between calls.
 */
#include "tavoku/p2p/protocols/relay/relay_message.hpp"

#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::relay {
namespace {

// Field numbers of the relay messages.
namespace hop {
constexpr std::uint32_t kType = 1, kPeer = 2, kReservation = 3, kLimit = 4, kStatus = 5;
}
namespace stop {
// The numbers differ from the hop ones: 3 is the limit here but the reservation there, so a
// message must be read with the table of its own kind.
constexpr std::uint32_t kType = 1, kPeer = 2, kLimit = 3, kStatus = 4;
}
namespace peer_field {
constexpr std::uint32_t kId = 1, kAddrs = 2;
}
namespace reservation_field {
constexpr std::uint32_t kExpire = 1, kAddrs = 2, kVoucher = 3;
}
namespace limit_field {
constexpr std::uint32_t kDuration = 1, kData = 2;
}
namespace envelope_field {
constexpr std::uint32_t kPublicKey = 1, kPayloadType = 2, kPayload = 3, kSignature = 5;
}
namespace voucher_field {
constexpr std::uint32_t kRelay = 1, kPeer = 2, kExpiration = 3;
}

// Part of the signed bytes only, never of the envelope: a signature made over another domain
// string does not verify as a voucher.
constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The multicodec 0x0302 as an unsigned varint.
constexpr std::uint8_t kVoucherPayloadType[] = {0x82, 0x06};

// The Protocol code matters: is_malformed looks for it, and the relay then answers with a status
// instead of resetting the stream.
Error malformed(std::string what) {
  return Error(Errc::Protocol, "malformed relay message: " + std::move(what));
}

core::Bytes encode_peer(const Peer& peer) {
  core::Bytes out;
  protobuf::append_bytes_field(out, peer_field::kId, peer.id.bytes());
  for (const auto& addr : peer.addrs)
    protobuf::append_bytes_field(out, peer_field::kAddrs, addr.to_bytes());
  return out;
}

core::Bytes encode_limit(const Limit& limit) {
  core::Bytes out;
  // Zero means no limit and is left off the wire, so a limit of 120 seconds without a data cap
  // writes the duration field alone.
  if (limit.duration != 0)
    protobuf::append_varint_field(out, limit_field::kDuration, limit.duration);
  if (limit.data != 0) protobuf::append_varint_field(out, limit_field::kData, limit.data);
  return out;
}

core::Bytes encode_reservation(const Reservation& reservation) {
  core::Bytes out;
  protobuf::append_varint_field(out, reservation_field::kExpire, reservation.expire);
  for (const auto& addr : reservation.addrs)
    protobuf::append_bytes_field(out, reservation_field::kAddrs, addr.to_bytes());
  if (!reservation.voucher.empty())
    protobuf::append_bytes_field(out, reservation_field::kVoucher, reservation.voucher);
  return out;
}

// A full list and an unreadable address are both passed over in silence, so one address of an
// unknown kind does not cost the sender the whole message. The first kMaxAddrs readable addresses
// are kept, in wire order.
void add_address(std::vector<Multiaddr>& addrs, core::ByteView bytes) {
  if (addrs.size() >= kMaxAddrs) return;
  if (auto addr = Multiaddr::from_bytes(bytes)) addrs.push_back(std::move(*addr));
}

Result<Peer> decode_peer(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Bytes) continue;
    if (field->number == peer_field::kId) {
      // If the id is repeated the last one wins, but a bad one fails at once even after a good
      // one.
      id = PeerId::from_bytes(field->bytes);
      if (!id) return std::unexpected(malformed("bad peer id"));
    } else if (field->number == peer_field::kAddrs) {
      add_address(addrs, field->bytes);
    }
  }
  // The loop ends in the same way at the end of the input and at broken input; only failed() tells
  // them apart, so it has to be asked before the result is used.
  if (reader.failed()) return std::unexpected(malformed("bad peer"));
  if (!id) return std::unexpected(malformed("peer without id"));
  return Peer{std::move(*id), std::move(addrs)};
}

Result<Limit> decode_limit(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  Limit limit;
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Varint) continue;
    if (field->number == limit_field::kDuration) {
      // Checked before the cast: 4294967296 would narrow to 0, which stands for no limit.
      if (field->varint > UINT32_MAX) return std::unexpected(malformed("duration out of range"));
      limit.duration = static_cast<std::uint32_t>(field->varint);
    } else if (field->number == limit_field::kData) {
      limit.data = field->varint;
    }
  }
  if (reader.failed()) return std::unexpected(malformed("bad limit"));
  return limit;
}

Result<Reservation> decode_reservation(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  Reservation reservation;
  while (auto field = reader.next()) {
    // This message mixes varint and bytes fields, so the wire type is tested along with each
    // number instead of once at the top of the loop.
    if (field->number == reservation_field::kExpire && field->type == protobuf::WireType::Varint) {
      reservation.expire = field->varint;
    } else if (field->type == protobuf::WireType::Bytes) {
      if (field->number == reservation_field::kAddrs) {
        add_address(reservation.addrs, field->bytes);
      } else if (field->number == reservation_field::kVoucher) {
        // Copied, because the field is only a view into the input. The voucher stays opaque here;
        // its signature is checked by open_voucher.
        reservation.voucher.assign(field->bytes.begin(), field->bytes.end());
      }
    }
  }
  if (reader.failed()) return std::unexpected(malformed("bad reservation"));
  return reservation;
}

// The parts HopMessage and StopMessage share, read in one pass.
struct Common {
  // Kept as the raw number, since the valid range depends on the kind of message; decode_hop and
  // decode_stop check it before casting.
  std::optional<std::uint64_t> type;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// Tells decode_common which field number each part has in the message being read.
struct Numbers {
  std::uint32_t type, peer, reservation, limit, status;  // 0: not in this message
};

// Reads either kind of message. Only the type is required here; whether a peer, limit or status
// must be present depends on the type and is left to the user of the message, as
// RelayServer::connect does for the target peer.
Result<Common> decode_common(core::ByteView bytes, const Numbers& n) {
  // Holds the size bound for callers that did not get their bytes from read_length_prefixed. The
  // error here is Protocol, not TooLarge.
  if (bytes.size() > kMaxMessageLen) return std::unexpected(malformed("too long"));
  protobuf::Reader reader(bytes);
  Common out;
  while (auto field = reader.next()) {
    const bool varint = field->type == protobuf::WireType::Varint;
    const bool nested = field->type == protobuf::WireType::Bytes;
    if (field->number == n.type && varint) {
      out.type = field->varint;
    } else if (field->number == n.status && varint) {
      if (field->varint > UINT32_MAX) return std::unexpected(malformed("status out of range"));
      // Values without an enumerator are kept, not refused, so a status added by a newer peer
      // still gets through; status_name prints 999 as UNKNOWN(999).
      out.status = static_cast<Status>(field->varint);
    } else if (field->number == n.peer && nested) {
      // A repeated nested field replaces the earlier one as a whole; the two are not merged.
      auto peer = decode_peer(field->bytes);
      if (!peer) return std::unexpected(peer.error());
      out.peer = std::move(*peer);
    } else if (n.reservation != 0 && field->number == n.reservation && nested) {
      auto reservation = decode_reservation(field->bytes);
      if (!reservation) return std::unexpected(reservation.error());
      out.reservation = std::move(*reservation);
    } else if (field->number == n.limit && nested) {
      auto limit = decode_limit(field->bytes);
      if (!limit) return std::unexpected(limit.error());
      out.limit = *limit;
    }
  }
  if (reader.failed()) return std::unexpected(malformed("bad protobuf"));
  if (!out.type) return std::unexpected(malformed("no type"));
  return out;
}

}  // namespace

std::string status_name(Status status) {
  switch (status) {
    case Status::Unused:
      return "UNUSED";
    case Status::Ok:
      return "OK";
    case Status::ReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied:
      return "PERMISSION_DENIED";
    case Status::ConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::NoReservation:
      return "NO_RESERVATION";
    case Status::MalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  // Reached for numbers outside the enumeration, which decode_common lets in. The switch has no
  // default, so a compiler can warn when a new enumerator lacks a name.
  return "UNKNOWN(" + std::to_string(static_cast<std::uint32_t>(status)) + ")";
}

core::Bytes encode(const HopMessage& message) {
  core::Bytes out;
  // Written whatever its value, because decode_common refuses a message without a type. The
  // optional parts follow in rising field number.
  protobuf::append_varint_field(out, hop::kType, static_cast<std::uint64_t>(message.type));
  if (message.peer) protobuf::append_bytes_field(out, hop::kPeer, encode_peer(*message.peer));
  if (message.reservation) {
    protobuf::append_bytes_field(out, hop::kReservation, encode_reservation(*message.reservation));
  }
  if (message.limit) protobuf::append_bytes_field(out, hop::kLimit, encode_limit(*message.limit));
  if (message.status) {
    protobuf::append_varint_field(out, hop::kStatus, static_cast<std::uint32_t>(*message.status));
  }
  return out;
}

core::Bytes encode(const StopMessage& message) {
  core::Bytes out;
  protobuf::append_varint_field(out, stop::kType, static_cast<std::uint64_t>(message.type));
  if (message.peer) protobuf::append_bytes_field(out, stop::kPeer, encode_peer(*message.peer));
  if (message.limit) protobuf::append_bytes_field(out, stop::kLimit, encode_limit(*message.limit));
  if (message.status) {
    protobuf::append_varint_field(out, stop::kStatus, static_cast<std::uint32_t>(*message.status));
  }
  return out;
}

Result<HopMessage> decode_hop(core::ByteView bytes) {
  auto common =
      decode_common(bytes, {hop::kType, hop::kPeer, hop::kReservation, hop::kLimit, hop::kStatus});
  if (!common) return std::unexpected(common.error());
  // Relies on Status being the highest enumerator: a type added after it would be refused until
  // this bound moves. The comparison is made in 64 bits, before the cast could cut a large number
  // down to a valid one.
  if (*common->type > static_cast<std::uint64_t>(HopMessage::Type::Status)) {
    return std::unexpected(malformed("unknown hop message type"));
  }
  return HopMessage{static_cast<HopMessage::Type>(*common->type), std::move(common->peer),
                    std::move(common->reservation), common->limit, common->status};
}

Result<StopMessage> decode_stop(core::ByteView bytes) {
  // The 0 switches off the reservation branch, so a stop message can never yield a reservation.
  auto common = decode_common(bytes, {stop::kType, stop::kPeer, 0, stop::kLimit, stop::kStatus});
  if (!common) return std::unexpected(common.error());
  if (*common->type > static_cast<std::uint64_t>(StopMessage::Type::Status)) {
    return std::unexpected(malformed("unknown stop message type"));
  }
  return StopMessage{static_cast<StopMessage::Type>(*common->type), std::move(common->peer),
                     common->limit, common->status};
}

namespace {

// Builds the bytes that are signed: domain, payload type and payload, each behind its length as a
// varint. The lengths fix where each part ends, so bytes cannot move from one part to the next and
// give the same buffer. For a 100-byte payload that is 1 + 17 + 1 + 2 + 1 + 100 = 122 bytes.
core::Bytes signing_buffer(core::ByteView payload) {
  core::Bytes out;
  varint::append(out, kVoucherDomain.size());
  const auto domain = core::as_bytes(kVoucherDomain);
  out.insert(out.end(), domain.begin(), domain.end());
  varint::append(out, sizeof(kVoucherPayloadType));
  out.insert(out.end(), std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType));
  varint::append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

// Signs a statement that the peer holds a reservation at this relay until the expiration, and
// wraps it with the public key needed to check it.
core::Bytes make_voucher(const Keypair& relay, const PeerId& peer, std::uint64_t expiration) {
  // Fields in number order, nothing else: the canonical form.
  core::Bytes payload;
  protobuf::append_bytes_field(payload, voucher_field::kRelay, relay.peer_id().bytes());
  protobuf::append_bytes_field(payload, voucher_field::kPeer, peer.bytes());
  protobuf::append_varint_field(payload, voucher_field::kExpiration, expiration);
  const auto signature = relay.sign(signing_buffer(payload));
  core::Bytes envelope;
  protobuf::append_bytes_field(envelope, envelope_field::kPublicKey, relay.encoded_public_key());
  protobuf::append_bytes_field(envelope, envelope_field::kPayloadType, kVoucherPayloadType);
  // These must be the very bytes that were signed; the verifier rebuilds the signing buffer from
  // them without encoding the fields again.
  protobuf::append_bytes_field(envelope, envelope_field::kPayload, payload);
  protobuf::append_bytes_field(envelope, envelope_field::kSignature, signature);
  return envelope;
}

// Checks from the outside in: envelope, payload type, signature, then the fields, so nothing in
// the payload is parsed before its signature holds. The expiration is returned as read and is not
// compared with the clock, which is up to the caller.
Result<Voucher> open_voucher(core::ByteView envelope) {
  protobuf::Reader reader(envelope);
  // Views into the envelope, valid only as long as the caller's bytes. A missing field leaves its
  // view empty.
  core::ByteView public_key, payload_type, payload, signature;
  while (auto field = reader.next()) {
    if (field->type != protobuf::WireType::Bytes) continue;
    switch (field->number) {
      case envelope_field::kPublicKey:
        public_key = field->bytes;
        break;
      case envelope_field::kPayloadType:
        payload_type = field->bytes;
        break;
      case envelope_field::kPayload:
        payload = field->bytes;
        break;
      case envelope_field::kSignature:
        signature = field->bytes;
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed voucher envelope");
  // With both ends given, std::equal compares the lengths too, so a missing type or one with extra
  // bytes fails here.
  if (!std::equal(payload_type.begin(), payload_type.end(), std::begin(kVoucherPayloadType),
                  std::end(kVoucherPayloadType))) {
    return fail(Errc::Protocol, "not a reservation voucher");
  }
  auto key = crypto::decode_ed25519_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  if (!crypto::verify_ed25519(*key, signing_buffer(payload), signature)) {
    return fail(Errc::Authentication, "voucher signature does not hold");
  }
  protobuf::Reader fields(payload);
  std::optional<PeerId> relay, peer;
  std::uint64_t expiration = 0;
  while (auto field = fields.next()) {
    if (field->number == voucher_field::kExpiration && field->type == protobuf::WireType::Varint) {
      expiration = field->varint;
    } else if (field->type == protobuf::WireType::Bytes) {
      // A bad id leaves the optional empty and is caught below together with a missing one.
      if (field->number == voucher_field::kRelay) relay = PeerId::from_bytes(field->bytes);
      if (field->number == voucher_field::kPeer) peer = PeerId::from_bytes(field->bytes);
    }
  }
  if (fields.failed() || !relay || !peer) return fail(Errc::Protocol, "malformed voucher");
  // The signature only proves that the key in the envelope signed the payload. Without this test,
  // the holder of any key could name another relay in the payload and still pass.
  if (PeerId::from_public_key(*key) != *relay) {
    return fail(Errc::Authentication, "voucher signed by another key than the relay's");
  }
  return Voucher{std::move(*relay), std::move(*peer), expiration};
}

}  // namespace tavoku::p2p::relay
