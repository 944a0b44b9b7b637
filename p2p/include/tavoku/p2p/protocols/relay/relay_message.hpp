#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

// The messages of circuit relay v2: HopMessage between a client and the
// relay, StopMessage between the relay and the circuit's target, and the
// reservation voucher the relay signs.
namespace tavoku::p2p::relay {

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";
// The largest hop or stop message read: a handful of fields and addresses
// fit many times over.
inline constexpr std::size_t kMaxMessageLen = 4096;
// Addresses kept from one Peer or Reservation; the rest are ignored.
inline constexpr std::size_t kMaxAddrs = 32;

enum class Status : std::uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

// "OK", "NO_RESERVATION", ...; "UNKNOWN(n)" for values outside the list.
std::string status_name(Status status);

// What the relay allows a circuit: seconds and bytes in each direction;
// 0 is no limit.
struct Limit {
  std::uint32_t duration = 0;
  std::uint64_t data = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix time, seconds
  std::vector<Multiaddr> addrs;
  core::Bytes voucher;  // a signed envelope; empty when not sent
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct HopMessage {
  enum class Type : std::uint8_t { Reserve = 0, Connect = 1, Status = 2 };
  Type type = Type::Reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  enum class Type : std::uint8_t { Connect = 0, Status = 1 };
  Type type = Type::Connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

core::Bytes encode(const HopMessage& message);
core::Bytes encode(const StopMessage& message);
// Protocol on malformed protobuf, a missing or unknown type, a peer id
// that does not parse or a message above kMaxMessageLen. Unknown fields
// and addresses we cannot parse are skipped; status values outside the
// list are kept as they are (they are "not OK").
Result<HopMessage> decode_hop(core::ByteView bytes);
Result<StopMessage> decode_stop(core::ByteView bytes);

// The reservation voucher: a signed envelope (domain "libp2p-relay-rsvp",
// payload type 0x0302) over Voucher { relay, peer, expiration }, signed
// with the relay's key.
core::Bytes make_voucher(const Keypair& relay, const PeerId& peer, std::uint64_t expiration);

struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;
};
// Opens a voucher: Protocol when malformed, Authentication when the
// signature does not hold or the signer is not the relay it names.
Result<Voucher> open_voucher(core::ByteView envelope);

}  // namespace tavoku::p2p::relay
