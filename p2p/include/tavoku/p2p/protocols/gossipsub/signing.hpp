#pragma once

#include <cstdint>
#include <string>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/protocols/gossipsub/rpc.hpp"

// Every message of this network is signed by its author and names it
// (strict signing): from = the author's peer id, seqno = 8 bytes, the
// signature over "libp2p-pubsub:" and the message encoded without its
// signature and key, and the key only when the peer id cannot carry it
// (ours, Ed25519, always can).
namespace tavoku::p2p::gossipsub {

inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";
inline constexpr std::size_t kSeqnoLen = 8;

// Messages are named by the BLAKE3 hash of their data alone, so equal
// payloads are one message whoever sends them.
MessageId message_id(const Message& message);

// The bytes the signature covers.
core::Bytes signing_payload(const Message& message);

// A message by keypair's owner, signed.
Message make_signed(const Keypair& keypair, std::string topic, core::Bytes data,
                    std::uint64_t seqno);

// The author of a message that keeps the strict signing rules;
// Authentication when a field is missing or malformed, the key does not
// match the author, or the signature does not verify.
Result<PeerId> verify_signed(const Message& message);

}  // namespace tavoku::p2p::gossipsub
