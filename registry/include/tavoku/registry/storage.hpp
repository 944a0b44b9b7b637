#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"

// The registry's persistent state behind one interface: accounts, published
// peer information, the friend graph, activity totals and pending
// verification codes. Each call is one atomic step, so a backend over a
// networked database (one transaction per call) fits the same interface.
// User names and e-mail addresses are matched case-insensitively (ASCII).
// Times are Unix seconds. Implementations are safe to call from any thread.
namespace tavoku::registry {

using AccountId = std::int64_t;

struct Account {
  AccountId id = 0;
  std::string username;  // as registered
  std::string email;     // as registered
  std::string pubkey;    // 64 lower-case hex
  std::int64_t registered_at = 0;
  core::Bytes sealed_storage_key;  // opaque to storage (see ServerSecret)
  std::optional<std::string> peer_id;
  std::optional<std::string> addresses;  // the text as published
};

struct NewAccount {
  std::string username;
  std::string email;
  std::string pubkey;
  std::int64_t registered_at = 0;
  core::Bytes sealed_storage_key;
};

struct Friend {
  Account account;
  std::int64_t added_at = 0;
};

struct RequestEntry {
  std::string username;  // the other party
  std::int64_t created_at = 0;
};

struct RequestLists {
  std::vector<RequestEntry> incoming;  // oldest first
  std::vector<RequestEntry> outgoing;
};

// A pending verification code. `address` is the folded key it was issued
// for; `detail` carries what the code confirms (the user name of a sign-up).
struct CodeRecord {
  std::string purpose;
  std::string address;
  core::ByteArray<32> code_hash{};
  std::string detail;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t attempts = 0;
};

enum class RequestOutcome {
  Created,
  AlreadyPending,
  ReversePending,
  AlreadyFriends,
  TooManyPending
};

struct StorageError {
  enum class Kind { UsernameTaken, EmailTaken, Failure };
  Kind kind = Kind::Failure;
  std::string detail;  // the backend's description, for the log only
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

class Storage {
 public:
  virtual ~Storage() = default;

  // --- accounts
  // Fails with UsernameTaken or EmailTaken when another account holds the
  // name or address in any letter case.
  virtual StorageResult<Account> create_account(const NewAccount& account) = 0;
  virtual StorageResult<std::optional<Account>> account_by_username(std::string_view username) = 0;
  virtual StorageResult<std::optional<Account>> account_by_email(std::string_view email) = 0;
  // Replaces the published peer identifier and addresses (null clears them).
  virtual StorageResult<void> set_peer_info(AccountId id, std::string_view peer_id,
                                            const std::optional<std::string>& addresses,
                                            std::int64_t now) = 0;

  // --- friend graph
  // Records a request unless the two are friends, a request between them
  // exists in either direction, or `from` already has `max_pending` requests
  // waiting for an answer; the outcome says which.
  virtual StorageResult<RequestOutcome> add_friend_request(AccountId from, AccountId to,
                                                           std::int64_t now,
                                                           std::size_t max_pending) = 0;
  // Turns the request from `from` to `user` into a friendship; false when
  // there is no such request.
  virtual StorageResult<bool> accept_friend_request(AccountId user, AccountId from,
                                                    std::int64_t now) = 0;
  // Deletes the request from `from` to `to`; false when there is none.
  virtual StorageResult<bool> delete_friend_request(AccountId from, AccountId to) = 0;
  // Ends a friendship in both directions; false when there is none.
  virtual StorageResult<bool> remove_friendship(AccountId a, AccountId b) = 0;
  // Oldest friendship first.
  virtual StorageResult<std::vector<Friend>> friends_of(AccountId id) = 0;
  virtual StorageResult<std::vector<AccountId>> friend_ids(AccountId id) = 0;
  virtual StorageResult<RequestLists> friend_requests(AccountId id) = 0;

  // --- activity totals (a JSON object text)
  virtual StorageResult<void> set_activity(AccountId id, std::string_view data,
                                           std::int64_t now) = 0;
  virtual StorageResult<std::optional<std::string>> activity(AccountId id) = 0;

  // --- verification codes, one per (purpose, address)
  // Stores the code, replacing any earlier one for the same key.
  virtual StorageResult<void> put_code(const CodeRecord& code) = 0;
  virtual StorageResult<std::optional<CodeRecord>> code(std::string_view purpose,
                                                        std::string_view address) = 0;
  // Adds one to the code's attempt count and returns the record as it is
  // afterwards; nullopt when there is no code.
  virtual StorageResult<std::optional<CodeRecord>> count_code_attempt(std::string_view purpose,
                                                                      std::string_view address) = 0;
  // Deletes the code if it is still the one with this hash; true when this
  // call deleted it, so of two concurrent takers only one succeeds.
  virtual StorageResult<bool> take_code(std::string_view purpose, std::string_view address,
                                        const core::ByteArray<32>& code_hash) = 0;
  virtual StorageResult<void> delete_code(std::string_view purpose, std::string_view address) = 0;
  // Deletes every code whose expiry is at or before `now`; returns how many.
  virtual StorageResult<std::size_t> delete_expired_codes(std::int64_t now) = 0;
};

// Opens the storage named by `location`: a postgres:// or postgresql:// URI
// for PostgreSQL, otherwise a file path (created when missing) or ":memory:"
// for SQLite. The error is a description for the operator.
std::expected<std::unique_ptr<Storage>, std::string> open_storage(std::string_view location);

}  // namespace tavoku::registry
