#include "tavoku/registry/registry_service.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>

#include "body.hpp"
#include "service_support.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/registry/signature_check.hpp"

namespace tavoku::registry {

ApiReply error_reply(const ApiError& error) {
  return {error.status, json_text(nlohmann::json{{"error", error.message}})};
}

RegistryService::RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer,
                                 Notifier& notifier, const core::Clock& clock, ServiceLimits limits)
    : storage_(storage),
      secret_(secret),
      mailer_(mailer),
      notifier_(notifier),
      clock_(clock),
      limits_(limits),
      codes_(storage, secret),
      replays_(limits.replay_capacity),
      address_codes_({limits.codes_per_address_hour, 3600, 100000}),
      client_codes_({limits.codes_per_client_hour, 3600, 100000}) {}

std::int64_t RegistryService::now() const {
  return static_cast<std::int64_t>(clock_.now_ms() / 1000);
}

ApiReply RegistryService::handle(const ApiRequest& request) {
  try {
    auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return error_reply({400, "invalid request target"});
    const std::string_view path = url->encoded_path();
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";

    using PostCall = ApiReply (RegistryService::*)(const Body&);
    struct PostRoute {
      std::string_view path;
      PostCall call;
    };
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
    const bool needs_client = path == "/register" || path == "/auth/send-code";
    const PostRoute* route = nullptr;
    for (const auto& r : kPostRoutes) {
      if (r.path == path) route = &r;
    }
    if (route != nullptr || needs_client) {
      if (!post) return error_reply({405, "method not allowed"});
      auto body = Body::parse(request.body);
      if (!body) return error_reply(body.error());
      if (path == "/register") return register_account(*body, request.client);
      if (path == "/auth/send-code") return send_login_code(*body, request.client);
      return (this->*route->call)(*body);
    }

    for (const auto& [prefix, call] :
         {std::pair{std::string_view("/lookup/"), &RegistryService::lookup},
          std::pair{std::string_view("/activity/"), &RegistryService::get_activity}}) {
      if (!path.starts_with(prefix)) continue;
      if (!get) return error_reply({405, "method not allowed"});
      const auto segment = path.substr(prefix.size());
      auto encoded = boost::urls::make_pct_string_view(segment);
      if (!encoded || segment.find('/') != std::string_view::npos) {
        return error_reply({404, "user not found"});
      }
      return (this->*call)(encoded->decode());
    }
    return error_reply({404, "not found"});
  } catch (const std::exception& e) {
    TLOG(ERROR, kServiceTarget, "request failed", {{"error", e.what()}});
    return error_reply({500, "internal server error"});
  }
}

std::expected<AccountId, ApiError> RegistryService::authorize_socket(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::unexpected(ApiError{400, "invalid request target"});
  const auto params = url->params();
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(name);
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
  const auto seconds = parse_seconds(*timestamp);
  if (!seconds) {
    return std::unexpected(
        ApiError{400, "invalid field: timestamp must be a whole number of seconds"});
  }
  auto account =
      signer(*username, signed_text({"ws_connect", *username, *timestamp}), *sig, *seconds);
  if (!account) return std::unexpected(account.error());
  return account->id;
}

void RegistryService::sweep() {
  const auto t = now();
  if (auto removed = storage_.delete_expired_codes(t); !removed) {
    TLOG(WARN, kServiceTarget, "failed to delete expired codes",
         {{"error", removed.error().detail}});
  }
  address_codes_.prune(t);
  client_codes_.prune(t);
  replays_.prune(t);
}

std::expected<Account, ApiError> RegistryService::account_named(std::string_view username) {
  auto account = storage_.account_by_username(username);
  if (!account) return std::unexpected(storage_failure(account.error()));
  if (!*account) return std::unexpected(ApiError{404, "user not found"});
  return std::move(**account);
}

std::expected<Account, ApiError> RegistryService::signer(std::string_view username,
                                                         std::string_view text,
                                                         std::string_view sig,
                                                         std::int64_t timestamp) {
  const auto t = now();
  // A stale call is refused before it costs a lookup.
  if (timestamp < t - kSignatureWindowSeconds || timestamp > t + kSignatureWindowSeconds) {
    return std::unexpected(ApiError{401, "signature expired"});
  }
  auto account = account_named(username);
  if (!account) return account;
  if (auto checked = check_signed_call(replays_, account->pubkey, text, sig, timestamp, t);
      !checked) {
    return std::unexpected(checked.error());
  }
  return account;
}

std::expected<void, ApiError> RegistryService::allow_code(std::string_view key,
                                                          std::string_view client) {
  const auto t = now();
  // Both are checked before either is charged, so a refusal by one does not
  // use up the other's allowance.
  if (!client_codes_.would_allow(client, t) || !address_codes_.would_allow(key, t)) {
    return std::unexpected(ApiError{429, "rate limit exceeded: too many codes asked for"});
  }
  client_codes_.try_acquire(client, t);
  address_codes_.try_acquire(key, t);
  return {};
}

}  // namespace tavoku::registry
