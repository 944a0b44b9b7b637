#include "lmdb_env.hpp"

#include <map>
#include <system_error>

namespace tavoku::core::lmdb {
namespace {

// The trees a store opens, with room to spare.
constexpr unsigned kMaxTrees = 8;
constexpr std::size_t kMapGranule = std::size_t{64} << 10;
// Doubling keeps the number of resizes small while the store is young;
// past this size a fixed step keeps the reservation near what is used.
constexpr std::size_t kDoublingLimit = std::size_t{1} << 30;

std::size_t round_up_map_size(std::uint64_t bytes) {
  const std::uint64_t at_least = bytes < kMapGranule ? kMapGranule : bytes;
  return static_cast<std::size_t>((at_least + kMapGranule - 1) / kMapGranule * kMapGranule);
}

}  // namespace

std::string error_text(int rc) {
  return mdb_strerror(rc);
}

// Every environment open in this process, by canonical folder path, with the
// number of handles given out. Opening and the final close both happen
// under the one mutex, so a folder is never open twice, not even for the
// moment between one owner closing it and the next opening it.
struct EnvRegistry {
  struct Entry {
    Env* env;
    std::size_t users;
  };
  std::mutex mutex;
  std::map<std::string, Entry> open;

  static EnvRegistry& get() {
    // Never destroyed: stores held in static objects may close after exit
    // handlers have run.
    static auto* registry = new EnvRegistry;
    return *registry;
  }

  std::shared_ptr<Env> handle(Env* env) {
    return std::shared_ptr<Env>(env, [](Env* e) { get().release(e); });
  }

  void release(Env* env) {
    std::lock_guard lock(mutex);
    auto it = open.find(env->registry_key_);
    if (it == open.end() || --it->second.users > 0) return;
    open.erase(it);
    delete env;
  }

  std::expected<std::shared_ptr<Env>, std::string> acquire(const std::filesystem::path& folder,
                                                           std::uint64_t initial_map_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::string key = canonical.string();

    std::lock_guard lock(mutex);
    if (auto it = open.find(key); it != open.end()) {
      ++it->second.users;
      return handle(it->second.env);
    }

    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != MDB_SUCCESS) return std::unexpected(error_text(rc));
    rc = mdb_env_set_maxdbs(env, kMaxTrees);
    // LMDB raises a map smaller than the data already written to fit it.
    if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(env, round_up_map_size(initial_map_bytes));
    // MDB_NOTLS: a read transaction may be started on one thread and
    // finished on another, and threads need not each own a reader slot.
    // Sync on commit stays on, so a returned write is on disk.
    if (rc == MDB_SUCCESS) rc = mdb_env_open(env, key.c_str(), MDB_NOTLS, 0600);
    if (rc == MDB_SUCCESS) {
      // Reader slots left behind by a process that died are freed here, so
      // they cannot pin old pages for ever.
      int dead = 0;
      rc = mdb_reader_check(env, &dead);
    }
    if (rc != MDB_SUCCESS) {
      mdb_env_close(env);
      return std::unexpected(error_text(rc));
    }
    auto* owned = new Env(env, key);
    open.emplace(std::move(key), Entry{owned, 1});
    return handle(owned);
  }
};

std::expected<std::shared_ptr<Env>, std::string> Env::open(const std::filesystem::path& folder,
                                                           std::uint64_t initial_map_bytes) {
  return EnvRegistry::get().acquire(folder, initial_map_bytes);
}

Env::~Env() {
  mdb_env_close(env_);
}

TxnResult<MDB_dbi> Env::open_tree(const char* name, std::string_view context) {
  // Opening a tree goes through the writer's turn: LMDB allows only one
  // transaction at a time in the process to open trees.
  return write(context, [&](MDB_txn* txn) -> TxnResult<MDB_dbi> {
    MDB_dbi dbi = 0;
    if (const int rc = mdb_dbi_open(txn, name, MDB_CREATE, &dbi); rc != MDB_SUCCESS) {
      return std::unexpected(Failure{rc, context});
    }
    return dbi;
  });
}

std::expected<ReadTxn, int> Env::begin_read() const {
  std::shared_lock gate(gate_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    gate.unlock();
    rc = adopt_map_size();
    gate.lock();
    if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != MDB_SUCCESS) return std::unexpected(rc);
  return ReadTxn(std::move(gate), txn);
}

int Env::begin_write(std::shared_lock<std::shared_mutex>& gate, MDB_txn** txn) {
  int rc = mdb_txn_begin(env_, nullptr, 0, txn);
  if (rc == MDB_MAP_RESIZED) {
    gate.unlock();
    rc = adopt_map_size();
    gate.lock();
    if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env_, nullptr, 0, txn);
  }
  return rc;
}

int Env::grow(std::size_t seen_map_size) {
  std::unique_lock gate(gate_);
  const std::size_t now = current_map_size();
  if (now != seen_map_size) return MDB_SUCCESS;
  const std::size_t step = now < kDoublingLimit ? now : kDoublingLimit;
  return mdb_env_set_mapsize(env_, round_up_map_size(now + step));
}

int Env::adopt_map_size() const {
  std::unique_lock gate(gate_);
  // Size 0 takes the size recorded in the database by the other process.
  return mdb_env_set_mapsize(env_, 0);
}

std::size_t Env::current_map_size() const {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

std::uint64_t Env::map_size() const {
  std::shared_lock gate(gate_);
  return current_map_size();
}

}  // namespace tavoku::core::lmdb
