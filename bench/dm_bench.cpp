// Per-message cost of the direct-message path, next to the cost of one
// Ed25519 verification (ours and libsodium's), which every received message
// pays and so is the floor for receive.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <memory>

#include "tavoku/core/dm_manager.hpp"
#include "tavoku/core/ed25519.hpp"
#include "tavoku/core/envelope.hpp"

namespace {

using namespace tavoku::core;

// Moves one millisecond on at every reading, so back-to-back key exchanges
// carry strictly increasing timestamps, as they would a little apart.
class TickingClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return start_ + ++ticks_; }

 private:
  std::uint64_t start_ = now_unix_ms();
  mutable std::atomic<std::uint64_t> ticks_{0};
};

struct Pair {
  std::shared_ptr<const Clock> clock = std::make_shared<TickingClock>();
  std::shared_ptr<const Identity> alice_id = std::make_shared<const Identity>(Identity::generate());
  std::shared_ptr<const Identity> bob_id = std::make_shared<const Identity>(Identity::generate());
  DmManager alice{alice_id, clock};
  DmManager bob{bob_id, clock};

  Pair() {
    auto response = bob.handle_key_exchange_init(alice.initiate_key_exchange(bob_id->public_key()));
    (void)alice.handle_key_exchange_response(*response);
  }
};

const std::string kText(1024, 'x');

void BM_SendMessage1KiB(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto sent = p.alice.send_message(p.bob_id->public_key(), kText, std::nullopt);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_SendMessage1KiB);

void BM_ReceiveMessage1KiB(benchmark::State& state) {
  Pair p;
  // Fresh envelopes each time, made outside the timed part: a repeated one
  // would be refused as a replay.
  std::vector<SignedEnvelope> envelopes;
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = p.alice.encrypt_message(p.bob_id->public_key(), kText);
    auto envelope = *decode_envelope(*bytes);
    state.ResumeTiming();
    auto received = p.bob.receive_message(envelope);
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_ReceiveMessage1KiB);

void BM_FullKeyExchange(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto init = p.alice.initiate_key_exchange(p.bob_id->public_key());
    auto response = p.bob.handle_key_exchange_init(init);
    auto done = p.alice.handle_key_exchange_response(*response);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_FullKeyExchange);

struct Signed {
  Identity id = Identity::generate();
  Bytes message = Bytes(1100, 0x5a);
  Signature sig = id.sign(message);
};

void BM_Ed25519VerifyOurs(benchmark::State& state) {
  Signed s;
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519::verify(s.id.public_key(), s.message, s.sig));
}
BENCHMARK(BM_Ed25519VerifyOurs);

void BM_Ed25519VerifyLibsodium(benchmark::State& state) {
  Signed s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        s.sig.data(), s.message.data(), s.message.size(), s.id.public_key().data()));
  }
}
BENCHMARK(BM_Ed25519VerifyLibsodium);

}  // namespace

BENCHMARK_MAIN();
