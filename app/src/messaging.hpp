#pragma once

// Pieces shared by the node, direct-message and profile commands and the
// event pump: argument decoding, the page's JSON shapes, the duplicate key,
// and handing envelopes to the node.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/core/message_store.hpp"
#include "tavoku/core/wire.hpp"

namespace tavoku::app::messaging {

inline constexpr std::string_view kTarget = "tavoku_desktop";

// What a failed hex decoding says about its input.
std::string hex_error(std::string_view text);

// A peer argument: "invalid pubkey hex: " + the decoder's text, or
// "pubkey must be 32 bytes".
std::expected<core::PublicKey, std::string> decode_peer(std::string_view hex);

// Milliseconds since 1970, 0 before it.
std::uint64_t now_ms();

// The current time, but later than every earlier answer of this function:
// queue entries are keyed by their time, and texts and deletions are told
// apart by it, so no two of them may share a millisecond.
std::uint64_t unique_now_ms();

// Equal for two messages of the same text, second and direction: used only
// to avoid storing one text twice.
std::string duplicate_key(std::string_view content, std::uint64_t timestamp_ms, bool outgoing);

// The page's attachment object: filename, mime_type, size, data.
Json attachment_json(const core::FileAttachment& attachment);

// The page's message object; `attachment` is added only when there is one.
Json message_json(const core::ByteArray<32>& content_id, std::string_view content,
                  std::uint64_t timestamp_ms, const core::PublicKey& sender, bool is_outgoing,
                  const std::optional<core::FileAttachment>& attachment);

// The network peer last seen for a public key (the text as given), if any.
std::optional<p2p::PeerId> known_peer(AppState& state, const std::string& peer_hex);

// A text argument that may be null or missing.
std::optional<std::string> optional_text(const Json& args, const char* name);
// The text, or JSON null.
Json nullable(const std::optional<std::string>& text);

// The network peer of a public key (the argument text as given) when it is
// known and connected.
std::optional<p2p::PeerId> connected_peer(AppState& state, const std::string& peer_hex);

std::optional<node::CommandSender> node_sender(AppState& state);

// Hands data to the node without waiting. With `tracked`, the node reports
// the outcome and the event pump acts on it (see TrackedSend); the entry
// is registered before the command is queued, so no outcome can come
// first. False when the node's queue is full or closed.
bool queue_send(AppState& state, const node::CommandSender& sender, const p2p::PeerId& peer,
                core::Bytes data, std::optional<TrackedSend> tracked = std::nullopt);

// As queue_send, but waits for room in the node's queue instead of giving
// up when it is full: for what the page sends, which must not be taken
// for undeliverable only because a burst filled the queue. False when the
// node has stopped.
boost::asio::awaitable<bool> send_waiting(AppState& state, node::CommandSender sender,
                                          p2p::PeerId peer, core::Bytes data,
                                          std::optional<TrackedSend> tracked);

// The text every refused queue_send is reported with.
inline constexpr std::string_view kQueueRefused = "the node's command queue is full or closed";

// The encoded, signed envelope of a wire message.
core::Bytes sealed(const core::WireMessage& message, const core::Identity& identity);

// Sends the peer's queued texts and deletions (the hex text is the pending
// tree's key). Entries stay queued until the peer acknowledges them.
void flush_pending(AppState& state, const std::string& peer_hex);

// The pending entry of a queued text.
core::PendingMessage queued_text(const std::string& peer_hex, std::string_view content,
                                 std::uint64_t now);

// The pending-tree key of an entry, as the store builds it.
std::string pending_key(const core::PendingMessage& message);

// Whether a pending entry is a queued deletion rather than a text.
bool is_queued_delete(const core::PendingMessage& entry);

// Sends a page event; one that cannot be delivered is dropped, so that a
// command that already did its work still answers with its result.
void emit_quietly(EventSink& events, std::string_view name, const Json& payload);

// Keeps the "message-delivered" of a send back until the command that made
// the send has announced it with "message-sent": the page never hears of a
// delivery under an id it has not learnt yet. A tracked send names the hold
// in TrackedSend::hold; the hold is open for the life of this object.
class DeliveryHold {
 public:
  explicit DeliveryHold(AppState& state);
  DeliveryHold(const DeliveryHold&) = delete;
  DeliveryHold& operator=(const DeliveryHold&) = delete;
  ~DeliveryHold();

  std::uint64_t id() const { return id_; }
  // Closes the hold and emits the delivery that arrived meanwhile, if any.
  void release(EventSink& events);

 private:
  AppState& state_;
  std::uint64_t id_;
};

// For the event pump: keeps a delivery for its send's hold while that is
// open (true), or says it may be emitted now (false).
bool keep_for_hold(AppState& state, std::uint64_t hold, const Json& payload);

// Takes out of the peer's queue every text entry (not deletions) stamped
// exactly timestamp_ms, and makes sure a direct send of such a text that
// fails later is not queued again. Returns how many queued entries left.
std::size_t withdraw_queued_text(AppState& state, const std::string& peer_hex,
                                 std::uint64_t timestamp_ms);

// Writes a queued text the peer acknowledged into the store as our
// outgoing message under the id it was delivered with and the entry's
// time, in place of any copy of the same text and time kept under another
// id (made when it was first sent).
void store_delivered_text(AppState& state, const core::PendingMessage& entry,
                          const core::ContentId& delivered_as);

}  // namespace tavoku::app::messaging
