#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavoku/core/clock.hpp"
#include "tavoku/registry/api.hpp"
#include "tavoku/registry/code_book.hpp"
#include "tavoku/registry/mailer.hpp"
#include "tavoku/registry/notifier.hpp"
#include "tavoku/registry/rate_limiter.hpp"
#include "tavoku/registry/replay_cache.hpp"
#include "tavoku/registry/server_secret.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

struct ServiceLimits {
  std::size_t codes_per_address_hour = 5;
  std::size_t codes_per_client_hour = 20;
  std::size_t max_activity_bytes = 32 * 1024;
  std::size_t max_addresses_bytes = 8 * 1024;
  std::size_t replay_capacity = 1'000'000;
};

class Body;

// The registry's calls, independent of the transport: one request in, one
// JSON reply out. Safe to call from several threads at once.
class RegistryService {
 public:
  RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer, Notifier& notifier,
                  const core::Clock& clock, ServiceLimits limits);

  // Answers one HTTP call. Unknown paths give 404, known paths with another
  // method 405; every failure is {"error": text} with a 4xx or 5xx status.
  ApiReply handle(const ApiRequest& request);

  // Checks the query of a WebSocket opening on /ws (username, sig,
  // timestamp, signed as "ws_connect:" user ":" time); the account whose
  // notifications the socket receives.
  std::expected<AccountId, ApiError> authorize_socket(std::string_view target);

  // Housekeeping, run about once a minute: drops expired codes and the rate
  // limit and replay entries that no longer matter.
  void sweep();

 private:
  std::int64_t now() const;
  // The account named by a signed call, once `text` is proven signed by it.
  std::expected<Account, ApiError> signer(std::string_view username, std::string_view text,
                                          std::string_view sig, std::int64_t timestamp);
  std::expected<Account, ApiError> account_named(std::string_view username);
  // The hourly limits of a new code asked for under `key` by `client`;
  // charges both when it allows.
  std::expected<void, ApiError> allow_code(std::string_view key, std::string_view client);
  // The reply to a completed sign-up or sign-in, storage key included.
  std::expected<ApiReply, ApiError> account_reply(const Account& account);

  // The calls, one per endpoint; the bodies are JSON objects already.
  ApiReply register_account(const Body& body, std::string_view client);
  ApiReply verify_registration(const Body& body);
  ApiReply send_login_code(const Body& body, std::string_view client);
  ApiReply verify_login_code(const Body& body);
  ApiReply lookup(std::string name);
  ApiReply publish_peer(const Body& body);
  ApiReply list_friends(const Body& body);
  ApiReply list_requests(const Body& body);
  ApiReply request_friend(const Body& body);
  ApiReply accept_request(const Body& body);
  ApiReply reject_request(const Body& body);
  ApiReply answer_request(const Body& body, bool accept);
  ApiReply remove_friend(const Body& body);
  ApiReply update_activity(const Body& body);
  ApiReply get_activity(std::string name);

  Storage& storage_;
  const ServerSecret& secret_;
  Mailer& mailer_;
  Notifier& notifier_;
  const core::Clock& clock_;
  ServiceLimits limits_;
  CodeBook codes_;
  ReplayCache replays_;
  RateLimiter address_codes_;  // codes per mailbox, and requests per sign-in identifier
  RateLimiter client_codes_;   // codes per client address
};

}  // namespace tavoku::registry
