// The message store on LMDB next to the same store on SQLite, run side by
// side: the same 72-byte keys, the same sealed values and the same crypto
// on both, so the difference is the storage engine. SQLite runs in WAL mode
// with synchronous=FULL, the setting under which a returned commit is on
// disk, as ours is. Each engine holds one conversation of 100,000 messages
// among a few smaller ones.
//
//   store message   one durable insert after the newest message
//   load newest     the newest 100 messages, opened, decoded, oldest first
//   delete scan     delete by content id of the newest message of the
//                   conversation, found by walking its keys from the oldest
//
// The ratio table at the end is SQLite's time over ours.

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavoku/core/codec.hpp"
#include "tavoku/core/message_store.hpp"

namespace {

using namespace tavoku::core;
namespace fs = std::filesystem;

// With the other peers' 8 x 2,000 messages, each engine starts with 116,000 rows.
constexpr std::size_t kConversation = 100'000;
constexpr std::size_t kOtherPeers = 8;
constexpr std::size_t kOtherMessages = 2'000;
constexpr std::uint64_t kFirstTimestampMs = 1'700'000'000'000;
constexpr std::uint8_t kKeyFill = 0x3c;

// Returns the same key at every call. Values sealed while filling LMDB can be opened by
// MessageStore only because both are given this key.
StorageKey storage_key() {
  ByteArray<32> bytes{};
  bytes.fill(kKeyFill);
  return StorageKey(bytes);
}

ByteArray<32> peer_of(std::uint8_t fill) {
  ByteArray<32> p{};
  p.fill(fill);
  return p;
}

// The other peers are filled with 0x10 to 0x17, so this conversation sorts after all of theirs.
const ByteArray<32> kPeer = peer_of(0x80);

// Depends on index alone, so a benchmark can rebuild a stored message without reading it back. The
// index goes into the content id low byte first: 99,999 (0x1869f) gives 9f 86 01. Its content is
// 13 + 100 + 39 = 152 bytes long.
StoredMessageRecord record(std::uint64_t index) {
  StoredMessageRecord r;
  for (std::size_t i = 0; i < 8; ++i)
    r.content_id[i] = static_cast<std::uint8_t>(index >> (8 * i));
  // A typical chat line: a hundred-odd bytes.
  r.content = "message " + std::to_string(index) + std::string(100 + index % 60, 'x');
  r.timestamp_ms = kFirstTimestampMs + index;
  r.sender_pubkey = kPeer;
  r.is_outgoing = index % 2 == 0;
  return r;
}

// Peer (32 bytes), timestamp (8), content id (32). The timestamp is big-endian so that comparing
// keys byte by byte orders a conversation by time; the SQLite queries depend on both the order and
// the offsets.
Bytes key_of(const ByteArray<32>& peer, const StoredMessageRecord& r) {
  Bytes key(peer.begin(), peer.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    key.push_back(static_cast<std::uint8_t>(r.timestamp_ms >> shift));
  key.insert(key.end(), r.content_id.begin(), r.content_id.end());
  return key;
}

// Sealing runs on every SQLite insert, so it is part of that engine's measured time. The static
// key is built once.
Bytes sealed(const StoredMessageRecord& r) {
  static const StorageKey key = storage_key();
  return *store_seal(key, codec::encode(r));
}

// Every message of the data set, in the order it is loaded.
template <class F>
void for_each_message(F&& f) {
  for (std::size_t i = 0; i < kConversation; ++i)
    f(kPeer, record(i));
  // These reuse indexes, and so content ids, from the big conversation; the peer at the front
  // keeps the keys distinct.
  for (std::size_t p = 0; p < kOtherPeers; ++p) {
    for (std::size_t i = 0; i < kOtherMessages; ++i)
      f(peer_of(static_cast<std::uint8_t>(0x10 + p)), record(i));
  }
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// Fills the folder in one transaction: a hundred thousand separate durable
// writes would take minutes and measure nothing the benchmarks don't.
void fill_lmdb(const fs::path& folder) {
  fs::create_directories(folder);
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "mdb_env_create");
  // Needed for a named database such as "messages", and has to be set before the environment is
  // opened.
  check(mdb_env_set_maxdbs(env, 8), "mdb_env_set_maxdbs");
  // An upper limit of 1 GiB on the data; a put that needed more would fail.
  check(mdb_env_set_mapsize(env, std::size_t{1} << 30), "mdb_env_set_mapsize");
  check(mdb_env_open(env, folder.c_str(), 0, 0600), "mdb_env_open");
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  MDB_dbi dbi = 0;
  // The name has to be the one MessageStore reads, or the benchmarks would find no messages.
  check(mdb_dbi_open(txn, "messages", MDB_CREATE, &dbi), "mdb_dbi_open");
  for_each_message([&](const ByteArray<32>& peer, const StoredMessageRecord& r) {
    Bytes key = key_of(peer, r);
    Bytes value = sealed(r);
    MDB_val k{key.size(), key.data()};
    MDB_val v{value.size(), value.data()};
    // LMDB copies key and value into its pages, so the local buffers may go once this returns.
    check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
  });
  check(mdb_txn_commit(txn), "mdb_txn_commit");
  // LMDB must not have one environment open twice in a process, so this handle closes before
  // MessageStore opens the folder.
  mdb_env_close(env);
}

// The same operations as MessageStore, on one SQLite table ordered by the
// same keys.
class SqliteStore {
 public:
  explicit SqliteStore(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) fail("open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID keeps the rows themselves in key order, in a single tree. The table must exist
    // before the statements below are prepared against it.
    exec(
        "CREATE TABLE IF NOT EXISTS messages (key BLOB PRIMARY KEY, value BLOB NOT NULL) "
        "WITHOUT ROWID");
    insert_ = prepare("INSERT OR REPLACE INTO messages (key, value) VALUES (?1, ?2)");
    // The bare 32-byte peer is a prefix of its 72-byte keys and so sorts before them all.
    // Descending order with a limit reads only the newest end of the range.
    newest_ = prepare(
        "SELECT value FROM messages WHERE key >= ?1 AND key < ?2 ORDER BY key DESC LIMIT ?3");
    // substr counts from 1, so byte 41 is the first after peer and timestamp. A condition on the
    // middle of the key can't be used to seek, which is what makes this walk the conversation from
    // its oldest key.
    by_content_id_ = prepare(
        "SELECT key, value FROM messages WHERE key >= ?1 AND key < ?2 "
        "AND substr(key, 41, 32) = ?3 ORDER BY key");
    delete_ = prepare("DELETE FROM messages WHERE key = ?1");
  }
  ~SqliteStore() {
    // Statements go before the connection; finalizing a null one does nothing.
    for (auto* s : {insert_, newest_, by_content_id_, delete_})
      sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void fill() {
    exec("BEGIN");
    for_each_message(
        [&](const ByteArray<32>& peer, const StoredMessageRecord& r) { put(peer, r); });
    exec("COMMIT");
  }

  // Called outside a transaction, so each insert commits by itself and is on disk on return; fill
  // wraps the same put in one transaction.
  void store_message(const ByteArray<32>& peer, const StoredMessageRecord& r) { put(peer, r); }

  std::vector<StoredMessageRecord> load_messages(const ByteArray<32>& peer, std::size_t limit) {
    const Bytes upper = upper_bound(peer);
    // SQLITE_STATIC means SQLite keeps only the pointer; peer and upper both outlive the stepping
    // below.
    sqlite3_bind_blob(newest_, 1, peer.data(), static_cast<int>(peer.size()), SQLITE_STATIC);
    sqlite3_bind_blob(newest_, 2, upper.data(), static_cast<int>(upper.size()), SQLITE_STATIC);
    sqlite3_bind_int64(newest_, 3, static_cast<sqlite3_int64>(limit));
    std::vector<StoredMessageRecord> out;
    while (sqlite3_step(newest_) == SQLITE_ROW) {
      // A value that can't be opened or decoded is left out, so the result may be shorter than
      // limit.
      if (auto r = open_value(newest_, 0)) out.push_back(std::move(*r));
    }
    sqlite3_reset(newest_);
    std::reverse(out.begin(), out.end());
    return out;
  }

  bool delete_message(const ByteArray<32>& peer, const ByteArray<32>& content_id) {
    // Takes the write lock before the search, so nothing can change between finding the row and
    // deleting it.
    exec("BEGIN IMMEDIATE");
    const Bytes upper = upper_bound(peer);
    sqlite3_bind_blob(by_content_id_, 1, peer.data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(by_content_id_, 2, upper.data(), static_cast<int>(upper.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(by_content_id_, 3, content_id.data(), 32, SQLITE_STATIC);
    std::optional<Bytes> found;
    while (!found && sqlite3_step(by_content_id_) == SQLITE_ROW) {
      auto r = open_value(by_content_id_, 1);
      // The id in the key only picks the candidate; the one inside the sealed record has to agree
      // as well.
      if (r && r->content_id == content_id) {
        const auto* k = static_cast<const std::uint8_t*>(sqlite3_column_blob(by_content_id_, 0));
        // Copied because SQLite's pointer dies with the reset below, and the delete needs the key
        // after it.
        found = Bytes(k, k + sqlite3_column_bytes(by_content_id_, 0));
      }
    }
    sqlite3_reset(by_content_id_);
    if (found) {
      sqlite3_bind_blob(delete_, 1, found->data(), static_cast<int>(found->size()), SQLITE_STATIC);
      if (sqlite3_step(delete_) != SQLITE_DONE) fail("delete");
      sqlite3_reset(delete_);
    }
    exec("COMMIT");
    return found.has_value();
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // sqlite3_errmsg describes the connection's latest call, so fail has to come straight after
    // the one that failed.
    throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sql);
    return stmt;
  }
  // The peer plus one, read as a big-endian number, used as the exclusive end of its key range.
  // For kPeer only the last byte changes, to 0x81; a peer ending in 10 ff carries and ends in 11
  // 00.
  static Bytes upper_bound(const ByteArray<32>& peer) {
    Bytes upper(peer.begin(), peer.end());
    for (std::size_t i = upper.size(); i-- > 0;) {
      if (++upper[i] != 0) break;
    }
    return upper;
  }
  // Gives nothing when the value fails to open or to decode. The blob is read in place, so this
  // must run before the statement is stepped or reset.
  std::optional<StoredMessageRecord> open_value(sqlite3_stmt* stmt, int column) {
    const auto* v = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
    auto plain =
        store_open(key_, ByteView(v, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    if (!plain) return std::nullopt;
    auto r = codec::decode<StoredMessageRecord>(*plain);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Storing a record with a key already present replaces the row. The bound buffers are locals, so
  // every call binds anew before stepping.
  void put(const ByteArray<32>& peer, const StoredMessageRecord& r) {
    const Bytes key = key_of(peer, r);
    const Bytes value = sealed(r);
    sqlite3_bind_blob(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* newest_ = nullptr;
  sqlite3_stmt* by_content_id_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  StorageKey key_ = storage_key();
};

// Both stores, filled once and shared by every benchmark of the run.
struct Stores {
  fs::path root;
  std::optional<MessageStore> lmdb;
  std::optional<SqliteStore> sqlite;
  // The first index after the loaded conversation. Both engines draw from it, so one engine's
  // indexes may have gaps, but each insert is newer than everything stored before it.
  std::uint64_t next_index = kConversation;

  Stores() {
    char tmpl[] = "/var/tmp/tavoku-store-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    fill_lmdb(root / "messages.db");
    // Opens the folder just filled, with the same key that sealed its values.
    auto opened = MessageStore::open(root / "messages.db", storage_key());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    lmdb.emplace(std::move(*opened));
    sqlite.emplace(root / "messages.sqlite");
    sqlite->fill();
  }
  ~Stores() {
    // Both engines close their files before the folder is removed.
    lmdb.reset();
    sqlite.reset();
    fs::remove_all(root);
  }
};

// Built on first use, so the long fill happens only if a benchmark runs, and before its timed loop
// starts.
Stores& stores() {
  static Stores s;
  return s;
}

enum class Engine { kLmdb, kSqlite };

void BM_StoreMessage(benchmark::State& state, Engine engine) {
  auto& s = stores();
  for (auto _ : state) {
    // Building the record is timed for both engines alike.
    const StoredMessageRecord r = record(s.next_index++);
    if (engine == Engine::kLmdb) {
      if (!s.lmdb->store_message(kPeer, r)) state.SkipWithError("store failed");
    } else {
      s.sqlite->store_message(kPeer, r);
    }
  }
}

void BM_LoadNewest100(benchmark::State& state, Engine engine) {
  auto& s = stores();
  for (auto _ : state) {
    std::size_t n = 0;
    if (engine == Engine::kLmdb) {
      n = s.lmdb->load_messages(kPeer, 100)->size();
    } else {
      n = s.sqlite->load_messages(kPeer, 100).size();
    }
    // Also catches records that failed to open, since those would leave fewer than 100.
    if (n != 100) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
}

void BM_DeleteScan(benchmark::State& state, Engine engine) {
  auto& s = stores();
  // The newest of the original messages: its key is the last one the walk
  // over the conversation's keys reaches before the appended ones.
  const StoredMessageRecord target = record(kConversation - 1);
  for (auto _ : state) {
    bool deleted = false;
    if (engine == Engine::kLmdb) {
      // An error counts as nothing deleted and is reported below.
      deleted = s.lmdb->delete_message(kPeer, target.content_id, std::nullopt).value_or(false);
    } else {
      deleted = s.sqlite->delete_message(kPeer, target.content_id);
    }
    if (!deleted) state.SkipWithError("nothing deleted");
    // Puts the message back untimed. The same record gives the same key, so the next iteration
    // walks the same distance.
    state.PauseTiming();
    if (engine == Engine::kLmdb) {
      (void)s.lmdb->store_message(kPeer, target);
    } else {
      s.sqlite->store_message(kPeer, target);
    }
    state.ResumeTiming();
  }
}

// The capture name ends up in the benchmark's name, as in BM_StoreMessage/lmdb, which the ratio
// table looks up. The unit matters too: the table prints these times under a "us" heading.
BENCHMARK_CAPTURE(BM_StoreMessage, lmdb, Engine::kLmdb)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StoreMessage, sqlite, Engine::kSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoadNewest100, lmdb, Engine::kLmdb)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoadNewest100, sqlite, Engine::kSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeleteScan, lmdb, Engine::kLmdb)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeleteScan, sqlite, Engine::kSqlite)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then SQLite's time over ours for each operation
// (the median when repetitions were asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Repetitions share a run name, so the last single run overwrites earlier ones; the median is
  // filed under that same name in its own map.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const Times t{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      if (run.run_type == Run::RT_Iteration) {
        singles_[run.run_name.str()] = t;
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = t;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %12s %12s %10s %10s\n", "operation", "lmdb (us)", "sqlite (us)", "ratio",
                "cpu ratio");
    for (const char* op : {"StoreMessage", "LoadNewest100", "DeleteScan"}) {
      const auto ours = find(std::string("BM_") + op + "/lmdb");
      const auto theirs = find(std::string("BM_") + op + "/sqlite");
      // An operation needs results from both engines; one that was filtered out or failed gets no
      // row.
      if (!ours || !theirs) continue;
      // With 300 us for SQLite and 100 us for LMDB the ratio column shows 3.00.
      std::printf("%-14s %12.1f %12.1f %10.2f %10.2f\n", op, ours->real, theirs->real,
                  theirs->real / ours->real, theirs->cpu / ours->cpu);
    }
    std::printf("ratio = sqlite time / lmdb time (above 1: ours is faster)\n");
  }

 private:
  struct Times {
    double real;
    double cpu;
  };
  // Prefers the median and falls back to the single run.
  std::optional<Times> find(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = singles_.find(name); it != singles_.end()) return it->second;
    return std::nullopt;
  }
  std::map<std::string, Times> singles_;
  std::map<std::string, Times> medians_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN so that RatioReporter can be passed in. Initialize removes
// the flags it knows from argv; any left over ends the run before the stores are built.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
