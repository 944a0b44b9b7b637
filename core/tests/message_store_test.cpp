/*
 * Checks the message store from two sides: through its own calls, and through raw LMDB access to
 * the same folder, so that keys, sealing and damage handling are compared with bytes the store did
 * not report itself. The tests share a fixture that gives each one a fresh temporary folder and an
 * emptied log capture. Many tests write in an inner scope, let the store close there, look at or
 * plant entries with the raw helper, and reopen the store. That order matters because the raw
 * helper opens the environment itself. Captured log lines are part of what is checked, so a
 * changed message text breaks tests here.
 */
#include "tavoku/core/message_store.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "log_capture.hpp"
#include "tavoku/core/codec.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

using testing_support::LogCapture;
namespace fs = std::filesystem;

// Log target whose captured lines the tests compare; lines logged under other targets do not reach
// the assertions.
constexpr std::string_view kTarget = "tavoku_core::storage";

// Equal fill bytes give equal keys, so a test reopens with the same fill to read its data back and
// with another fill to act as the wrong key.
StorageKey key_of(std::uint8_t fill) {
  ByteArray<32> bytes{};
  bytes.fill(fill);
  return StorageKey(bytes);
}

// Repeating one byte makes the sort order of two values follow from their fills: filled(0x01)
// sorts before filled(0x02) under a bytewise compare.
ByteArray<32> filled(std::uint8_t fill) {
  ByteArray<32> out{};
  out.fill(fill);
  return out;
}

// A peer key that differs from `base` only in its last byte, so a key
// compare has to look at all 32 bytes to tell them apart.
ByteArray<32> with_last(ByteArray<32> base, std::uint8_t last) {
  // `base` was taken by value, so the caller's array keeps its own last byte.
  base[31] = last;
  return base;
}

// The arguments cover the two parts of the key besides the peer, and the text. The remaining
// fields are constant, so two calls with equal arguments give records that compare equal.
StoredMessageRecord message(std::uint64_t timestamp_ms, ByteArray<32> content_id,
                            std::string content = "hello") {
  return {content_id, std::move(content), timestamp_ms, filled(0xaa), false, std::nullopt};
}

// The key layout, written out independently of the store: peer, time
// big-endian, content id.
Bytes message_key(const ByteArray<32>& peer, std::uint64_t timestamp_ms,
                  const ByteArray<32>& content_id) {
  // The peer comes first, so the entries of one conversation sit next to each other in the tree. A
  // full key has 32 + 8 + 32 = 72 bytes.
  Bytes key(peer.begin(), peer.end());
  // Takes the highest byte first: 500 is 0x01f4 and becomes six zero bytes, then 01, then f4. In
  // this byte order a bytewise compare of keys is also a compare of times.
  for (int shift = 56; shift >= 0; shift -= 8)
    key.push_back(static_cast<std::uint8_t>(timestamp_ms >> shift));
  // The content id comes last, so it decides the order only between entries of one peer with the
  // same time.
  key.insert(key.end(), content_id.begin(), content_id.end());
  return key;
}

// The key layout of the attachments tree: peer, content id.
Bytes attachment_key(const ByteArray<32>& peer, const ByteArray<32>& content_id) {
  // There is no time in this key, so one peer and content id have a single slot, and storing again
  // replaces the file.
  Bytes key(peer.begin(), peer.end());
  key.insert(key.end(), content_id.begin(), content_id.end());
  return key;
}

// The type, size and hash are constant, so a second call with the same name builds an equal
// attachment to compare a loaded one with.
FileAttachment file(std::string name, std::string data = "aGVsbG8=") {
  ByteArray<32> hash{};
  hash.fill(0x5a);
  return FileAttachment{std::move(name), "text/plain", 5, std::move(data), hash};
}

// Leaves the other fields at their defaults, which is enough where a test cares about the name and
// key alone.
CachedFriend named(std::string username, std::string pubkey) {
  CachedFriend f;
  f.username = std::move(username);
  f.pubkey = std::move(pubkey);
  return f;
}

// Reduces records to their times while keeping the order, so one vector compare checks both which
// entries came back and how they were sorted.
std::vector<std::uint64_t> timestamps(const std::vector<StoredMessageRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records)
    out.push_back(r.timestamp_ms);
  return out;
}

// Direct access to the database files, for planting damaged entries and
// looking at what is on disk. Only used while no store has the folder open:
// LMDB forbids a second open of one environment within a process.
class RawDb {
 public:
  // LMDB wants the folder to exist before the environment is opened, and the limit on named trees
  // has to be set before that too. The result is checked with EXPECT because the ASSERT macros
  // return from the function, which a constructor does not allow.
  explicit RawDb(const fs::path& folder) {
    fs::create_directories(folder);
    mdb_env_create(&env_);
    mdb_env_set_maxdbs(env_, 8);
    open_rc_ = mdb_env_open(env_, folder.c_str(), 0, 0600);
    EXPECT_EQ(open_rc_, MDB_SUCCESS) << mdb_strerror(open_rc_);
  }
  // Ends this open of the environment, which is why tests keep a RawDb in a scope of its own
  // before they open a store. Both methods finish their transaction on the normal path, as LMDB
  // requires before closing.
  ~RawDb() { mdb_env_close(env_); }

  // Creates the tree when it is missing.
  void put(const char* tree, ByteView key, ByteView value) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), MDB_SUCCESS);
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, tree, MDB_CREATE, &dbi), MDB_SUCCESS);
    // MDB_val has a non-const pointer, hence the cast; a plain mdb_put copies from the buffers and
    // does not write to them.
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
    MDB_val v{value.size(), const_cast<std::uint8_t*>(value.data())};
    // With flags 0 an existing key gets the new value. Tests rely on this to swap a good entry for
    // a damaged one under the same key.
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), MDB_SUCCESS);
    // Without the commit nothing would be visible to a store opened afterwards.
    ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  }

  // Returns the whole tree in key order, so tests can address entries by index. It has a return
  // value, so it uses EXPECT instead of ASSERT, and the tree has to exist because MDB_CREATE is
  // not passed.
  std::vector<std::pair<Bytes, Bytes>> entries(const char* tree) {
    std::vector<std::pair<Bytes, Bytes>> out;
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), MDB_SUCCESS);
    MDB_dbi dbi = 0;
    EXPECT_EQ(mdb_dbi_open(txn, tree, 0, &dbi), MDB_SUCCESS);
    MDB_cursor* cursor = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn, dbi, &cursor), MDB_SUCCESS);
    MDB_val k{};
    MDB_val v{};
    // On a cursor that has no position yet MDB_NEXT goes to the first entry, so no separate
    // MDB_FIRST step is needed.
    while (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) == MDB_SUCCESS) {
      const auto* kp = static_cast<const std::uint8_t*>(k.mv_data);
      const auto* vp = static_cast<const std::uint8_t*>(v.mv_data);
      // The bytes are copied because LMDB hands out pointers into its map that are valid only
      // while the transaction lasts.
      out.emplace_back(Bytes(kp, kp + k.mv_size), Bytes(vp, vp + v.mv_size));
    }
    // A cursor of a read-only transaction is not closed along with it, so it is closed here, ahead
    // of the transaction.
    mdb_cursor_close(cursor);
    // Nothing was written, so aborting simply releases the read snapshot.
    mdb_txn_abort(txn);
    return out;
  }

 private:
  // Owned by this object from the constructor to the destructor; each call begins and ends its own
  // transaction on it.
  MDB_env* env_ = nullptr;
  int open_rc_ = 0;
};

// Gives each test its own folder and wraps the store calls so that an error is recorded as a test
// failure and the plain value can be used directly. Tests that expect an error call the store
// themselves and look at the result.
class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavoku-store-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the array has to be writable and holds the
    // real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "messages.db";
    // The capture is shared by the tests in this process, so lines left by an earlier test would
    // otherwise show up in this one's comparisons.
    LogCapture::get().clear();
  }
  // Removes the root and not just `folder_`, because some tests put further stores and files
  // beside it.
  void TearDown() override { fs::remove_all(root_); }

  // An empty `folder` stands for the fixture's default one. The caller owns the returned store,
  // and the end of the caller's scope is what closes it.
  MessageStore open_store(std::uint8_t key_fill = 0x11, MessageStoreOptions options = {},
                          const fs::path& folder = {}) {
    auto store = MessageStore::open(folder.empty() ? folder_ : folder, key_of(key_fill), options);
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(*store);
  }

  // A failed ASSERT returns from this helper only; the calling test goes on with its next
  // statement.
  static void store(MessageStore& s, const ByteArray<32>& peer, const StoredMessageRecord& r) {
    auto stored = s.store_message(peer, r);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  // An error is recorded as a failure and then turned into an empty list, so a test expecting no
  // messages cannot pass by way of a failed load.
  static std::vector<StoredMessageRecord> load(const MessageStore& s, const ByteArray<32>& peer,
                                               std::size_t limit = 1000) {
    auto loaded = s.load_messages(peer, limit);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(std::vector<StoredMessageRecord>{});
  }

  // The result has two layers: an error of the call, and an optional that is empty when there is
  // no attachment. Both end up as nullopt here, but the error also fails the test.
  static std::optional<FileAttachment> attachment_of(const MessageStore& s,
                                                     const ByteArray<32>& peer,
                                                     const ByteArray<32>& content_id) {
    auto loaded = s.load_attachment(peer, content_id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(std::nullopt);
  }

  // Captured lines begin with their level, so a prefix compare is enough to pick one level. The
  // order of the capture is kept, which lets tests check the sequence of messages.
  static std::vector<std::string> storage_lines(std::string_view level) {
    std::vector<std::string> out;
    for (auto& line : LogCapture::get().lines(kTarget)) {
      if (line.starts_with(level)) out.push_back(line);
    }
    return out;
  }

  // The temporary folder itself, removed with everything below it.
  fs::path root_;
  // The default store folder inside `root_`; it does not exist until a store or a RawDb creates
  // it.
  fs::path folder_;
};

// Follows one message, one queued message and one friend to the disk: messages and queued messages
// have to be sealed, friends are stored as their plain encoding.
TEST_F(MessageStoreTest, KeepsMessagesAndPendingSealedUnderTheirKeys) {
  const ByteArray<32> peer = filled(0x7f);
  // Eight different bytes in the timestamp make a swapped or dropped byte in the stored key
  // visible.
  StoredMessageRecord record =
      message(0x0102030405060708, filled(0xc1), "the quick secret sentence");
  // Sets the fields that message() leaves at false and nullopt, so the round trip covers them with
  // real values as well.
  record.is_outgoing = true;
  record.sender_content_id = filled(0xd2);
  const PendingMessage pending{"7f7f", "queued secret text", 42, "msg-1"};
  const CachedFriend bob{"bob", "pk", "12D3", std::nullopt, std::nullopt, "#fff", "hi", 7};
  {
    MessageStore s = open_store();
    store(s, peer, record);
    ASSERT_TRUE(s.store_pending(pending));
    ASSERT_TRUE(s.cache_friends(std::vector{bob}));
    EXPECT_EQ(load(s, peer), std::vector{record});
  }
  const std::string hex = to_hex(peer);
  EXPECT_EQ(storage_lines("DEBUG")[0], "DEBUG storage opened path=\"" + folder_.string() + "\"");
  EXPECT_EQ(storage_lines("DEBUG")[1], "DEBUG message stored (encrypted) conversation=\"" + hex +
                                           "\" content_id=\"" + to_hex(filled(0xc1)) + "\"");

  // The scope above has closed the store, so the folder may be opened directly now.
  RawDb raw(folder_);
  const auto messages = raw.entries("messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, message_key(peer, record.timestamp_ms, record.content_id));
  // Sealing makes a value 28 bytes longer than its encoding; a change of the sealed format shows
  // up here.
  EXPECT_EQ(messages[0].second.size(), codec::encoded_size(record) + 28);
  // Opening the value with the same key has to give back exactly the encoded record, with nothing
  // added around it.
  auto opened = store_open(key_of(0x11), messages[0].second);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, codec::encode(record));

  const auto queued = raw.entries("pending_messages");
  ASSERT_EQ(queued.size(), 1u);
  // The key of a queued message is text, with peer, decimal time and id joined by colons.
  EXPECT_EQ(as_text(queued[0].first), "7f7f:42:msg-1");
  auto queued_plain = store_open(key_of(0x11), queued[0].second);
  ASSERT_TRUE(queued_plain.has_value());
  EXPECT_EQ(*queued_plain, codec::encode(pending));

  const auto friends = raw.entries("friends");
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(as_text(friends[0].first), "bob");
  // Compared without store_open, because friends are not sealed.
  EXPECT_EQ(friends[0].second, codec::encode(bob));

  // Neither text reaches the disk in the clear, wherever LMDB put it.
  std::ifstream file(folder_ / "data.mdb", std::ios::binary);
  // Reads the entire data file, including pages no tree refers to any more, which a walk through
  // the entries would not show.
  const std::string on_disk{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(on_disk.find("quick secret"), std::string::npos);
  EXPECT_EQ(on_disk.find("queued secret"), std::string::npos);
}

// Checks which entries a limit selects and in what order they are returned, at the edges of the
// key space as well as in the middle.
TEST_F(MessageStoreTest, LoadsTheNewestEntriesOldestFirst) {
  // Conversations at both ends of the key space and one in the middle, each
  // with neighbours one key apart whose entries must never leak in.
  const ByteArray<32> low = filled(0x00);
  const ByteArray<32> middle = filled(0x7f);
  // No peer key sorts after this one, so finding its newest entry cannot depend on a later
  // conversation being there.
  const ByteArray<32> high = filled(0xff);
  const std::vector<ByteArray<32>> neighbours = {with_last(low, 0x01), with_last(middle, 0x7e),
                                                 with_last(middle, 0x80), with_last(high, 0xfe)};
  // Steps of 257 ms carry into higher bytes, so only big-endian keys sort
  // by time.
  auto time_of = [](std::size_t i) { return 1'700'000'000'000 + 257 * i; };

  MessageStore s = open_store();
  std::vector<std::size_t> order(150);
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // A constant seed makes the order repeatable, while the shuffle keeps insertion order from
  // passing for time order.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::size_t i : order) {
    // The index also serves as the content id; 150 values fit in one byte, so no two entries share
    // an id.
    store(s, middle, message(time_of(i), filled(static_cast<std::uint8_t>(i))));
    // The low and high conversations get five entries each, with indices 0 to 4, in shuffled order
    // too.
    if (i < 5) {
      store(s, low, message(time_of(i), filled(0x01)));
      store(s, high, message(time_of(i), filled(0x02)));
    }
  }
  // Their time is later than that of any other entry, so a scan that ran into a neighbour would
  // return a timestamp the expected lists do not contain.
  for (const auto& n : neighbours)
    store(s, n, message(time_of(1000), filled(0x03)));

  struct Case {
    ByteArray<32> peer;
    std::size_t limit;
    std::size_t first;  // index of the oldest entry expected
    std::size_t count;
  };
  // With limit 100 out of 150 the oldest entry returned is index 150 - 100 = 50, and with limit 3
  // out of 5 it is index 2. Limits above the number of entries return all of them, and limit 0
  // returns none.
  const Case cases[] = {
      {middle, 100, 50, 100}, {middle, 150, 0, 150}, {middle, 1000, 0, 150},
      {middle, 1, 149, 1},    {middle, 0, 0, 0},     {low, 3, 2, 3},
      {low, 10, 0, 5},        {high, 3, 2, 3},       {high, 10, 0, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> expected;
    for (std::size_t i = c.first; i < c.first + c.count; ++i)
      expected.push_back(time_of(i));
    EXPECT_EQ(timestamps(load(s, c.peer, c.limit)), expected)
        << to_hex(c.peer) << " limit " << c.limit;
  }
  // A peer with no messages gives an empty list and not an error.
  EXPECT_TRUE(load(s, filled(0x42)).empty());
}

// The entries are stored out of order, so the result shows the order of the keys: time first, then
// content id. The entry at 499 leads although its content id is the highest.
TEST_F(MessageStoreTest, KeepsEqualTimestampsInContentIdOrder) {
  const ByteArray<32> peer = filled(0x33);
  MessageStore s = open_store();
  store(s, peer, message(500, filled(0x02), "second"));
  store(s, peer, message(500, filled(0x01), "first"));
  store(s, peer, message(499, filled(0x09), "earlier"));
  // Same time and content id again: the entry is replaced, not added.
  store(s, peer, message(500, filled(0x02), "second, edited"));

  const auto loaded = load(s, peer);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].content, "earlier");
  EXPECT_EQ(loaded[1].content, "first");
  EXPECT_EQ(loaded[2].content, "second, edited");
}

// Damaged entries count towards the limit, so a load may return fewer messages than asked for even
// when older readable ones exist.
TEST_F(MessageStoreTest, DamagedEntriesAreLoggedSkippedAndUseUpTheLimit) {
  const ByteArray<32> peer = filled(0x44);
  {
    MessageStore s = open_store();
    for (std::uint64_t t = 1; t <= 5; ++t)
      store(s, peer, message(t, filled(static_cast<std::uint8_t>(t))));
  }
  {
    RawDb raw(folder_);
    // t=5: one flipped byte fails authentication; t=4: authentic, but not
    // a record.
    auto entries = raw.entries("messages");
    // Entries come back in key order and the times are 1 to 5, so index 4 is t=5 and index 3 is
    // t=4.
    Bytes tampered = entries[4].second;
    tampered[20] ^= 0x01;
    raw.put("messages", entries[4].first, tampered);
    // Sealed with the right key, so it opens without trouble and fails only when the contents are
    // decoded; this reaches the second of the two warnings.
    raw.put("messages", entries[3].first, *store_seal(key_of(0x11), as_bytes("not a record")));
  }
  MessageStore s = open_store();
  LogCapture::get().clear();
  // The limit of 3 is used up by t=5, t=4 and t=3, and just the last of these can be read.
  EXPECT_EQ(timestamps(load(s, peer, 3)), (std::vector<std::uint64_t>{3}));
  // The order of the warnings shows that the load runs from the newest entry backwards: t=5 fails
  // to decrypt before t=4 fails to decode.
  EXPECT_EQ(storage_lines("WARN"),
            (std::vector<std::string>{"WARN failed to decrypt stored message",
                                      "WARN failed to deserialize stored message"}));
  EXPECT_EQ(timestamps(load(s, peer, 10)), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A delete without a content id has to get past an entry it cannot read and still find the
// readable one with the same time.
TEST_F(MessageStoreTest, DeleteScanPassesOverDamagedEntries) {
  const ByteArray<32> peer = filled(0x45);
  {
    MessageStore s = open_store();
    store(s, peer, message(7, filled(0x02), "good"));
  }
  {
    // An unreadable entry with the same time and a lower content id comes
    // first in the scan.
    RawDb raw(folder_);
    // Forty bytes that were never sealed, so they do not open under the store's key.
    raw.put("messages", message_key(peer, 7, filled(0x01)), Bytes(40, 0xee));
  }
  MessageStore s = open_store();
  LogCapture::get().clear();
  auto deleted = s.delete_message(peer, std::nullopt, 7);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(*deleted);
  // Unlike a load, the delete scan passes over an unreadable entry without a warning.
  EXPECT_TRUE(storage_lines("WARN").empty());
  EXPECT_EQ(storage_lines("DEBUG"),
            std::vector<std::string>{"DEBUG message deleted conversation=\"" + to_hex(peer) +
                                     "\" content_id=\"" + to_hex(filled(0x02)) + "\""});
  // Only the damaged one is left, and a second delete finds nothing it can read.
  EXPECT_EQ(s.delete_message(peer, std::nullopt, 7), false);
  LogCapture::get().clear();
  EXPECT_TRUE(load(s, peer).empty());
  // The warning comes from the planted entry, which proves that neither delete removed it.
  EXPECT_EQ(storage_lines("WARN").size(), 1u);
}

// Covers the combinations of the two optional arguments. When a content id is given the timestamp
// is ignored, even if the id matches nothing; with neither argument nothing is deleted.
TEST_F(MessageStoreTest, DeleteMessageConsultsTheTimestampOnlyWithoutAContentId) {
  const ByteArray<32> peer = filled(0x55);
  const ByteArray<32> a = filled(0x0a);
  const ByteArray<32> b = filled(0x0b);
  const ByteArray<32> c = filled(0x0c);
  const ByteArray<32> absent = filled(0x0f);
  struct Case {
    const char* name;
    std::optional<ByteArray<32>> content_id;
    std::optional<std::uint64_t> timestamp;
    bool deleted;
    // Contents expected to remain, in the order a load returns them.
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"content id alone", b, std::nullopt, true, {"a", "c"}},
      {"content id wins over a timestamp", b, 10, true, {"a", "c"}},
      {"absent content id, present timestamp", absent, 10, false, {"a", "b", "c"}},
      {"timestamp alone takes the first in key order", std::nullopt, 20, true, {"a", "c"}},
      {"absent timestamp", std::nullopt, 15, false, {"a", "b", "c"}},
      {"neither", std::nullopt, std::nullopt, false, {"a", "b", "c"}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A folder of its own for each case, so a deletion in one row does not change what the next
    // row starts with.
    MessageStore s = open_store(0x11, {}, root_ / std::to_string(n++));
    store(s, peer, message(10, a, "a"));
    store(s, peer, message(20, c, "c"));
    // Stored after c but sorts before it at time 20, so the case with the timestamp alone has to
    // take b and leave a and c.
    store(s, peer, message(20, b, "b"));
    // Same time and content id as b in a conversation whose key differs in the last byte; it has
    // to survive each case.
    store(s, with_last(peer, 0x56), message(20, b, "other conversation"));
    auto deleted = s.delete_message(peer, tc.content_id, tc.timestamp);
    ASSERT_TRUE(deleted.has_value()) << tc.name << ": " << deleted.error();
    EXPECT_EQ(*deleted, tc.deleted) << tc.name;
    std::vector<std::string> left;
    for (const auto& r : load(s, peer))
      left.push_back(r.content);
    EXPECT_EQ(left, tc.left) << tc.name;
    EXPECT_EQ(load(s, with_last(peer, 0x56)).size(), 1u) << tc.name;
  }
}

// One content id at two times makes two entries, since the time is part of the key. Each call
// removes the one with the lowest time, so two calls are needed and the third finds nothing.
TEST_F(MessageStoreTest, DeleteMessageRemovesOneEntryPerCall) {
  const ByteArray<32> peer = filled(0x57);
  const ByteArray<32> repeated = filled(0x01);
  MessageStore s = open_store();
  // Stored first on purpose: if insertion order decided, the first delete would take this one
  // instead of the older.
  store(s, peer, message(30, repeated, "newer"));
  store(s, peer, message(10, repeated, "older"));

  EXPECT_EQ(s.delete_message(peer, repeated, std::nullopt), true);
  ASSERT_EQ(load(s, peer).size(), 1u);
  EXPECT_EQ(load(s, peer)[0].content, "newer");
  EXPECT_EQ(s.delete_message(peer, repeated, std::nullopt), true);
  EXPECT_EQ(s.delete_message(peer, repeated, std::nullopt), false);
  EXPECT_TRUE(load(s, peer).empty());
}

// Peers directly below and above the deleted one would lose entries if the range of the delete
// were off by one key at either end.
TEST_F(MessageStoreTest, DeleteConversationRemovesOnlyThatPeer) {
  const ByteArray<32> peer = filled(0x66);
  const ByteArray<32> below = with_last(peer, 0x65);
  const ByteArray<32> above = with_last(peer, 0x67);
  MessageStore s = open_store();
  // Starts at time 0, the smallest possible time in the key, so the very first position of the
  // conversation is covered.
  for (std::uint64_t t = 0; t < 4; ++t)
    store(s, peer, message(t, filled(0x01)));
  store(s, below, message(1, filled(0x01)));
  store(s, above, message(1, filled(0x01)));

  LogCapture::get().clear();
  // The return value is the number of messages removed. Deleting again later gives 0 and is not an
  // error.
  EXPECT_EQ(s.delete_conversation(peer), 4u);
  EXPECT_EQ(storage_lines("DEBUG"),
            std::vector<std::string>{"DEBUG conversation messages deleted conversation=\"" +
                                     to_hex(peer) + "\" deleted=4"});
  EXPECT_TRUE(load(s, peer).empty());
  EXPECT_EQ(load(s, below).size(), 1u);
  EXPECT_EQ(load(s, above).size(), 1u);
  EXPECT_EQ(s.delete_conversation(peer), 0u);
}

// A store opened with another key still works: it reports what it cannot read, leaves it in place,
// and shows friends as usual because they are not sealed.
TEST_F(MessageStoreTest, WrongStorageKeyHidesMessagesButNotFriends) {
  const ByteArray<32> peer = filled(0x77);
  const std::vector<CachedFriend> friends = {named("bob", "pk-bob"), named("carol", "pk-carol")};
  {
    MessageStore s = open_store(0x11);
    for (std::uint64_t t = 1; t <= 3; ++t)
      store(s, peer, message(t, filled(0x01)));
    ASSERT_TRUE(s.cache_friends(friends));
    ASSERT_TRUE(s.store_pending({"77", "queued", 9, "p1"}));
  }
  {
    MessageStore wrong = open_store(0x22);
    LogCapture::get().clear();
    EXPECT_TRUE(load(wrong, peer).empty());
    // One warning for each of the three messages, so the load does not stop at the first one that
    // fails.
    EXPECT_EQ(storage_lines("WARN"),
              std::vector<std::string>(3, "WARN failed to decrypt stored message"));
    EXPECT_EQ(wrong.load_cached_friends(), friends);
    // Queued messages are sealed like the history, so they stay hidden too.
    EXPECT_EQ(wrong.load_pending("77"), std::vector<PendingMessage>{});
    // Nothing readable matches, so nothing is deleted.
    EXPECT_EQ(wrong.delete_message(peer, filled(0x01), std::nullopt), false);
  }
  // Everything is back under the first key, so opening, loading and deleting with the wrong one
  // changed nothing.
  MessageStore right = open_store(0x11);
  EXPECT_EQ(load(right, peer).size(), 3u);
  EXPECT_EQ(right.load_pending("77")->size(), 1u);
}

TEST_F(MessageStoreTest, CacheFriendsReplacesTheWholeList) {
  MessageStore s = open_store();
  const CachedFriend alice_old = named("alice", "pk-old");
  const CachedFriend alice{"alice",      "pk-new",  "12D3KooW", "data:avatar",
                           std::nullopt, "#ff0000", "bio",      1'700'000'000};
  const CachedFriend bob = named("bob", "pk-bob");
  const CachedFriend carol = named("carol", "pk-carol");
  // Alice is given twice and the later entry wins. The list comes back sorted by username, not in
  // the order given.
  ASSERT_TRUE(s.cache_friends(std::vector{carol, alice_old, bob, alice}));
  EXPECT_EQ(s.load_cached_friends(), (std::vector{alice, bob, carol}));
  EXPECT_EQ(storage_lines("DEBUG").back(), "DEBUG friends loaded from cache count=3");
  // Caching counts the entries it was given, 4, while loading counts what is stored, 3, because
  // both Alice entries share one key.
  EXPECT_EQ(storage_lines("DEBUG")[storage_lines("DEBUG").size() - 2],
            "DEBUG friends cached count=4");

  // A second call replaces the list: the earlier names are gone, not merged with the new one.
  const CachedFriend dave = named("dave", "pk-dave");
  ASSERT_TRUE(s.cache_friends(std::vector{dave}));
  EXPECT_EQ(s.load_cached_friends(), std::vector{dave});

  // A failure part-way leaves the previous list rather than a cleared one.
  struct Case {
    CachedFriend bad;
    std::string error_prefix;
  };
  // The username is the key, and LMDB refuses an empty key as well as one above its size limit,
  // which is 511 bytes by default. The last row fails earlier, in the encoding, since 0xff cannot
  // occur in UTF-8.
  const Case cases[] = {
      {named(std::string(600, 'x'), "pk"),
       "storage error: failed to store friend: MDB_BAD_VALSIZE"},
      {named("", "pk"), "storage error: failed to store friend: MDB_BAD_VALSIZE"},
      {named("eve", "\xff"), "serialization error: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Bob comes before the bad entry, so he would appear in the list if the part done before the
    // failure were kept.
    auto cached = s.cache_friends(std::vector{bob, c.bad});
    ASSERT_FALSE(cached.has_value()) << c.error_prefix;
    EXPECT_TRUE(cached.error().to_string().starts_with(c.error_prefix)) << cached.error();
    EXPECT_EQ(s.load_cached_friends(), std::vector{dave});
  }
}

// One bad entry must not cost the user the rest of the list, so loading succeeds with the friends
// that can be read.
TEST_F(MessageStoreTest, UnreadableFriendIsLoggedAndLeftOut) {
  {
    MessageStore s = open_store();
    ASSERT_TRUE(s.cache_friends(std::vector{named("amy", "pk"), named("zed", "pk")}));
  }
  {
    RawDb raw(folder_);
    // The key "kim" sorts between "amy" and "zed"; finding "zed" at index 1 shows that the load
    // carried on past the damage.
    raw.put("friends", as_bytes("kim"), Bytes{1, 2, 3});
  }
  MessageStore s = open_store();
  LogCapture::get().clear();
  auto friends = s.load_cached_friends();
  ASSERT_TRUE(friends.has_value());
  ASSERT_EQ(friends->size(), 2u);
  EXPECT_EQ((*friends)[1].username, "zed");
  const auto warnings = storage_lines("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "WARN failed to deserialize cached friend error=\"serialization error: "))
      << warnings[0];
}

// Loading picks entries by peer from text keys and then has to order them by numeric time, which
// the text keys do not give.
TEST_F(MessageStoreTest, PendingStaysWithItsPeerAndSortsByTime) {
  MessageStore s = open_store();
  // "ab12" is a prefix of "ab12cd": only the ':' after the peer keeps them
  // apart. Keys sort "1000" before "100" before "99"; the result must not.
  const std::vector<PendingMessage> mine = {{"ab12", "b", 100, "b"},
                                            {"ab12", "d", 99, "a"},
                                            {"ab12", "c", 1000, "c"},
                                            {"ab12", "a", 100, "a"}};
  for (const auto& m : mine)
    ASSERT_TRUE(s.store_pending(m));
  const PendingMessage theirs{"ab12cd", "theirs", 5, "x"};
  ASSERT_TRUE(s.store_pending(theirs));

  auto loaded = s.load_pending("ab12");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  std::vector<std::string> contents;
  for (const auto& m : *loaded)
    contents.push_back(m.content);
  // The times are 99, 100, 100, 1000; the two messages at 100 are ordered by id, so "a" comes
  // before "b".
  EXPECT_EQ(contents, (std::vector<std::string>{"d", "a", "b", "c"}));
  EXPECT_EQ(s.load_pending("ab12cd"), std::vector{theirs});
  // The shorter "ab1" is a prefix of both stored peers and has to match neither.
  EXPECT_EQ(s.load_pending("ab1"), std::vector<PendingMessage>{});

  ASSERT_TRUE(s.remove_pending("ab12"));
  EXPECT_EQ(s.load_pending("ab12"), std::vector<PendingMessage>{});
  EXPECT_EQ(s.load_pending("ab12cd"), std::vector{theirs});
}

// A queued message that cannot be read now may be readable under another key, so loading passes
// over it but must not delete it.
TEST_F(MessageStoreTest, UnreadablePendingEntriesAreLoggedSkippedAndKept) {
  const std::vector<PendingMessage> queued = {{"cd34", "first", 1, "p1"},
                                              {"cd34", "second", 2, "p2"}};
  {
    MessageStore a = open_store(0x11);
    for (const auto& m : queued)
      ASSERT_TRUE(a.store_pending(m));
  }
  {
    // The first store was closed by its scope, so the queue now holds entries sealed under two
    // different keys.
    MessageStore b = open_store(0x22);
    ASSERT_TRUE(b.store_pending({"cd34", "readable under b", 3, "p3"}));
    LogCapture::get().clear();
    auto loaded = b.load_pending("cd34");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].id, "p3");
    const auto warnings = storage_lines("WARN");
    ASSERT_EQ(warnings.size(), 2u);
    const std::string keys[] = {"cd34:1:p1", "cd34:2:p2"};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(warnings[i].starts_with(
          "WARN skipping pending message that cannot be read key=\"" + keys[i] + "\""))
          << warnings[i];
      // The warning identifies the entry by its key and does not carry the text of the message.
      EXPECT_EQ(warnings[i].find(queued[i].content), std::string::npos) << warnings[i];
    }
    // Reading twice must not have thrown anything away.
    EXPECT_EQ(b.load_pending("cd34")->size(), 1u);
  }
  MessageStore a = open_store(0x11);
  LogCapture::get().clear();
  auto again = a.load_pending("cd34");
  ASSERT_TRUE(again.has_value()) << again.error();
  // Both messages come back complete and in order, so the loads under the other key left them as
  // they were.
  EXPECT_EQ(*again, queued);
  EXPECT_EQ(storage_lines("WARN").size(), 1u);  // the entry sealed under b
}

// Removal goes by the exact key "ab12:10:a", while neighbours such as "ab12:10:ab" and
// "ab12:100:a" have to stay.
TEST_F(MessageStoreTest, RemovePendingEntryRemovesExactlyThatKey) {
  // Neighbours whose keys extend the removed one's or share its peer, time
  // or id: a prefix match or a partial key would take one of them too.
  const PendingMessage target{"ab12", "queued", 10, "a"};
  const std::vector<PendingMessage> others = {{"ab12", "x", 10, "ab"},
                                              {"ab12", "x", 100, "a"},
                                              {"ab12", "x", 11, "a"},
                                              {"ab12cd", "x", 10, "a"}};
  MessageStore s = open_store();
  ASSERT_TRUE(s.store_pending(target));
  for (const auto& m : others)
    ASSERT_TRUE(s.store_pending(m));

  struct Case {
    const char* name;
    PendingMessage message;
    bool removed;
  };
  // The rows run in order on one store: the fourth removes the entry, so the fifth gets false for
  // the same key. The first shows that the peer text is compared with its case.
  const Case cases[] = {
      {"other peer spelling", {"AB12", "queued", 10, "a"}, false},
      {"other time", {"ab12", "queued", 12, "a"}, false},
      {"id prefix of a stored one", {"ab12", "queued", 10, ""}, false},
      // Only the key counts, not what the entry holds.
      {"the entry", {"ab12", "other text", 10, "a"}, true},
      {"gone already", target, false},
  };
  for (const auto& c : cases) {
    auto removed = s.remove_pending_entry(c.message);
    ASSERT_TRUE(removed.has_value()) << c.name << ": " << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.name;
  }
  std::vector<PendingMessage> left = *s.load_pending("ab12");
  auto more = *s.load_pending("ab12cd");
  left.insert(left.end(), more.begin(), more.end());
  // Each list is sorted by time, so the neighbours at 10, 11 and 100 come back as others[0],
  // others[2], others[1]; the entry of the second peer is appended after them.
  EXPECT_EQ(left, (std::vector<PendingMessage>{others[0], others[2], others[1], others[3]}));
}

// Attachments are sealed like messages and are deleted along with them, whether a single message
// or a whole conversation goes.
TEST_F(MessageStoreTest, AttachmentsAreSealedAndGoWithTheirMessages) {
  const ByteArray<32> peer = filled(0x61);
  const ByteArray<32> neighbour = with_last(peer, 0x62);
  const ByteArray<32> a = filled(0x0a);
  const ByteArray<32> b = filled(0x0b);
  const FileAttachment secret = file("secret plans.txt", "c2LjbbX7HKF7dKYhjL0fvlZvHa0ebO==");
  {
    MessageStore s = open_store();
    store(s, peer, message(10, a, "with a file"));
    store(s, peer, message(20, b, "with another"));
    ASSERT_TRUE(s.store_attachment(peer, a, file("stale.txt")));
    ASSERT_TRUE(s.store_attachment(peer, a, secret));  // replaces
    ASSERT_TRUE(s.store_attachment(peer, b, file("b.txt")));
    // The same content id under another peer: attachments belong to the pair of peer and id, so
    // this one has to outlive the deletions below.
    ASSERT_TRUE(s.store_attachment(neighbour, a, file("neighbour.txt")));

    EXPECT_EQ(attachment_of(s, peer, a), std::optional{secret});
    EXPECT_EQ(attachment_of(s, neighbour, a), std::optional{file("neighbour.txt")});
    EXPECT_EQ(attachment_of(s, peer, filled(0x0c)), std::optional<FileAttachment>{});
    EXPECT_EQ(attachment_of(s, with_last(peer, 0x60), a), std::optional<FileAttachment>{});
  }
  {
    RawDb raw(folder_);
    const auto entries = raw.entries("attachments");
    // Four calls stored something, but the second replaced the first, which leaves three entries.
    // The peer ending in 0x61 sorts before the neighbour, so index 0 is its attachment for `a`.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, attachment_key(peer, a));
    auto opened = store_open(key_of(0x11), entries[0].second);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, codec::encode(secret));
    std::ifstream data(folder_ / "data.mdb", std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(data), {}};
    EXPECT_EQ(on_disk.find("secret plans"), std::string::npos);
  }

  MessageStore s = open_store();
  // Deleting by timestamp still finds the file through the record's id.
  EXPECT_EQ(s.delete_message(peer, std::nullopt, 10), true);
  // The file went with its message, while the other message's file and the neighbour's file under
  // the same id remain.
  EXPECT_EQ(attachment_of(s, peer, a), std::optional<FileAttachment>{});
  EXPECT_EQ(attachment_of(s, peer, b), std::optional{file("b.txt")});
  EXPECT_EQ(attachment_of(s, neighbour, a), std::optional{file("neighbour.txt")});

  // A file without a message of its own goes with the conversation too; the
  // count is of messages.
  ASSERT_TRUE(s.store_attachment(peer, filled(0x0d), file("orphan.txt")));
  // One message is left after the delete above, so the count is 1 although two attachments are
  // removed as well.
  EXPECT_EQ(s.delete_conversation(peer), 1u);
  EXPECT_EQ(attachment_of(s, peer, b), std::optional<FileAttachment>{});
  EXPECT_EQ(attachment_of(s, peer, filled(0x0d)), std::optional<FileAttachment>{});
  EXPECT_EQ(attachment_of(s, neighbour, a), std::optional{file("neighbour.txt")});
}

TEST_F(MessageStoreTest, UnreadableAttachmentIsLoggedAndReportedAbsent) {
  const ByteArray<32> peer = filled(0x62);
  {
    MessageStore s = open_store(0x11);
    ASSERT_TRUE(s.store_attachment(peer, filled(0x01), file("one.txt")));
  }
  {
    RawDb raw(folder_);
    raw.put("attachments", attachment_key(peer, filled(0x02)),
            *store_seal(key_of(0x11), as_bytes("not an attachment")));
  }
  struct Case {
    std::uint8_t storage_key;
    ByteArray<32> content_id;
  };
  // The first case is a good entry read with the wrong key, the second an entry that opens under
  // the right key but does not decode. Both have to look the same to the caller.
  for (const Case& c : {Case{0x22, filled(0x01)}, Case{0x11, filled(0x02)}}) {
    MessageStore s = open_store(c.storage_key);
    LogCapture::get().clear();
    auto loaded = s.load_attachment(peer, c.content_id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The call succeeds and reports no attachment; what went wrong is told by the warning alone.
    EXPECT_FALSE(loaded->has_value());
    const auto warnings = storage_lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "WARN skipping stored attachment that cannot be read conversation=\"" + to_hex(peer) +
        "\" content_id=\"" + to_hex(c.content_id) + "\""))
        << warnings[0];
  }
  // Under the right key the first file is still whole, so the failed read did not remove it.
  MessageStore s = open_store(0x11);
  EXPECT_EQ(attachment_of(s, peer, filled(0x01)), std::optional{file("one.txt")});
}

// Builds a folder with the three other trees and no attachments tree. Opening it has to keep the
// old data readable and make attachments usable.
TEST_F(MessageStoreTest, OpensADatabaseFromBeforeAttachments) {
  const ByteArray<32> peer = filled(0x63);
  const StoredMessageRecord old = message(5, filled(0x01), "written before attachments");
  {
    RawDb raw(folder_);
    raw.put("messages", message_key(peer, 5, filled(0x01)),
            *store_seal(key_of(0x11), codec::encode(old)));
    raw.put("friends", as_bytes("bob"), codec::encode(named("bob", "pk")));
    raw.put("pending_messages", as_bytes("63:1:p"),
            *store_seal(key_of(0x11), codec::encode(PendingMessage{"63", "q", 1, "p"})));
  }
  {
    MessageStore s = open_store();
    EXPECT_EQ(load(s, peer), std::vector{old});
    EXPECT_EQ(s.load_cached_friends()->size(), 1u);
    EXPECT_EQ(s.load_pending("63")->size(), 1u);
    // With nothing stored in it yet, a lookup reports an absent attachment and not an error.
    EXPECT_EQ(attachment_of(s, peer, filled(0x01)), std::optional<FileAttachment>{});
    ASSERT_TRUE(s.store_attachment(peer, filled(0x01), file("new.txt")));
  }
  // The store above is closed by its scope, so this shows that the attachment reached the disk.
  MessageStore reopened = open_store();
  EXPECT_EQ(attachment_of(reopened, peer, filled(0x01)), std::optional{file("new.txt")});
}

// A single value far larger than the whole starting map must still be stored in one call.
TEST_F(MessageStoreTest, LargeAttachmentGrowsTheMap) {
  const ByteArray<32> peer = filled(0x64);
  std::string data(8u << 20, 'A');
  // Puts letters that depend on the position into the 8 MiB of 'A': offsets 0, 4099 and 8198 get
  // 'a', 'r' and 'i'. Data that came back shifted or with a block repeated would then not compare
  // equal.
  for (std::size_t i = 0; i < data.size(); i += 4099)
    data[i] = static_cast<char>('a' + i % 26);
  const FileAttachment big{"big.bin", "application/octet-stream", 6u << 20, data, {}};
  MessageStore s = open_store(0x11, {.initial_map_bytes = 64 << 10});
  // Taken from the store and not assumed to be the requested 64 KiB, so the check does not depend
  // on how the size is rounded.
  const std::uint64_t initial_map = s.map_size_bytes();
  auto stored = s.store_attachment(peer, filled(0x01), big);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_GT(s.map_size_bytes(), initial_map + data.size());
  auto loaded = s.load_attachment(peer, filled(0x01));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two values of 8 MiB.
  EXPECT_TRUE(**loaded == big);
}

// Text that is not valid UTF-8 is refused when it is stored, for messages, queued messages and
// attachments alike, and a refused call leaves nothing behind.
TEST_F(MessageStoreTest, RefusesTextItCouldNotReadBack) {
  MessageStore s = open_store();
  const ByteArray<32> peer = filled(0x88);
  // Bytes 0 to 2 are plain ASCII. Byte 3, 0xc3, opens a two-byte sequence that 0x28 cannot
  // continue, hence the position in the error text.
  auto stored = s.store_message(peer, message(1, filled(0x01), "ok \xc3\x28"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().to_string(),
            "serialization error: text is not valid UTF-8 (invalid sequence at byte 3)");
  auto queued = s.store_pending({"88", "\xff", 1, "p"});
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().kind(), ErrorKind::Serialization);
  // Here the bad bytes are in the file name, so the check is not limited to message text.
  auto attached = s.store_attachment(peer, filled(0x01), file("bad \xc3\x28.txt"));
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().kind(), ErrorKind::Serialization);
  EXPECT_TRUE(load(s, peer).empty());
  EXPECT_EQ(s.load_pending("88"), std::vector<PendingMessage>{});
  EXPECT_EQ(attachment_of(s, peer, filled(0x01)), std::optional<FileAttachment>{});
}

// One thread writes until the map has to grow while two others keep loading; no load may fail or
// show a mixed state during the resize.
TEST_F(MessageStoreTest, GrowsAFullMapWhileReadersRun) {
  const ByteArray<32> peer = filled(0x99);
  // Derives the text from the time alone, so a reader can check any message without sharing data
  // with the writer. The padding runs from 2000 to 5999 characters; for t=100 it is 2000 + 3700 =
  // 5700.
  auto content_of = [](std::uint64_t t) {
    return std::to_string(t) + std::string(2000 + (t * 37) % 4000, 'm');
  };
  // 300 messages of at least 2000 bytes need more than 600,000 bytes, so a start of 64 KiB cannot
  // hold them.
  const MessageStoreOptions tiny{.initial_map_bytes = 64 << 10};
  MessageStore s = open_store(0x11, tiny);
  const std::uint64_t initial_map = s.map_size_bytes();

  // Readers check every snapshot they get: in order, intact, no gaps at the
  // newest end.
  std::atomic<bool> done{false};
  // Readers only count problems, and the main thread checks the counters after joining them.
  std::atomic<int> bad_snapshots{0};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto loaded = s.load_messages(peer, 20);
        ++snapshots;
        if (!loaded) {
          ++bad_snapshots;
          continue;
        }
        for (std::size_t i = 0; i < loaded->size(); ++i) {
          const auto& m = (*loaded)[i];
          // The writer stores times 0, 1, 2 and so on, each in its own call, so neighbours in a
          // snapshot have to differ by exactly 1. The first entry has no predecessor, and an empty
          // early snapshot passes.
          if (m.content != content_of(m.timestamp_ms) ||
              (i > 0 && m.timestamp_ms != (*loaded)[i - 1].timestamp_ms + 1)) {
            ++bad_snapshots;
          }
        }
      }
    });
  }
  // The assertion inside store() returns from that helper only, so even after a failure the loop
  // ends normally and the readers are stopped and joined.
  for (std::uint64_t t = 0; t < 300; ++t)
    store(s, peer, message(t, filled(0x01), content_of(t)));
  done = true;
  for (auto& r : readers)
    r.join();
  EXPECT_EQ(bad_snapshots.load(), 0);
  // Guards against a run in which the readers never loaded anything and the count of bad snapshots
  // proves nothing.
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(s.map_size_bytes(), initial_map);
  EXPECT_EQ(load(s, peer).size(), 300u);
  EXPECT_TRUE(storage_lines("WARN").empty());

  // Reopened with the same small starting size, it grows again as needed.
  { [[maybe_unused]] MessageStore closed = std::move(s); }
  // The store was moved into the scope above and closed there, so this is a new open of a database
  // already larger than the requested size.
  MessageStore again = open_store(0x11, tiny);
  for (std::uint64_t t = 300; t < 400; ++t)
    store(again, peer, message(t, filled(0x01), content_of(t)));
  const auto all = load(again, peer);
  ASSERT_EQ(all.size(), 400u);
  // Covers messages from before and after the reopening, all checked against the text derived from
  // their time.
  for (const auto& m : all)
    EXPECT_EQ(m.content, content_of(m.timestamp_ms));
}

// Two stores open on one folder in the same process have to see each other's writes, and closing
// one must not take the database away from the other.
TEST_F(MessageStoreTest, StoresOnOneFolderShareOneDatabase) {
  const ByteArray<32> peer = filled(0xab);
  // Calls open directly and keeps the whole result object, so the test can close this store later
  // by assigning an error to it.
  auto first = MessageStore::open(folder_, key_of(0x11));
  ASSERT_TRUE(first.has_value());
  // The same folder by another spelling is the same database.
  auto second = MessageStore::open(root_ / "." / "messages.db", key_of(0x11));
  ASSERT_TRUE(second.has_value()) << second.error();
  store(*first, peer, message(1, filled(0x01)));
  EXPECT_EQ(load(*second, peer).size(), 1u);
  // Assigning an error destroys the store held in `first`, which closes it in the middle of the
  // test; `second` has to go on working.
  first = std::unexpected(CoreError::storage("closed"));
  store(*second, peer, message(2, filled(0x01)));
  EXPECT_EQ(load(*second, peer).size(), 2u);
  second = std::unexpected(CoreError::storage("closed"));

  // Both earlier stores are gone by now, so this open starts afresh and finds what each of them
  // wrote.
  MessageStore reopened = open_store();
  EXPECT_EQ(load(reopened, peer).size(), 2u);
}

TEST_F(MessageStoreTest, OpenCreatesMissingFoldersAndReportsFailures) {
  // None of the folders on this path exists yet, so opening has to create the parents and not just
  // the last one.
  MessageStore nested = open_store(0x11, {}, root_ / "a" / "b" / "messages.db");
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "messages.db"));

  // The temporary stream closes at the end of the statement, so a regular file is in place where
  // the store expects a folder.
  std::ofstream(root_ / "plain-file") << "not a folder";
  auto refused = MessageStore::open(root_ / "plain-file", key_of(0x11));
  ASSERT_FALSE(refused.has_value());
  // Compares the start of the message only, as the rest is the cause of the failure and may differ
  // between systems.
  EXPECT_TRUE(refused.error().to_string().starts_with("storage error: failed to open database: "))
      << refused.error();
}

}  // namespace
}  // namespace tavoku::core
