/*
 * Stores accounts, friend requests, friendships, activity and short-lived codes in PostgreSQL
 * behind the Storage interface. The SQL sits in named statements at the top. A storage method
 * binds its parameters by position, runs the statement on a connection leased from the shared
 * pool, and turns the rows into structs through read_account, read_code or its own loop. Database
 * errors travel up as StorageError values, while "not there" is an empty optional or false. The
 * schema has to be in place before any statement runs, which open_postgres_pool sees to.
 */
#include "tavoku/registry/postgres_storage.hpp"

#include <algorithm>

#include "pg_connection.hpp"
#include "pg_schema.hpp"
#include "tavoku/registry/validation.hpp"

namespace tavoku::registry {
namespace {

using pg::Connection;
using pg::Params;
using pg::Result;
using pg::Statement;

// read_account finds these columns by offset, so their order and number must change together with
// it. Queries need the accounts table under the alias a.
#define TAVOKU_ACCOUNT_COLUMNS \
  "a.id, a.username, a.email, a.pubkey, a.registered_at, a.storage_key, a.peer_id, a.addresses"

// Gives one row of two booleans whatever the tables hold. create_account reads column 0 as the
// name and column 1 as the address.
constexpr Statement kNameOrEmailTaken{
    "storage_taken",
    "SELECT EXISTS (SELECT 1 FROM accounts WHERE username_key = $1),"
    " EXISTS (SELECT 1 FROM accounts WHERE email_key = $2)"};
// The username and the email are each stored twice: as typed for display, and case-folded in the
// _key column that lookups compare.
constexpr Statement kInsertAccount{
    "storage_insert_account",
    "INSERT INTO accounts (username, username_key, email, email_key, pubkey, registered_at,"
    " storage_key) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id"};
constexpr Statement kAccountByUsername{"storage_account_by_username",
                                       "SELECT " TAVOKU_ACCOUNT_COLUMNS
                                       " FROM accounts a WHERE a.username_key = $1"};
constexpr Statement kAccountByEmail{"storage_account_by_email",
                                    "SELECT " TAVOKU_ACCOUNT_COLUMNS
                                    " FROM accounts a WHERE a.email_key = $1"};
// Overwrites all three columns on every call, so addresses from an earlier call don't survive a
// later one.
constexpr Statement kSetPeerInfo{
    "storage_set_peer_info",
    "UPDATE accounts SET peer_id = $2, addresses = $3, published_at = $4 WHERE id = $1"};
// Every change of the requests between two accounts starts here, so two
// of them (a request each way, two requests against one cap) take turns.
constexpr Statement kLockPair{
    "storage_lock_pair", "SELECT id FROM accounts WHERE id = $1 OR id = $2 ORDER BY id FOR UPDATE"};
// Columns 0 to 3 are: already friends, same request pending, opposite request pending, and how
// many requests $1 has open to anyone. Looking at one direction of friendships is enough because
// kAcceptRequest inserts both.
constexpr Statement kRequestState{
    "storage_request_state",
    "SELECT EXISTS (SELECT 1 FROM friendships WHERE user_id = $1 AND friend_id = $2),"
    " EXISTS (SELECT 1 FROM friend_requests WHERE from_id = $1 AND to_id = $2),"
    " EXISTS (SELECT 1 FROM friend_requests WHERE from_id = $2 AND to_id = $1),"
    " (SELECT count(*) FROM friend_requests WHERE from_id = $1)"};
constexpr Statement kInsertRequest{
    "storage_insert_request",
    "INSERT INTO friend_requests (from_id, to_id, created_at) VALUES ($1, $2, $3)"};
// One statement: the request goes and the friendship comes together, and of
// two acceptances of one request only the first finds it.
constexpr Statement kAcceptRequest{
    "storage_accept_request",
    "WITH taken AS (DELETE FROM friend_requests WHERE from_id = $2 AND to_id = $1 RETURNING 1),"
    " made AS (INSERT INTO friendships (user_id, friend_id, added_at)"
    " SELECT v.u, v.f, $3::bigint FROM (VALUES ($1::bigint, $2::bigint), ($2::bigint, $1::bigint))"
    " AS v(u, f) WHERE EXISTS (SELECT 1 FROM taken) ON CONFLICT DO NOTHING)"
    " SELECT count(*) FROM taken"};
// Directed: $1 is the sender and $2 the receiver. A request going the other way stays.
constexpr Statement kDeleteRequest{"storage_delete_request",
                                   "DELETE FROM friend_requests WHERE from_id = $1 AND to_id = $2"};
// A friendship is two mirrored rows, and both have to go, or one side would still list the other
// as a friend.
constexpr Statement kRemoveFriendship{
    "storage_remove_friendship",
    "DELETE FROM friendships WHERE (user_id = $1 AND friend_id = $2)"
    " OR (user_id = $2 AND friend_id = $1)"};
// added_at comes first, which moves the account columns along by one; friends_of passes 1 as the
// offset for that reason. The "C" collation breaks ties by byte order, so the result doesn't
// depend on the locale of the database.
constexpr Statement kFriendsOf{
    "storage_friends_of",
    "SELECT f.added_at, " TAVOKU_ACCOUNT_COLUMNS
    " FROM friendships f JOIN accounts a ON a.id = f.friend_id"
    " WHERE f.user_id = $1 ORDER BY f.added_at, a.username_key COLLATE \"C\""};
constexpr Statement kFriendIds{"storage_friend_ids",
                               "SELECT friend_id FROM friendships WHERE user_id = $1"};
// The literal 1 or 0 marks which branch a row came from. The final ORDER BY covers the whole union
// and can only name output columns, which is why the folded name is selected as sort_key although
// friend_requests never reads it.
constexpr Statement kRequests{
    "storage_requests",
    "SELECT 1 AS incoming, a.username, r.created_at, a.username_key COLLATE \"C\" AS sort_key"
    " FROM friend_requests r JOIN accounts a ON a.id = r.from_id WHERE r.to_id = $1"
    " UNION ALL"
    " SELECT 0, a.username, r.created_at, a.username_key COLLATE \"C\""
    " FROM friend_requests r JOIN accounts a ON a.id = r.to_id WHERE r.from_id = $1"
    " ORDER BY created_at, sort_key"};
// Keeps one row per user: a second write replaces data and time instead of adding a row. ON
// CONFLICT needs a unique index or constraint on user_id.
constexpr Statement kSetActivity{
    "storage_set_activity",
    "INSERT INTO activity (user_id, data, updated_at) VALUES ($1, $2, $3)"
    " ON CONFLICT (user_id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at"};
constexpr Statement kActivity{"storage_activity", "SELECT data FROM activity WHERE user_id = $1"};

// Used for the INSERT as well as the reads, so this order fixes both the parameter order in
// put_code and the column numbers in read_code.
#define TAVOKU_CODE_COLUMNS "purpose, address, code_hash, detail, created_at, expires_at, attempts"

// There is at most one code per purpose and address. A new one replaces the hash, so the earlier
// code stops matching, and the attempts counter takes the value in the new record.
constexpr Statement kPutCode{
    "storage_put_code",
    "INSERT INTO codes (" TAVOKU_CODE_COLUMNS
    ") VALUES ($1, $2, $3, $4, $5, $6, $7)"
    " ON CONFLICT (purpose, address) DO UPDATE SET code_hash = excluded.code_hash,"
    " detail = excluded.detail, created_at = excluded.created_at,"
    " expires_at = excluded.expires_at, attempts = excluded.attempts"};
constexpr Statement kCode{"storage_code", "SELECT " TAVOKU_CODE_COLUMNS
                                          " FROM codes WHERE purpose = $1 AND address = $2"};
// The database does the adding, so two attempts at the same moment both count. RETURNING gives the
// row after the update: with 2 attempts stored, the caller sees 3.
constexpr Statement kCountAttempt{
    "storage_count_attempt",
    "UPDATE codes SET attempts = attempts + 1 WHERE purpose = $1 AND address = $2"
    " RETURNING " TAVOKU_CODE_COLUMNS};
// Comparing the hash and deleting the row are one step, so of two callers with the same correct
// code only one removes it. A wrong hash leaves the row in place. Expiry and attempts are not part
// of this match.
constexpr Statement kTakeCode{
    "storage_take_code",
    "DELETE FROM codes WHERE purpose = $1 AND address = $2 AND code_hash = $3"};
constexpr Statement kDeleteCode{"storage_delete_code",
                                "DELETE FROM codes WHERE purpose = $1 AND address = $2"};
// The bound is inclusive: a code with expires_at 100 is already deleted when now is 100.
constexpr Statement kDeleteExpiredCodes{"storage_delete_expired_codes",
                                        "DELETE FROM codes WHERE expires_at <= $1"};

#undef TAVOKU_ACCOUNT_COLUMNS
#undef TAVOKU_CODE_COLUMNS

std::unexpected<StorageError> failure(std::string detail) {
  return std::unexpected(StorageError{StorageError::Kind::Failure, std::move(detail)});
}

std::unexpected<StorageError> failure(const Result& result) {
  return failure(result.error());
}

// For answers that arrived without an SQL error but hold a value that can't be read as the type
// expected.
std::unexpected<StorageError> malformed() {
  return failure("unexpected answer from the database");
}

// PostgreSQL writes a boolean in text form as "t" or "f"; whatever isn't "t" counts as false.
bool flag(const Result& r, int row, int column) {
  return r.text(row, column) == "t";
}

// Reads the account columns starting at column first, so a query may put columns of its own in
// front. With first = 1, id is column 1, the storage key column 6 and addresses column 8. An
// unreadable id, time or key gives nullopt, which callers report through malformed().
std::optional<Account> read_account(const Result& r, int row, int first) {
  Account a;
  const auto id = r.integer(row, first);
  const auto registered_at = r.integer(row, first + 4);
  auto storage_key = r.bytes(row, first + 5);
  if (!id || !registered_at || !storage_key) return std::nullopt;
  a.id = *id;
  a.username = r.text(row, first + 1);
  a.email = r.text(row, first + 2);
  a.pubkey = r.text(row, first + 3);
  a.registered_at = *registered_at;
  a.sealed_storage_key = std::move(*storage_key);
  // A null leaves the optional unset, while an empty string in the column gives an optional that
  // holds an empty string.
  if (!r.is_null(row, first + 6)) a.peer_id = std::string(r.text(row, first + 6));
  if (!r.is_null(row, first + 7)) a.addresses = std::string(r.text(row, first + 7));
  return a;
}

// Reads row 0 without checking that it exists; one_code rules out an empty result first.
std::optional<CodeRecord> read_code(const Result& r) {
  CodeRecord c;
  const auto hash = r.bytes(0, 2);
  const auto created_at = r.integer(0, 4);
  const auto expires_at = r.integer(0, 5);
  const auto attempts = r.integer(0, 6);
  // The size has to be compared before the copy below, because code_hash has a fixed length and a
  // longer value would be written past its end.
  if (!hash || hash->size() != c.code_hash.size() || !created_at || !expires_at || !attempts) {
    return std::nullopt;
  }
  c.purpose = r.text(0, 0);
  c.address = r.text(0, 1);
  std::copy(hash->begin(), hash->end(), c.code_hash.begin());
  c.detail = r.text(0, 3);
  c.created_at = *created_at;
  c.expires_at = *expires_at;
  c.attempts = *attempts;
  return c;
}

}  // namespace

// Holds no state but the pool. Most operations are one statement through run or change.
// create_account and add_friend_request lease a connection themselves because they need several
// statements on the same one.
class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  StorageResult<Account> create_account(const NewAccount& account) override;
  StorageResult<std::optional<Account>> account_by_username(std::string_view username) override {
    return one_account(kAccountByUsername, username);
  }
  StorageResult<std::optional<Account>> account_by_email(std::string_view email) override {
    return one_account(kAccountByEmail, email);
  }
  StorageResult<void> set_peer_info(AccountId id, std::string_view peer_id,
                                    const std::optional<std::string>& addresses,
                                    std::int64_t now) override;
  StorageResult<RequestOutcome> add_friend_request(AccountId from, AccountId to, std::int64_t now,
                                                   std::size_t max_pending) override;
  StorageResult<bool> accept_friend_request(AccountId user, AccountId from,
                                            std::int64_t now) override;
  StorageResult<bool> delete_friend_request(AccountId from, AccountId to) override;
  StorageResult<bool> remove_friendship(AccountId a, AccountId b) override;
  StorageResult<std::vector<Friend>> friends_of(AccountId id) override;
  StorageResult<std::vector<AccountId>> friend_ids(AccountId id) override;
  StorageResult<RequestLists> friend_requests(AccountId id) override;
  StorageResult<void> set_activity(AccountId id, std::string_view data, std::int64_t now) override;
  StorageResult<std::optional<std::string>> activity(AccountId id) override;
  StorageResult<void> put_code(const CodeRecord& code) override;
  StorageResult<std::optional<CodeRecord>> code(std::string_view purpose,
                                                std::string_view address) override {
    return one_code(kCode, purpose, address);
  }
  StorageResult<std::optional<CodeRecord>> count_code_attempt(std::string_view purpose,
                                                              std::string_view address) override {
    // Despite reading like a lookup, this writes: the attempt is counted before the caller gets
    // the record to compare. An empty optional means there was no code to count against.
    return one_code(kCountAttempt, purpose, address);
  }
  StorageResult<bool> take_code(std::string_view purpose, std::string_view address,
                                const core::ByteArray<32>& code_hash) override;
  StorageResult<void> delete_code(std::string_view purpose, std::string_view address) override;
  StorageResult<std::size_t> delete_expired_codes(std::int64_t now) override;

 private:
  // Runs one statement on a pooled connection.
  StorageResult<Result> run(const Statement& statement, const Params& params);
  // Runs a statement that changes rows; how many it changed.
  StorageResult<std::int64_t> change(const Statement& statement, const Params& params);
  // Shared by the two account lookups; the statement decides which folded column the key is
  // compared with.
  StorageResult<std::optional<Account>> one_account(const Statement& statement,
                                                    std::string_view key);
  StorageResult<std::optional<CodeRecord>> one_code(const Statement& statement,
                                                    std::string_view purpose,
                                                    std::string_view address);

  std::shared_ptr<pg::Pool> pool_;
};

// The lease lasts until this function returns, so callers work through the result without
// occupying a connection. Failing to get a connection and failing to run the statement both come
// back as Kind::Failure and differ only in the text.
StorageResult<Result> PostgresStorage::run(const Statement& statement, const Params& params) {
  auto lease = pool_->acquire();
  if (!lease) return failure(lease.error());
  auto result = (*lease)->run(statement, params);
  if (!result.ok()) return failure(result);
  return result;
}

// Zero changed rows is a success here. Callers that care whether something was there compare the
// count themselves.
StorageResult<std::int64_t> PostgresStorage::change(const Statement& statement,
                                                    const Params& params) {
  auto result = run(statement, params);
  if (!result) return std::unexpected(result.error());
  return result->affected();
}

// Folds the key with the same fold_case that create_account used when writing, so a lookup matches
// in any spelling that folds alike. If the two ever folded differently, existing accounts would no
// longer be found.
StorageResult<std::optional<Account>> PostgresStorage::one_account(const Statement& statement,
                                                                   std::string_view key) {
  auto result = run(statement, Params().text(fold_case(key)));
  if (!result) return std::unexpected(result.error());
  // No such account is an ordinary answer, kept apart from an error.
  if (result->rows() == 0) return std::optional<Account>();
  auto account = read_account(*result, 0, 0);
  if (!account) return malformed();
  return account;
}

// Unlike account lookups, purpose and address are compared exactly as given. put_code doesn't fold
// them either, so callers must use the same spelling when storing and when asking.
StorageResult<std::optional<CodeRecord>> PostgresStorage::one_code(const Statement& statement,
                                                                   std::string_view purpose,
                                                                   std::string_view address) {
  auto result = run(statement, Params().text(purpose).text(address));
  if (!result) return std::unexpected(result.error());
  if (result->rows() == 0) return std::optional<CodeRecord>();
  auto code = read_code(*result);
  if (!code) return malformed();
  return code;
}

// Looks for a clash, then inserts on the same connection. The lookup serves to choose the error;
// the unique constraints are what really prevent duplicates, since another insert can land between
// the two statements.
StorageResult<Account> PostgresStorage::create_account(const NewAccount& account) {
  const auto username_key = fold_case(account.username);
  const auto email_key = fold_case(account.email);
  auto lease = pool_->acquire();
  if (!lease) return failure(lease.error());
  auto& connection = **lease;
  // Looked up first so that a name and an address both taken report the
  // name, as the SQLite backend does.
  auto taken = connection.run(kNameOrEmailTaken, Params().text(username_key).text(email_key));
  if (!taken.ok() || taken.rows() != 1) return failure(taken);
  // The name is tested before the address, which gives it precedence when both are taken.
  if (flag(taken, 0, 0))
    return std::unexpected(StorageError{StorageError::Kind::UsernameTaken, {}});
  if (flag(taken, 0, 1)) return std::unexpected(StorageError{StorageError::Kind::EmailTaken, {}});

  auto inserted = connection.run(kInsertAccount, Params()
                                                     .text(account.username)
                                                     .text(username_key)
                                                     .text(account.email)
                                                     .text(email_key)
                                                     .text(account.pubkey)
                                                     .integer(account.registered_at)
                                                     .bytes(account.sealed_storage_key));
  if (!inserted.ok()) {
    // Another process took the name or the address since the lookup.
    if (inserted.sqlstate() == pg::kUniqueViolation) {
      // Every unique violation other than the one on the email counts as a taken username.
      // Renaming that constraint in the schema, or adding another unique one to accounts, means
      // changing this choice too.
      const auto kind = inserted.constraint() == "accounts_email_unique"
                            ? StorageError::Kind::EmailTaken
                            : StorageError::Kind::UsernameTaken;
      return std::unexpected(StorageError{kind, {}});
    }
    return failure(inserted);
  }
  const auto id = inserted.integer(0, 0);
  if (!id) return malformed();
  // Built from the input plus the new id, without reading the row back. peer_id and addresses stay
  // unset because the insert doesn't write them.
  Account created;
  created.id = *id;
  created.username = account.username;
  created.email = account.email;
  created.pubkey = account.pubkey;
  created.registered_at = account.registered_at;
  created.sealed_storage_key = account.sealed_storage_key;
  return created;
}

// An id that matches no account changes nothing and still returns success, as the number of
// changed rows isn't looked at.
StorageResult<void> PostgresStorage::set_peer_info(AccountId id, std::string_view peer_id,
                                                   const std::optional<std::string>& addresses,
                                                   std::int64_t now) {
  auto changed = change(kSetPeerInfo,
                        Params().integer(id).text(peer_id).optional_text(addresses).integer(now));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Refusals such as AlreadyFriends are normal outcomes, not errors. The checks run in a fixed
// order, so an existing friendship or request is reported even when the sender is also at the cap.
StorageResult<RequestOutcome> PostgresStorage::add_friend_request(AccountId from, AccountId to,
                                                                  std::int64_t now,
                                                                  std::size_t max_pending) {
  auto lease = pool_->acquire();
  if (!lease) return failure(lease.error());
  auto& connection = **lease;
  const auto pair = Params().integer(from).integer(to);
  // The lock, the read and the insert must share one transaction on one connection, because row
  // locks are released when the transaction ends. The last argument turns an error text into a
  // StorageError.
  return pg::in_transaction(
      connection,
      [&]() -> StorageResult<RequestOutcome> {
        // The rows are locked in order of id. A request from 3 to 7 and one from 7 to 3 both go
        // for 3 first, so neither can hold one row while waiting for the other.
        if (auto locked = connection.run(kLockPair, pair); !locked.ok()) return failure(locked);
        // Read after the lock, so it sees every change made before it.
        auto state = connection.run(kRequestState, pair);
        if (!state.ok() || state.rows() != 1) return failure(state);
        if (flag(state, 0, 0)) return RequestOutcome::AlreadyFriends;
        if (flag(state, 0, 1)) return RequestOutcome::AlreadyPending;
        if (flag(state, 0, 2)) return RequestOutcome::ReversePending;
        const auto pending = state.integer(0, 3);
        // The sign is checked before the cast below, where a negative number would become a huge
        // one and pass for too many requests.
        if (!pending || *pending < 0) return malformed();
        // With max_pending 50, a sender with 49 open requests gets one more and the next is
        // refused. A cap of 0 refuses every new request.
        if (static_cast<std::uint64_t>(*pending) >= max_pending) {
          return RequestOutcome::TooManyPending;
        }
        auto inserted =
            connection.run(kInsertRequest, Params().integer(from).integer(to).integer(now));
        if (!inserted.ok()) return failure(inserted);
        return RequestOutcome::Created;
      },
      [](std::string error) { return failure(std::move(error)); });
}

// user is the receiver and from the sender. When 7 accepts 3, the request from 3 to 7 goes and the
// friendships (7, 3) and (3, 7) come. The result is read from the returned count because the outer
// statement is a SELECT, which gives one row whether or not a request was found.
StorageResult<bool> PostgresStorage::accept_friend_request(AccountId user, AccountId from,
                                                           std::int64_t now) {
  auto result = run(kAcceptRequest, Params().integer(user).integer(from).integer(now));
  if (!result) return std::unexpected(result.error());
  const auto taken = result->integer(0, 0);
  if (!taken) return malformed();
  return *taken > 0;
}

// False means there was no request in this direction.
StorageResult<bool> PostgresStorage::delete_friend_request(AccountId from, AccountId to) {
  auto changed = change(kDeleteRequest, Params().integer(from).integer(to));
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The order of a and b doesn't matter. A full friendship removes two rows, hence the test for more
// than zero rather than for one.
StorageResult<bool> PostgresStorage::remove_friendship(AccountId a, AccountId b) {
  auto changed = change(kRemoveFriendship, Params().integer(a).integer(b));
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

StorageResult<std::vector<Friend>> PostgresStorage::friends_of(AccountId id) {
  auto result = run(kFriendsOf, Params().integer(id));
  if (!result) return std::unexpected(result.error());
  std::vector<Friend> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int row = 0; row < result->rows(); ++row) {
    auto account = read_account(*result, row, 1);
    const auto added_at = result->integer(row, 0);
    // One unreadable row fails the whole call, so a caller never mistakes a partial list for a
    // complete one.
    if (!account || !added_at) return malformed();
    out.push_back({std::move(*account), *added_at});
  }
  return out;
}

StorageResult<std::vector<AccountId>> PostgresStorage::friend_ids(AccountId id) {
  auto result = run(kFriendIds, Params().integer(id));
  if (!result) return std::unexpected(result.error());
  std::vector<AccountId> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int row = 0; row < result->rows(); ++row) {
    const auto friend_id = result->integer(row, 0);
    if (!friend_id) return malformed();
    out.push_back(*friend_id);
  }
  return out;
}

StorageResult<RequestLists> PostgresStorage::friend_requests(AccountId id) {
  auto result = run(kRequests, Params().integer(id));
  if (!result) return std::unexpected(result.error());
  RequestLists lists;
  for (int row = 0; row < result->rows(); ++row) {
    const auto created_at = result->integer(row, 2);
    if (!created_at) return malformed();
    // Splitting the rows one by one keeps the order of the query, so both lists come out oldest
    // first.
    auto& list = result->text(row, 0) == "1" ? lists.incoming : lists.outgoing;
    list.push_back({std::string(result->text(row, 1)), *created_at});
  }
  return lists;
}

StorageResult<void> PostgresStorage::set_activity(AccountId id, std::string_view data,
                                                  std::int64_t now) {
  auto changed = change(kSetActivity, Params().integer(id).text(data).integer(now));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

StorageResult<std::optional<std::string>> PostgresStorage::activity(AccountId id) {
  auto result = run(kActivity, Params().integer(id));
  if (!result) return std::unexpected(result.error());
  // No row means nothing was ever stored for this user, or it is gone; stored empty data comes
  // back as an optional holding an empty string.
  if (result->rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(result->text(0, 0));
}

StorageResult<void> PostgresStorage::put_code(const CodeRecord& code) {
  auto changed = change(kPutCode, Params()
                                      .text(code.purpose)
                                      .text(code.address)
                                      .bytes(code.code_hash)
                                      .text(code.detail)
                                      .integer(code.created_at)
                                      .integer(code.expires_at)
                                      .integer(code.attempts));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

StorageResult<bool> PostgresStorage::take_code(std::string_view purpose, std::string_view address,
                                               const core::ByteArray<32>& code_hash) {
  auto changed = change(kTakeCode, Params().text(purpose).text(address).bytes(code_hash));
  if (!changed) return std::unexpected(changed.error());
  // The conflict target in kPutCode needs purpose and address to be unique together, so one row is
  // the most this can delete. Zero covers both a missing code and a wrong hash.
  return *changed == 1;
}

// Deleting a code that isn't there is a success too.
StorageResult<void> PostgresStorage::delete_code(std::string_view purpose,
                                                 std::string_view address) {
  auto changed = change(kDeleteCode, Params().text(purpose).text(address));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

StorageResult<std::size_t> PostgresStorage::delete_expired_codes(std::int64_t now) {
  auto changed = change(kDeleteExpiredCodes, Params().integer(now));
  if (!changed) return std::unexpected(changed.error());
  return static_cast<std::size_t>(*changed);
}

bool is_postgres_location(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

// Leases a connection and applies the schema before handing the pool out, so a failure in either
// shows up here rather than in the first query. A setting of 0 connections is raised to 1, since
// everything here needs at least one.
std::expected<std::shared_ptr<pg::Pool>, std::string> open_postgres_pool(
    const std::string& location, const PostgresOptions& options) {
  auto pool = std::make_shared<pg::Pool>(location, std::max<std::size_t>(options.connections, 1),
                                         options.connection_wait);
  auto lease = pool->acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto problem = pg::apply_schema(**lease)) return std::unexpected(std::move(*problem));
  return pool;
}

// Doesn't touch the schema, so the pool should come from open_postgres_pool. Other holders of the
// shared pointer can go on using the same pool.
std::unique_ptr<Storage> make_postgres_storage(std::shared_ptr<pg::Pool> pool) {
  return std::make_unique<PostgresStorage>(std::move(pool));
}

std::expected<std::unique_ptr<Storage>, std::string> open_postgres_storage(
    const std::string& location, const PostgresOptions& options) {
  auto pool = open_postgres_pool(location, options);
  if (!pool) return std::unexpected(pool.error());
  return make_postgres_storage(std::move(*pool));
}

}  // namespace tavoku::registry
