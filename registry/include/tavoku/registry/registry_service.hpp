#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tavoku/core/clock.hpp"
#include "tavoku/registry/api.hpp"
#include "tavoku/registry/code_book.hpp"
#include "tavoku/registry/mailer.hpp"
#include "tavoku/registry/notifier.hpp"
#include "tavoku/registry/rate_limit.hpp"
#include "tavoku/registry/replay_record.hpp"
#include "tavoku/registry/server_secret.hpp"
#include "tavoku/registry/socket_admission.hpp"
#include "tavoku/registry/state_store.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

struct ServiceLimits {
  std::size_t codes_per_address_hour = 5;
  // Sign-up attempts and codes asked for by one client address (see
  // client_key) per hour.
  std::size_t codes_per_client_hour = 20;
  std::size_t max_activity_bytes = 32 * 1024;
  std::size_t max_addresses_bytes = 8 * 1024;
  std::size_t replay_capacity = 1'000'000;
  // Signed calls (socket openings included) one account may make per
  // minute; this also bounds its share of the replay cache.
  std::size_t signed_calls_per_minute = 120;
  // Friend requests one account may send per hour, and how many of its
  // requests may wait for an answer at once.
  std::size_t friend_requests_per_hour = 30;
  std::size_t pending_requests_per_account = 100;
  SocketLimits sockets;
};

class Body;

// The registry's calls, independent of the transport: one request in, one
// JSON reply out. Safe to call from several threads at once. With a storage
// whose calls wait on the network (PostgreSQL) every call may block that
// long; the transport runs them on threads of their own.
class RegistryService {
 public:
  // Rate limits and the record of signed changes in this process's memory:
  // the service is the only one using `storage`.
  RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer, Notifier& notifier,
                  const core::Clock& clock, ServiceLimits limits);
  // Rate limits and the record of signed changes made by `state`, which may
  // share them with other processes; `state` is needed only here.
  RegistryService(Storage& storage, const ServerSecret& secret, Mailer& mailer, Notifier& notifier,
                  const core::Clock& clock, ServiceLimits limits, StateStore& state);

  // Answers one HTTP call. Unknown paths give 404, known paths with another
  // method 405; every failure is {"error": text} with a 4xx or 5xx status.
  ApiReply handle(const ApiRequest& request);

  // Checks the query of a WebSocket opening on /ws (username, sig,
  // timestamp, signed as "ws_connect:" user ":" time) from `client` (its
  // client_key) and the socket limits; the account whose notifications the
  // socket receives. Opening is a read: the same query may open again.
  std::expected<SocketGrant, ApiError> authorize_socket(std::string_view target,
                                                        std::string_view client);

  // Housekeeping, run about once a minute: drops expired codes and the rate
  // limit and replay entries that no longer matter.
  void sweep();

 private:
  std::int64_t now() const;

  // What a signed call carries: the signer's name, the text it signed, the
  // signature (hex) and the timestamp inside the text.
  struct SignedCall {
    std::string_view username;
    std::string text;
    std::string_view sig;
    std::int64_t timestamp = 0;
  };
  // Whether a call only reads (and may be answered again when repeated) or
  // changes state (and takes effect once).
  enum class Effect { Reads, Changes };
  // The account that signed `call`, once the window, the signature and the
  // account's call limit allow it.
  std::expected<Account, ApiError> signer(const SignedCall& call);
  // Answers a signed call with `action` once `signer` allows it. A repeated
  // read runs again; a repeated change gets the first copy's reply.
  ApiReply signed_call(const SignedCall& call, Effect effect,
                       const std::function<ApiReply(const Account&)>& action);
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
  std::unique_ptr<ReplayRecord> replays_;
  std::unique_ptr<RateLimit> address_codes_;    // codes per mailbox, and requests per identifier
  std::unique_ptr<RateLimit> client_codes_;     // sign-ups and codes per client address
  std::unique_ptr<RateLimit> signed_calls_;     // signed calls per account
  std::unique_ptr<RateLimit> friend_requests_;  // friend requests sent per account
  SocketAdmission sockets_;
};

}  // namespace tavoku::registry
