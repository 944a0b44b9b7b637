/*
 * Drives the UPnP behaviour against a router held in memory and checks both what the router ends
 * up with and which events come out. A test announces listen addresses through Host, which hands
 * them straight to the behaviour; the behaviour calls FakeClient, which reads and changes the
 * Router it shares with the test. Events come back when Host polls them into one growing list,
 * compared in order. Each test coroutine both shuts the swarm down and awaits wait_idle() before
 * it ends.
 */
#include "tavoku/p2p/protocols/upnp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>

#include "coro_test.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::p2p::upnp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::eventually;
using testing::run;
using testing::sleep_for;

constexpr const char* kLocalIp = "192.168.1.20";
constexpr const char* kExternalIp = "93.184.216.34";

// A home router as the behaviour sees it through IgdClient. The behaviour
// calls it on its worker thread while the test reads and changes it on the
// io thread, hence the lock.
struct Router {
  mutable std::mutex mutex;
  bool present = true;
  bool connected = true;
  std::string external_ip = kExternalIp;
  // Fails first mappings and renewals alike, but leaves the entries already in `mappings` in
  // place.
  bool refuse_mappings = false;
  // While set, discover() waits until it is cleared.
  bool hold_discovery = false;
  std::condition_variable released;
  std::map<std::uint16_t, std::string> mappings;
  // Grows with every accepted add, renewals included, while `mappings` keeps one entry per port.
  std::vector<std::chrono::seconds> leases;
  std::vector<std::string> descriptions;
  // Counted on entry to discover(), before it may block, so a test can tell that a discovery is
  // under way.
  int discoveries = 0;
  int adds = 0;

  // Runs `f` with the lock held and returns its result by value. `f` must not call with(),
  // mapped() or release(): the mutex is not recursive, and they would lock it a second time.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
  // The flag changes under the mutex, so discover() cannot find it still set and then miss the
  // notification before it sleeps.
  void release() {
    with([&] { hold_discovery = false; });
    released.notify_all();
  }
  std::map<std::uint16_t, std::string> mapped() const {
    std::lock_guard lock(mutex);
    return mappings;
  }
};

class FakeClient final : public IgdClient {
 public:
  explicit FakeClient(std::shared_ptr<Router> router) : router_(std::move(router)) {}

  // The timeout is ignored: only `hold_discovery` delays the answer. The wait gives up the mutex
  // while it blocks, so the test can still use the router. A router that is not connected is a
  // successful result with its flag false; a missing one is an error.
  Result<Gateway> discover(std::chrono::milliseconds) override {
    std::unique_lock lock(router_->mutex);
    ++router_->discoveries;
    router_->released.wait(lock, [&] { return !router_->hold_discovery; });
    if (!router_->present) return fail(Errc::Unsupported, "no UPnP device answered");
    return Gateway{kLocalIp, router_->external_ip, router_->connected};
  }
  Result<std::string> external_ip() override {
    std::lock_guard lock(router_->mutex);
    if (!router_->present) return fail(Errc::Io, "gateway gone");
    return router_->external_ip;
  }
  Result<void> add_tcp_mapping(std::uint16_t port, const std::string& internal_ip,
                               std::chrono::seconds lease,
                               const std::string& description) override {
    std::lock_guard lock(router_->mutex);
    ++router_->adds;
    if (!router_->present || router_->refuse_mappings) return fail(Errc::Io, "ActionFailed");
    router_->mappings[port] = internal_ip;
    router_->leases.push_back(lease);
    router_->descriptions.push_back(description);
    return {};
  }
  Result<void> delete_tcp_mapping(std::uint16_t port) override {
    std::lock_guard lock(router_->mutex);
    if (router_->mappings.erase(port) == 0) return fail(Errc::Io, "NoSuchEntryInArray");
    return {};
  }

 private:
  std::shared_ptr<Router> router_;
};

// A retry of 40 ms lets several discoveries happen within one test. A lease of one hour keeps
// renewals out, so tests that do not shorten it can expect one add per port.
Config quick_config() {
  Config config;
  config.retry = milliseconds(40);
  config.lease = std::chrono::hours(1);
  return config;
}

Multiaddr addr(std::string_view text) {
  return *Multiaddr::parse(text);
}

Multiaddr external(std::uint16_t port, std::string_view ip = kExternalIp) {
  return addr("/ip4/" + std::string(ip) + "/tcp/" + std::to_string(port));
}

// A swarm with only the UPnP behaviour, whose listen addresses the test
// announces itself, recording every event the behaviour reports.
struct Host {
  explicit Host(asio::io_context& io, Config config = quick_config())
      : router(std::make_shared<Router>()) {
    swarm = Swarm::create(io.get_executor(),
                          Keypair(std::make_shared<core::Identity>(core::Identity::generate())));
    upnp = std::make_shared<Behaviour>(std::move(config), std::make_unique<FakeClient>(router));
    swarm->add_behaviour(upnp);
  }

  void listening(std::string_view address, bool added = true) {
    if (added) {
      upnp->on_swarm_event(FromSwarm(NewListenAddr{addr(address)}));
    } else {
      upnp->on_swarm_event(FromSwarm(ExpiredListenAddr{addr(address)}));
    }
  }

  // Takes whatever the behaviour reported so far into `events`.
  void drain() {
    while (auto e = upnp->poll_event())
      events.push_back(std::move(*e));
  }
  // Waits until `count` events have been reported in all.
  Task<bool> events_reach(std::size_t count) {
    // `count` is the total since the host was made, not the number of new events. More may have
    // arrived by then, so a test that needs an exact list compares `events` as a whole.
    co_return co_await eventually([&] {
      drain();
      return events.size() >= count;
    });
  }

  std::shared_ptr<Router> router;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Behaviour> upnp;
  std::vector<Event> events;
};

std::vector<Event> expect_new(std::initializer_list<Multiaddr> addresses) {
  std::vector<Event> out;
  for (const auto& a : addresses)
    out.emplace_back(NewExternalAddress{a});
  return out;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    out += std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, NewExternalAddress>)
            return "new " + x.address.to_string();
          if constexpr (std::is_same_v<T, MappingExpired>)
            return "expired " + x.address.to_string();
          if constexpr (std::is_same_v<T, MappingRemoved>)
            return "removed " + x.address.to_string();
          if constexpr (std::is_same_v<T, NoGateway>) return "no gateway";
          if constexpr (std::is_same_v<T, GatewayNotRoutable>)
            return "not routable " + x.external_ip;
        },
        e);
    out += "; ";
  }
  return out;
}

TEST(Upnp, MapsTcpListenPortsOnPrivateOrAllInterfacesAndRemovesThemAtShutdown) {
  asio::io_context io;
  Host host(io);
  const auto announced = expect_new({external(4001), external(4002)});
  const std::vector<Multiaddr> mapped{external(4001), external(4002)};
  const std::map<std::uint16_t, std::string> at_router{{4001, kLocalIp}, {4002, kLocalIp}};
  const std::vector<std::chrono::seconds> leases(2, std::chrono::seconds(3600));
  const std::vector<std::string> descriptions(2, "tavoku");
  run(io, [&]() -> Task<void> {
    // Only the first two are worth mapping: the others are reachable from
    // this machine only, already global, on an address the gateway does
    // not serve, or not TCP over IPv4.
    host.listening("/ip4/0.0.0.0/tcp/4001");
    host.listening("/ip4/192.168.1.20/tcp/4002");
    host.listening("/ip4/127.0.0.1/tcp/4003");
    host.listening("/ip4/93.184.216.34/tcp/4004");
    host.listening("/ip4/10.9.0.5/tcp/4005");
    host.listening("/ip4/192.168.1.20/udp/4006/quic-v1");
    host.listening("/ip6/::/tcp/4007");
    host.listening("/ip4/169.254.1.1/tcp/4008");
    EXPECT_TRUE(co_await host.events_reach(2));
    // Two events alone would not show that the other six addresses were left alone. The pause
    // gives a wrong mapping time to appear before the lists are compared.
    co_await sleep_for(milliseconds(100));
    host.drain();
    EXPECT_EQ(host.events, announced) << describe(host.events);
    EXPECT_EQ(host.router->mapped(), at_router);
    host.router->with([&] {
      EXPECT_EQ(host.router->leases, leases);
      EXPECT_EQ(host.router->descriptions, descriptions);
    });
    EXPECT_EQ(host.upnp->mapped_addresses(), mapped);

    host.swarm->shutdown();
    // Removal goes through the client on the worker thread, so the router is checked only once the
    // behaviour is idle.
    co_await host.upnp->wait_idle();
    EXPECT_TRUE(host.router->mapped().empty());
    EXPECT_TRUE(host.upnp->mapped_addresses().empty());
  });
}

TEST(Upnp, ReportsEachGatewayProblemOnceAndMapsWhenItIsSolved) {
  struct Case {
    const char* name;
    bool present;
    bool connected;
    std::string external_ip;
    Event first;
  };
  // The second case has a usable external address, so the missing connection alone has to stop the
  // mapping. The later ones are connected, and only the address is at fault.
  const std::vector<Case> cases{
      {"no gateway", false, true, kExternalIp, NoGateway{"no UPnP device answered"}},
      {"not connected", true, false, kExternalIp, GatewayNotRoutable{kExternalIp}},
      {"private external address", true, true, "10.0.0.1", GatewayNotRoutable{"10.0.0.1"}},
      {"shared address space", true, true, "100.64.3.4", GatewayNotRoutable{"100.64.3.4"}},
      {"no external address", true, true, "", GatewayNotRoutable{""}},
      {"documentation range", true, true, "198.51.100.7", GatewayNotRoutable{"198.51.100.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Host host(io);
    const std::vector<Event> reported{c.first};
    const Event mapped = NewExternalAddress{external(4001)};
    // Set before the first listen address, so that the first discovery already meets the problem.
    host.router->with([&] {
      host.router->present = c.present;
      host.router->connected = c.connected;
      host.router->external_ip = c.external_ip;
    });
    run(io, [&]() -> Task<void> {
      host.listening("/ip4/0.0.0.0/tcp/4001");
      EXPECT_TRUE(co_await host.events_reach(1));
      // Retried every 40 ms, reported once.
      EXPECT_TRUE(co_await eventually(
          [&] { return host.router->with([&] { return host.router->discoveries >= 3; }); }));
      host.drain();
      // At least three discoveries have started by now, yet the list still holds one event.
      EXPECT_EQ(host.events, reported) << describe(host.events);
      EXPECT_TRUE(host.router->mapped().empty());

      // Nothing tells the behaviour of the repair: a later retry has to notice it.
      host.router->with([&] {
        host.router->present = true;
        host.router->connected = true;
        host.router->external_ip = kExternalIp;
      });
      EXPECT_TRUE(co_await host.events_reach(2));
      EXPECT_EQ(host.events.back(), mapped) << describe(host.events);
      host.swarm->shutdown();
      co_await host.upnp->wait_idle();
    });
  }
}

TEST(Upnp, DocumentationRangesCountAsGlobalWhenTheScopeSaysSo) {
  asio::io_context io;
  Config config = quick_config();
  config.scope.documentation_is_global = true;
  Host host(io, config);
  host.router->with([&] { host.router->external_ip = "198.51.100.7"; });
  const auto announced = expect_new({external(4001, "198.51.100.7")});
  run(io, [&]() -> Task<void> {
    host.listening("/ip4/0.0.0.0/tcp/4001");
    EXPECT_TRUE(co_await host.events_reach(1));
    EXPECT_EQ(host.events, announced) << describe(host.events);
    host.swarm->shutdown();
    co_await host.upnp->wait_idle();
  });
}

TEST(Upnp, RenewsBeforeTheLeaseEndsAndReportsWhatLapses) {
  asio::io_context io;
  Config config = quick_config();
  config.lease = milliseconds(60);  // renewed every 30 ms
  Host host(io, config);
  const auto adds = [&] { return host.router->with([&] { return host.router->adds; }); };
  // The whole run in order: the first mapping, the swap to the new external address, the lapse
  // while the router refuses, and the return. In the swap the old address expires before the new
  // one is announced.
  const std::vector<Event> expected{
      NewExternalAddress{external(4001)},
      MappingExpired{external(4001)},
      NewExternalAddress{external(4001, "93.184.216.99")},
      MappingExpired{external(4001, "93.184.216.99")},
      NewExternalAddress{external(4001, "93.184.216.99")},
  };
  run(io, [&]() -> Task<void> {
    host.listening("/ip4/0.0.0.0/tcp/4001");
    EXPECT_TRUE(co_await host.events_reach(1));
    // Renewals are silent while nothing changes; a lease below a second is
    // asked for as one second.
    EXPECT_TRUE(co_await eventually([&] { return adds() >= 4; }));
    host.drain();
    // Four adds are the first mapping and three renewals, all behind a single event.
    EXPECT_EQ(host.events.size(), 1u) << describe(host.events);
    // The client takes whole seconds, and 60 ms would truncate to 0.
    host.router->with([&] { EXPECT_EQ(host.router->leases.front(), std::chrono::seconds(1)); });

    // The router's external address changes: the old address lapses, the
    // new one is reported at the next renewal.
    host.router->with([&] { host.router->external_ip = "93.184.216.99"; });
    EXPECT_TRUE(co_await host.events_reach(3));
    // The router stops renewing: the address lapses; once it maps again,
    // the address is back.
    host.router->with([&] { host.router->refuse_mappings = true; });
    EXPECT_TRUE(co_await host.events_reach(4));
    host.router->with([&] { host.router->refuse_mappings = false; });
    EXPECT_TRUE(co_await host.events_reach(5));
    EXPECT_EQ(host.events, expected) << describe(host.events);
    host.swarm->shutdown();
    co_await host.upnp->wait_idle();
    // The fake keeps its entry even while it refuses renewals, so an empty map means the mapping
    // was really deleted.
    EXPECT_TRUE(host.router->mapped().empty());
  });
}

TEST(Upnp, RemovesTheMappingOfAListenAddressThatWentAway) {
  asio::io_context io;
  Host host(io);
  const Event removed = MappingRemoved{external(4001)};
  const std::map<std::uint16_t, std::string> left{{4002, kLocalIp}};
  run(io, [&]() -> Task<void> {
    host.listening("/ip4/0.0.0.0/tcp/4001");
    host.listening("/ip4/192.168.1.20/tcp/4002");
    host.listening("/ip4/10.9.0.5/tcp/4002");
    EXPECT_TRUE(co_await host.events_reach(2));
    // Port 4002 is still open on another address: it stays until the last goes.
    host.listening("/ip4/10.9.0.5/tcp/4002", false);
    host.listening("/ip4/0.0.0.0/tcp/4001", false);
    // Two addresses went away but only port 4001 lost its last one, so the total rises from two to
    // three.
    EXPECT_TRUE(co_await host.events_reach(3));
    EXPECT_EQ(host.events.back(), removed) << describe(host.events);
    // Read straight after the event, without wait_idle(): the entry has to be gone from the router
    // before MappingRemoved is reported.
    EXPECT_EQ(host.router->mapped(), left);
    host.listening("/ip4/192.168.1.20/tcp/4002", false);
    EXPECT_TRUE(co_await host.events_reach(4));
    EXPECT_TRUE(host.router->mapped().empty());
    // With nothing left to map, the behaviour is idle.
    co_await host.upnp->wait_idle();
    host.swarm->shutdown();
  });
}

TEST(Upnp, MapsNoMoreThanItsLimitOfPorts) {
  asio::io_context io;
  Config config = quick_config();
  config.max_mappings = 3;
  Host host(io, config);
  // Of the eight ports offered, the first three announced take the places; 5004 to 5008 get
  // neither a mapping nor an event.
  const auto announced = expect_new({external(5001), external(5002), external(5003)});
  run(io, [&]() -> Task<void> {
    for (int port = 5001; port <= 5008; ++port)
      host.listening("/ip4/0.0.0.0/tcp/" + std::to_string(port));
    EXPECT_TRUE(co_await host.events_reach(3));
    co_await sleep_for(milliseconds(100));
    host.drain();
    EXPECT_EQ(host.events, announced) << describe(host.events);
    EXPECT_EQ(host.router->mapped().size(), 3u);
    host.swarm->shutdown();
    co_await host.upnp->wait_idle();
    EXPECT_TRUE(host.router->mapped().empty());
  });
}

TEST(Upnp, ShutdownDuringDiscoveryEndsWithoutMappingOrReporting) {
  asio::io_context io;
  Host host(io);
  // Set before the listen address, or the discovery could finish before the test gets to shut
  // down.
  host.router->with([&] { host.router->hold_discovery = true; });
  run(io, [&]() -> Task<void> {
    host.listening("/ip4/0.0.0.0/tcp/4001");
    EXPECT_TRUE(co_await eventually(
        [&] { return host.router->with([&] { return host.router->discoveries == 1; }); }));
    // The order matters: shutdown has to come while the worker is still inside discover(), and
    // release() has to come before wait_idle(), since the held call returns only after it.
    host.swarm->shutdown();
    host.router->release();
    co_await host.upnp->wait_idle();
    host.drain();
    EXPECT_TRUE(host.events.empty()) << describe(host.events);
    EXPECT_TRUE(host.router->mapped().empty());
    // Stricter than the empty map above, which a mapping made and then deleted would also leave.
    EXPECT_EQ(host.router->with([&] { return host.router->adds; }), 0);
    // Listen addresses after shutdown start nothing.
    host.listening("/ip4/0.0.0.0/tcp/4002");
    // Longer than the 40 ms retry, so a retry still pending would also show up as a second
    // discovery.
    co_await sleep_for(milliseconds(50));
    EXPECT_EQ(host.router->with([&] { return host.router->discoveries; }), 1);
  });
}

}  // namespace
}  // namespace tavoku::p2p::upnp
