/*
 * Declares the plain records that make up peer traffic, with no behaviour beyond equality and a
 * list of their members. Each record's fields() returns member pointers in declaration order, so
 * generic code can walk the members without naming them. A direct message travels in layers: a
 * DirectMessage, perhaps holding a FileAttachment, is sealed into an EncryptedDm, which is one
 * alternative of WireMessage, whose encoding becomes the payload of a SignedEnvelope.
 */
#pragma once

// The records peers exchange. Every one is encoded with the binary codec
// (see codec.hpp); the order of fields and of WireMessage's variants is the
// wire format and never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/identity.hpp"

namespace tavoku::core {

using ContentId = ByteArray<32>;

// Has the same member types in the same order as KeyExchangeResponse, so once encoded only the
// variant index, 0 here and 1 there, tells the two apart.
struct KeyExchangeInit {
  PublicKey sender_identity{};
  PublicKey recipient_identity{};
  // Starts as all zeros, which derive_session_key refuses with KeyExchange, so a record whose key
  // was never filled in yields no session key.
  ByteArray<32> ephemeral_public{};
  std::uint64_t timestamp_ms = 0;
  Bytes identity_sig;

  // A member left out of this tuple would still count in the defaulted operator== but be skipped
  // by code that walks fields().
  static constexpr auto fields() {
    return std::tuple{&KeyExchangeInit::sender_identity, &KeyExchangeInit::recipient_identity,
                      &KeyExchangeInit::ephemeral_public, &KeyExchangeInit::timestamp_ms,
                      &KeyExchangeInit::identity_sig};
  }
  friend bool operator==(const KeyExchangeInit&, const KeyExchangeInit&) = default;
};

struct KeyExchangeResponse {
  PublicKey responder_identity{};
  PublicKey initiator_identity{};
  ByteArray<32> ephemeral_public{};
  std::uint64_t timestamp_ms = 0;
  Bytes identity_sig;

  static constexpr auto fields() {
    return std::tuple{&KeyExchangeResponse::responder_identity,
                      &KeyExchangeResponse::initiator_identity,
                      &KeyExchangeResponse::ephemeral_public, &KeyExchangeResponse::timestamp_ms,
                      &KeyExchangeResponse::identity_sig};
  }
  friend bool operator==(const KeyExchangeResponse&, const KeyExchangeResponse&) = default;
};

// A session-sealed DirectMessage.
struct EncryptedDm {
  // Has to travel with the message: session_seal draws it at random, and session_open needs the
  // same value to authenticate.
  ByteArray<12> nonce{};
  Bytes ciphertext;

  static constexpr auto fields() {
    return std::tuple{&EncryptedDm::nonce, &EncryptedDm::ciphertext};
  }
  friend bool operator==(const EncryptedDm&, const EncryptedDm&) = default;
};

// The base64 in data is longer than the file, 16 characters for 10 bytes. The record does not
// itself keep size and hash in step with data; only decoding data shows whether they agree.
struct FileAttachment {
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string data;      // the file in standard base64, as the page supplied it
  ByteArray<32> hash{};  // BLAKE3 of the decoded file

  static constexpr auto fields() {
    return std::tuple{&FileAttachment::filename, &FileAttachment::mime_type, &FileAttachment::size,
                      &FileAttachment::data, &FileAttachment::hash};
  }
  friend bool operator==(const FileAttachment&, const FileAttachment&) = default;
};

// The plaintext inside EncryptedDm; never sent unsealed.
struct DirectMessage {
  std::string content;
  std::uint64_t timestamp_ms = 0;
  // Keeps its place because removing it would shift attachment within the encoded fields.
  std::optional<ContentId> content_id;  // always sent absent
  std::optional<FileAttachment> attachment;

  static constexpr auto fields() {
    return std::tuple{&DirectMessage::content, &DirectMessage::timestamp_ms,
                      &DirectMessage::content_id, &DirectMessage::attachment};
  }
  friend bool operator==(const DirectMessage&, const DirectMessage&) = default;
};

struct HistoryRequest {
  PublicKey requester_pubkey{};
  std::uint64_t since_ms = 0;
  std::uint32_t limit = 0;

  static constexpr auto fields() {
    return std::tuple{&HistoryRequest::requester_pubkey, &HistoryRequest::since_ms,
                      &HistoryRequest::limit};
  }
  friend bool operator==(const HistoryRequest&, const HistoryRequest&) = default;
};

struct HistoryMessage {
  ContentId content_id{};
  std::string content;
  std::uint64_t timestamp_ms = 0;
  PublicKey sender_pubkey{};
  bool from_peer = false;

  static constexpr auto fields() {
    return std::tuple{&HistoryMessage::content_id, &HistoryMessage::content,
                      &HistoryMessage::timestamp_ms, &HistoryMessage::sender_pubkey,
                      &HistoryMessage::from_peer};
  }
  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

struct HistoryResponse {
  std::vector<HistoryMessage> messages;
  bool has_more = false;

  static constexpr auto fields() {
    return std::tuple{&HistoryResponse::messages, &HistoryResponse::has_more};
  }
  friend bool operator==(const HistoryResponse&, const HistoryResponse&) = default;
};

struct ProfileUpdate {
  PublicKey pubkey{};
  // An absent optional and an empty string are distinct values. avatar and avatar_mime are
  // separate members, so either can be present without the other.
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_mime;
  std::optional<std::string> banner;
  std::optional<std::string> banner_mime;
  std::optional<std::string> bio;
  std::optional<std::string> status;
  std::uint64_t updated_at_ms = 0;

  static constexpr auto fields() {
    return std::tuple{&ProfileUpdate::pubkey,      &ProfileUpdate::avatar,
                      &ProfileUpdate::avatar_mime, &ProfileUpdate::banner,
                      &ProfileUpdate::banner_mime, &ProfileUpdate::bio,
                      &ProfileUpdate::status,      &ProfileUpdate::updated_at_ms};
  }
  friend bool operator==(const ProfileUpdate&, const ProfileUpdate&) = default;
};

// The type permits both members to be absent, so a reader has to cover all four combinations.
struct MessageDelete {
  std::optional<ContentId> content_id;
  std::optional<std::uint64_t> timestamp_ms;

  static constexpr auto fields() {
    return std::tuple{&MessageDelete::content_id, &MessageDelete::timestamp_ms};
  }
  friend bool operator==(const MessageDelete&, const MessageDelete&) = default;
};

// Variants without payload. The reserved ones decode but are never sent.
template <int Index>
struct EmptyVariant {
  // Index is not used in the body; it makes each instantiation a distinct type. By convention it
  // equals the position in WireMessage: ProfileRequest is EmptyVariant<6> and follows six other
  // alternatives.
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const EmptyVariant&, const EmptyVariant&) = default;
};
using ProfileRequest = EmptyVariant<6>;
using Reserved7 = EmptyVariant<7>;
using Reserved9 = EmptyVariant<9>;
using Reserved10 = EmptyVariant<10>;

// The u32 index on the wire is the position in this list.
using WireMessage =
    std::variant<KeyExchangeInit, KeyExchangeResponse, EncryptedDm, HistoryRequest, HistoryResponse,
                 ProfileUpdate, ProfileRequest, Reserved7, MessageDelete, Reserved9, Reserved10>;

inline constexpr std::uint32_t kEncryptedDmIndex = 2;
// Breaks the build when EncryptedDm leaves position 2, as after an insertion ahead of it. Swapping
// two other alternatives goes unnoticed here.
static_assert(
    std::is_same_v<std::variant_alternative_t<kEncryptedDmIndex, WireMessage>, EncryptedDm>);

// What peers send: an encoded WireMessage signed by its sender.
struct SignedEnvelope {
  // Kept as encoded bytes, not as a WireMessage, so the signature can be checked over exactly what
  // arrived before anything is decoded.
  Bytes payload;
  PublicKey sender_pubkey{};
  Bytes signature;

  static constexpr auto fields() {
    return std::tuple{&SignedEnvelope::payload, &SignedEnvelope::sender_pubkey,
                      &SignedEnvelope::signature};
  }
  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

}  // namespace tavoku::core
