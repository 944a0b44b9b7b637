/*
 * Keeps accounts, friend requests, friendships, activity and verification codes in one SQLite
 * database behind the Storage interface. Opening restricts the file to its owner, sets up the
 * connection and schema and prepares all statements once. From then on each Storage method takes
 * the one mutex, binds a prepared statement, runs it and copies the rows out, while a Use object
 * resets the statement when its scope ends. Work that needs several statements to stay consistent
 * goes through in_transaction. A row that is not found is a normal empty or false result, not an
 * error.
 */
#include "tavoku/registry/sqlite_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sqlite_db.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/registry/validation.hpp"

namespace tavoku::registry {
namespace {

using sqlite::Statement;
using sqlite::Use;

// Written to the file's user_version. open() refuses a file with a higher number, and takes a
// lower one through the CREATE ... IF NOT EXISTS statements, which leave existing tables as they
// are.
constexpr int kSchemaVersion = 1;

// The _key columns hold the case-folded name and address, and their UNIQUE constraints stop two
// accounts that differ only by case. A friendship is stored as two rows, one for each direction,
// while a request is one row from sender to receiver. The primary key of friend_requests serves
// lookups by sender, so the extra index is there for lookups by receiver. The key of codes allows
// one live code for each purpose and address.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  username_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  pubkey TEXT NOT NULL,
  registered_at INTEGER NOT NULL,
  storage_key BLOB NOT NULL,
  peer_id TEXT,
  addresses TEXT,
  published_at INTEGER
);
CREATE TABLE IF NOT EXISTS friend_requests (
  from_id INTEGER NOT NULL REFERENCES accounts(id),
  to_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (from_id, to_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS friend_requests_to ON friend_requests(to_id, from_id);
CREATE TABLE IF NOT EXISTS friendships (
  user_id INTEGER NOT NULL REFERENCES accounts(id),
  friend_id INTEGER NOT NULL REFERENCES accounts(id),
  added_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, friend_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS activity (
  user_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  data TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  purpose TEXT NOT NULL,
  address TEXT NOT NULL,
  code_hash BLOB NOT NULL,
  detail TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  PRIMARY KEY (purpose, address)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS codes_expiry ON codes(expires_at);
)sql";

constexpr const char* kTarget = "tavoku_registry::storage";

// Takes the group and other bits off the open file `path` when it has any.
std::optional<std::string> tighten(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "cannot inspect " + path + ": " + std::strerror(errno);
  // 077 covers the group and other bits: mode 0644 leaves 044 and goes on to be tightened, while
  // 0600 leaves 0 and is done.
  if ((info.st_mode & 077) == 0) return std::nullopt;
  // Keeps only the owner's bits, so 0644 becomes 0600. Working on the descriptor makes sure that
  // the file inspected is the file changed.
  if (::fchmod(fd, info.st_mode & 0700) != 0) {
    return path +
           " can be read by other users and its mode cannot be changed: " + std::strerror(errno);
  }
  TLOG(WARN, kTarget, "made a database file readable by its owner only", {{"path", path}});
  return std::nullopt;
}

// The database holds every account's e-mail address and sealed storage key,
// so it is for the server's owner alone. SQLite gives the files it keeps
// beside the database (-wal, -shm, -journal) the database file's own mode,
// so the database file is created 0600 whatever the umask; files an earlier
// run left open to others are tightened.
std::optional<std::string> make_owner_only(const std::string& path) {
  // Neither of these names a file to protect: SQLite keeps the one in memory and the other in a
  // private temporary database.
  if (path.empty() || path == ":memory:") return std::nullopt;
  // O_EXCL makes this succeed only for a new file, which is therefore never open to others, not
  // even briefly. EEXIST means an earlier file, left to the loop below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have taken away more; the owner needs both bits.
    const bool ok = ::fchmod(fd, 0600) == 0;
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!ok) return "cannot set the mode of " + path + ": " + std::strerror(error);
  } else if (errno != EEXIST) {
    return "cannot create database " + path + ": " + std::strerror(errno);
  }
  // The empty suffix stands for the database file itself. The files beside it exist only at times,
  // so a missing one is passed over.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const auto file = path + suffix;
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return "cannot open " + file + ": " + std::strerror(errno);
    }
    auto problem = tighten(fd, file);
    ::close(fd);
    if (problem) return problem;
  }
  return std::nullopt;
}

// read_account reads by position, so this order must match it. The friends query in open() spells
// out the same columns with a table prefix and has to change along with this list.
constexpr const char* kAccountColumns =
    "id, username, email, pubkey, registered_at, storage_key, peer_id, addresses";

// `first` is the column of the id. It is 0 for the plain account queries and 1 for the friends
// query, whose column 0 is added_at, so that there the id is column 1 and the addresses column 8.
Account read_account(const Statement& s, int first = 0) {
  Account a;
  a.id = s.int_at(first);
  a.username = s.text_at(first + 1);
  a.email = s.text_at(first + 2);
  a.pubkey = s.text_at(first + 3);
  a.registered_at = s.int_at(first + 4);
  a.sealed_storage_key = s.bytes_at(first + 5);
  a.peer_id = s.optional_text_at(first + 6);
  a.addresses = s.optional_text_at(first + 7);
  return a;
}

// Expects the column order shared by the select_code_ and count_attempt_ statements.
CodeRecord read_code(const Statement& s) {
  CodeRecord c;
  c.purpose = s.text_at(0);
  c.address = s.text_at(1);
  const auto hash = s.bytes_at(2);
  // Copies no more than the array holds and no more than the blob has, so a stored hash of another
  // length cannot run past either end.
  std::copy_n(hash.begin(), std::min(hash.size(), c.code_hash.size()), c.code_hash.begin());
  c.detail = s.text_at(3);
  c.created_at = s.int_at(4);
  c.expires_at = s.int_at(5);
  c.attempts = s.int_at(6);
  return c;
}

// `where` becomes part of the SQL, so it must be fixed text of this program with its values left
// as parameters such as ?1.
std::string account_query(const char* where) {
  return std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE " + where;
}

}  // namespace

class SqliteStorage final : public Storage {
 public:
  // Opens the file, applies the pragmas and schema and prepares every
  // statement; a failure is described in the returned text.
  std::optional<std::string> open(const std::string& path);

  StorageResult<Account> create_account(const NewAccount& account) override;
  StorageResult<std::optional<Account>> account_by_username(std::string_view username) override;
  StorageResult<std::optional<Account>> account_by_email(std::string_view email) override;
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
                                                std::string_view address) override;
  StorageResult<std::optional<CodeRecord>> count_code_attempt(std::string_view purpose,
                                                              std::string_view address) override;
  StorageResult<bool> take_code(std::string_view purpose, std::string_view address,
                                const core::ByteArray<32>& code_hash) override;
  StorageResult<void> delete_code(std::string_view purpose, std::string_view address) override;
  StorageResult<std::size_t> delete_expired_codes(std::int64_t now) override;

 private:
  // Runs a statement that returns no rows to completion.
  bool run(Statement& s);
  // Reads the connection's last error, so it has to be called before any other SQLite call
  // replaces that error. In a return statement it runs ahead of the Use destructors and their
  // resets.
  StorageError failure() const { return {StorageError::Kind::Failure, db_.error()}; }
  std::unexpected<StorageError> fail() const { return std::unexpected(failure()); }
  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it
  // fails; the caller holds the lock.
  template <class T, class Body>
  StorageResult<T> in_transaction(Body&& body);
  StorageResult<bool> exists(Statement& s, AccountId a, AccountId b);
  StorageResult<std::optional<Account>> one_account(Statement& s, std::string_view key);

  // Not recursive: a Storage method must not call another one. The shared helpers in_transaction,
  // exists and one_account take no lock and rely on the caller holding it.
  std::mutex mutex_;
  // Declared ahead of the statements, so that on destruction they are finalized first and the
  // connection closes last.
  sqlite::Database db_;
  Statement begin_, commit_, rollback_;
  Statement insert_account_, account_by_username_, account_by_email_, set_peer_info_;
  Statement friendship_exists_, request_exists_, count_outgoing_, insert_request_, delete_request_;
  Statement insert_friendship_, delete_friendship_, list_friends_, list_friend_ids_;
  Statement incoming_requests_, outgoing_requests_;
  Statement upsert_activity_, select_activity_;
  Statement put_code_, select_code_, count_attempt_, take_code_, delete_code_, delete_expired_;
};

std::optional<std::string> SqliteStorage::open(const std::string& path) {
  // Must come before the connection is opened, since SQLite would otherwise create the file
  // itself, with a mode that depends on the umask.
  if (auto problem = make_owner_only(path)) return problem;
  if (!db_.open(path)) return "cannot open database: " + db_.error();
  // WAL lets readers of other processes (backups, sqlite3 shell) work beside
  // the server; NORMAL synchronisation is durable across process crashes in
  // WAL mode and loses at most the last commits on power loss.
  if (!db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                " PRAGMA busy_timeout=5000;")) {
    return "cannot configure database: " + db_.error();
  }
  auto version = db_.prepare("PRAGMA user_version");
  if (!version || version->step() != SQLITE_ROW)
    return "cannot read schema version: " + db_.error();
  const auto found = version->int_at(0);
  // This empties the optional and so finalizes the statement; it is not Statement::reset. No read
  // is then left open while the schema is being changed.
  version.reset();
  // A new database reports version 0 and goes on to have its tables created.
  if (found > kSchemaVersion) {
    return "database schema version " + std::to_string(found) + " is newer than this program's " +
           std::to_string(kSchemaVersion);
  }
  if (!db_.exec(kSchema) ||
      !db_.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str())) {
    return "cannot create schema: " + db_.error();
  }

  // Preparing checks table and column names, so the schema has to exist by now. The ?N numbers are
  // the positions the methods below bind, and result columns are read by position too, so a change
  // to a query needs the matching change in its method. INSERT OR IGNORE keeps an existing
  // friendship and its added_at, and INSERT OR REPLACE drops an earlier code with the same purpose
  // and address.
  const std::pair<Statement*, std::string> statements[] = {
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&insert_account_,
       "INSERT INTO accounts (username, username_key, email, email_key, pubkey, registered_at,"
       " storage_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&account_by_username_, account_query("username_key = ?1")},
      {&account_by_email_, account_query("email_key = ?1")},
      {&set_peer_info_,
       "UPDATE accounts SET peer_id = ?2, addresses = ?3, published_at = ?4 WHERE id = ?1"},
      {&friendship_exists_, "SELECT 1 FROM friendships WHERE user_id = ?1 AND friend_id = ?2"},
      {&request_exists_, "SELECT 1 FROM friend_requests WHERE from_id = ?1 AND to_id = ?2"},
      {&count_outgoing_, "SELECT COUNT(*) FROM friend_requests WHERE from_id = ?1"},
      {&insert_request_,
       "INSERT INTO friend_requests (from_id, to_id, created_at) VALUES (?1, ?2, ?3)"},
      {&delete_request_, "DELETE FROM friend_requests WHERE from_id = ?1 AND to_id = ?2"},
      {&insert_friendship_,
       "INSERT OR IGNORE INTO friendships (user_id, friend_id, added_at) VALUES (?1, ?2, ?3)"},
      {&delete_friendship_, "DELETE FROM friendships WHERE user_id = ?1 AND friend_id = ?2"},
      {&list_friends_,
       std::string("SELECT f.added_at, ") +
           "a.id, a.username, a.email, a.pubkey, a.registered_at, a.storage_key, a.peer_id,"
           " a.addresses FROM friendships f JOIN accounts a ON a.id = f.friend_id"
           " WHERE f.user_id = ?1 ORDER BY f.added_at, a.username_key"},
      {&list_friend_ids_, "SELECT friend_id FROM friendships WHERE user_id = ?1"},
      {&incoming_requests_,
       "SELECT a.username, r.created_at FROM friend_requests r JOIN accounts a ON a.id = r.from_id"
       " WHERE r.to_id = ?1 ORDER BY r.created_at, a.username_key"},
      {&outgoing_requests_,
       "SELECT a.username, r.created_at FROM friend_requests r JOIN accounts a ON a.id = r.to_id"
       " WHERE r.from_id = ?1 ORDER BY r.created_at, a.username_key"},
      {&upsert_activity_,
       "INSERT INTO activity (user_id, data, updated_at) VALUES (?1, ?2, ?3)"
       " ON CONFLICT (user_id) DO UPDATE SET data = excluded.data, updated_at = "
       "excluded.updated_at"},
      {&select_activity_, "SELECT data FROM activity WHERE user_id = ?1"},
      {&put_code_,
       "INSERT OR REPLACE INTO codes (purpose, address, code_hash, detail, created_at, expires_at,"
       " attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&select_code_,
       "SELECT purpose, address, code_hash, detail, created_at, expires_at, attempts FROM codes"
       " WHERE purpose = ?1 AND address = ?2"},
      {&count_attempt_,
       "UPDATE codes SET attempts = attempts + 1 WHERE purpose = ?1 AND address = ?2"
       " RETURNING purpose, address, code_hash, detail, created_at, expires_at, attempts"},
      {&take_code_, "DELETE FROM codes WHERE purpose = ?1 AND address = ?2 AND code_hash = ?3"},
      {&delete_code_, "DELETE FROM codes WHERE purpose = ?1 AND address = ?2"},
      {&delete_expired_, "DELETE FROM codes WHERE expires_at <= ?1"},
  };
  for (const auto& [statement, sql] : statements) {
    auto prepared = db_.prepare(sql);
    if (!prepared) return "cannot prepare statement: " + db_.error();
    *statement = std::move(*prepared);
  }
  return std::nullopt;
}

// Any rows are thrown away. True means that the statement ran to its end, not that it changed
// something; callers who need to know that ask db_.changes() next.
bool SqliteStorage::run(Statement& s) {
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

// The body's result decides the ending: an error rolls back, and any value commits, including
// false or an outcome such as AlreadyPending. A body must therefore return an error if it has
// written something that should not stay.
template <class T, class Body>
StorageResult<T> SqliteStorage::in_transaction(Body&& body) {
  {
    Use b(begin_);
    // BEGIN IMMEDIATE takes the write lock at the start, so what the body checks still holds when
    // it writes, even with another process using the file. It waits up to the 5000 ms busy timeout
    // for that lock.
    if (!run(begin_)) return fail();
  }
  StorageResult<T> result = body();
  if (!result) {
    Use r(rollback_);
    // The outcome is ignored: SQLite has already rolled back by itself after some errors, and the
    // body's error is the one worth reporting.
    run(rollback_);
    return result;
  }
  Use c(commit_);
  if (!run(commit_)) {
    // Taken before the rollback, which would replace the connection's last error.
    auto error = failure();
    Use r(rollback_);
    run(rollback_);
    return std::unexpected(error);
  }
  return result;
}

// Has three results: an error when SQLite fails, an empty optional when no account matches, and
// otherwise the account.
StorageResult<std::optional<Account>> SqliteStorage::one_account(Statement& s,
                                                                 std::string_view key) {
  Use use(s);
  // The key columns hold folded text, so folding here lets callers pass a name or address as it
  // was typed.
  const auto folded = fold_case(key);
  s.bind(1, std::string_view(folded));
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<Account>();
  if (rc != SQLITE_ROW) return fail();
  return std::optional<Account>(read_account(s));
}

StorageResult<Account> SqliteStorage::create_account(const NewAccount& account) {
  std::lock_guard lock(mutex_);
  const auto username_key = fold_case(account.username);
  const auto email_key = fold_case(account.email);
  // The two lookups exist to tell the caller which value is taken; a violated UNIQUE constraint
  // would come back only as a general failure. The name is tested first, so if both are taken the
  // answer is UsernameTaken.
  return in_transaction<Account>([&]() -> StorageResult<Account> {
    auto by_name = one_account(account_by_username_, username_key);
    if (!by_name) return std::unexpected(by_name.error());
    if (*by_name) return std::unexpected(StorageError{StorageError::Kind::UsernameTaken, {}});
    auto by_email = one_account(account_by_email_, email_key);
    if (!by_email) return std::unexpected(by_email.error());
    if (*by_email) return std::unexpected(StorageError{StorageError::Kind::EmailTaken, {}});

    Use use(insert_account_);
    insert_account_.bind(1, std::string_view(account.username))
        .bind(2, std::string_view(username_key))
        .bind(3, std::string_view(account.email))
        .bind(4, std::string_view(email_key))
        .bind(5, std::string_view(account.pubkey))
        .bind(6, account.registered_at)
        .bind(7, core::ByteView(account.sealed_storage_key));
    if (!run(insert_account_)) return fail();
    Account created;
    // The id column is an INTEGER PRIMARY KEY, which SQLite makes the rowid, so the last inserted
    // rowid is the new account's id. The peer fields stay unset here, just as the insert leaves
    // them NULL in the row.
    created.id = db_.last_insert_id();
    created.username = account.username;
    created.email = account.email;
    created.pubkey = account.pubkey;
    created.registered_at = account.registered_at;
    created.sealed_storage_key = account.sealed_storage_key;
    return created;
  });
}

StorageResult<std::optional<Account>> SqliteStorage::account_by_username(
    std::string_view username) {
  std::lock_guard lock(mutex_);
  return one_account(account_by_username_, username);
}

StorageResult<std::optional<Account>> SqliteStorage::account_by_email(std::string_view email) {
  std::lock_guard lock(mutex_);
  return one_account(account_by_email_, email);
}

StorageResult<void> SqliteStorage::set_peer_info(AccountId id, std::string_view peer_id,
                                                 const std::optional<std::string>& addresses,
                                                 std::int64_t now) {
  std::lock_guard lock(mutex_);
  Use use(set_peer_info_);
  // Missing addresses are bound as NULL and so clear the ones published before. An unknown id
  // matches no row and still counts as success.
  set_peer_info_.bind(1, id).bind(2, peer_id).bind(3, addresses).bind(4, now);
  if (!run(set_peer_info_)) return fail();
  return {};
}

// One row is enough for an answer. The statement is not run to its end, as the reset in Use
// finishes it.
StorageResult<bool> SqliteStorage::exists(Statement& s, AccountId a, AccountId b) {
  Use use(s);
  s.bind(1, a).bind(2, b);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail();
}

StorageResult<RequestOutcome> SqliteStorage::add_friend_request(AccountId from, AccountId to,
                                                                std::int64_t now,
                                                                std::size_t max_pending) {
  std::lock_guard lock(mutex_);
  // The order of the tests decides what is reported: a friendship comes first, then the same
  // request, then the opposite one, and the limit last. Sharing one transaction with the insert
  // keeps the answers valid until the row is written.
  return in_transaction<RequestOutcome>([&]() -> StorageResult<RequestOutcome> {
    // One direction is enough, because friendships are added and removed in pairs.
    auto friends = exists(friendship_exists_, from, to);
    if (!friends) return std::unexpected(friends.error());
    if (*friends) return RequestOutcome::AlreadyFriends;
    auto pending = exists(request_exists_, from, to);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return RequestOutcome::AlreadyPending;
    auto reverse = exists(request_exists_, to, from);
    if (!reverse) return std::unexpected(reverse.error());
    // Nothing is inserted in this case, so a pair of accounts does not end up with requests in
    // both directions.
    if (*reverse) return RequestOutcome::ReversePending;
    {
      Use use(count_outgoing_);
      count_outgoing_.bind(1, from);
      if (count_outgoing_.step() != SQLITE_ROW) return fail();
      // Counted before the insert: with max_pending 3 a sender who has 2 open requests may add
      // one, and a sender with 3 is refused. A count is not negative, so the cast keeps its value.
      if (static_cast<std::uint64_t>(count_outgoing_.int_at(0)) >= max_pending) {
        return RequestOutcome::TooManyPending;
      }
    }
    Use use(insert_request_);
    insert_request_.bind(1, from).bind(2, to).bind(3, now);
    if (!run(insert_request_)) return fail();
    return RequestOutcome::Created;
  });
}

StorageResult<bool> SqliteStorage::accept_friend_request(AccountId user, AccountId from,
                                                         std::int64_t now) {
  std::lock_guard lock(mutex_);
  return in_transaction<bool>([&]() -> StorageResult<bool> {
    {
      Use use(delete_request_);
      // The request was sent by `from` to `user`, so the order is the reverse of this method's
      // parameters.
      delete_request_.bind(1, from).bind(2, user);
      if (!run(delete_request_)) return fail();
      // changes() speaks of the latest write only and must be read before the inserts below. Zero
      // means there was no such request, and without one no friendship is made.
      if (db_.changes() == 0) return false;
    }
    // For user 7 accepting a request from 9 this writes the rows (7, 9) and (9, 7). The
    // transaction keeps both of them together with the removal of the request.
    for (const auto& [a, b] : {std::pair{user, from}, std::pair{from, user}}) {
      Use use(insert_friendship_);
      insert_friendship_.bind(1, a).bind(2, b).bind(3, now);
      if (!run(insert_friendship_)) return fail();
    }
    return true;
  });
}

StorageResult<bool> SqliteStorage::delete_friend_request(AccountId from, AccountId to) {
  std::lock_guard lock(mutex_);
  Use use(delete_request_);
  delete_request_.bind(1, from).bind(2, to);
  if (!run(delete_request_)) return fail();
  // False means that no such request was stored, which is not an error.
  return db_.changes() > 0;
}

StorageResult<bool> SqliteStorage::remove_friendship(AccountId a, AccountId b) {
  std::lock_guard lock(mutex_);
  return in_transaction<bool>([&]() -> StorageResult<bool> {
    // Adds up both directions, so a whole friendship counts 2 and accounts that were not friends
    // count 0.
    int removed = 0;
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      Use use(delete_friendship_);
      delete_friendship_.bind(1, x).bind(2, y);
      if (!run(delete_friendship_)) return fail();
      removed += db_.changes();
    }
    return removed > 0;
  });
}

StorageResult<std::vector<Friend>> SqliteStorage::friends_of(AccountId id) {
  std::lock_guard lock(mutex_);
  Use use(list_friends_);
  list_friends_.bind(1, id);
  std::vector<Friend> out;
  int rc;
  while ((rc = list_friends_.step()) == SQLITE_ROW) {
    out.push_back({read_account(list_friends_, 1), list_friends_.int_at(0)});
  }
  // The loop also ends on an error, so the last code has to be tested; a list read only in part is
  // not returned.
  if (rc != SQLITE_DONE) return fail();
  return out;
}

StorageResult<std::vector<AccountId>> SqliteStorage::friend_ids(AccountId id) {
  std::lock_guard lock(mutex_);
  Use use(list_friend_ids_);
  list_friend_ids_.bind(1, id);
  std::vector<AccountId> out;
  int rc;
  while ((rc = list_friend_ids_.step()) == SQLITE_ROW)
    out.push_back(list_friend_ids_.int_at(0));
  if (rc != SQLITE_DONE) return fail();
  return out;
}

StorageResult<RequestLists> SqliteStorage::friend_requests(AccountId id) {
  std::lock_guard lock(mutex_);
  RequestLists lists;
  // Both statements return a username and a time in the same two columns, so one loop can fill
  // either list. The lock is held across the two reads, which keeps this object's own writes from
  // falling between them.
  for (auto [statement, out] : {std::pair{&incoming_requests_, &lists.incoming},
                                std::pair{&outgoing_requests_, &lists.outgoing}}) {
    Use use(*statement);
    statement->bind(1, id);
    int rc;
    while ((rc = statement->step()) == SQLITE_ROW) {
      out->push_back({statement->text_at(0), statement->int_at(1)});
    }
    if (rc != SQLITE_DONE) return fail();
  }
  return lists;
}

StorageResult<void> SqliteStorage::set_activity(AccountId id, std::string_view data,
                                                std::int64_t now) {
  std::lock_guard lock(mutex_);
  Use use(upsert_activity_);
  // The user id is the table's primary key, so a second call overwrites the first and only the
  // latest data is kept. With foreign keys switched on, an id that has no account makes this fail.
  upsert_activity_.bind(1, id).bind(2, data).bind(3, now);
  if (!run(upsert_activity_)) return fail();
  return {};
}

StorageResult<std::optional<std::string>> SqliteStorage::activity(AccountId id) {
  std::lock_guard lock(mutex_);
  Use use(select_activity_);
  select_activity_.bind(1, id);
  const int rc = select_activity_.step();
  // No row gives an empty optional, which stays distinct from a stored empty string.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail();
  return std::optional<std::string>(select_activity_.text_at(0));
}

StorageResult<void> SqliteStorage::put_code(const CodeRecord& code) {
  std::lock_guard lock(mutex_);
  Use use(put_code_);
  // A new code takes the place of the old one for the same purpose and address, along with its
  // attempt count, so the old code stops working at once.
  put_code_.bind(1, std::string_view(code.purpose))
      .bind(2, std::string_view(code.address))
      .bind(3, core::ByteView(code.code_hash))
      .bind(4, std::string_view(code.detail))
      .bind(5, code.created_at)
      .bind(6, code.expires_at)
      .bind(7, code.attempts);
  if (!run(put_code_)) return fail();
  return {};
}

// Expiry is not looked at here: a record past its expires_at is still returned until it is
// deleted, so the caller has to compare the times.
StorageResult<std::optional<CodeRecord>> SqliteStorage::code(std::string_view purpose,
                                                             std::string_view address) {
  std::lock_guard lock(mutex_);
  Use use(select_code_);
  select_code_.bind(1, purpose).bind(2, address);
  const int rc = select_code_.step();
  if (rc == SQLITE_DONE) return std::optional<CodeRecord>();
  if (rc != SQLITE_ROW) return fail();
  return std::optional<CodeRecord>(read_code(select_code_));
}

// Raises the count and reads the record in a single statement, so the result already includes this
// attempt: a stored 2 comes back as 3. Two attempts made at the same time therefore get different
// counts.
StorageResult<std::optional<CodeRecord>> SqliteStorage::count_code_attempt(
    std::string_view purpose, std::string_view address) {
  std::lock_guard lock(mutex_);
  Use use(count_attempt_);
  count_attempt_.bind(1, purpose).bind(2, address);
  const int rc = count_attempt_.step();
  if (rc == SQLITE_DONE) return std::optional<CodeRecord>();
  if (rc != SQLITE_ROW) return fail();
  // Copied out before the statement is stepped again, because the columns can be read only while
  // it stands on the row.
  auto record = read_code(count_attempt_);
  // The update is only complete once the statement has run to its end.
  if (!run(count_attempt_)) return fail();
  return std::optional<CodeRecord>(std::move(record));
}

StorageResult<bool> SqliteStorage::take_code(std::string_view purpose, std::string_view address,
                                             const core::ByteArray<32>& code_hash) {
  std::lock_guard lock(mutex_);
  Use use(take_code_);
  // The hash is part of the condition, so comparing and deleting are one step. If the same code is
  // handed in twice at once, only one caller gets true, and a wrong hash leaves the stored code in
  // place.
  take_code_.bind(1, purpose).bind(2, address).bind(3, core::ByteView(code_hash));
  if (!run(take_code_)) return fail();
  return db_.changes() == 1;
}

StorageResult<void> SqliteStorage::delete_code(std::string_view purpose, std::string_view address) {
  std::lock_guard lock(mutex_);
  Use use(delete_code_);
  delete_code_.bind(1, purpose).bind(2, address);
  if (!run(delete_code_)) return fail();
  return {};
}

StorageResult<std::size_t> SqliteStorage::delete_expired_codes(std::int64_t now) {
  std::lock_guard lock(mutex_);
  Use use(delete_expired_);
  // The bound is inclusive: a code that expires at 1000 is deleted when now is 1000.
  delete_expired_.bind(1, now);
  if (!run(delete_expired_)) return fail();
  return static_cast<std::size_t>(db_.changes());
}

std::expected<std::unique_ptr<Storage>, std::string> open_sqlite_storage(const std::string& path) {
  auto storage = std::make_unique<SqliteStorage>();
  // On failure the half-opened storage is destroyed on return, which finalizes whatever was
  // prepared and closes the connection.
  if (auto error = storage->open(path)) return std::unexpected(std::move(*error));
  return storage;
}

}  // namespace tavoku::registry
