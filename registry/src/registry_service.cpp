/*
 * Routes API requests to the service's handlers and admits sockets, with the checks that stand in
 * front of both. handle() picks a handler by path and turns exceptions into a 500. A signed call
 * passes signer(), which checks the time window, finds the account, verifies the signature and
 * then charges the account's allowance. signed_call() adds the replay record for calls that change
 * something, while authorize_socket() uses signer() alone. The limiters and the replay record come
 * from a StateStore at construction, and sweep() prunes them.
 */
#include "tavoku/registry/registry_service.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>

#include "body.hpp"
#include "service_support.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/registry/signature_check.hpp"

namespace tavoku::registry {
namespace {

// Keys each rate limiter tracks at most; past it new keys wait for old ones
// to age out.
constexpr std::size_t kMaxTrackedKeys = 100000;

}  // namespace

// Gives a refusal the body {"error": message}; the status travels beside it and is not repeated in
// the JSON.
ApiReply error_reply(const ApiError& error) {
  return {error.status, json_text(nlohmann::json{{"error", error.message}})};
}

// The store made here is used only while the delegated constructor runs: it takes the limiters and
// the replay record from the store and keeps no reference to the store itself.
RegistryService::RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer,
                                 Notifier& notifier, const core::Clock& clock, ServiceLimits limits)
    : RegistryService(storage, secret, mailer, notifier, clock, limits,
                      *make_memory_state_store()) {}

// Each limiter gets its own name, an allowance, a window in seconds and the cap on tracked keys.
// Both code limits and friend requests count over 3600 seconds, signed calls over 60.
RegistryService::RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer,
                                 Notifier& notifier, const core::Clock& clock, ServiceLimits limits,
                                 StateStore& state)
    : storage_(storage),
      secret_(secret),
      mailer_(mailer),
      notifier_(notifier),
      clock_(clock),
      limits_(limits),
      codes_(storage, secret),
      replays_(state.replay_record(limits.replay_capacity)),
      address_codes_(state.rate_limit("address_codes",
                                      {limits.codes_per_address_hour, 3600, kMaxTrackedKeys})),
      client_codes_(
          state.rate_limit("client_codes", {limits.codes_per_client_hour, 3600, kMaxTrackedKeys})),
      signed_calls_(
          state.rate_limit("signed_calls", {limits.signed_calls_per_minute, 60, kMaxTrackedKeys})),
      friend_requests_(state.rate_limit("friend_requests",
                                        {limits.friend_requests_per_hour, 3600, kMaxTrackedKeys})),
      sockets_(limits.sockets) {}

// Whole seconds, rounded down: a clock at 5999 ms gives 5. Expiries, signature windows and rate
// limits are all measured in this unit, so milliseconds must not be passed to them.
std::int64_t RegistryService::now() const {
  return static_cast<std::int64_t>(clock_.now_ms() / 1000);
}

ApiReply RegistryService::handle(const ApiRequest& request) {
  try {
    auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return error_reply({400, "invalid request target"});
    // The path is compared while still percent-encoded, so "/peer%2Did" does not match "/peer-id".
    // The query string is not part of it.
    const std::string_view path = url->encoded_path();
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";

    using PostCall = ApiReply (RegistryService::*)(const Body&);
    struct PostRoute {
      std::string_view path;
      PostCall call;
    };
    // Handlers that need nothing but the parsed body. A new POST call of that shape needs only a
    // row here.
    static constexpr PostRoute kPostRoutes[] = {
        {"/verify", &RegistryService::verify_registration},
        {"/auth/verify-code", &RegistryService::verify_login_code},
        {"/peer-id", &RegistryService::publish_peer},
        {"/friends/list", &RegistryService::list_friends},
        {"/friends/requests", &RegistryService::list_requests},
        {"/friends/request", &RegistryService::request_friend},
        {"/friends/accept", &RegistryService::accept_request},
        {"/friends/reject", &RegistryService::reject_request},
        {"/friends/remove", &RegistryService::remove_friend},
        {"/activity/update", &RegistryService::update_activity},
    };
    // These two handlers also take the client, so they do not fit the PostCall signature and stay
    // out of the table.
    const bool needs_client = path == "/register" || path == "/auth/send-code";
    const PostRoute* route = nullptr;
    for (const auto& r : kPostRoutes) {
      if (r.path == path) route = &r;
    }
    if (route != nullptr || needs_client) {
      // The method is checked before the body is parsed, so a wrong method gets a 405 even when
      // its body is malformed.
      if (!post) return error_reply({405, "method not allowed"});
      auto body = Body::parse(request.body);
      if (!body) return error_reply(body.error());
      if (path == "/register") return register_account(*body, request.client);
      if (path == "/auth/send-code") return send_login_code(*body, request.client);
      // The route cannot be null here: without one, the path is one of the two special cases, and
      // both have returned above.
      return (this->*route->call)(*body);
    }

    // GET calls that carry a username as the last path segment. "/activity/update" does not get
    // this far, because the table above has already answered it.
    for (const auto& [prefix, call] :
         {std::pair{std::string_view("/lookup/"), &RegistryService::lookup},
          std::pair{std::string_view("/activity/"), &RegistryService::get_activity}}) {
      if (!path.starts_with(prefix)) continue;
      if (!get) return error_reply({405, "method not allowed"});
      const auto segment = path.substr(prefix.size());
      auto encoded = boost::urls::make_pct_string_view(segment);
      // The slash test looks at the raw segment, so "/lookup/a/b" is refused, while
      // "/lookup/a%2Fb" passes and is decoded to "a/b". A broken percent escape gets the same 404
      // as an unknown user.
      if (!encoded || segment.find('/') != std::string_view::npos) {
        return error_reply({404, "user not found"});
      }
      return (this->*call)(encoded->decode());
    }
    return error_reply({404, "not found"});
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a fixed message.
    TLOG(ERROR, kServiceTarget, "request failed", {{"error", e.what()}});
    return error_reply({500, "internal server error"});
  }
}

// Reads the credentials from the query string, proves them with signer() and then asks for a
// socket place. The ticket for that place is moved into the grant, so the caller owns it from then
// on.
std::expected<SocketGrant, ApiError> RegistryService::authorize_socket(std::string_view target,
                                                                       std::string_view client) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::unexpected(ApiError{400, "invalid request target"});
  const auto params = url->params();
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(name);
    // A bare "sig" without "=" counts as missing, while "sig=" is present with an empty value and
    // fails later. If a name occurs twice, the first one is used.
    if (it == params.end() || !(*it).has_value) return std::nullopt;
    return std::string((*it).value);
  };
  const auto username = find("username");
  const auto sig = find("sig");
  const auto timestamp = find("timestamp");
  if (!username || !sig || !timestamp) {
    return std::unexpected(
        ApiError{400, "missing field: username, sig and timestamp are required"});
  }
  // The parsed number serves the time checks. The signed text below is built from the timestamp
  // exactly as it was sent, since those are the characters the client signed.
  const auto seconds = parse_seconds(*timestamp);
  if (!seconds) {
    return std::unexpected(
        ApiError{400, "invalid field: timestamp must be a whole number of seconds"});
  }
  // Opening a socket changes nothing, so a repeated query is no replay: a
  // page that reopens within the second signs the same text again.
  auto account =
      signer({*username, signed_text({"ws_connect", *username, *timestamp}), *sig, *seconds});
  if (!account) return std::unexpected(account.error());
  // Admission comes after the signature, so a caller who cannot prove the account does not take up
  // one of its socket places.
  auto ticket = sockets_.admit(account->id, client);
  if (!ticket) return std::unexpected(ticket.error());
  return SocketGrant{account->id, std::move(*ticket)};
}

void RegistryService::sweep() {
  const auto t = now();
  // A storage failure here is only logged, and the in-process pruning below still runs.
  if (auto removed = storage_.delete_expired_codes(t); !removed) {
    TLOG(WARN, kServiceTarget, "failed to delete expired codes",
         {{"error", removed.error().detail}});
  }
  for (auto* limiter : {&address_codes_, &client_codes_, &signed_calls_, &friend_requests_}) {
    (*limiter)->prune(t);
  }
  replays_->prune(t);
}

// Separates the two ways to have no account: a storage error becomes a logged 500, an empty result
// a 404.
std::expected<Account, ApiError> RegistryService::account_named(std::string_view username) {
  auto account = storage_.account_by_username(username);
  if (!account) return std::unexpected(storage_failure(account.error()));
  if (!*account) return std::unexpected(ApiError{404, "user not found"});
  return std::move(**account);
}

std::expected<Account, ApiError> RegistryService::signer(const SignedCall& call) {
  // One reading of the clock serves the window, the signature check and the limiter, so they
  // cannot disagree about the time. Both ends of the window are inclusive.
  const auto t = now();
  // A stale call is refused before it costs a lookup.
  if (call.timestamp < t - kSignatureWindowSeconds ||
      call.timestamp > t + kSignatureWindowSeconds) {
    return std::unexpected(ApiError{401, "signature expired"});
  }
  auto account = account_named(call.username);
  if (!account) return account;
  if (auto checked = check_signature(account->pubkey, call.text, call.sig, call.timestamp, t);
      !checked) {
    return std::unexpected(checked.error());
  }
  // Charged only once the signature is proven, so nobody else can use up an
  // account's allowance.
  auto allowed = signed_calls_->try_acquire(account_key(account->id), t);
  // A limiter that cannot answer refuses the call with a 500; it does not let the call through
  // uncounted.
  if (!allowed) return std::unexpected(storage_failure(allowed.error()));
  if (!*allowed) {
    return std::unexpected(
        ApiError{429, "rate limit exceeded: too many requests from this account, wait a minute"});
  }
  return account;
}

ApiReply RegistryService::signed_call(const SignedCall& call, Effect effect,
                                      const std::function<ApiReply(const Account&)>& action) {
  auto account = signer(call);
  if (!account) return error_reply(account.error());
  // Signatures are deterministic, so a client that makes the same call
  // twice within a second sends the same signature twice. A read is simply
  // answered again; a change must not take effect twice (a replayed friend
  // request after a rejection, an old address list after a newer one), so
  // its copies get the first copy's reply.
  if (effect == Effect::Reads) return action(*account);
  // Dereferenced without a check, which relies on signer() having accepted this text as a
  // signature. The record is keyed by the decoded bytes, not by the hex text.
  const auto sig = core::from_hex_array<core::kSignatureLen>(call.sig);
  // The expiry is computed from the signed timestamp, not from the time of arrival. The action
  // runs inside once(), so a copy that is refused or answered from the record never reaches it.
  return replays_->once(*sig, replay_expiry(call.timestamp), now(),
                        [&] { return action(*account); });
}

std::expected<void, ApiError> RegistryService::allow_code(std::string_view key,
                                                          std::string_view client) {
  const auto t = now();
  // Both are checked before either is charged, so a refusal by one does not
  // use up the other's allowance. Charging checks again: another process
  // may have used the last place in between.
  const std::pair<RateLimit*, std::string_view> limits[] = {{client_codes_.get(), client},
                                                            {address_codes_.get(), key}};
  // Only asks. With one place left for the address and none for the client, the call is refused
  // here and the address keeps its place.
  for (const auto& [limit, limit_key] : limits) {
    auto allowed = limit->would_allow(limit_key, t);
    if (!allowed) return std::unexpected(storage_failure(allowed.error()));
    if (!*allowed) return std::unexpected(ApiError{429, std::string(kTooManyCodesText)});
  }
  // Charges in the same order, the client first. A refusal here means that a place was taken after
  // the first pass looked.
  for (const auto& [limit, limit_key] : limits) {
    auto charged = limit->try_acquire(limit_key, t);
    if (!charged) return std::unexpected(storage_failure(charged.error()));
    if (!*charged) return std::unexpected(ApiError{429, std::string(kTooManyCodesText)});
  }
  return {};
}

}  // namespace tavoku::registry
