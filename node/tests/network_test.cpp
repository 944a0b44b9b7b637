// A network of forty hosts composed as the program composes them (the same
// DHT and gossip settings), on loopback in one process: every record put by
// any host is found from the others, and a message published by any host
// reaches every subscriber. The test prints what it measured: lookup hops,
// requests and time, gossip delivery time and duplicates per message.
// TAVOKU_NETWORK_TEST_HOSTS asks for another size (20 to 120, to see how
// the figures grow; every host ends up connected to most others, so much
// more would run one process out of file descriptors).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "coro_test.hpp"
#include "hostile_peer.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/node/node_behaviour.hpp"
#include "tavoku/node/protocols.hpp"

namespace tavoku::node {
namespace {

namespace asio = boost::asio;
namespace kad = p2p::kad;
using Clock = std::chrono::steady_clock;
using p2p::testing::eventually;
using p2p::testing::sleep_for;
using std::chrono::milliseconds;

// Text that is not a number parses as 0 and is raised to 20, while 500 is lowered to 120. Only an
// unset variable gives 40.
std::size_t host_count() {
  const char* asked = std::getenv("TAVOKU_NETWORK_TEST_HOSTS");
  if (asked == nullptr) return 40;
  return std::clamp<std::size_t>(std::strtoul(asked, nullptr, 10), 20, 120);
}
const std::size_t kHosts = host_count();
constexpr std::size_t kLookupsPerHost = 10;
constexpr std::size_t kMessages = 10;
const std::string kTopic = "network-test";

core::Bytes text_bytes(const std::string& text) {
  const auto view = core::as_bytes(text);
  return core::Bytes(view.begin(), view.end());
}

// Counting in floating-point milliseconds keeps the fractions, which matter on loopback where a
// step can take less than one.
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One host and what its pump saw: the DHT's query results and when each
// gossip message arrived.
struct Member {
  std::shared_ptr<p2p::Swarm> swarm;
  NodeBehaviour members;
  p2p::Multiaddr address;
  // Query ids come from each host's own DHT, so an id means something only together with its
  // member.
  std::map<kad::QueryId, kad::Event> results;
  // Filled for record lookups only, not for puts or bootstraps.
  std::map<kad::QueryId, Clock::time_point> finished;  // when each result came
  std::map<std::string, Clock::time_point> arrivals;   // message id (hex) → first delivery
  std::size_t deliveries = 0;                          // every delivery, repeats included
};

// Moves events from one host into its Member until the swarm shuts down. The test body never polls
// a host itself: it starts work and then watches these maps. Taking the shared pointer by value
// keeps the member alive for as long as the detached coroutine exists.
p2p::Task<void> pump(std::shared_ptr<Member> member) {
  for (;;) {
    while (auto event = member->members.poll(*member->swarm)) {
      if (auto* e = std::get_if<p2p::identify::Event>(&*event)) {
        member->members.route_identified(std::get<p2p::identify::Received>(*e));
      } else if (auto* e = std::get_if<kad::Event>(&*event)) {
        if (auto* got = std::get_if<kad::GetRecordResult>(e)) {
          // The time is noted before the result is stored, with no suspension between, so whoever
          // sees the result also finds its time. It also has to come first because got points into
          // the event that the next line moves from.
          member->finished.insert_or_assign(got->id, Clock::now());
          member->results.insert_or_assign(got->id, std::move(*e));
        } else if (auto* put = std::get_if<kad::PutRecordResult>(e)) {
          member->results.insert_or_assign(put->id, std::move(*e));
        } else if (auto* boot = std::get_if<kad::BootstrapResult>(e)) {
          member->results.insert_or_assign(boot->id, std::move(*e));
        }
      } else if (auto* e = std::get_if<p2p::gossipsub::Event>(&*event)) {
        if (auto* message = std::get_if<p2p::gossipsub::Received>(e)) {
          ++member->deliveries;
          // emplace leaves an existing entry alone, so a repeated delivery raises the counter
          // above but does not overwrite the first arrival time.
          member->arrivals.emplace(core::to_hex(message->id), Clock::now());
        }
      }
    }
    // Checked only after the queues are drained, so events already waiting at shutdown are still
    // recorded.
    if (member->swarm->is_shut_down()) co_return;
    co_await member->swarm->wait_for_events();
  }
}

struct Summary {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  // Takes a quantile from 0 to 1 and picks a real sample, rounding the position down without
  // interpolating. With 40 values, 0.95 gives 0.95 × 39 = 37.05, so index 37, the 38th smallest.
  // An empty summary gives 0, which also avoids the wrap of size() - 1.
  double at(double quantile) const {
    if (values.empty()) return 0;
    // Sorting a copy leaves the values in the order they were added.
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1));
    return sorted[index];
  }
  double mean() const {
    if (values.empty()) return 0;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  }
  std::string line(const char* unit) const {
    char text[160];
    std::snprintf(text, sizeof text, "mean %.1f%s, median %.1f%s, p95 %.1f%s, max %.1f%s", mean(),
                  unit, at(0.5), unit, at(0.95), unit, at(1.0), unit);
    return text;
  }
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkSettings settings;
    // With UPnP and mDNS off, the hosts ask nothing of a real router and do not find each other
    // over the local network, so the DHT has to do the finding.
    settings.upnp = false;
    settings.mdns = false;
    for (std::size_t i = 0; i < kHosts; ++i) {
      auto member = std::make_shared<Member>();
      member->swarm = p2p::testing::make_swarm(io_);
      auto attached = NodeBehaviour::attach_to(*member->swarm, settings);
      // ASSERT_TRUE leaves SetUp at once, before the failed host is used. Hosts already added are
      // still shut down in TearDown.
      ASSERT_TRUE(attached) << attached.error().to_string();
      member->members = std::move(*attached);
      // Loopback addresses are never confirmed as external; every host here
      // serves the DHT as a reachable host would.
      member->members.kademlia->set_mode(kad::Mode::Server);
      member->address = p2p::testing::listen_local(*member->swarm);
      // The pump gets its own copy of the pointer, so the original can be moved into hosts_ below.
      asio::co_spawn(io_, pump(member), asio::detached);
      hosts_.push_back(std::move(member));
    }
  }

  void TearDown() override {
    for (auto& member : hosts_)
      member->swarm->shutdown();
  }

  // Every host knows only the first one, then joins the DHT through it.
  p2p::Task<void> join() {
    const auto& first = *hosts_.front();
    for (std::size_t i = 1; i < kHosts; ++i) {
      auto& member = *hosts_[i];
      // The DHT entry and the dial do different jobs: one gives the routing table its first peer,
      // the other opens the connection that the wait below counts.
      member.members.kademlia->add_address(first.swarm->local_peer_id(), first.address);
      std::vector<p2p::Multiaddr> addresses = p2p::testing::just(first.address);
      EXPECT_TRUE(member.swarm->start_dial(first.swarm->local_peer_id(), std::move(addresses)));
    }
    // Bootstrapping waits for the connections because the first host was given no addresses and
    // needs the others to have reached it. A timeout is not reported here: the steps that follow
    // run anyway and show the effect.
    co_await eventually([&] { return first.swarm->connected_peers().size() == kHosts - 1; },
                        milliseconds(30000));
    // Plain pointers are enough, since hosts_ owns the members for the whole test.
    std::vector<std::pair<Member*, kad::QueryId>> boots;
    for (auto& member : hosts_) {
      auto started = member->members.kademlia->bootstrap();
      EXPECT_TRUE(started);
      if (started) boots.emplace_back(member.get(), *started);
    }
    co_await eventually(
        [&] {
          return std::all_of(boots.begin(), boots.end(),
                             [](const auto& b) { return b.first->results.contains(b.second); });
        },
        milliseconds(60000));
  }

  // Declared before hosts_ and so destroyed after it: the swarms in hosts_ run on this context.
  asio::io_context io_;
  std::vector<std::shared_ptr<Member>> hosts_;
};

// Runs in stages that build on each other: join, put one record per host, look records up,
// subscribe, then publish. Most checks are EXPECT, so one failed query is reported and the rest
// are still measured.
TEST_F(NetworkTest, EveryRecordIsFoundAndEveryMessageReachesEverySubscriber) {
  p2p::testing::run(io_, [&]() -> p2p::Task<void> {
    co_await join();

    // Each host puts its own record.
    std::vector<kad::QueryId> puts;
    for (std::size_t i = 0; i < kHosts; ++i) {
      auto put = hosts_[i]->members.kademlia->put_record(text_bytes("record-" + std::to_string(i)),
                                                         text_bytes("value-" + std::to_string(i)),
                                                         kRecordLifetime);
      EXPECT_TRUE(put);
      // A put that could not start still takes a slot, because puts[i] has to stay the query of
      // host i.
      puts.push_back(put ? *put : 0);
    }
    co_await eventually(
        [&] {
          for (std::size_t i = 0; i < kHosts; ++i) {
            if (!hosts_[i]->results.contains(puts[i])) return false;
          }
          return true;
        },
        milliseconds(60000));
    Summary stored_at;
    for (std::size_t i = 0; i < kHosts; ++i) {
      const auto found = hosts_[i]->results.find(puts[i]);
      // The wait above may have timed out, so each missing result is reported by host number
      // instead of being read.
      if (found == hosts_[i]->results.end()) {
        ADD_FAILURE() << "put from host " << i << " did not finish";
        continue;
      }
      const auto& put = std::get<kad::PutRecordResult>(found->second);
      EXPECT_TRUE(put.success) << "host " << i;
      stored_at.add(static_cast<double>(put.stored_at));
    }

    // Each host looks up records of hosts spread round the ring, one
    // lookup at a time so each one's time is its own.
    struct Lookup {
      std::size_t host = 0;
      std::size_t owner = 0;
      kad::QueryId id = 0;
      Clock::time_point started;
    };
    std::vector<Lookup> lookups;
    for (std::size_t i = 0; i < kHosts; ++i) {
      for (std::size_t step = 1; step <= kLookupsPerHost; ++step) {
        Lookup lookup;
        lookup.host = i;
        // Steps of three spread the owners out: with 40 hosts, host 38 asks for record 1 first (41
        // % 40) and for record 28 last (68 % 40). The offsets run from 3 to 30, so at that size no
        // host asks for its own record.
        lookup.owner = (i + step * 3) % kHosts;
        // Taken before the query starts, so the measured time includes any work get_record does at
        // once.
        lookup.started = Clock::now();
        auto& member = *hosts_[i];
        auto get = member.members.kademlia->get_record(
            text_bytes("record-" + std::to_string(lookup.owner)));
        EXPECT_TRUE(get);
        if (!get) continue;
        lookup.id = *get;
        lookups.push_back(lookup);
        // The wait looks for this id in the host's results, and finishing it before the next
        // lookup starts keeps queries from slowing one another.
        const kad::QueryId id = *get;
        co_await eventually([&] { return member.results.contains(id); }, milliseconds(60000));
      }
    }
    Summary hops;
    Summary requests;
    Summary lookup_ms;
    std::size_t local = 0;
    for (const auto& lookup : lookups) {
      const auto found = hosts_[lookup.host]->results.find(lookup.id);
      if (found == hosts_[lookup.host]->results.end()) {
        ADD_FAILURE() << "lookup from host " << lookup.host << " did not finish";
        continue;
      }
      const auto& got = std::get<kad::GetRecordResult>(found->second);
      EXPECT_TRUE(got.record) << "host " << lookup.host << " did not find record-" << lookup.owner;
      if (!got.record) continue;
      EXPECT_EQ(got.record->value, text_bytes("value-" + std::to_string(lookup.owner)));
      // A lookup that sent no request is counted apart, since its zero hops and near-zero time
      // would pull down the figures for lookups that used the network.
      if (got.requests == 0) {
        ++local;  // the host holds a copy itself
        continue;
      }
      hops.add(static_cast<double>(got.hops));
      requests.add(static_cast<double>(got.requests));
      // The end time is the one the pump noted on arrival, not the moment the waiting loop noticed
      // it, so the polling interval does not inflate the figure.
      lookup_ms.add(ms_between(lookup.started, hosts_[lookup.host]->finished.at(lookup.id)));
    }

    // Every host subscribes; once meshes have formed, messages are
    // published from hosts spread over the network.
    for (auto& member : hosts_)
      EXPECT_TRUE(member->members.gossipsub->subscribe(kTopic));
    const auto mesh_wait = Clock::now();
    co_await eventually(
        [&] {
          return std::all_of(hosts_.begin(), hosts_.end(), [](const auto& member) {
            // Publishing waits until each host has at least four mesh peers, so the delivery times
            // describe a formed mesh and not one still being built.
            return member->members.gossipsub->mesh_peers(kTopic).size() >= 4;
          });
        },
        milliseconds(30000));
    const double mesh_ms = ms_between(mesh_wait, Clock::now());
    // The counters run from the start of each host, so the totals so far are kept and subtracted
    // at the end.
    std::size_t duplicates_before = 0;
    std::size_t deliveries_before = 0;
    for (const auto& member : hosts_) {
      duplicates_before += member->members.gossipsub->stats().duplicate_messages;
      deliveries_before += member->deliveries;
    }
    Summary delivery_ms;
    std::size_t incomplete = 0;
    for (std::size_t m = 0; m < kMessages; ++m) {
      // With 40 hosts the ten publishers are 0, 7, 14, 21, 28, 35, 2, 9, 16 and 23, all different.
      const std::size_t publisher = (m * 7) % kHosts;
      const auto sent = Clock::now();
      auto id = hosts_[publisher]->members.gossipsub->publish(
          kTopic, text_bytes("message " + std::to_string(m)));
      EXPECT_TRUE(id);
      if (!id) continue;
      // Hex of the message id, the same form the pump uses as the key of arrivals.
      const std::string key = core::to_hex(*id);
      const bool everyone = co_await eventually(
          [&] {
            for (std::size_t i = 0; i < kHosts; ++i) {
              // The publisher is left out because it is not expected to receive its own message.
              // Waiting for it would run into the timeout.
              if (i != publisher && !hosts_[i]->arrivals.contains(key)) return false;
            }
            return true;
          },
          milliseconds(30000));
      EXPECT_TRUE(everyone) << "message " << m << " from host " << publisher;
      if (!everyone) ++incomplete;
      for (std::size_t i = 0; i < kHosts; ++i) {
        if (i == publisher) continue;
        // After a timeout some hosts have no entry. The times of those that did receive the
        // message still count.
        if (auto at = hosts_[i]->arrivals.find(key); at != hosts_[i]->arrivals.end())
          delivery_ms.add(ms_between(sent, at->second));
      }
    }
    // Each copy beyond the first comes over a mesh link: duplicates follow
    // the mesh degree, which gossipsub keeps between 6 and 12.
    Summary mesh_size;
    for (const auto& member : hosts_)
      mesh_size.add(static_cast<double>(member->members.gossipsub->mesh_peers(kTopic).size()));
    // Late copies still on their way count too.
    co_await sleep_for(milliseconds(500));
    std::size_t duplicates = 0;
    std::size_t deliveries = 0;
    for (const auto& member : hosts_) {
      duplicates += member->members.gossipsub->stats().duplicate_messages;
      deliveries += member->deliveries;
    }
    duplicates -= duplicates_before;
    deliveries -= deliveries_before;
    // With 40 hosts this is 10 × 39 = 390. A lower count means a message went missing or could not
    // be published, a higher one that the same message was handed over more than once.
    EXPECT_EQ(deliveries, kMessages * (kHosts - 1)) << "a message was delivered twice";

    // k, alpha and the heartbeat are written out in the text and not read from the settings, so a
    // change there has to be repeated here.
    std::printf("network: %zu hosts on loopback, k = 20, alpha = 3, heartbeat 10 s\n", kHosts);
    std::printf("records: %zu put, stored at %s peers\n", kHosts, stored_at.line("").c_str());
    // The last figure counts only lookups that found their record over the network, so the three
    // need not add up when some failed.
    std::printf("lookups: %zu, %zu answered from the host's own copy; the other %zu:\n",
                lookups.size(), local, hops.values.size());
    std::printf("  hops %s\n", hops.line("").c_str());
    std::printf("  requests %s\n", requests.line("").c_str());
    std::printf("  time %s\n", lookup_ms.line(" ms").c_str());
    std::printf("gossip: meshes of 4 or more after %.0f ms; %zu messages, %zu not everywhere\n",
                mesh_ms, kMessages, incomplete);
    std::printf("  mesh size %s\n", mesh_size.line("").c_str());
    std::printf("  delivery %s\n", delivery_ms.line(" ms").c_str());
    // The same total seen two ways: with 40 hosts, 390 duplicates over ten messages would print as
    // 39.0 per message and 1.00 per receiving host.
    std::printf("  duplicates %.1f per message (%.2f per receiving host)\n",
                static_cast<double>(duplicates) / kMessages,
                static_cast<double>(duplicates) / (kMessages * (kHosts - 1)));
    // Recorded as test properties as well, so the main figures appear in GoogleTest's XML or JSON
    // report and can be compared between runs without reading the printed text.
    RecordProperty("lookup_hops_mean", std::to_string(hops.mean()));
    RecordProperty("lookup_ms_median", std::to_string(lookup_ms.at(0.5)));
    RecordProperty("delivery_ms_median", std::to_string(delivery_ms.at(0.5)));
    RecordProperty("duplicates_per_message",
                   std::to_string(static_cast<double>(duplicates) / kMessages));
  });
}

}  // namespace
}  // namespace tavoku::node
