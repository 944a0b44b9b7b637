#pragma once

// A thin owner of one LMDB environment: shared per folder within the
// process, read transactions that may run on any thread, and write
// transactions that grow the memory map instead of failing when it is full.

#include <lmdb.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core::lmdb {

// LMDB's text for a return code ("MDB_MAP_FULL: Environment mapsize limit
// reached", or the system's text for an errno value).
std::string error_text(int rc);

// A failed LMDB call and the text that names the operation, which becomes
// the front of the caller's error message.
struct Failure {
  int rc = 0;
  std::string_view context;
};

template <class T>
using TxnResult = std::expected<T, Failure>;

inline MDB_val to_val(ByteView bytes) {
  return {bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}
inline ByteView to_view(const MDB_val& val) {
  return {static_cast<const std::uint8_t*>(val.mv_data), val.mv_size};
}

class Env;

// A read-only snapshot, aborted when it goes out of scope. It keeps the map
// from being resized under it.
class ReadTxn {
 public:
  ReadTxn(ReadTxn&& other) noexcept
      : gate_(std::move(other.gate_)), txn_(std::exchange(other.txn_, nullptr)) {}
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  MDB_txn* get() const { return txn_; }

 private:
  friend class Env;
  ReadTxn(std::shared_lock<std::shared_mutex> gate, MDB_txn* txn)
      : gate_(std::move(gate)), txn_(txn) {}
  std::shared_lock<std::shared_mutex> gate_;
  MDB_txn* txn_;
};

// A cursor over one tree within a transaction, closed with it.
class Cursor {
 public:
  static std::expected<Cursor, int> open(MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cursor = nullptr;
    if (const int rc = mdb_cursor_open(txn, dbi, &cursor); rc != MDB_SUCCESS) {
      return std::unexpected(rc);
    }
    return Cursor(cursor);
  }
  Cursor(Cursor&& other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
  Cursor& operator=(Cursor&&) = delete;
  ~Cursor() {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
  }

  // Positions the cursor; returns MDB_SUCCESS, MDB_NOTFOUND or an error.
  int get(MDB_val& key, MDB_val& value, MDB_cursor_op op) {
    return mdb_cursor_get(cursor_, &key, &value, op);
  }
  // Moves to the first key at or after `key`.
  int seek(ByteView key, MDB_val& found_key, MDB_val& value) {
    found_key = to_val(key);
    return mdb_cursor_get(cursor_, &found_key, &value, MDB_SET_RANGE);
  }
  int del() { return mdb_cursor_del(cursor_, 0); }

 private:
  explicit Cursor(MDB_cursor* cursor) : cursor_(cursor) {}
  MDB_cursor* cursor_;
};

class Env {
 public:
  // The environment of `folder` (created when missing), opened here or
  // shared with whoever in this process has it open already. LMDB forbids
  // opening one environment twice in a process: closing the second copy
  // would drop the first one's file locks. On failure, the text says why.
  static std::expected<std::shared_ptr<Env>, std::string> open(const std::filesystem::path& folder,
                                                               std::uint64_t initial_map_bytes);

  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env();

  // Opens (creating when absent) a named tree.
  TxnResult<MDB_dbi> open_tree(const char* name, std::string_view context);

  std::expected<ReadTxn, int> begin_read() const;

  // Runs body(MDB_txn*) -> TxnResult<T> in a write transaction and commits.
  // When the map is full the transaction is dropped, the map grown and the
  // body run again from the start, so the body must only touch the
  // transaction. Writers take turns; readers go on meanwhile. A commit
  // failure is reported with `commit_context`.
  template <class Body>
  auto write(std::string_view commit_context, Body&& body) -> std::invoke_result_t<Body&, MDB_txn*>;

  // The address space reserved right now.
  std::uint64_t map_size() const;

 private:
  explicit Env(MDB_env* env, std::string key) : env_(env), registry_key_(std::move(key)) {}
  friend struct EnvRegistry;

  // Enlarges the map once no transaction of this process is open; a writer
  // that already grew it while we waited counts as done.
  int grow(std::size_t seen_map_size);
  // Takes on the map size another process grew the database to.
  int adopt_map_size() const;
  int begin_write(std::shared_lock<std::shared_mutex>& gate, MDB_txn** txn);
  // The map size; the caller holds the gate.
  std::size_t current_map_size() const;

  MDB_env* env_;
  std::string registry_key_;
  std::mutex write_mutex_;
  // Held shared by every open transaction and exclusively while the map is
  // resized: LMDB requires that no transaction is active in the process then.
  mutable std::shared_mutex gate_;
};

template <class Body>
auto Env::write(std::string_view commit_context, Body&& body)
    -> std::invoke_result_t<Body&, MDB_txn*> {
  // A map can only be grown so often before the disk or the address space
  // gives out; the last MDB_MAP_FULL is then passed on.
  constexpr int kMaxGrowths = 24;
  std::lock_guard writer(write_mutex_);
  for (int growths = 0;; ++growths) {
    std::shared_lock gate(gate_);
    MDB_txn* txn = nullptr;
    if (const int rc = begin_write(gate, &txn); rc != MDB_SUCCESS) {
      return std::unexpected(Failure{rc, commit_context});
    }
    const std::size_t map_before = current_map_size();
    auto result = body(txn);
    int rc = MDB_SUCCESS;
    if (result) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
      rc = result.error().rc;
    }
    if (rc == MDB_MAP_FULL && growths < kMaxGrowths) {
      gate.unlock();
      if (const int grow_rc = grow(map_before); grow_rc != MDB_SUCCESS) {
        return std::unexpected(Failure{grow_rc, result ? commit_context : result.error().context});
      }
      continue;
    }
    if (!result) return result;
    if (rc != MDB_SUCCESS) return std::unexpected(Failure{rc, commit_context});
    return result;
  }
}

}  // namespace tavoku::core::lmdb
