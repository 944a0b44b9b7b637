// Profiles travel peer to peer: the page's current profile goes to every
// connected friend, and one friend can be asked for theirs. Neither waits
// for delivery.

#include "messaging.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/node/bootstrap_relays.hpp"

namespace tavoku::app {
namespace {

using messaging::kTarget;

using messaging::optional_text;

// Signing a profile with large pictures takes a while: runs on the worker
// pool (see the registration).
CommandResult broadcast_profile(CommandContext& ctx, const Json& args) {
  AppState& state = ctx.state;
  auto identity = state.identity.get();
  // A missing identity ends the command before any work, since both the public key in the update
  // and the signing need it.
  if (!identity) return command_error("no identity loaded");
  core::ProfileUpdate update;
  update.pubkey = identity->public_key();
  // Each of the six page values is optional. One that is left out stays unset in the update, and
  // an update with none of them set is still sent.
  update.avatar = optional_text(args, "avatar");
  update.avatar_mime = optional_text(args, "avatarMime");
  update.banner = optional_text(args, "banner");
  update.banner_mime = optional_text(args, "bannerMime");
  update.bio = optional_text(args, "bio");
  update.status = optional_text(args, "status");
  TLOG(INFO, kTarget, "preparing profile broadcast",
       {{"avatar_size", update.avatar ? update.avatar->size() : 0},
        {"banner_size", update.banner ? update.banner->size() : 0},
        {"has_bio", update.bio.has_value()},
        {"has_status", update.status.has_value()}});
  // The time has to be set before the next step, because the envelope is made from the update as
  // it stands then.
  update.updated_at_ms = messaging::now_ms();
  // Sealed once, outside the sending loop: all recipients get the same envelope, so the cost of
  // signing large pictures does not grow with the number of friends.
  const core::Bytes envelope = messaging::sealed(update, *identity);
  TLOG(INFO, kTarget, "profile envelope serialized", {{"serialized_size", envelope.size()}});

  const auto connected = state.connected_peers.get();
  const auto relays = node::bootstrap_relay_peer_ids();
  std::vector<p2p::PeerId> recipients;
  for (const auto& text : connected) {
    auto peer = p2p::PeerId::from_text(text);
    // Entries that do not parse as a peer identifier are passed over, and so are the bootstrap
    // relays, which are connected but are not friends. With five connected peers of which two are
    // relays, three recipients remain.
    if (peer && !relays.contains(*peer)) recipients.push_back(std::move(*peer));
  }
  TLOG(INFO, kTarget, "connected peers for broadcast",
       {{"connected_count", connected.size()}, {"recipient_count", recipients.size()}});
  auto sender = messaging::node_sender(state);
  if (!sender) return command_error("P2P node not running");
  std::size_t count = 0;
  for (const auto& peer : recipients) {
    // A refusal is logged and the loop goes on, so one peer cannot keep the profile from the
    // others. The count is of sends the queue accepted: three recipients with one refusal give
    // "sent to 2 peers", and no recipients give "sent to 0 peers", which is a success too.
    if (messaging::queue_send(state, *sender, peer, envelope)) {
      TLOG(INFO, kTarget, "sent profile to peer", {{"peer_id", peer.to_text()}});
      ++count;
    } else {
      TLOG(WARN, kTarget, "failed to send profile to peer",
           {{"peer_id", peer.to_text()}, {"error", std::string(messaging::kQueueRefused)}});
    }
  }
  TLOG(INFO, kTarget, "broadcast profile update to peers", {{"count", count}});
  return Json("sent to " + std::to_string(count) + " peers");
}

CommandResult request_profile(CommandContext& ctx, const Json& args) {
  AppState& state = ctx.state;
  const std::string& peer_hex = args.at("peerPubkeyHex").get_ref<const std::string&>();
  // Text that is no valid key is told apart from a valid key whose peer is not connected: the
  // first gives the decoder's own message, the second the fixed one below.
  if (auto key = messaging::decode_peer(peer_hex); !key) return command_error(key.error());
  const auto peer = messaging::known_peer(state, peer_hex);
  if (!peer) return command_error("peer not connected");
  auto identity = state.identity.get();
  if (!identity) return command_error("no identity loaded");
  auto envelope = messaging::sealed(core::ProfileRequest{}, *identity);
  auto sender = messaging::node_sender(state);
  if (!sender) return command_error("P2P node not started");
  // With a single recipient a refused send is the command's failure, unlike in the broadcast,
  // where it merely lowers the count.
  if (!messaging::queue_send(state, *sender, *peer, std::move(envelope))) {
    return command_error("failed to send profile request: " +
                         std::string(messaging::kQueueRefused));
  }
  TLOG(INFO, kTarget, "profile request sent", {{"peer", peer_hex}});
  return Json("profile request sent");
}

}  // namespace

void add_profile_commands(CommandTable& table) {
  // The closing `true` puts this handler on the worker pool; request_profile signs just a small
  // message and is registered without it.
  table.add({"broadcast_profile",
             {{"avatar", ArgType::TextOrNull},
              {"avatarMime", ArgType::TextOrNull},
              {"banner", ArgType::TextOrNull},
              {"bannerMime", ArgType::TextOrNull},
              {"bio", ArgType::TextOrNull},
              {"status", ArgType::TextOrNull}},
             SyncHandler(broadcast_profile),
             true});
  table.add({"request_profile", {{"peerPubkeyHex", ArgType::Text}}, SyncHandler(request_profile)});
}

}  // namespace tavoku::app
