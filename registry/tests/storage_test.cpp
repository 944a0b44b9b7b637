// The behaviour every storage backend must share. A backend joins by adding
// its factory to kBackends; the same cases then run against it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavoku/registry/sqlite_storage.hpp"

namespace tavoku::registry {
namespace {

struct Backend {
  const char* name;
  // Opens the storage at a folder-relative location; opening it again with
  // the same folder must see the same data.
  std::unique_ptr<Storage> (*open)(const std::filesystem::path& folder);
};

std::unique_ptr<Storage> open_sqlite(const std::filesystem::path& folder) {
  auto storage = open_sqlite_storage((folder / "registry.db").string());
  if (!storage) ADD_FAILURE() << storage.error();
  return storage ? std::move(*storage) : nullptr;
}

const Backend kBackends[] = {{"sqlite", &open_sqlite}};

// A cap on waiting requests that the cases below never reach.
constexpr std::size_t kNoCap = 1000;

class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tavoku-registry-storage-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    storage_ = GetParam().open(folder_);
    ASSERT_NE(storage_, nullptr);
  }
  void TearDown() override {
    storage_.reset();
    std::filesystem::remove_all(folder_);
  }

  Account add(const std::string& name, std::int64_t at = 100) {
    NewAccount fresh{name, name + "@example.com", std::string(64, 'a'), at, {1, 2, 3}};
    auto created = storage_->create_account(fresh);
    EXPECT_TRUE(created.has_value());
    return created.value_or(Account{});
  }

  std::vector<std::string> friend_names(AccountId id) {
    std::vector<std::string> names;
    const auto friends = storage_->friends_of(id);
    EXPECT_TRUE(friends.has_value());
    for (const auto& f : friends.value_or(std::vector<Friend>{}))
      names.push_back(f.account.username);
    return names;
  }

  std::filesystem::path folder_;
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
  ASSERT_TRUE(storage_->set_peer_info(alice.id, "12D3KooWB", std::nullopt, 6));
  found = storage_->account_by_username("alice").value();
  EXPECT_EQ(found->peer_id, "12D3KooWB");
  EXPECT_FALSE(found->addresses);
}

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
  EXPECT_TRUE(storage_->accept_friend_request(b.id, a.id, 20).value());
  EXPECT_FALSE(storage_->accept_friend_request(b.id, a.id, 21).value());  // used up
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 22, kNoCap).value(),
            RequestOutcome::AlreadyFriends);
  EXPECT_EQ(storage_->add_friend_request(b.id, a.id, 22, kNoCap).value(),
            RequestOutcome::AlreadyFriends);
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"bob"});
  EXPECT_EQ(friend_names(b.id), std::vector<std::string>{"alice"});
  EXPECT_EQ(storage_->friends_of(a.id).value().at(0).added_at, 20);

  EXPECT_TRUE(storage_->delete_friend_request(c.id, b.id).value());
  EXPECT_FALSE(storage_->delete_friend_request(c.id, b.id).value());
  EXPECT_TRUE(storage_->friend_requests(b.id).value().incoming.empty());
}

TEST_P(StorageTest, RequestsWaitingForAnAnswerAreCapped) {
  const auto a = add("alice"), b = add("bob"), c = add("carol"), d = add("dave");
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 1, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, c.id, 2, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, d.id, 3, 2).value(), RequestOutcome::TooManyPending);
  // The state's own answer comes before the cap.
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 3, 2).value(), RequestOutcome::AlreadyPending);
  EXPECT_EQ(storage_->add_friend_request(d.id, a.id, 3, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->add_friend_request(a.id, d.id, 3, 2).value(), RequestOutcome::ReversePending);
  // Requests to alice do not count against her; an answered one frees a place.
  ASSERT_TRUE(storage_->delete_friend_request(a.id, b.id).value());
  EXPECT_EQ(storage_->add_friend_request(a.id, b.id, 4, 2).value(), RequestOutcome::Created);
  EXPECT_EQ(storage_->friend_requests(a.id).value().outgoing.size(), 2u);
  EXPECT_EQ(storage_->add_friend_request(b.id, c.id, 5, 0).value(), RequestOutcome::TooManyPending);
}

TEST_P(StorageTest, RemovingAFriendshipEndsBothSides) {
  const auto a = add("alice"), b = add("bob"), c = add("carol");
  ASSERT_EQ(storage_->add_friend_request(a.id, b.id, 1, kNoCap).value(), RequestOutcome::Created);
  ASSERT_TRUE(storage_->accept_friend_request(b.id, a.id, 2).value());
  ASSERT_EQ(storage_->add_friend_request(c.id, a.id, 3, kNoCap).value(), RequestOutcome::Created);
  ASSERT_TRUE(storage_->accept_friend_request(a.id, c.id, 1).value());
  // Oldest friendship first.
  EXPECT_EQ(friend_names(a.id), (std::vector<std::string>{"carol", "bob"}));
  auto ids = storage_->friend_ids(a.id).value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<AccountId>{b.id, c.id}));

  EXPECT_TRUE(storage_->remove_friendship(b.id, a.id).value());
  EXPECT_FALSE(storage_->remove_friendship(a.id, b.id).value());
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"carol"});
  EXPECT_TRUE(friend_names(b.id).empty());
  EXPECT_EQ(storage_->add_friend_request(b.id, a.id, 5, kNoCap).value(), RequestOutcome::Created);
}

TEST_P(StorageTest, ActivityIsReplaced) {
  const auto a = add("alice");
  EXPECT_FALSE(storage_->activity(a.id).value());
  ASSERT_TRUE(storage_->set_activity(a.id, R"({"x":1})", 1));
  ASSERT_TRUE(storage_->set_activity(a.id, R"({"y":2})", 2));
  EXPECT_EQ(storage_->activity(a.id).value(), R"({"y":2})");
}

TEST_P(StorageTest, CodesCountTriesAndAreTakenOnce) {
  CodeRecord code{"login", "alice@example.com", {}, "detail", 100, 700, 0};
  code.code_hash[0] = 7;
  ASSERT_TRUE(storage_->put_code(code));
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
  EXPECT_FALSE(storage_->take_code("login", "alice@example.com", code.code_hash).value());
  EXPECT_TRUE(storage_->take_code("login", "alice@example.com", newer.code_hash).value());
  EXPECT_FALSE(storage_->take_code("login", "alice@example.com", newer.code_hash).value());

  ASSERT_TRUE(storage_->put_code({"login", "a", {}, "", 0, 50, 0}));
  ASSERT_TRUE(storage_->put_code({"login", "b", {}, "", 0, 60, 0}));
  EXPECT_EQ(storage_->delete_expired_codes(50).value(), 1u);
  EXPECT_FALSE(storage_->code("login", "a").value());
  EXPECT_TRUE(storage_->code("login", "b").value());
}

TEST_P(StorageTest, DataSurvivesReopening) {
  const auto a = add("alice"), b = add("bob");
  ASSERT_EQ(storage_->add_friend_request(a.id, b.id, 1, kNoCap).value(), RequestOutcome::Created);
  ASSERT_TRUE(storage_->accept_friend_request(b.id, a.id, 2).value());
  ASSERT_TRUE(storage_->put_code({"login", "x", {}, "", 0, 50, 3}));
  storage_.reset();
  storage_ = GetParam().open(folder_);
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(friend_names(a.id), std::vector<std::string>{"bob"});
  EXPECT_EQ(storage_->code("login", "x").value()->attempts, 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The database holds e-mail addresses and sealed keys: whatever the umask,
// it and the files SQLite keeps beside it are for the owner alone.
TEST(SqliteStorage, FilesAreOwnerOnly) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tavoku-registry-modes-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto db = folder / "registry.db";
  const auto old_umask = ::umask(022);
  {
    auto storage = open_sqlite_storage(db.string());
    ASSERT_TRUE(storage) << storage.error();
    NewAccount fresh{"alice", "alice@example.com", std::string(64, 'a'), 1, {1}};
    ASSERT_TRUE((*storage)->create_account(fresh));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto path = db.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      EXPECT_EQ(mode_of(path), 0600u) << path;
    }
  }
  // Files an earlier version left readable are made owner-only on opening.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto path = db.string() + suffix;
    if (!std::filesystem::exists(path)) std::ofstream(path).flush();
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  {
    auto storage = open_sqlite_storage(db.string());
    ASSERT_TRUE(storage) << storage.error();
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
    auto storage = open_sqlite_storage(path.string());
    ASSERT_TRUE(storage);
  }
  ASSERT_EQ(std::system(("sqlite3 " + path.string() + " 'PRAGMA user_version=99'").c_str()), 0);
  auto reopened = open_sqlite_storage(path.string());
  ASSERT_FALSE(reopened);
  EXPECT_NE(reopened.error().find("newer"), std::string::npos);
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace tavoku::registry
