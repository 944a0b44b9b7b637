// Where a registry call spends its time, each next to the library call it
// is built on (ours / theirs is the overhead of our layers):
//   - a signed call's check (window, Ed25519, replay cache) beside
//     libsodium's bare verification of the same signature;
//   - a lookup through RegistryService::handle (routing, JSON reply,
//     storage interface) beside one bare SQLite prepared-statement query.
// The HTTP side is measured end to end by bench/registry_load.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include "tavoku/core/clock.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/signature_check.hpp"
#include "tavoku/registry/sqlite_storage.hpp"

namespace {

using namespace tavoku;
using namespace tavoku::registry;

// The constructor does the signing up front, so timed loops only verify. Entry 0 has the text
// "get_friends:user0:1700000000" and its signature as hex. pubkey is derived from id, so id has to
// stay declared before it.
struct SignedCalls {
  core::Identity id = core::Identity::generate();
  std::string pubkey = id.public_key_hex();
  std::int64_t now = 1'700'000'000;
  // Distinct texts: each signature may pass the replay cache once.
  std::vector<std::pair<std::string, std::string>> calls;
  explicit SignedCalls(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto text = "get_friends:user" + std::to_string(i) + ":" + std::to_string(now);
      auto sig = core::to_hex(id.sign(core::as_bytes(text)));
      calls.emplace_back(std::move(text), std::move(sig));
    }
  }
};

constexpr std::size_t kCalls = 20000;

void BM_SignedCallCheck(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count;
  // static keeps the 20,000 signatures from being made again, while the cache below starts fresh
  // each time.
  static SignedCalls s(kCalls);
  ReplayCache replays(kCalls * 4);
  std::size_t i = 0;
  for (auto _ : state) {
    // Every text has been used once by now, so the cache must drop its entries before the list
    // starts over. prune gets a time well past the calls' own timestamp, with the timer stopped.
    if (i == s.calls.size()) {
      state.PauseTiming();
      replays.prune(s.now + 10000);
      i = 0;
      state.ResumeTiming();
    }
    const auto& [text, sig] = s.calls[i++];
    // The same value is passed for both times, so the difference the window check sees is zero.
    benchmark::DoNotOptimize(check_signed_call(replays, s.pubkey, text, sig, s.now, s.now));
  }
}
BENCHMARK(BM_SignedCallCheck);

void BM_LibsodiumVerify(benchmark::State& state) {
  static SignedCalls s(kCalls);
  std::size_t i = 0;
  for (auto _ : state) {
    // No replay cache is involved here, so the list can simply wrap round.
    const auto& [text, sig_hex] = s.calls[i++ % s.calls.size()];
    // Hex decoding stays inside the timed loop, since the signed-call check is handed its
    // signature as hex too.
    const auto sig = *core::from_hex_array<64>(sig_hex);
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), s.id.public_key().data()));
  }
}
BENCHMARK(BM_LibsodiumVerify);

// Fixed at the same instant as SignedCalls::now, in milliseconds instead of seconds.
class StillClock final : public core::Clock {
 public:
  std::uint64_t now_ms() const override { return 1'700'000'000'000; }
};
class NoMail final : public Mailer {
 public:
  void send_code(const std::string&, const VerificationCode&) override {}
};
class NoSockets final : public Notifier {
 public:
  void notify(AccountId, std::string) override {}
  bool is_online(AccountId) const override { return false; }
};

constexpr int kAccounts = 10000;

// Both lookup benchmarks use this one path, and each deletes and refills it, so they must not run
// at the same time.
std::string bench_db_path() {
  return "/tmp/tavoku_registry_bench.db";
}

// Names and mail addresses are built from i and so never clash; the remaining fields are the same
// in every row.
void fill_accounts(Storage& storage) {
  for (int i = 0; i < kAccounts; ++i) {
    NewAccount a{"user" + std::to_string(i), "user" + std::to_string(i) + "@example.com",
                 std::string(64, 'a'), 1, core::Bytes(60, 1)};
    (void)storage.create_account(a);
  }
}

void BM_ServiceLookup(benchmark::State& state) {
  // A write-ahead log left by an earlier run belongs to the old database, so it goes too. Removing
  // a file that isn't there just fails, which is fine.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::remove((bench_db_path() + suffix).c_str());
  auto storage = std::move(*open_sqlite_storage(bench_db_path()));
  fill_accounts(*storage);
  StillClock clock;
  NoMail mail;
  NoSockets sockets;
  const auto secret = ServerSecret::from_bytes(core::SecretBytes<32>{});
  RegistryService service(*storage, secret, mail, sockets, clock, ServiceLimits{});
  int i = 0;
  std::string target;
  for (auto _ : state) {
    // Wraps after user9999, so every lookup asks for an account that was created.
    target = "/lookup/user" + std::to_string(i++ % kAccounts);
    benchmark::DoNotOptimize(service.handle({"GET", target, "", "127.0.0.1"}));
  }
}
BENCHMARK(BM_ServiceLookup);

void BM_SqliteLookup(benchmark::State& state) {
  {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((bench_db_path() + suffix).c_str());
    // The inner block closes this storage before the bare connection below opens the file.
    auto storage = std::move(*open_sqlite_storage(bench_db_path()));
    fill_accounts(*storage);
  }
  sqlite3* db = nullptr;
  sqlite3_open(bench_db_path().c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, username, pubkey FROM accounts WHERE username_key = ?1", -1,
                     &stmt, nullptr);
  int i = 0;
  std::string name;
  for (auto _ : state) {
    name = "user" + std::to_string(i++ % kAccounts);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so name can be reassigned while still
    // bound.
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    benchmark::DoNotOptimize(sqlite3_step(stmt));
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
    // The column text is valid only until this reset, and a statement can't be bound again without
    // it.
    sqlite3_reset(stmt);
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteLookup);

}  // namespace

BENCHMARK_MAIN();
