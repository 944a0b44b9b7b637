// Local discovery: the bookkeeping of what others announce (fed packets
// directly), and two real hosts finding each other over multicast inside
// network namespaces of their own, joined by a virtual Ethernet pair, so
// no packet ever leaves the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "hostile_peer.hpp"
#include "tavoku/p2p/protocols/mdns/behaviour.hpp"

namespace tavoku::p2p::mdns {
namespace {

using namespace p2p::testing;
using core::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Another peer's answer: instance `name` announcing each of `strings` in a
// TXT record of its own.
Bytes announcement(const std::string& name, const std::vector<std::string>& strings,
                   std::uint32_t ttl = 120) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr;
  ptr.name = std::string(kServiceName);
  ptr.type = static_cast<std::uint16_t>(RecordType::Ptr);
  ptr.ttl = ttl;
  ptr.data = PtrData{name + "." + std::string(kServiceName)};
  m.answers.push_back(ptr);
  for (const auto& s : strings) {
    Record txt;
    txt.name = name + "." + std::string(kServiceName);
    txt.type = static_cast<std::uint16_t>(RecordType::Txt);
    txt.ttl = ttl;
    txt.data = TxtData{{s}};
    m.additionals.push_back(std::move(txt));
  }
  auto bytes = encode(m);
  if (!bytes) throw std::runtime_error(bytes.error().to_string());
  return *bytes;
}

std::string dnsaddr(const std::string& address, const PeerId& peer) {
  return "dnsaddr=" + address + "/p2p/" + peer.to_text();
}

Multiaddr addr(const std::string& text) {
  return *Multiaddr::parse(text);
}

// A behaviour without a socket on a host that is never run: packets are
// handed to it and its events read directly.
struct Offline {
  explicit Offline(Config config = {}) {
    swarm = make_swarm(io);
    mdns = Behaviour::create_offline(io.get_executor(), config);
    swarm->add_behaviour(mdns);
  }
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto event = mdns->poll_event())
      out.push_back(std::move(*event));
    return out;
  }

  asio::io_context io;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Behaviour> mdns;
  const Clock::time_point now = Clock::now();
};

TEST(Mdns, ReportsAnnouncedAddressesOnceAndExpiresThemAfterTheirTtl) {
  Offline host;
  const auto peer = make_keypair().peer_id();
  const std::vector<std::string> strings = {
      dnsaddr("/ip4/192.168.1.5/tcp/4001", peer),
      dnsaddr("/ip4/192.168.1.5/udp/4001/quic-v1", peer),
      // Left out: IPv6, loopback, no peer id, another attribute, not an address.
      dnsaddr("/ip6/fd00::5/tcp/4001", peer),
      dnsaddr("/ip4/127.0.0.1/tcp/4001", peer),
      "dnsaddr=/ip4/192.168.1.6/tcp/4001",
      "other=/ip4/192.168.1.7/tcp/4001/p2p/" + peer.to_text(),
      "dnsaddr=not an address",
  };
  const std::vector<Multiaddr> expected = {addr("/ip4/192.168.1.5/tcp/4001"),
                                           addr("/ip4/192.168.1.5/udp/4001/quic-v1")};
  host.mdns->handle_packet(announcement("someone", strings, 120), host.now);
  auto events = host.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Discovered>(events[0]), (Discovered{peer, expected}));
  EXPECT_EQ(host.swarm->known_addresses(peer), expected);

  // Announced again a second later: nothing new to report, the time-to-live restarts.
  host.mdns->handle_packet(announcement("someone", strings, 120), host.now + seconds(1));
  EXPECT_TRUE(host.drain().empty());
  host.mdns->expire(host.now + seconds(120));
  EXPECT_TRUE(host.drain().empty());
  host.mdns->expire(host.now + seconds(121));
  events = host.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Expired>(events[0]), (Expired{peer, expected}));
  EXPECT_EQ(host.mdns->peer_count(), 0u);
}

TEST(Mdns, CapsAPeersTtlAndEndsItAtItsGoodbye) {
  Config config;
  config.ttl = seconds(360);
  Offline host(config);
  const auto peer = make_keypair().peer_id();
  const auto string = dnsaddr("/ip4/10.1.2.3/tcp/5", peer);
  host.mdns->handle_packet(announcement("a", {string}, 0xFFFFFFFF), host.now);
  ASSERT_EQ(host.drain().size(), 1u);
  host.mdns->expire(host.now + seconds(360));
  auto events = host.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Expired>(events[0]));

  host.mdns->handle_packet(announcement("a", {string}, 120), host.now);
  ASSERT_EQ(host.drain().size(), 1u);
  host.mdns->handle_packet(announcement("a", {string}, 0), host.now + seconds(1));
  events = host.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Expired>(events[0]));
  // A goodbye for something never announced reports nothing.
  host.mdns->handle_packet(announcement("a", {string}, 0), host.now + seconds(2));
  EXPECT_TRUE(host.drain().empty());
}

TEST(Mdns, IgnoresOurOwnAnswersAndMalformedPackets) {
  Offline host;
  const auto other = make_keypair().peer_id();
  const auto self = host.swarm->local_peer_id();
  const std::vector<Bytes> packets = {
      announcement(host.mdns->peer_name(), {dnsaddr("/ip4/10.0.0.2/tcp/1", other)}),
      announcement("elsewhere", {dnsaddr("/ip4/10.0.0.2/tcp/1", self)}),
      Bytes{1, 2, 3},
  };
  for (const auto& packet : packets)
    host.mdns->handle_packet(packet, host.now);
  EXPECT_TRUE(host.drain().empty());
  EXPECT_EQ(host.mdns->peer_count(), 0u);
  EXPECT_EQ(host.mdns->malformed_packets(), 1u);
}

Bytes query(const std::string& name, RecordType type, std::uint16_t flags = 0) {
  Message m;
  m.flags = flags;
  Question q;
  q.name = name;
  q.type = static_cast<std::uint16_t>(type);
  m.questions.push_back(q);
  return *encode(m);
}

TEST(Mdns, AnswersQuestionsForPeersOnly) {
  struct Case {
    const char* what;
    Bytes packet;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"PTR for peers", query("_p2p._udp.local", RecordType::Ptr), true},
      {"any type for peers", query("_p2p._udp.local", RecordType::Any), true},
      {"in another case", query("_P2P._UDP.LOCAL", RecordType::Ptr), true},
      {"another service", query("_http._tcp.local", RecordType::Ptr), false},
      {"TXT for peers", query("_p2p._udp.local", RecordType::Txt), false},
      {"a response carrying the question", query("_p2p._udp.local", RecordType::Ptr, kFlagResponse),
       false},
      {"malformed", Bytes{0, 0, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    Offline host;
    host.mdns->handle_packet(c.packet, host.now);
    EXPECT_EQ(host.mdns->answer_due(), c.answered) << c.what;
  }
}

TEST(Mdns, NamesItselfWithAFreshRandomLabel) {
  Offline one;
  Offline two;
  const auto& name = one.mdns->peer_name();
  EXPECT_EQ(name.size(), 32u);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }));
  EXPECT_NE(name, two.mdns->peer_name());
}

TEST(Mdns, RemembersBoundedPeersAndAddresses) {
  Config config;
  config.max_peers = 3;
  config.max_addresses_per_peer = 2;
  Offline host(config);
  // One packet naming five peers of three addresses each, then five more
  // packets, one per peer.
  Message many;
  many.flags = kFlagResponse;
  std::vector<Bytes> singles;
  for (int i = 0; i < 5; ++i) {
    const auto peer = make_keypair().peer_id();
    std::vector<std::string> strings;
    for (int a = 1; a <= 3; ++a)
      strings.push_back(
          dnsaddr("/ip4/10.0." + std::to_string(i) + "." + std::to_string(a) + "/tcp/1", peer));
    auto one = decode(announcement("p" + std::to_string(i), strings));
    ASSERT_TRUE(one);
    many.answers.push_back(one->answers[0]);
    for (auto& r : one->additionals)
      many.additionals.push_back(std::move(r));
    singles.push_back(announcement("p" + std::to_string(i), strings));
  }
  auto packet = encode(many);
  ASSERT_TRUE(packet);
  host.mdns->handle_packet(*packet, host.now);
  for (const auto& single : singles)
    host.mdns->handle_packet(single, host.now);
  const auto events = host.drain();
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(host.mdns->peer_count(), 3u);
  for (const auto& event : events)
    EXPECT_EQ(host.mdns->addresses_of(std::get<Discovered>(event).peer).size(), 2u);
  EXPECT_GT(host.mdns->ignored_announcements(), 0u);
}

TEST(Mdns, KeepsOnlyWhatItCouldReportWhenItsQueueIsFull) {
  Config config;
  config.event_capacity = 2;
  Offline host(config);
  std::vector<PeerId> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(make_keypair().peer_id());
    host.mdns->handle_packet(
        announcement("p" + std::to_string(i),
                     {dnsaddr("/ip4/10.0.0." + std::to_string(i + 1) + "/tcp/1", peers.back())}),
        host.now);
  }
  EXPECT_EQ(host.drain().size(), 2u);
  EXPECT_TRUE(host.mdns->addresses_of(peers[2]).empty());
  // Announced again once there is room, the third peer is reported.
  host.mdns->handle_packet(announcement("p2", {dnsaddr("/ip4/10.0.0.3/tcp/1", peers[2])}),
                           host.now);
  const auto events = host.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Discovered>(events[0]).peer, peers[2]);
}

// ---- Two hosts over multicast, each in a network namespace of its own.

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces joined by a veth pair with multicast on: 10.77.0.1 and
// 10.77.0.2. Removed (with the pair) at the end.
class NamespacePair {
 public:
  NamespacePair() {
    const auto id = std::to_string(::getpid());
    names_ = {"tvkmdns" + id + "a", "tvkmdns" + id + "b"};
    const std::string va = "mda" + id;
    const std::string vb = "mdb" + id;
    const std::vector<std::string> commands = {
        "ip netns add " + names_[0],
        "ip netns add " + names_[1],
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + names_[0],
        "ip link set " + vb + " netns " + names_[1],
        "ip -n " + names_[0] + " addr add 10.77.0.1/24 dev " + va,
        "ip -n " + names_[1] + " addr add 10.77.0.2/24 dev " + vb,
        "ip -n " + names_[0] + " link set " + va + " multicast on up",
        "ip -n " + names_[1] + " link set " + vb + " multicast on up",
        "ip -n " + names_[0] + " link set lo up",
        "ip -n " + names_[1] + " link set lo up",
    };
    for (const auto& command : commands) {
      if (!run_quietly(command)) {
        failed_ = command;
        return;
      }
    }
  }
  ~NamespacePair() {
    for (const auto& name : names_)
      run_quietly("ip netns del " + name);
  }
  const std::string& failed() const { return failed_; }
  const std::string& name(int i) const { return names_[i]; }

 private:
  std::vector<std::string> names_;
  std::string failed_;
};

// A host with TCP and mDNS run on a thread that has entered `netns`, so
// its sockets and the interfaces it sees are that namespace's. What it
// hears is copied out under the mutex.
struct NamespacedHost {
  NamespacedHost(std::string netns_name, Config mdns_config)
      : netns(std::move(netns_name)), keypair(make_keypair()), config(mdns_config) {}
  ~NamespacedHost() { stop_and_join(); }

  void start() {
    thread = std::thread([this] { main(); });
  }
  void stop_and_join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  std::vector<Multiaddr> discovered(const PeerId& peer) {
    std::lock_guard lock(mutex);
    std::vector<Multiaddr> out;
    for (const auto& event : events) {
      if (const auto* d = std::get_if<Discovered>(&event); d && d->peer == peer)
        out.insert(out.end(), d->addresses.begin(), d->addresses.end());
    }
    return out;
  }
  std::vector<Multiaddr> expired(const PeerId& peer) {
    std::lock_guard lock(mutex);
    std::vector<Multiaddr> out;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<Expired>(&event); e && e->peer == peer)
        out.insert(out.end(), e->addresses.begin(), e->addresses.end());
    }
    return out;
  }
  // Our listen addresses others can use (the loopback one is never announced).
  std::vector<Multiaddr> reachable_addresses() {
    std::lock_guard lock(mutex);
    std::vector<Multiaddr> out;
    for (const auto& a : listen) {
      if (a.components()[0].value[0] != 127) out.push_back(a);
    }
    return out;
  }

  void main() {
    const std::string path = "/var/run/netns/" + netns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::lock_guard lock(mutex);
      error = "cannot enter " + netns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    asio::io_context io;
    auto swarm = Swarm::create(io.get_executor(), keypair);
    swarm->add_transport(make_tcp_transport(*swarm));
    auto mdns = Behaviour::create(io.get_executor(), config);
    if (!mdns) {
      std::lock_guard lock(mutex);
      error = "mdns: " + mdns.error().text();
      return;
    }
    swarm->add_behaviour(*mdns);
    {
      std::lock_guard lock(mutex);
      peer_name = (*mdns)->peer_name();
    }
    auto listening = swarm->listen(addr("/ip4/0.0.0.0/tcp/0"));
    {
      std::lock_guard lock(mutex);
      if (listening)
        listen = *listening;
      else
        error = listening.error().to_string();
    }
    asio::co_spawn(io, pump(swarm, *mdns), [&io](std::exception_ptr) { io.stop(); });
    io.run();
  }

  Task<void> pump(std::shared_ptr<Swarm> swarm, std::shared_ptr<Behaviour> mdns) {
    // At most a minute, whatever the test does.
    for (int i = 0; i < 6000 && !stop; ++i) {
      while (swarm->poll_event()) {
      }
      while (auto event = mdns->poll_event()) {
        std::lock_guard lock(mutex);
        if (const auto* d = std::get_if<Discovered>(&*event))
          book[d->peer] = swarm->known_addresses(d->peer);
        events.push_back(std::move(*event));
      }
      co_await sleep_for(kTick);
    }
    swarm->shutdown();
  }

  std::string netns;
  Keypair keypair;
  Config config;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<Multiaddr> listen;
  std::map<PeerId, std::vector<Multiaddr>> book;
  std::string peer_name;
  std::string error;
};

// What a plain mDNS client in `netns` hears after asking for peers once:
// every well-formed response until one holds a PTR to `instance`, for at
// most about five seconds. Runs on a thread of its own, which enters the
// namespace.
std::vector<Message> ask_as_plain_client(const std::string& netns, const std::string& interface,
                                         const std::string& instance) {
  std::vector<Message> heard;
  std::thread client([&] {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!entered) return;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    const int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    if (ec) return;
    const auto group = asio::ip::make_address_v4(kGroup);
    const auto local = asio::ip::make_address_v4(interface);
    socket.set_option(asio::ip::multicast::join_group(group, local), ec);
    socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
    const timeval wait{0, 200 * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto question = query(std::string(kServiceName), RecordType::Ptr);
    socket.send_to(asio::buffer(question), asio::ip::udp::endpoint(group, kPort), 0, ec);
    std::vector<std::uint8_t> buffer(kMaxPacketLen);
    for (int i = 0; i < 25; ++i) {
      asio::ip::udp::endpoint from;
      const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      auto message = decode(core::ByteView(buffer.data(), n));
      if (!message || !message->is_response()) continue;
      heard.push_back(*message);
      for (const auto& answer : message->answers) {
        const auto* ptr = std::get_if<PtrData>(&answer.data);
        if (ptr && ptr->target == instance) return;
      }
    }
  });
  client.join();
  return heard;
}

// Waits (on this thread) until condition holds, for at most limit.
bool wait_until(const std::function<bool()>& condition, milliseconds limit) {
  for (auto waited = milliseconds(0); waited < limit; waited += kTick) {
    if (condition()) return true;
    std::this_thread::sleep_for(kTick);
  }
  return condition();
}

bool contains_all(const std::vector<Multiaddr>& have, const std::vector<Multiaddr>& want) {
  return std::all_of(want.begin(), want.end(), [&](const Multiaddr& a) {
    return std::find(have.begin(), have.end(), a) != have.end();
  });
}

TEST(MdnsNetwork, TwoHostsDiscoverEachOtherAndASilentOneExpires) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!run_quietly("ip -V")) GTEST_SKIP() << "the ip command is missing";
  NamespacePair namespaces;
  if (!namespaces.failed().empty())
    GTEST_SKIP() << "cannot set up network namespaces: " << namespaces.failed();

  Config config;
  config.ttl = seconds(2);
  config.query_interval = milliseconds(500);
  config.min_answer_gap = milliseconds(100);
  NamespacedHost a(namespaces.name(0), config);
  NamespacedHost b(namespaces.name(1), config);
  const auto a_id = a.keypair.peer_id();
  const auto b_id = b.keypair.peer_id();
  a.start();
  b.start();

  const auto found = [&] {
    const auto a_at = a.reachable_addresses();
    const auto b_at = b.reachable_addresses();
    return !a_at.empty() && !b_at.empty() && contains_all(a.discovered(b_id), b_at) &&
           contains_all(b.discovered(a_id), a_at);
  };
  ASSERT_TRUE(wait_until(found, milliseconds(20000))) << "a: " << a.error << " b: " << b.error;
  const auto b_at = b.reachable_addresses();
  ASSERT_EQ(b_at.size(), 1u);
  EXPECT_EQ(b_at[0].components()[0].value, (Bytes{10, 77, 0, 2}));
  EXPECT_EQ(a.discovered(b_id), b_at);
  {
    std::lock_guard lock(a.mutex);
    EXPECT_TRUE(contains_all(a.book[b_id], b_at));
  }
  EXPECT_TRUE(a.discovered(a_id).empty());
  EXPECT_TRUE(b.discovered(b_id).empty());

  // A plain client next to a sees b's answer as the libp2p document lays
  // it out: a PTR to b's instance, a TXT record per address.
  std::string b_name;
  {
    std::lock_guard lock(b.mutex);
    b_name = b.peer_name;
  }
  const std::string b_instance = b_name + "." + std::string(kServiceName);
  const auto heard = ask_as_plain_client(namespaces.name(0), "10.77.0.1", b_instance);
  ASSERT_FALSE(heard.empty());
  const auto& answer = heard.back();
  ASSERT_EQ(answer.answers.size(), 1u);
  EXPECT_EQ(answer.answers[0].name, kServiceName);
  EXPECT_EQ(std::get<PtrData>(answer.answers[0].data).target, b_instance);
  EXPECT_EQ(answer.answers[0].ttl, 2u);
  ASSERT_EQ(answer.additionals.size(), 1u);
  EXPECT_EQ(answer.additionals[0].name, b_instance);
  EXPECT_EQ(std::get<TxtData>(answer.additionals[0].data).strings,
            std::vector<std::string>{"dnsaddr=" + b_at[0].with_peer_id(b_id).to_string()});

  // b stops answering: a forgets it once the time-to-live has passed.
  b.stop_and_join();
  EXPECT_TRUE(wait_until([&] { return contains_all(a.expired(b_id), b_at); }, milliseconds(20000)));
  a.stop_and_join();
  EXPECT_TRUE(a.expired(a_id).empty());
}

}  // namespace
}  // namespace tavoku::p2p::mdns
