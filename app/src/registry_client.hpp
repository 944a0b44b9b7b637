#pragma once

// The back end's client for the registry: the page's account, lookup and
// friend commands, the friend cache kept from their replies, and the
// republisher that tells the registry each new address of the node.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/json.hpp"
#include "tavoku/core/message_store.hpp"

namespace tavoku::app::registry {

// The registry's base address without its trailing "/"s, followed by path.
std::string request_url(std::string_view base, std::string_view path);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// A reply body as JSON with every object's keys in ascending byte order,
// or the parser's description of why it is not JSON.
std::expected<Json, std::string> parse_reply(std::string_view body);

// The friend list of a registry reply merged with the cache: elements
// without a string pubkey or username are dropped; avatar and banner fall
// back to the cached record's when absent, the biography when absent or
// empty; peer_id, color and added_at (a non-negative integer) come from
// the reply alone. Cached records are found by exactly their pubkey text;
// of two with the same text the later one counts.
std::vector<core::CachedFriend> normalise_friends(const Json& friends,
                                                  std::span<const core::CachedFriend> cached);

// The page's form of a cached friend: all eight keys, in ascending order,
// absent values as null.
Json friend_json(const core::CachedFriend& record);

// Asks for the node's addresses to be published again. Returns at once:
// at most one publication is under way and one waits, and the waiting one
// takes the addresses known when it starts.
void request_republish(AppState& state, const boost::asio::any_io_executor& executor);

}  // namespace tavoku::app::registry
