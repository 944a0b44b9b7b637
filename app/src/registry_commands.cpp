// The registry client: account registration, lookup, publishing our peer
// identifier and addresses, the friend list and requests (signed with the
// identity key), the friend cache, and the address republisher.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "http_client.hpp"
#include "messaging.hpp"
#include "registry_client.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/app/startup.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::app {
namespace asio = boost::asio;

namespace registry {

using messaging::kTarget;
// Request bodies: objects whose keys are written in ascending byte order.
using SortedJson = nlohmann::json;

// Replies nested deeper than this are refused rather than walked.
constexpr std::size_t kMaxReplyDepth = 64;

// The paths used here begin with "/", so the base must not end in one: "host//" with "/verify"
// gives "host/verify". A base made up of slashes alone becomes empty.
std::string request_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because the high half becomes an index into kDigits; a negative
  // char would index before the table. A space becomes "%20", "/" becomes "%2F", so a name stays
  // within one path segment, and a two-byte character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

namespace {

// The body as text: invalid UTF-8 sequences become U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    // Each round copies the valid stretch before the error, writes one replacement character and
    // steps over a single byte, so the loop always advances. For the bytes 61 FF 62 the offset is
    // 1, and the result is "a", U+FFFD, "b". Text without an error is appended whole and ends the
    // loop.
    auto bad = core::utf8_error_offset(bytes);
    if (!bad) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, *bad));
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(*bad + 1);
  }
  return out;
}

// What a failure shows of the reply: its text, or nothing when the body
// could not be read.
std::string failure_body(const HttpResponse& response) {
  return response.body ? lossy_text(*response.body) : std::string();
}

// Any status from 200 to 299 counts; a redirect is a failure for the callers here.
bool success(const HttpResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// Copies a parsed value into the page's JSON type. SortedJson iterates an object by ascending key,
// and inserting in that order is what gives parse_reply its key order: {"b":1,"a":2} comes out as
// {"a":2,"b":1}. It recurses once per nesting level, so it relies on parse_reply having bounded
// the depth first.
Json to_ordered(const SortedJson& value) {
  switch (value.type()) {
    case SortedJson::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = to_ordered(it.value());
      return out;
    }
    case SortedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value)
        out.push_back(to_ordered(element));
      return out;
    }
    case SortedJson::value_t::string:
      return value.get<std::string>();
    case SortedJson::value_t::boolean:
      return value.get<bool>();
    // Signed and unsigned integers are kept apart so that values above the signed 64-bit maximum
    // survive the copy, and neither goes through a double, which would lose digits beyond 2^53.
    case SortedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case SortedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case SortedJson::value_t::number_float:
      return value.get<double>();
    // Null ends up here, as does any kind that JSON text cannot produce.
    default:
      return nullptr;
  }
}

// The client is made at the first exchange and shared by later ones. Testing and creating within
// one write call keeps two simultaneous first requests from each making their own. The returned
// shared pointer keeps the client alive for as long as the caller's request runs.
std::shared_ptr<HttpClient> http_client(AppState& state) {
  return state.http.write([](std::shared_ptr<HttpClient>& client) {
    if (!client) client = std::make_shared<HttpClient>();
    return client;
  });
}

// One exchange with the registry: the address check, then the request.
asio::awaitable<HttpResult> exchange(AppState& state, std::string path,
                                     std::optional<std::string> body) {
  // Checked on each exchange, before a client is made: a refused address comes back as an ordinary
  // request error and nothing is sent.
  if (auto refusal = registry_address_refusal(state.registry_url)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = http_client(state);
  HttpRequest request{request_url(state.registry_url, path), std::move(body)};
  auto operation = client->fetch(std::move(request));
  co_return co_await std::move(operation);
}

// `body` is a reference held by a coroutine that does not start until awaited, so the caller's
// object must live until then; the callers here keep it in their own frame. dump() throws on
// invalid UTF-8, and that exception reaches whoever awaits the operation.
asio::awaitable<HttpResult> post(AppState& state, std::string path, const SortedJson& body) {
  auto operation = exchange(state, std::move(path), body.dump());
  co_return co_await std::move(operation);
}

// Whole seconds since the Unix epoch, or the clock's failure text.
std::expected<std::int64_t, std::string> unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion, because duration_cast rounds toward zero: half a second before
  // the epoch would otherwise pass as 0.
  if (since.count() < 0) return std::unexpected(std::string("system clock is before 1970"));
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Signs the message's bytes exactly as given, so a verifier has to rebuild the same text,
// separators included. The callers therefore fix the order of the parts.
std::string hex_signature(const core::Identity& identity, std::string_view message) {
  const auto signature = identity.sign(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return core::to_hex(signature);
}

// A signed body: `fields` with `sig` over prefix, the values joined by ":"
// and the timestamp, and `timestamp` itself; or the failure text (no
// identity, a clock before 1970).
std::expected<SortedJson, std::string> signed_body(AppState& state, std::string_view prefix,
                                                   const std::vector<std::string>& values,
                                                   SortedJson fields) {
  auto identity = state.identity.get();
  if (!identity) return std::unexpected(std::string("no identity loaded"));
  auto now = unix_seconds();
  if (!now) return std::unexpected(now.error());
  // The prefix brings its own colon and each value is followed by one, so "accept:" with the
  // values "ann" and "bob" at second 1000 is signed as "accept:ann:bob:1000". The order of
  // `values` is part of what is signed; changing it in a caller changes the signature.
  std::string message(prefix);
  for (const auto& value : values) {
    message += value;
    message += ':';
  }
  message += std::to_string(*now);
  fields["sig"] = hex_signature(*identity, message);
  // This is the same reading of the clock that went into the message. A second reading could
  // differ by a second, and the signature would no longer match the body.
  fields["timestamp"] = *now;
  return fields;
}

std::string text_arg(const Json& args, const char* name) {
  // Throws when the argument is missing or is not a string. The commands' argument lists declare
  // these names as Text, so names here and in the registration must agree.
  return args.at(name).get<std::string>();
}

// The compact JSON array of the addresses, as the registry keeps it.
std::string addresses_text(const std::vector<std::string>& addresses) {
  SortedJson array = SortedJson::array();
  for (const auto& address : addresses)
    array.push_back(address);
  // Invalid UTF-8 is replaced here instead of throwing, so the result can later pass through the
  // strict dump in post. The callers use this one string both as a body value and in the signed
  // message, which keeps the two identical.
  return array.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace

std::expected<Json, std::string> parse_reply(std::string_view body) {
  try {
    // The check runs while the text is being parsed, so a deeply nested body is abandoned at the
    // limit, before to_ordered could recurse through it. The exception is caught below and turned
    // into the error text, as are the parser's own syntax errors.
    const SortedJson::parser_callback_t depth_check = [](int depth, SortedJson::parse_event_t,
                                                         SortedJson&) {
      if (depth > static_cast<int>(kMaxReplyDepth))
        throw std::runtime_error("nested deeper than " + std::to_string(kMaxReplyDepth) +
                                 " levels");
      return true;
    };
    return to_ordered(SortedJson::parse(body, depth_check));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<core::CachedFriend> normalise_friends(const Json& friends,
                                                  std::span<const core::CachedFriend> cached) {
  // The keys are views into the cached records and the values point at them, so the map is good
  // only while `cached` stays unchanged, which holds for this call. Assigning through [] is what
  // makes the later of two equal keys win.
  std::unordered_map<std::string_view, const core::CachedFriend*> by_key;
  for (const auto& record : cached)
    by_key[record.pubkey] = &record;
  using messaging::optional_text;

  std::vector<core::CachedFriend> out;
  // Anything but an array yields an empty list, not an error.
  if (!friends.is_array()) return out;
  for (const auto& element : friends) {
    if (!element.is_object()) continue;
    auto pubkey = optional_text(element, "pubkey");
    if (!pubkey) continue;
    // Looked up before the key is moved into the record below; after the move the text could no
    // longer be used for the search.
    auto found = by_key.find(*pubkey);
    const core::CachedFriend* known = found == by_key.end() ? nullptr : found->second;
    auto username = optional_text(element, "username");
    if (!username) continue;

    core::CachedFriend record;
    record.username = std::move(*username);
    record.pubkey = std::move(*pubkey);
    record.avatar = optional_text(element, "avatar");
    // Only an absent picture falls back to the cache. An empty string from the registry counts as
    // present and replaces the cached one, unlike the biography below.
    if (!record.avatar && known) record.avatar = known->avatar;
    record.banner = optional_text(element, "banner");
    if (!record.banner && known) record.banner = known->banner;
    record.bio = optional_text(element, "bio");
    // An empty biography is made absent first, so the next line treats both cases alike. If the
    // cache holds "hello" and the reply has "", the record keeps "hello"; with no cached record it
    // stays unset.
    if (record.bio && record.bio->empty()) record.bio.reset();
    if (!record.bio && known) record.bio = known->bio;
    record.peer_id = optional_text(element, "peer_id");
    record.color = optional_text(element, "color");
    auto added = element.find("added_at");
    if (added != element.end()) {
      // The unsigned case comes first because is_number_integer is true for unsigned values as
      // well, and a large one read as signed would turn negative. 5 is kept, while
      // 9223372036854775808, -5, 1.5 and "5" each leave added_at unset; the friend itself is kept
      // in all of these cases.
      if (added->is_number_unsigned()) {
        const auto value = added->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          record.added_at = static_cast<std::int64_t>(value);
      } else if (added->is_number_integer() && added->get<std::int64_t>() >= 0) {
        record.added_at = added->get<std::int64_t>();
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

Json friend_json(const core::CachedFriend& record) {
  using messaging::nullable;
  Json out = Json::object();
  // The keys are added in ascending order by hand, so a new one belongs at its alphabetical place.
  out["added_at"] = record.added_at ? Json(*record.added_at) : Json(nullptr);
  out["avatar"] = nullable(record.avatar);
  out["banner"] = nullable(record.banner);
  out["bio"] = nullable(record.bio);
  out["color"] = nullable(record.color);
  out["peer_id"] = nullable(record.peer_id);
  out["pubkey"] = record.pubkey;
  out["username"] = record.username;
  return out;
}

namespace {

// One publication of the node's addresses, as the republisher makes it.
asio::awaitable<void> republish_once(AppState& state) {
  auto username = state.registered_username.get();
  // A missing name, peer identifier, address list or identity ends the round without an error.
  // Nothing is retried here; the next call to request_republish tries again with whatever is known
  // by then.
  if (!username) {
    TLOG(INFO, kTarget, "no registered username, skipping auto-republish");
    co_return;
  }
  auto peer_id = state.local_peer_id.get();
  if (!peer_id) {
    TLOG(WARN, kTarget, "no peer ID, cannot republish");
    co_return;
  }
  const auto addresses = state.listening_addresses.get();
  if (addresses.empty()) {
    TLOG(INFO, kTarget, "no addresses to publish");
    co_return;
  }
  auto identity = state.identity.get();
  if (!identity) {
    TLOG(WARN, kTarget, "no identity, cannot republish");
    co_return;
  }
  const auto now = unix_seconds();
  const std::int64_t timestamp = now ? *now : 0;
  // Made once and used for both the body and the signature. The body carries it as a string that
  // contains JSON, not as a JSON array.
  const std::string text = addresses_text(addresses);
  SortedJson body;
  body["username"] = *username;
  body["peer_id"] = *peer_id;
  body["addresses"] = text;
  body["timestamp"] = timestamp;
  // Spells out the same layout that signed_body builds for publish_peer_id: "peer_id:", the name,
  // the peer identifier, the address text and the timestamp, separated by colons. Both go to the
  // same path, so a change to one layout must be made to the other.
  body["sig"] = hex_signature(*identity, "peer_id:" + *username + ":" + *peer_id + ":" + text +
                                             ":" + std::to_string(timestamp));
  // The identity has done its work, so it is let go before the wait for the network.
  identity.reset();

  // Failures are only logged, as no page is waiting for this result.
  auto operation = post(state, "/peer-id", body);
  const HttpResult result = co_await std::move(operation);
  if (!result) {
    TLOG(WARN, kTarget, "failed to auto-republish addresses", {{"error", result.error()}});
  } else if (!success(*result)) {
    TLOG(WARN, kTarget, "failed to auto-republish addresses", {{"status", result->status}});
  } else {
    TLOG(INFO, kTarget, "auto-republished addresses to registry",
         {{"username", *username}, {"peer_id", *peer_id}, {"addr_count", addresses.size()}});
  }
}

asio::awaitable<void> republish_while_asked(AppState& state) {
  for (;;) {
    // Cleared before republish_once reads the addresses. A request that arrives after this sets
    // the flag again and earns another round, whereas clearing it after the round would lose an
    // address that came in meanwhile.
    state.republish.write([](RepublishTurn& turn) { turn.again = false; });
    co_await republish_once(state);
    // Looking at `again` and giving up `running` must be one step. If they were two, a request
    // between them would see a running turn, set `again` and return, and nobody would be left to
    // act on it. As it is, a request comes either before this step and causes another round, or
    // after it and starts a new loop.
    const bool again = state.republish.write([](RepublishTurn& turn) {
      if (!turn.again) turn.running = false;
      return turn.again;
    });
    if (!again) co_return;
  }
}

}  // namespace

void request_republish(AppState& state, const asio::any_io_executor& executor) {
  // Decides under the lock who starts the loop. If three requests come in quick succession, the
  // first sets `running` and starts it, the second and third both just set `again`, and together
  // they cost one further round.
  const bool start = state.republish.write([](RepublishTurn& turn) {
    if (turn.running) {
      turn.again = true;
      return false;
    }
    turn.running = true;
    return true;
  });
  if (!start) return;
  // The loop and this handler hold a reference to the state, so it has to outlive them. A normal
  // end needs nothing more, as the loop has already given up `running`; after an exception the
  // flag would stay set and block later requests, hence the reset.
  asio::co_spawn(executor, republish_while_asked(state), [&state](std::exception_ptr error) {
    if (!error) return;
    // Whatever went wrong, a later address may publish again.
    state.republish.write([](RepublishTurn& turn) { turn = {}; });
    TLOG(WARN, kTarget, "failed to auto-republish addresses", {{"error", "unexpected failure"}});
  });
}

}  // namespace registry

namespace {

using registry::failure_body;
using registry::post;
using registry::signed_body;
using registry::SortedJson;
using registry::success;
using registry::text_arg;

// The one change sent to the registry without a signature, so it works before an identity is
// loaded. Registration is completed by register_verify with the code.
asio::awaitable<CommandResult> register_start(CommandContext& ctx, Json args) {
  SortedJson body;
  body["email"] = text_arg(args, "email");
  body["username"] = text_arg(args, "username");
  auto operation = post(ctx.state, "/register", body);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("registry request failed: " + result.error());
  if (!success(*result)) {
    co_return command_error("registration failed (" + status_line(result->status) +
                            "): " + failure_body(*result));
  }
  co_return Json("verification code sent to email");
}

asio::awaitable<CommandResult> register_verify(CommandContext& ctx, Json args) {
  const std::string email = text_arg(args, "email");
  const std::string code = text_arg(args, "code");
  auto identity = ctx.state.identity.get();
  if (!identity) co_return command_error("no identity loaded");
  const std::string pubkey = identity->public_key_hex();
  SortedJson body;
  body["email"] = email;
  body["code"] = code;
  body["pubkey"] = pubkey;
  // Signs email, code and public key joined by colons. There is no prefix or timestamp here, which
  // is why signed_body is not used.
  body["sig"] = registry::hex_signature(*identity, email + ":" + code + ":" + pubkey);
  identity.reset();
  auto operation = post(ctx.state, "/verify", body);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("registry request failed: " + result.error());
  if (!success(*result)) {
    co_return command_error("verification failed (" + status_line(result->status) +
                            "): " + failure_body(*result));
  }
  co_return Json("registration complete");
}

asio::awaitable<CommandResult> lookup_user(CommandContext& ctx, Json args) {
  const std::string username = text_arg(args, "username");
  // The name is encoded because it becomes part of the path: "a/b" is asked for as
  // "/lookup/a%2Fb". No body is passed, unlike in the signed requests.
  auto operation =
      registry::exchange(ctx.state, "/lookup/" + registry::percent_encode(username), std::nullopt);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("lookup request failed: " + result.error());
  // Comes before the general check, so an unknown name gets its own message instead of a status
  // line.
  if (result->status == 404) co_return command_error("user '" + username + "' not found");
  if (!success(*result)) {
    co_return command_error("lookup failed (" + status_line(result->status) +
                            "): " + failure_body(*result));
  }
  // A good status does not mean the body was read; when it is absent, body_error tells why. The
  // check must precede the dereference in the next step.
  if (!result->body) co_return command_error("invalid response: " + result->body_error);
  auto reply = registry::parse_reply(*result->body);
  if (!reply) co_return command_error("invalid response: " + reply.error());
  auto pubkey = reply->find("pubkey");
  // find gives end() for a value that is not an object, so calling it before the type test is
  // harmless. A reply without the key, or with a key that is not a string, gives the same error.
  if (!reply->is_object() || pubkey == reply->end() || !pubkey->is_string()) {
    co_return command_error("missing pubkey in response");
  }
  co_return Json(pubkey->get<std::string>());
}

asio::awaitable<CommandResult> publish_peer_id(CommandContext& ctx, Json args) {
  AppState& state = ctx.state;
  const std::string username = text_arg(args, "username");
  // Recorded first, so the republisher has the name even when the node
  // starts later.
  state.registered_username.set(username);
  auto peer_id = state.local_peer_id.get();
  if (!peer_id) co_return command_error("P2P node not started");
  const auto addresses = state.listening_addresses.get();
  SortedJson body;
  body["username"] = username;
  body["peer_id"] = *peer_id;
  // Declared outside the branch since the signature needs it too. Without addresses the body has
  // null while the signed message has an empty part: "peer_id:ann:P::1000" for name "ann" and peer
  // identifier "P" at second 1000.
  std::string addresses_text;
  if (addresses.empty()) {
    body["addresses"] = nullptr;
  } else {
    addresses_text = registry::addresses_text(addresses);
    body["addresses"] = addresses_text;
  }
  auto signed_request =
      signed_body(state, "peer_id:", {username, *peer_id, addresses_text}, std::move(body));
  if (!signed_request) co_return command_error(signed_request.error());
  TLOG(INFO, registry::kTarget, "publishing peer info",
       {{"username", username}, {"peer_id", *peer_id}, {"addr_count", addresses.size()}});
  auto operation = post(state, "/peer-id", *signed_request);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("registry request failed: " + result.error());
  if (!success(*result)) {
    co_return command_error("failed to publish peer ID (" + status_line(result->status) +
                            "): " + failure_body(*result));
  }
  TLOG(INFO, registry::kTarget, "peer ID published to registry",
       {{"username", username}, {"peer_id", *peer_id}});
  co_return Json(*peer_id);
}

// A signed read whose reply is JSON: the parsed reply, or the failure text.
asio::awaitable<CommandResult> signed_read(AppState& state, std::string path,
                                           std::string_view prefix, std::string username) {
  // The name goes in twice, as a body field and as the signed value. signed_body adds the
  // signature and timestamp, and its failures end the command before anything is sent.
  SortedJson fields;
  fields["username"] = username;
  auto body = signed_body(state, prefix, {username}, std::move(fields));
  if (!body) co_return command_error(body.error());
  auto operation = post(state, std::move(path), *body);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("request failed: " + result.error());
  // The status decides first, so a refusal shows the registry's text even when that is not JSON;
  // just a successful reply has to be readable and to parse.
  if (!success(*result)) co_return command_error("failed: " + failure_body(*result));
  if (!result->body) co_return command_error("invalid response: " + result->body_error);
  auto reply = registry::parse_reply(*result->body);
  if (!reply) co_return command_error("invalid response: " + reply.error());
  co_return std::move(*reply);
}

asio::awaitable<CommandResult> get_friends_list(CommandContext& ctx, Json args) {
  AppState& state = ctx.state;
  auto operation = signed_read(state, "/friends/list", "get_friends:", text_arg(args, "username"));
  CommandResult reply = co_await std::move(operation);
  if (!reply) co_return reply;
  // Both branches give an iterator of the same reply, so the comparison below is valid. A reply
  // that lacks a "friends" array goes to the page unchanged, and the cache is left as it was.
  auto friends = reply->is_object() ? reply->find("friends") : reply->end();
  if (!reply->is_object() || friends == reply->end() || !friends->is_array()) co_return reply;

  Json list = Json::array();
  // Loading, merging and writing back happen in one visit to the storage. Without a store, or when
  // loading fails, the merge runs against an empty cache, so the page gets just what the registry
  // sent.
  state.storage.read([&](const std::shared_ptr<core::MessageStore>& store) {
    std::vector<core::CachedFriend> cached;
    if (store) {
      auto loaded = store->load_cached_friends();
      if (loaded) cached = std::move(*loaded);
    }
    const auto records = registry::normalise_friends(*friends, cached);
    if (store) {
      // A failed write is logged and nothing else: the page still receives the merged list.
      auto written = store->cache_friends(records);
      if (written) {
        TLOG(INFO, registry::kTarget, "friends cached locally", {{"count", records.size()}});
      } else {
        TLOG(WARN, registry::kTarget, "failed to cache friends",
             {{"error", written.error().to_string()}});
      }
    }
    for (const auto& record : records)
      list.push_back(registry::friend_json(record));
  });
  // The answer is built anew, so other members of the registry's reply do not reach the page.
  // get_cached_friends returns the same shape.
  Json out = Json::object();
  out["friends"] = std::move(list);
  co_return out;
}

asio::awaitable<CommandResult> get_friend_requests(CommandContext& ctx, Json args) {
  auto operation = signed_read(ctx.state, "/friends/requests",
                               "get_friend_requests:", text_arg(args, "username"));
  // The reply is passed on as parsed, with neither merging nor caching.
  co_return co_await std::move(operation);
}

// A signed change: "failed: " and the body when refused, `done` when made.
asio::awaitable<CommandResult> signed_change(AppState& state, std::string path,
                                             std::string_view prefix,
                                             std::vector<std::string> values, SortedJson fields,
                                             std::string done) {
  // `values` fixes what is signed and in which order, `fields` what the body names. The two are
  // not compared here, so each caller must fill them from the same variables.
  auto body = signed_body(state, prefix, values, std::move(fields));
  if (!body) co_return command_error(body.error());
  auto operation = post(state, std::move(path), *body);
  const HttpResult result = co_await std::move(operation);
  if (!result) co_return command_error("request failed: " + result.error());
  if (!success(*result)) co_return command_error("failed: " + failure_body(*result));
  co_return Json(std::move(done));
}

asio::awaitable<CommandResult> send_friend_request(CommandContext& ctx, Json args) {
  const std::string from = text_arg(args, "fromUsername");
  const std::string to = text_arg(args, "toUsername");
  SortedJson fields;
  fields["from_username"] = from;
  fields["to_username"] = to;
  // The signed text runs from sender to receiver: "friend_request:ann:bob:1000" when "ann" asks
  // "bob" at second 1000.
  auto operation = signed_change(ctx.state, "/friends/request", "friend_request:", {from, to},
                                 std::move(fields), "friend request sent");
  co_return co_await std::move(operation);
}

// Accepting and rejecting differ in path, prefix and closing text alone. `args` is a reference
// into the calling coroutine's frame, which stays alive because both callers await the operation
// before they return.
asio::awaitable<CommandResult> answer_request(CommandContext& ctx, const Json& args,
                                              std::string path, std::string_view prefix,
                                              std::string done) {
  const std::string username = text_arg(args, "username");
  const std::string from = text_arg(args, "fromUsername");
  SortedJson fields;
  fields["username"] = username;
  fields["from_username"] = from;
  // `username` is signed first and `fromUsername` second, the reverse of the registration order in
  // send_friend_request, where the "from" name leads.
  auto operation = signed_change(ctx.state, std::move(path), prefix, {username, from},
                                 std::move(fields), std::move(done));
  co_return co_await std::move(operation);
}

asio::awaitable<CommandResult> accept_friend_request(CommandContext& ctx, Json args) {
  auto operation =
      answer_request(ctx, args, "/friends/accept", "accept:", "friend request accepted");
  co_return co_await std::move(operation);
}

asio::awaitable<CommandResult> reject_friend_request(CommandContext& ctx, Json args) {
  auto operation =
      answer_request(ctx, args, "/friends/reject", "reject:", "friend request rejected");
  co_return co_await std::move(operation);
}

asio::awaitable<CommandResult> remove_friend(CommandContext& ctx, Json args) {
  const std::string username = text_arg(args, "username");
  const std::string friend_name = text_arg(args, "friendUsername");
  SortedJson fields;
  fields["username"] = username;
  fields["friend_username"] = friend_name;
  auto operation =
      signed_change(ctx.state, "/friends/remove", "remove_friend:", {username, friend_name},
                    std::move(fields), "friend removed");
  co_return co_await std::move(operation);
}

// Answers from the local store without asking the registry, so it works offline. Here a missing
// store or a failed load is an error, while get_friends_list carries on without the cache.
CommandResult get_cached_friends(CommandContext& ctx, const Json&) {
  return ctx.state.storage.read(
      [](const std::shared_ptr<core::MessageStore>& store) -> CommandResult {
        if (!store) return command_error("storage not initialized");
        auto loaded = store->load_cached_friends();
        if (!loaded) {
          return command_error("failed to load cached friends: " + loaded.error().to_string());
        }
        Json list = Json::array();
        for (const auto& record : *loaded)
          list.push_back(registry::friend_json(record));
        Json out = Json::object();
        out["friends"] = std::move(list);
        return out;
      });
}

}  // namespace

void add_registry_commands(CommandTable& table) {
  // Shortens the lists below, in which all arguments are required text. The handlers fetch them by
  // these exact names through text_arg.
  const auto text = [](const char* name) { return ArgSpec{name, ArgType::Text}; };
  table.add({"register_start", {text("email"), text("username")}, AsyncHandler(register_start)});
  table.add({"register_verify", {text("email"), text("code")}, AsyncHandler(register_verify)});
  table.add({"lookup_user", {text("username")}, AsyncHandler(lookup_user)});
  table.add({"publish_peer_id", {text("username")}, AsyncHandler(publish_peer_id)});
  table.add({"get_friends_list", {text("username")}, AsyncHandler(get_friends_list)});
  table.add({"get_friend_requests", {text("username")}, AsyncHandler(get_friend_requests)});
  table.add({"send_friend_request",
             {text("fromUsername"), text("toUsername")},
             AsyncHandler(send_friend_request)});
  table.add({"accept_friend_request",
             {text("username"), text("fromUsername")},
             AsyncHandler(accept_friend_request)});
  table.add({"reject_friend_request",
             {text("username"), text("fromUsername")},
             AsyncHandler(reject_friend_request)});
  table.add(
      {"remove_friend", {text("username"), text("friendUsername")}, AsyncHandler(remove_friend)});
  // The one synchronous handler in this table, as it does not wait for the network.
  table.add({"get_cached_friends", {}, SyncHandler(get_cached_friends)});
}

}  // namespace tavoku::app
