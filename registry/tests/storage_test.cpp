// The behaviour every storage backend must share. A backend joins by adding
// its kind of test database to kBackends; the same cases then run against
// it. PostgreSQL cases run when TAVOKU_TEST_POSTGRES_URL names a server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tavoku/registry/sqlite_storage.hpp"
#include "test_databases.hpp"

namespace tavoku::registry {
namespace {

// Runs one set of cases against SQLite and PostgreSQL through the Storage interface: accounts,
// peer info, friend requests, friendships, activity and one-time codes. The fixture makes a
// database for each test and opens a store on it, and open() can give a second store on the same
// data for the reopening and concurrency cases. Times are small numbers passed in by the cases, so
// order and expiry can be fixed without waiting. Two tests at the end look at SQLite alone: the
// modes of its files and its refusal of a database marked with a higher version.
struct Backend {
  const char* name;
  // A fresh, empty database for one test; opening its location again must
  // see the same data.
  std::unique_ptr<testdb::TestDatabase> (*make)(const std::string& label);
  // Read by SetUp before make is called, so that a missing server gives a skipped test and not a
  // failed one.
  bool needs_postgres;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Backend.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) {
  *out << backend.name;
}

// The names become the last part of the test names, so they must be unique and hold only letters,
// digits and underscores.
const Backend kBackends[] = {{"sqlite", &testdb::make_sqlite_database, false},
                             {"postgres", &testdb::make_postgres_database, true}};

// A cap on waiting requests that the cases below never reach.
constexpr std::size_t kNoCap = 1000;

class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  // GTEST_SKIP and a failed ASSERT both return from here, and GoogleTest then leaves out the test
  // body. The cases can therefore use storage_ without checking it.
  void SetUp() override {
    if (GetParam().needs_postgres && !testdb::postgres_test_url()) {
      GTEST_SKIP() << testdb::kNoPostgres;
    }
    // For a parameterised test the name includes the parameter, as in "ActivityIsReplaced/sqlite",
    // so the label passed to make contains a slash.
    database_ = GetParam().make(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_NE(database_, nullptr);
    storage_ = open();
    ASSERT_NE(storage_, nullptr);
  }
  // The store goes first, so its connection is closed before the database under it is destroyed.
  // This also runs after a skip or a failed SetUp, when either pointer may be null; reset()
  // accepts that.
  void TearDown() override {
    storage_.reset();
    database_.reset();
  }

  // Opens one more store on the test's database. ASSERT macros need a function returning void, so
  // a failure is recorded with ADD_FAILURE and null is returned; callers must check for null
  // before use.
  std::unique_ptr<Storage> open() {
    auto storage = open_storage(database_->location());
    if (!storage) ADD_FAILURE() << storage.error();
    return storage ? std::move(*storage) : nullptr;
  }

  Account add(const std::string& name, std::int64_t at = 100) {
    NewAccount fresh{name, name + "@example.com", std::string(64, 'a'), at, {1, 2, 3}};
    auto created = storage_->create_account(fresh);
    EXPECT_TRUE(created.has_value());
    return created.value_or(Account{});
  }

  // Keeps the order in which the store returned the friends, so cases can check the order as well
  // as the names.
  std::vector<std::string> friend_names(AccountId id) {
    std::vector<std::string> names;
    const auto friends = storage_->friends_of(id);
    EXPECT_TRUE(friends.has_value());
    // A failed read counts as an empty list here, after the check above has recorded it. The
    // temporary from value_or lives until the loop ends.
    for (const auto& f : friends.value_or(std::vector<Friend>{}))
      names.push_back(f.account.username);
    return names;
  }

  // Declared before storage_, so that even plain member destruction, which runs in reverse, would
  // close the store first.
  std::unique_ptr<testdb::TestDatabase> database_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageTest, AccountsAreUniqueByNameAndAddressInAnyCase) {
  const auto alice = add("Alice");
  NewAccount same_name{"ALICE", "other@example.com", std::string(64, 'b'), 1, {}};
  auto refused = storage_->create_account(same_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::UsernameTaken);
  NewAccount same_email{"alice2", "ALICE@Example.com", std::string(64, 'b'), 1, {}};
  refused = storage_->create_account(same_email);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::EmailTaken);

  // Two layers: value() unwraps the result of the storage call, and what is inside is empty when
  // no account matches. The lookup ignores case, but the spelling given at creation is what comes
  // back.
  auto found = storage_->account_by_username("aLiCe").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, alice.id);
  EXPECT_EQ(found->username, "Alice");
  EXPECT_EQ(found->email, "Alice@example.com");
  EXPECT_EQ(found->sealed_storage_key, (core::Bytes{1, 2, 3}));
  EXPECT_FALSE(found->peer_id);
  EXPECT_TRUE(storage_->account_by_email("alice@EXAMPLE.com").value());
  EXPECT_FALSE(storage_->account_by_username("bob").value());
  // Text from outside is data, never SQL.
  EXPECT_FALSE(storage_->account_by_username("x' OR '1'='1").value());
}

TEST_P(StorageTest, PeerInfoIsReplacedAndCleared) {
  const auto alice = add("alice");
  ASSERT_TRUE(storage_->set_peer_info(alice.id, "12D3KooWA", std::string("[\"/ip4/1.2.3.4\"]"), 5));
  auto found = storage_->account_by_username("alice").value();
  EXPECT_EQ(found->peer_id, "12D3KooWA");
  EXPECT_EQ(found->addresses, "[\"/ip4/1.2.3.4\"]");
  // Passing no addresses must clear the stored ones. Keeping them would pair the new peer id with
  // the old peer's addresses.
  ASSERT_TRUE(storage_->set_peer_info(alice.id, "12D3KooWB", std::nullopt, 6));
  found = storage_->account_by_username("alice").value();
  EXPECT_EQ(found->peer_id, "12D3KooWB");
  EXPECT_FALSE(found->addresses);
}

// Follows requests through their states. The order matters: the lists are read while both requests
// to bob wait, and the acceptance then turns one of them into a friendship.
TEST_P(StorageTest, FriendRequestOutcomes) {
  const auto a = add("alice"), b = add("bob"), c = add("carol");
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 10, kNoCap).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 11, kNoCap).value(),
            RequestOutcome::AlreadyPending);
  EXPECT_EQ(storage_->add_friend_request(b.id, a.id, 11, kNoCap).value(),
            RequestOutcome::ReversePending);
  EXPECT_EQ(storage_->add_friend_request(c.id, b.id, 12, kNoCap).value(), RequestOutcome::Created);

  const auto lists = storage_->friend_requests(b.id).value();
  ASSERT_EQ(lists.incoming.size(), 2u);
  EXPECT_EQ(lists.incoming[0].username, "alice");
  EXPECT_EQ(lists.incoming[0].created_at, 10);
  EXPECT_EQ(lists.incoming[1].username, "carol");
  EXPECT_TRUE(lists.outgoing.empty());
  EXPECT_EQ(storage_->friend_requests(a.id).value().outgoing.at(0).username, "bob");

  // Accepting the wrong way round finds nothing.
  EXPECT_FALSE(storage_->accept_friend_request(a.id, b.id, 20).value());
  // The account that accepts comes first and the sender second. delete_friend_request below takes
  // them the other way round, sender first.
  EXPECT_TRUE(storage_->accept_friend_request(b.id, a.id, 20).value());
  EXPECT_FALSE(storage_->accept_friend_request(b.id, a.id, 21).value());  // used up
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 22, kNoCap).value(),
            RequestOutcome::AlreadyFriends);
  EXPECT_EQ(storage_->add_friend_request(b.id, a.id, 22, kNoCap).value(),
            RequestOutcome::AlreadyFriends);
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"bob"});
  EXPECT_EQ(friend_names(b.id), std::vector<std::string>{"alice"});
  // The friendship carries the time of the acceptance, 20, and not that of the request, 10.
  EXPECT_EQ(storage_->friends_of(a.id).value().at(0).added_at, 20);

  EXPECT_TRUE(storage_->delete_friend_request(c.id, b.id).value());
  EXPECT_FALSE(storage_->delete_friend_request(c.id, b.id).value());
  EXPECT_TRUE(storage_->friend_requests(b.id).value().incoming.empty());
}

TEST_P(StorageTest, RequestsWaitingForAnAnswerAreCapped) {
  const auto a = add("alice"), b = add("bob"), c = add("carol"), d = add("dave");
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 1, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, c.id, 2, 2).value(), RequestOutcome::Created);
  // With a cap of 2, alice already has requests waiting at bob and carol, so a third is refused.
  EXPECT_EQ(storage_->add_friend_request(a.id, d.id, 3, 2).value(), RequestOutcome::TooManyPending);
  // The state's own answer comes before the cap.
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 3, 2).value(), RequestOutcome::AlreadyPending);
  EXPECT_EQ(storage_->add_friend_request(d.id, a.id, 3, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, d.id, 3, 2).value(), RequestOutcome::ReversePending);
  // Requests to alice do not count against her; an answered one frees a place.
  ASSERT_TRUE(storage_->delete_friend_request(a.id, b.id).value());
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 4, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->friend_requests(a.id).value().outgoing.size(), 2u);
  // Bob has sent nothing, yet a cap of 0 refuses even his first request.
  EXPECT_EQ(storage_->add_friend_request(b.id, c.id, 5, 0).value(), RequestOutcome::TooManyPending);
}

TEST_P(StorageTest, RemovingAFriendshipEndsBothSides) {
  const auto a = add("alice"), b = add("bob"), c = add("carol");
  ASSERT_EQ(storage_->add_friend_request(a.id, b.id, 1, kNoCap).value(), RequestOutcome::Created);
  ASSERT_TRUE(storage_->accept_friend_request(b.id, a.id, 2).value());
  ASSERT_EQ(storage_->add_friend_request(c.id, a.id, 3, kNoCap).value(), RequestOutcome::Created);
  // Accepted after bob's but with the earlier time, 1 against 2. Carol must therefore come first
  // below, which shows that the order follows the time given and not the order of the calls.
  ASSERT_TRUE(storage_->accept_friend_request(a.id, c.id, 1).value());
  // Oldest friendship first.
  EXPECT_EQ(friend_names(a.id), (std::vector<std::string>{"carol", "bob"}));
  auto ids = storage_->friend_ids(a.id).value();
  // No order is demanded of friend_ids, so the result is sorted. The expected list then relies on
  // bob, created before carol, having the smaller id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<AccountId>{b.id, c.id}));

  // Bob ends a friendship that alice's request began, so either side may do it. The same call from
  // the other side then finds nothing left.
  EXPECT_TRUE(storage_->remove_friendship(b.id, a.id).value());
  EXPECT_FALSE(storage_->remove_friendship(a.id, b.id).value());
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"carol"});
  EXPECT_TRUE(friend_names(b.id).empty());
  // Neither the old friendship nor its used request may linger, or this would not answer Created.
  EXPECT_EQ(storage_->add_friend_request(b.id, a.id, 5, kNoCap).value(), RequestOutcome::Created);
}

TEST_P(StorageTest, ActivityIsReplaced) {
  const auto a = add("alice");
  EXPECT_FALSE(storage_->activity(a.id).value());
  ASSERT_TRUE(storage_->set_activity(a.id, R"({"x":1})", 1));
  // The second text replaces the first as a whole; the two objects are not merged.
  ASSERT_TRUE(storage_->set_activity(a.id, R"({"y":2})", 2));
  EXPECT_EQ(storage_->activity(a.id).value(), R"({"y":2})");
}

TEST_P(StorageTest, CodesCountTriesAndAreTakenOnce) {
  CodeRecord code{"login", "alice@example.com", {}, "detail", 100, 700, 0};
  code.code_hash[0] = 7;
  ASSERT_TRUE(storage_->put_code(code));
  // The purpose is part of the key: asking for "register" finds nothing and leaves the "login"
  // code's count alone, so the next call returns 1. The returned count includes the try being
  // made.
  EXPECT_FALSE(storage_->count_code_attempt("register", "alice@example.com").value());
  EXPECT_EQ(storage_->count_code_attempt("login", "alice@example.com").value()->attempts, 1);
  const auto counted = storage_->count_code_attempt("login", "alice@example.com").value();
  EXPECT_EQ(counted->attempts, 2);
  EXPECT_EQ(counted->detail, "detail");
  EXPECT_EQ(counted->code_hash, code.code_hash);

  // A replacement resets everything, and only the current hash can be taken.
  auto newer = code;
  newer.code_hash[0] = 8;
  newer.created_at = 200;
  ASSERT_TRUE(storage_->put_code(newer));
  EXPECT_EQ(storage_->code("login", "alice@example.com").value()->attempts, 0);
  // A wrong hash must not use up the code, since the next line still takes it with the right one.
  EXPECT_FALSE(storage_->take_code("login", "alice@example.com", code.code_hash).value());
  EXPECT_TRUE(storage_->take_code("login", "alice@example.com", newer.code_hash).value());
  EXPECT_FALSE(storage_->take_code("login", "alice@example.com", newer.code_hash).value());

  ASSERT_TRUE(storage_->put_code({"login", "a", {}, "", 0, 50, 0}));
  ASSERT_TRUE(storage_->put_code({"login", "b", {}, "", 0, 60, 0}));
  // The limit is inclusive: at 50 the code expiring at 50 goes and the one expiring at 60 stays,
  // so one is deleted.
  EXPECT_EQ(storage_->delete_expired_codes(50).value(), 1u);
  EXPECT_FALSE(storage_->code("login", "a").value());
  EXPECT_TRUE(storage_->code("login", "b").value());
}

TEST_P(StorageTest, DataSurvivesReopening) {
  const auto a = add("alice"), b = add("bob");
  ASSERT_EQ(storage_->add_friend_request(a.id, b.id, 1, kNoCap).value(), RequestOutcome::Created);
  ASSERT_TRUE(storage_->accept_friend_request(b.id, a.id, 2).value());
  ASSERT_TRUE(storage_->put_code({"login", "x", {}, "", 0, 50, 3}));
  // The first store is closed before the second opens, so what is read afterwards must come from
  // the database and not from the old object.
  storage_.reset();
  storage_ = open();
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"bob"});
  EXPECT_EQ(storage_->code("login", "x").value()->attempts, 3);
}

// Two connections (two processes, for PostgreSQL) changing the same rows at
// once: each change still happens once, and the cap on waiting requests
// holds across both.
TEST_P(StorageTest, ConcurrentChangesFromTwoConnectionsHoldTheRules) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  Storage* sides[] = {storage_.get(), other.get()};
  constexpr int kPairs = 6;
  std::vector<Account> left, right;
  for (int i = 0; i < kPairs; ++i) {
    left.push_back(add("l" + std::to_string(i)));
    right.push_back(add("r" + std::to_string(i)));
  }
  const auto sender = add("sender");

  // Both lists start with an outcome that the checks below do not count, so a slot left unwritten
  // cannot pass for a success.
  std::vector<RequestOutcome> each_way(2 * kPairs, RequestOutcome::AlreadyFriends);
  std::vector<RequestOutcome> capped(2 * kPairs, RequestOutcome::AlreadyFriends);
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      for (int i = 0; i < kPairs; ++i) {
        // Side 0 asks left -> right, side 1 right -> left, both at once.
        const auto& from = side == 0 ? left[i] : right[i];
        const auto& to = side == 0 ? right[i] : left[i];
        // Side 0 writes slots 0 to 5 and side 1 slots 6 to 11. The vectors have their full size
        // beforehand, so the threads share no element and need no lock.
        each_way[side * kPairs + i] =
            sides[side]->add_friend_request(from.id, to.id, 1, kNoCap).value();
        // Both sides send from one account against a cap of 4.
        const auto& target = side == 0 ? left[i] : right[i];
        capped[side * kPairs + i] =
            sides[side]->add_friend_request(sender.id, target.id, 1, 4).value();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kPairs; ++i) {
    const auto a = each_way[i], b = each_way[kPairs + i];
    // Whichever request of a pair lands first is Created, and the opposite one must see it and
    // answer ReversePending. Two Created would mean that both sides checked before either wrote.
    EXPECT_EQ((a == RequestOutcome::Created) + (b == RequestOutcome::Created), 1) << i;
    EXPECT_TRUE(a == RequestOutcome::ReversePending || b == RequestOutcome::ReversePending) << i;
  }
  // The sender asks twelve different accounts, once each, so a cap of 4 gives four Created and
  // eight refusals. A count and insert that were not atomic across connections could let a fifth
  // through.
  EXPECT_EQ(std::count(capped.begin(), capped.end(), RequestOutcome::Created), 4);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), RequestOutcome::TooManyPending),
            2 * kPairs - 4);

  // Of two acceptances of one request, and two takers of one code, one wins.
  ASSERT_TRUE(storage_->put_code({"login", "x", {}, "", 0, 50, 0}));
  // Which side won the first pair depends on timing, so the direction of the waiting request is
  // read from its outcome.
  const auto& pending_from = each_way[0] == RequestOutcome::Created ? left[0] : right[0];
  const auto& pending_to = each_way[0] == RequestOutcome::Created ? right[0] : left[0];
  std::atomic<int> accepted = 0, taken = 0;
  // Destroying a thread that is still joinable ends the program, so the vector may be cleared only
  // after the joins above.
  threads.clear();
  for (auto* side : sides) {
    threads.emplace_back([&, side] {
      accepted += side->accept_friend_request(pending_to.id, pending_from.id, 2).value();
      taken += side->take_code("login", "x", {}).value();
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(friend_names(pending_to.id), std::vector<std::string>{pending_from.username});
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the permission bits alone, without the file type. If stat fails, the failure is recorded
// and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The database holds e-mail addresses and sealed keys: whatever the umask,
// it and the files SQLite keeps beside it are for the owner alone.
TEST(SqliteStorage, FilesAreOwnerOnly) {
  // The process id keeps test runs going on at the same time out of each other's folder; anything
  // left under the same name is removed first.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tavoku-registry-modes-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto db = folder / "registry.db";
  // Under this umask a file created with the usual 0666 would become 0644, so the 0600 expected
  // below cannot come from the umask. The setting holds for the whole process and is put back at
  // the end.
  const auto old_umask = ::umask(022);
  {
    auto storage = open_sqlite_storage(db.string());
    ASSERT_TRUE(storage) << storage.error();
    NewAccount fresh{"alice", "alice@example.com", std::string(64, 'a'), 1, {1}};
    ASSERT_TRUE((*storage)->create_account(fresh));
    // Checked while the store is open, because SQLite normally deletes the "-wal" and "-shm" files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto path = db.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      EXPECT_EQ(mode_of(path), 0600u) << path;
    }
  }
  // Files an earlier version left readable are made owner-only on opening.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto path = db.string() + suffix;
    // The companion files have usually gone with the closed store, so empty ones are made for
    // chmod to work on.
    if (!std::filesystem::exists(path)) std::ofstream(path).flush();
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  {
    auto storage = open_sqlite_storage(db.string());
    ASSERT_TRUE(storage) << storage.error();
    // Reading the account back shows that tightening the modes, with empty companion files
    // present, loses no data.
    EXPECT_TRUE((*storage)->account_by_username("alice").value());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
    }
  }
  ::umask(old_umask);
  std::filesystem::remove_all(folder);
}

TEST(SqliteStorage, RefusesADatabaseFromANewerProgram) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavoku-registry-newer-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    // Creates a valid database and closes it again, so the sqlite3 program below works on a file
    // nobody else holds open.
    auto storage = open_sqlite_storage(path.string());
    ASSERT_TRUE(storage);
  }
  // Needs the sqlite3 command-line program on the path; without it the test fails here. It raises
  // the version number kept in the file to 99.
  ASSERT_EQ(std::system(("sqlite3 " + path.string() + " 'PRAGMA user_version=99'").c_str()), 0);
  auto reopened = open_sqlite_storage(path.string());
  ASSERT_FALSE(reopened);
  EXPECT_NE(reopened.error().find("newer"), std::string::npos);
  // Removing a file that does not exist is no error, so companion files that were never left
  // behind do no harm.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace tavoku::registry
