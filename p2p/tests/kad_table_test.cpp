// The Kademlia state kept apart from the network: keys and distances, the
// routing table, the record store and the lookup's bookkeeping.

#include <gtest/gtest.h>

#include <algorithm>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/kad/lookup.hpp"
#include "tavoku/p2p/protocols/kad/record_store.hpp"
#include "tavoku/p2p/protocols/kad/routing_table.hpp"

namespace tavoku::p2p::kad {
namespace {

using core::Bytes;

PeerId random_peer() {
  return PeerId::from_public_key(core::random_array<core::kPublicKeyLen>());
}

Bytes text_bytes(std::string_view text) {
  const auto view = core::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Peers whose key shares exactly `shared` leading bits with local's.
std::vector<PeerId> peers_in_bucket(const PeerId& local, unsigned shared, std::size_t count) {
  const Key local_key = Key::from_peer(local);
  std::vector<PeerId> out;
  while (out.size() < count) {
    PeerId peer = random_peer();
    if (Key::from_peer(peer).common_prefix_length(local_key) == shared) out.push_back(peer);
  }
  return out;
}

// An oracle for the distance order, written apart from Key::distance.
bool nearer(const Key& target, const PeerId& a, const PeerId& b) {
  const auto& t = target.digest();
  const auto x = Key::from_peer(a).digest();
  const auto y = Key::from_peer(b).digest();
  for (std::size_t i = 0; i < t.size(); ++i) {
    const int dx = x[i] ^ t[i];
    const int dy = y[i] ^ t[i];
    if (dx != dy) return dx < dy;
  }
  return false;
}

TEST(KadKey, IsTheSha256OfTheBytesAndMeasuresSharedPrefixes) {
  // FIPS 180-2's "abc" vector.
  EXPECT_EQ(core::to_hex(Key::from_bytes(text_bytes("abc")).digest()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Key::Digest zero{};
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    unsigned shared;
  };
  const Case cases[] = {{0, 0x80, 0}, {0, 0x01, 7}, {1, 0x40, 9}, {31, 0x01, 255}};
  for (const auto& c : cases) {
    Key::Digest other{};
    other[c.byte] = c.value;
    EXPECT_EQ(Key::from_digest(zero).common_prefix_length(Key::from_digest(other)), c.shared);
  }
  EXPECT_EQ(Key::from_digest(zero).common_prefix_length(Key::from_digest(zero)), 256u);
}

TEST(KadRoutingTable, AFullBucketKeepsConnectedPeersAndMakesWayForNewOnesOverStaleOnes) {
  const PeerId local = random_peer();
  RoutingTable table(local, 4);
  const auto peers = peers_in_bucket(local, 0, 6);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(table.insert(peers[i], {}, true), InsertResult::Inserted);
  EXPECT_EQ(table.insert(peers[4], {}, true), InsertResult::BucketFull);
  EXPECT_EQ(table.find(peers[4]), nullptr);
  EXPECT_EQ(table.insert(peers[0], {}, true), InsertResult::Updated);
  EXPECT_EQ(table.size(), 4u);

  // The first stale entry goes, and only for a newcomer.
  table.set_connected(peers[2], false);
  table.set_connected(peers[3], false);
  EXPECT_EQ(table.insert(peers[4], {}, true), InsertResult::Replaced);
  EXPECT_EQ(table.find(peers[2]), nullptr);
  EXPECT_NE(table.find(peers[3]), nullptr);
  EXPECT_EQ(table.insert(peers[5], {}, false), InsertResult::Replaced);
  EXPECT_EQ(table.find(peers[3]), nullptr);
  EXPECT_EQ(table.size(), 4u);
  // Least recently seen first.
  std::vector<PeerId> order;
  for (const auto& entry : table.bucket(0))
    order.push_back(entry.peer);
  EXPECT_EQ(order, (std::vector<PeerId>{peers[1], peers[0], peers[4], peers[5]}));

  EXPECT_EQ(table.insert(local, {}, true), InsertResult::IsSelf);
  // Other buckets are unaffected by bucket 0 being full.
  const auto near = peers_in_bucket(local, 3, 1);
  EXPECT_EQ(table.insert(near[0], {}, true), InsertResult::Inserted);
}

TEST(KadRoutingTable, ReturnsTheNearestPeersInDistanceOrder) {
  const PeerId local = random_peer();
  RoutingTable table(local, 20);
  std::vector<PeerId> inserted;
  for (int i = 0; i < 300; ++i) {
    const PeerId peer = random_peer();
    if (table.insert(peer, {}, true) == InsertResult::Inserted) inserted.push_back(peer);
  }
  ASSERT_EQ(table.size(), inserted.size());
  for (int round = 0; round < 5; ++round) {
    const Key target = Key::from_peer(random_peer());
    auto expected = inserted;
    std::sort(expected.begin(), expected.end(),
              [&](const PeerId& a, const PeerId& b) { return nearer(target, a, b); });
    expected.erase(expected.begin() + 20, expected.end());
    std::vector<PeerId> got;
    for (const auto& entry : table.closest(target, 20))
      got.push_back(entry.peer);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(table.closest(table.local_key(), 1000).size(), inserted.size());
}

TEST(KadRoutingTable, KeepsTheNewestAddressesOfAPeer) {
  const PeerId local = random_peer();
  RoutingTable table(local);
  const PeerId peer = random_peer();
  std::vector<Multiaddr> addresses;
  for (int i = 1; i <= 40; ++i)
    addresses.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(i)));
  table.insert(peer, addresses, true);
  const auto* entry = table.find(peer);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->addresses.size(), RoutingTable::kMaxAddresses);
  EXPECT_EQ(entry->addresses.back(), addresses.back());
  EXPECT_TRUE(table.remove(peer));
  EXPECT_TRUE(table.empty());
}

TEST(KadRecordStore, RefusesRecordsPastItsLimits) {
  const auto now = Clock::now();
  const auto later = now + std::chrono::hours(1);
  StoreLimits limits;
  limits.max_records = 3;
  limits.max_total_bytes = 2 * (1 + 65536) + 100;
  RecordStore store(random_peer(), limits);
  auto record = [&](std::string_view key, std::size_t size) {
    return StoredRecord{text_bytes(key), Bytes(size, 7), std::nullopt, later};
  };
  EXPECT_TRUE(store.put(record("a", 65536)));
  auto too_large = store.put(record("b", 65537));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), Errc::TooLarge);
  EXPECT_TRUE(store.put(record("b", 65536)));
  EXPECT_TRUE(store.put(record("c", 10)));
  auto full = store.put(record("d", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), Errc::LimitReached);
  // Replacing a key takes no new place, only bytes.
  EXPECT_TRUE(store.put(record("c", 13)));
  auto over_budget = store.put(record("c", 65536));
  ASSERT_FALSE(over_budget);
  EXPECT_EQ(over_budget.error().code(), Errc::LimitReached);
  EXPECT_EQ(store.get(text_bytes("c"), now)->value.size(), 13u);
  EXPECT_EQ(store.total_bytes(), 3 + 65536 * 2 + 13);
  store.remove(text_bytes("a"));
  EXPECT_TRUE(store.put(record("d", 1)));
  EXPECT_EQ(store.record_count(), 3u);
}

TEST(KadRecordStore, ForgetsExpiredRecordsAndProviders) {
  const auto now = Clock::now();
  RecordStore store(random_peer());
  ASSERT_TRUE(store.put(StoredRecord{text_bytes("old"), text_bytes("v"), std::nullopt, now}));
  ASSERT_TRUE(store.put(
      StoredRecord{text_bytes("new"), text_bytes("v"), std::nullopt, now + std::chrono::hours(1)}));
  ASSERT_TRUE(store.add_provider(ProviderRecord{text_bytes("cid"), random_peer(), now}));
  EXPECT_EQ(store.get(text_bytes("old"), now), nullptr);
  EXPECT_NE(store.get(text_bytes("new"), now), nullptr);
  EXPECT_TRUE(store.providers(text_bytes("cid"), now).empty());
  store.sweep(now);
  EXPECT_EQ(store.record_count(), 1u);
  EXPECT_EQ(store.provider_key_count(), 0u);
  EXPECT_EQ(store.total_bytes(), 4u);
}

TEST(KadRecordStore, KeepsTheProvidersNearestTheKey) {
  const auto later = Clock::now() + std::chrono::hours(1);
  RecordStore store(random_peer());
  const Bytes key = text_bytes("cid");
  std::vector<PeerId> all;
  for (int i = 0; i < 30; ++i) {
    all.push_back(random_peer());
    ASSERT_TRUE(store.add_provider(ProviderRecord{key, all.back(), later}));
  }
  // Announcing again refreshes, it does not add.
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, all.front(), later}));
  const Key target = Key::from_bytes(key);
  std::sort(all.begin(), all.end(),
            [&](const PeerId& a, const PeerId& b) { return nearer(target, a, b); });
  all.erase(all.begin() + 20, all.end());
  EXPECT_EQ(store.providers(key, Clock::now()), all);
}

TEST(KadRecordStore, BoundsTheKeysThisHostProvides) {
  const auto later = Clock::now() + std::chrono::hours(1);
  const PeerId local = random_peer();
  StoreLimits limits;
  limits.max_provided_keys = 2;
  limits.max_records = 4;
  RecordStore store(local, limits);
  EXPECT_TRUE(store.add_provider(ProviderRecord{text_bytes("1"), local, later}));
  EXPECT_TRUE(store.add_provider(ProviderRecord{text_bytes("2"), local, later}));
  auto third = store.add_provider(ProviderRecord{text_bytes("3"), local, later});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), Errc::LimitReached);
  EXPECT_EQ(store.provided_count(), 2u);
  // Others still announce, up to the count of keys.
  EXPECT_TRUE(store.add_provider(ProviderRecord{text_bytes("3"), random_peer(), later}));
  EXPECT_TRUE(store.add_provider(ProviderRecord{text_bytes("4"), random_peer(), later}));
  auto fifth = store.add_provider(ProviderRecord{text_bytes("5"), random_peer(), later});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code(), Errc::LimitReached);
  // A provided key we are in already is not a new one.
  EXPECT_TRUE(store.add_provider(ProviderRecord{text_bytes("1"), local, later}));
}

TEST(KadLookup, AsksAlphaAtATimeAndEndsWhenTheNearestKHaveAnswered) {
  const PeerId local = random_peer();
  const Key target = Key::from_peer(random_peer());
  std::vector<PeerId> peers;
  for (int i = 0; i < 8; ++i)
    peers.push_back(random_peer());
  std::sort(peers.begin(), peers.end(),
            [&](const PeerId& a, const PeerId& b) { return nearer(target, a, b); });
  Lookup lookup(local, target, 3, 2);
  for (auto it = peers.rbegin(); it != peers.rend(); ++it)
    lookup.add(*it, {});
  lookup.add(local, {});

  auto first = lookup.next();
  auto second = lookup.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->peer, peers[0]);
  EXPECT_EQ(second->peer, peers[1]);
  EXPECT_FALSE(lookup.next()) << "more than alpha in flight";
  lookup.failed(peers[0]);
  auto third = lookup.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->peer, peers[2]);
  lookup.succeeded(peers[1]);
  auto fourth = lookup.next();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->peer, peers[3]);
  EXPECT_FALSE(lookup.finished());
  lookup.succeeded(peers[2]);
  lookup.succeeded(peers[3]);
  // peers[1..3] are the three nearest that did not fail: done, although
  // four farther ones were never asked.
  EXPECT_TRUE(lookup.finished());
  EXPECT_FALSE(lookup.next());
  std::vector<PeerId> answered;
  for (const auto& c : lookup.closest_succeeded())
    answered.push_back(c.peer);
  EXPECT_EQ(answered, (std::vector<PeerId>{peers[1], peers[2], peers[3]}));
}

TEST(KadLookup, CountsHopsFromOurOwnTableKeepingTheShortestPath) {
  const PeerId local = random_peer();
  Lookup lookup(local, Key::from_peer(random_peer()), 20, 3);
  const PeerId seed = random_peer();
  const PeerId named = random_peer();
  const PeerId twice = random_peer();
  lookup.add(seed, {});
  lookup.add(named, {}, 2);
  lookup.add(twice, {}, 4);
  lookup.add(twice, {}, 3);  // heard of again by a nearer route
  lookup.add(twice, {}, 5);
  EXPECT_EQ(lookup.hops_of(seed), 1U);
  EXPECT_EQ(lookup.hops_of(named), 2U);
  EXPECT_EQ(lookup.hops_of(twice), 3U);
  EXPECT_EQ(lookup.hops_of(random_peer()), 0U);
}

TEST(KadLookup, EndsWhenNobodyIsLeftAndStaysBounded) {
  const PeerId local = random_peer();
  Lookup empty(local, Key::from_peer(local), 20, 3);
  EXPECT_TRUE(empty.finished());

  Lookup lookup(local, Key::from_peer(random_peer()), 20, 3);
  const PeerId only = random_peer();
  lookup.add(only, {});
  ASSERT_TRUE(lookup.next());
  EXPECT_FALSE(lookup.finished());
  lookup.failed(only);
  EXPECT_TRUE(lookup.finished());

  // Answers full of made-up peers cannot grow the lookup without bound.
  Lookup flooded(local, Key::from_peer(random_peer()), 20, 3);
  for (std::size_t i = 0; i < Lookup::kMaxCandidates * 3; ++i)
    flooded.add(random_peer(), {});
  std::size_t asked = 0;
  while (auto c = flooded.next()) {
    flooded.failed(c->peer);
    ++asked;
  }
  EXPECT_EQ(asked, Lookup::kMaxCandidates);
  EXPECT_TRUE(flooded.finished());
}

}  // namespace
}  // namespace tavoku::p2p::kad
