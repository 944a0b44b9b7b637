// The friend graph: lists, requests and their answers, removal, and the
// notifications each change pushes to the other party.

#include "body.hpp"
#include "service_support.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/registry/registry_service.hpp"

namespace tavoku::registry {
namespace {

// Keeps the key in the JSON with a null value when the account has no such text, so clients find
// the same keys in each entry.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// Shows the pattern of the calls below: read the fields, check body.error() once, rebuild the text
// the client signed, then let signed_call run the lambda with the caller's account.
ApiReply RegistryService::list_friends(const Body& body) {
  const auto username = body.text("username");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  // One check covers all the reads above, and it comes before any value is used in the signed
  // text.
  if (body.error()) return error_reply(*body.error());
  // The call's own word opens the signed text, so a signature made for one call does not fit
  // another. Words and order are part of the protocol: changing them here breaks clients that sign
  // the old text.
  const SignedCall call{username, signed_text({"get_friends", username, std::to_string(timestamp)}),
                        sig, timestamp};
  return signed_call(call, Effect::Reads, [&](const Account& user) {
    auto friends = storage_.friends_of(user.id);
    if (!friends) return error_reply(storage_failure(friends.error()));
    // Created as an array so that an account without friends gets [] and not null.
    auto list = nlohmann::json::array();
    for (const auto& f : *friends) {
      list.push_back({{"username", f.account.username},
                      {"pubkey", f.account.pubkey},
                      {"peer_id", text_or_null(f.account.peer_id)},
                      {"addresses", text_or_null(f.account.addresses)},
                      {"added_at", f.added_at}});
    }
    return ok(nlohmann::json{{"friends", std::move(list)}});
  });
}

ApiReply RegistryService::list_requests(const Body& body) {
  const auto username = body.text("username");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  if (body.error()) return error_reply(*body.error());
  const SignedCall call{username,
                        signed_text({"get_friend_requests", username, std::to_string(timestamp)}),
                        sig, timestamp};
  return signed_call(call, Effect::Reads, [&](const Account& user) {
    // One storage call brings both directions; the loops below only rename the other party's
    // field, from_username or to_username.
    auto requests = storage_.friend_requests(user.id);
    if (!requests) return error_reply(storage_failure(requests.error()));
    auto incoming = nlohmann::json::array();
    for (const auto& r : requests->incoming) {
      incoming.push_back({{"from_username", r.username}, {"created_at", r.created_at}});
    }
    auto outgoing = nlohmann::json::array();
    for (const auto& r : requests->outgoing) {
      outgoing.push_back({{"to_username", r.username}, {"created_at", r.created_at}});
    }
    return ok(nlohmann::json{{"incoming", std::move(incoming)}, {"outgoing", std::move(outgoing)}});
  });
}

// The checks run from the caller's own mistakes to the limits to storage, and the recipient is
// notified only after the request has been stored.
ApiReply RegistryService::request_friend(const Body& body) {
  const auto from_name = body.text("from_username");
  const auto to_name = body.text("to_username");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  if (body.error()) return error_reply(*body.error());
  // The recipient is part of the signed text, so a signature for a request to one user can't be
  // used for another.
  const SignedCall call{
      from_name, signed_text({"friend_request", from_name, to_name, std::to_string(timestamp)}),
      sig, timestamp};
  return signed_call(call, Effect::Changes, [&](const Account& from) {
    auto to = account_named(to_name);
    // An unknown name returns before the rate limit is asked, so a mistyped name does not count
    // against the caller.
    if (!to) return error_reply(to.error());
    // Compares ids, not the names as sent, so the test does not depend on how account_named
    // matches a name.
    if (to->id == from.id) return error_reply({400, "cannot add yourself as a friend"});
    // Every request is a notification pushed to someone else, so each
    // account gets a bounded number of them.
    auto allowed = friend_requests_->try_acquire(account_key(from.id), now());
    // Two results are folded together here: the limiter itself may fail, or it may work and answer
    // false, which is the 429 below. Requests that end in a 409 further down have passed through
    // the limiter too.
    if (!allowed) return error_reply(storage_failure(allowed.error()));
    if (!*allowed) {
      return error_reply({429, "rate limit exceeded: too many friend requests, try again later"});
    }

    // The pending limit goes into the storage call, which settles duplicates, reversed requests
    // and the limit in a single outcome.
    auto outcome =
        storage_.add_friend_request(from.id, to->id, now(), limits_.pending_requests_per_account);
    if (!outcome) return error_reply(storage_failure(outcome.error()));
    // Only Created leaves the switch; the other outcomes return, so a repeated request pushes no
    // second notification. An outcome added to the enum needs a case here, or it would be reported
    // as sent.
    switch (*outcome) {
      case RequestOutcome::AlreadyFriends:
        return error_reply({409, "already friends"});
      case RequestOutcome::AlreadyPending:
        return error_reply({409, "request already pending"});
      // If bob has already asked alice, alice asking bob ends here: she is told to accept, and no
      // second request is made.
      case RequestOutcome::ReversePending:
        return error_reply(
            {409, "request already pending: this user has sent you a request, accept it instead"});
      case RequestOutcome::TooManyPending:
        return error_reply(
            {429, "rate limit exceeded: too many friend requests are waiting for an answer"});
      case RequestOutcome::Created:
        break;
    }
    notifier_.notify(to->id,
                     json_text({{"type", "friend_request"}, {"from_username", from.username}}));
    TLOG(DEBUG, kServiceTarget, "friend request sent",
         {{"from", from.username}, {"to", to->username}});
    return ok_message("friend request sent");
  });
}

ApiReply RegistryService::accept_request(const Body& body) {
  return answer_request(body, true);
}

ApiReply RegistryService::reject_request(const Body& body) {
  return answer_request(body, false);
}

// username is the one answering and from_username the one who asked. The two answers differ in the
// signed word, the storage call and whether the requester hears of it.
ApiReply RegistryService::answer_request(const Body& body, bool accept) {
  const auto username = body.text("username");
  const auto from_name = body.text("from_username");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  if (body.error()) return error_reply(*body.error());
  // The signed word follows the answer, so a signed "reject" can't be sent in as an "accept".
  const SignedCall call{
      username,
      signed_text({accept ? "accept" : "reject", username, from_name, std::to_string(timestamp)}),
      sig, timestamp};
  return signed_call(call, Effect::Changes, [&](const Account& user) {
    auto from = account_named(from_name);
    if (!from) return error_reply(from.error());

    // Mind the order of the ids: accepting takes the answering user first, deleting takes the
    // requester first.
    auto done = accept ? storage_.accept_friend_request(user.id, from->id, now())
                       : storage_.delete_friend_request(from->id, user.id);
    if (!done) return error_reply(storage_failure(done.error()));
    // False is not a failure: storage found no request from that user to answer. Nothing is
    // pushed.
    if (!*done) return error_reply({404, "no friend request from this user"});
    // A rejection stops here, so the requester is not notified of it.
    if (!accept) return ok_message("friend request rejected");

    // The requester learns everything needed to reach the new friend at once.
    notifier_.notify(from->id, json_text({{"type", "friend_accepted"},
                                          {"username", user.username},
                                          {"pubkey", user.pubkey},
                                          {"peer_id", text_or_null(user.peer_id)},
                                          {"addresses", text_or_null(user.addresses)},
                                          {"registered_at", user.registered_at}}));
    TLOG(DEBUG, kServiceTarget, "friend request accepted",
         {{"from", from->username}, {"by", user.username}});
    return ok_message("friend request accepted");
  });
}

// Needs no consent from the other side, who learns of it by the notification below.
ApiReply RegistryService::remove_friend(const Body& body) {
  const auto username = body.text("username");
  const auto friend_name = body.text("friend_username");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  if (body.error()) return error_reply(*body.error());
  // Both names are signed, in the order remover, then friend.
  const SignedCall call{
      username, signed_text({"remove_friend", username, friend_name, std::to_string(timestamp)}),
      sig, timestamp};
  return signed_call(call, Effect::Changes, [&](const Account& user) {
    auto other = account_named(friend_name);
    if (!other) return error_reply(other.error());

    auto removed = storage_.remove_friendship(user.id, other->id);
    if (!removed) return error_reply(storage_failure(removed.error()));
    // Returning here keeps a user who was no friend from being sent a friend_removed notification.
    if (!*removed) return error_reply({404, "not friends with this user"});
    notifier_.notify(other->id,
                     json_text({{"type", "friend_removed"}, {"by_username", user.username}}));
    TLOG(DEBUG, kServiceTarget, "friend removed",
         {{"by", user.username}, {"friend", other->username}});
    return ok_message("friend removed");
  });
}

}  // namespace tavoku::registry
