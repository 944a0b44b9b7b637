// Published peer information and activity totals.

#include "body.hpp"
#include "service_support.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/registry/registry_service.hpp"

namespace tavoku::registry {
namespace {

constexpr std::size_t kMaxPeerIdLength = 128;

// Peer identifiers are base58 or base32 texts: letters and digits only.
bool is_peer_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxPeerIdLength) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Accepts an empty array, but no nested values or numbers among the elements.
bool is_address_list(std::string_view text) {
  // With exceptions turned off, text that is not JSON yields a discarded value, which the array
  // test below refuses.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return false;
  for (const auto& element : json) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace

// Checks the fields' form and size first, then hands the signed text and the storing step to
// `signed_call`. The account it passes to the lambda, not the submitted username, decides whose
// record changes.
ApiReply RegistryService::publish_peer(const Body& body) {
  const auto username = body.text("username");
  const auto peer_id = body.text("peer_id");
  const auto addresses = body.text_or_null("addresses");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  // One test after all the reads covers every field, so no value is used before it.
  if (body.error()) return error_reply(*body.error());
  if (!is_peer_id(peer_id)) return error_reply({400, "invalid peer_id"});
  // The size limit comes before the parse, so an oversized text is never parsed. A null list skips
  // both tests.
  if (addresses && addresses->size() > limits_.max_addresses_bytes) {
    return error_reply({413, "addresses too large"});
  }
  if (addresses && !is_address_list(*addresses)) {
    return error_reply({400, "invalid addresses: must be the text of a JSON array of strings"});
  }
  // A null address list signs as the empty text.
  const SignedCall call{username,
                        signed_text({"peer_id", username, peer_id,
                                     addresses.value_or(std::string()), std::to_string(timestamp)}),
                        sig, timestamp};
  return signed_call(call, Effect::Changes, [&](const Account& user) {
    // Stored before anyone is told, so friends do not hear of a peer id that failed to be saved.
    if (auto stored = storage_.set_peer_info(user.id, peer_id, addresses, now()); !stored) {
      return error_reply(storage_failure(stored.error()));
    }
    auto friends = storage_.friend_ids(user.id);
    if (!friends) return error_reply(storage_failure(friends.error()));
    // Filters the list in place; when nobody is online, the message is not even built.
    std::erase_if(*friends, [&](AccountId id) { return !notifier_.is_online(id); });
    if (!friends->empty()) {
      // `addresses` travels as a string holding the array's text, not as a nested array; a missing
      // list becomes JSON null rather than the empty text used for signing.
      notifier_.notify_many(
          *friends, json_text({{"type", "address_update"},
                               {"username", user.username},
                               {"peer_id", peer_id},
                               {"addresses", addresses ? nlohmann::json(*addresses) : nullptr},
                               {"pubkey", user.pubkey}}));
    }
    TLOG(DEBUG, kServiceTarget, "peer information published", {{"username", user.username}});
    return ok_message("peer ID published");
  });
}

ApiReply RegistryService::update_activity(const Body& body) {
  const auto username = body.text("username");
  const auto data = body.text("activity_data");
  const auto sig = body.text("sig");
  const auto timestamp = body.timestamp();
  if (body.error()) return error_reply(*body.error());
  if (data.size() > limits_.max_activity_bytes)
    return error_reply({413, "activity_data too large"});
  // The limit above applies to the text as sent. Arrays, bare values and unparsable text all fail
  // the object test.
  const auto parsed = nlohmann::json::parse(data, nullptr, false);
  if (!parsed.is_object()) {
    return error_reply({400, "invalid activity_data: must be the text of a JSON object"});
  }
  const SignedCall call{username,
                        signed_text({"update_activity", username, std::to_string(timestamp)}), sig,
                        timestamp};
  return signed_call(call, Effect::Changes, [&](const Account& user) {
    // The parsed object is written out again for storage, so a key repeated in the submitted text
    // is kept once.
    if (auto stored = storage_.set_activity(user.id, json_text(parsed), now()); !stored) {
      return error_reply(storage_failure(stored.error()));
    }
    return ok_message("activity updated");
  });
}

// Answers with the username from the account record, not with the name as asked.
ApiReply RegistryService::get_activity(std::string name) {
  auto account = account_named(name);
  if (!account) return error_reply(account.error());
  auto stored = storage_.activity(account->id);
  if (!stored) return error_reply(storage_failure(stored.error()));
  auto data = nlohmann::json::object();
  // The outer result tells a storage failure, the inner one whether activity was ever stored. An
  // account without any, or with text that is not a JSON object, gets an empty object instead of
  // an error.
  if (*stored) {
    auto parsed = nlohmann::json::parse(**stored, nullptr, false);
    if (parsed.is_object()) data = std::move(parsed);
  }
  return ok(nlohmann::json{{"username", account->username}, {"activity_data", std::move(data)}});
}

}  // namespace tavoku::registry
