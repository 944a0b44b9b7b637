#include "tavoku/p2p/protocols/mdns/behaviour.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::mdns {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
constexpr const char* kLogTarget = "tavoku_p2p::mdns";
// Room left in a packet we send for IPv6 and UDP headers (RFC 6762
// section 17 counts them in the 9000 bytes).
constexpr std::size_t kMaxSentPayload = kMaxPacketLen - 68;
constexpr std::size_t kPeerNameLen = 32;

// A fresh lower-case alphanumeric label: it names this run of the host
// only, so it says nothing about the peer id (which may also be too long
// for a label).
std::string random_peer_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < kPeerNameLen) {
    std::array<std::uint8_t, 64> bytes{};
    core::random_bytes(bytes);
    for (const auto b : bytes) {
      // 252 = 7 * 36: values above it would favour the first letters.
      if (b >= 252 || out.size() == kPeerNameLen) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

// An IPv4 address others on the network can use: neither loopback nor
// unspecified, and not through a relay.
bool announceable(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty() || parts[0].protocol != Protocol::Ip4 || parts[0].value.size() != 4)
    return false;
  if (parts[0].value[0] == 127 || parts[0].value[0] == 0) return false;
  return !address.has(Protocol::P2pCircuit);
}

bool asks_for_peers(const Question& q) {
  return same_name(q.name, kServiceName) &&
         (q.type == static_cast<std::uint16_t>(RecordType::Ptr) ||
          q.type == static_cast<std::uint16_t>(RecordType::Any)) &&
         (q.klass == kClassIn || q.klass == 255);
}

}  // namespace

Behaviour::Behaviour(const asio::any_io_executor& executor, Config config)
    : config_(std::move(config)),
      peer_name_(random_peer_name()),
      instance_name_(peer_name_ + "." + std::string(kServiceName)),
      timer_(executor) {}

Result<std::shared_ptr<Behaviour>> Behaviour::create(const asio::any_io_executor& executor,
                                                     Config config) {
  std::shared_ptr<Behaviour> self(new Behaviour(executor, std::move(config)));
  self->socket_.emplace(executor);
  if (auto opened = self->open_socket(); !opened) return std::unexpected(opened.error());
  self->scan_interfaces();
  return self;
}

std::shared_ptr<Behaviour> Behaviour::create_offline(const asio::any_io_executor& executor,
                                                     Config config) {
  return std::shared_ptr<Behaviour>(new Behaviour(executor, std::move(config)));
}

Result<void> Behaviour::open_socket() {
  boost::system::error_code ec;
  socket_->open(udp::v4(), ec);
  if (ec) return fail(Errc::Io, "cannot open a UDP socket: " + ec.message());
  // Other responders on this machine (the system's own, another instance)
  // listen on the same port; every one of them gets each multicast packet.
  socket_->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(Errc::Io, "cannot share port 5353: " + ec.message());
#ifdef SO_REUSEPORT
  const int on = 1;
  if (::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
    return fail(Errc::Io, "cannot share port 5353: " + std::string(std::strerror(errno)));
#endif
  socket_->bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (ec) return fail(Errc::Io, "cannot bind 0.0.0.0:5353: " + ec.message());
  // RFC 6762 section 11: sent with hop limit 255, and looped back so that
  // peers on this same machine hear us too.
  socket_->set_option(asio::ip::multicast::hops(255), ec);
  socket_->set_option(asio::ip::multicast::enable_loopback(true), ec);
  return {};
}

// Joins the group on IPv4 interfaces that are up and multicast-capable
// (loopback reaches only this machine, whose peers hear us through the
// looped-back copy anyway), and forgets those that went away.
void Behaviour::scan_interfaces() {
  if (!socket_ || !socket_->is_open()) return;
  std::vector<asio::ip::address_v4> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0 ||
        (it->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const asio::ip::address_v4 address(ntohl(sin->sin_addr.s_addr));
    if (std::find(found.begin(), found.end(), address) == found.end() &&
        found.size() < config_.max_interfaces)
      found.push_back(address);
  }
  freeifaddrs(list);
  const auto group = asio::ip::make_address_v4(kGroup);
  for (const auto& address : interfaces_) {
    if (std::find(found.begin(), found.end(), address) == found.end()) {
      boost::system::error_code ec;
      socket_->set_option(asio::ip::multicast::leave_group(group, address), ec);
    }
  }
  for (const auto& address : found) {
    if (std::find(interfaces_.begin(), interfaces_.end(), address) != interfaces_.end()) continue;
    boost::system::error_code ec;
    socket_->set_option(asio::ip::multicast::join_group(group, address), ec);
    if (ec && ec != asio::error::address_in_use) {
      TLOG(WARN, kLogTarget, "cannot join the mDNS group",
           {{"interface", address.to_string()}, {"error", ec.message()}});
    }
  }
  interfaces_ = std::move(found);
}

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  auto s = swarm.lock();
  if (!s) return;
  events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
  if (!socket_) return;
  next_query_ = Clock::now();
  spawn(s->executor(), receive_loop(), "mdns receive");
  spawn(s->executor(), timer_loop(), "mdns timers");
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection>, NegotiatedStream stream) {
  stream.stream->reset();
  co_return;
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (std::holds_alternative<NewListenAddr>(event) ||
      std::holds_alternative<ExpiredListenAddr>(event)) {
    // Others learn of the change now rather than at their next query.
    want_answer();
  } else if (std::holds_alternative<HostShutdown>(event)) {
    stopping_ = true;
    if (socket_) {
      boost::system::error_code ec;
      socket_->close(ec);
    }
    timer_.cancel();
    if (events_) events_->close();
  }
}

void Behaviour::want_answer() {
  if (stopping_) return;
  answer_wanted_ = true;
  wake();
}

void Behaviour::wake() {
  timer_.cancel();
}

std::vector<Multiaddr> Behaviour::announced_addresses() const {
  std::vector<Multiaddr> out;
  auto swarm = this->swarm();
  if (!swarm) return out;
  for (const auto& address : swarm->listen_addresses()) {
    if (out.size() >= config_.max_addresses_per_peer) break;
    if (announceable(address)) out.push_back(address.with_peer_id(swarm->local_peer_id()));
  }
  return out;
}

std::vector<core::Bytes> Behaviour::answer_packets() const {
  std::vector<core::Bytes> packets;
  const auto ttl = static_cast<std::uint32_t>(config_.ttl.count());
  Message message;
  message.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr;
  ptr.name = std::string(kServiceName);
  ptr.type = static_cast<std::uint16_t>(RecordType::Ptr);
  ptr.ttl = ttl;
  ptr.data = PtrData{instance_name_};
  const std::size_t base = 12 + encoded_size(ptr);
  message.answers.push_back(std::move(ptr));
  std::size_t size = base;
  const auto flush = [&] {
    if (message.additionals.empty()) return;
    if (auto bytes = encode(message)) packets.push_back(std::move(*bytes));
    message.additionals.clear();
    size = base;
  };
  for (const auto& address : announced_addresses()) {
    std::string text = std::string(kDnsaddrPrefix) + address.to_string();
    // One TXT string holds at most 255 bytes; a longer address cannot be
    // announced.
    if (text.size() > kMaxTxtStringLen) continue;
    Record txt;
    txt.name = instance_name_;
    txt.type = static_cast<std::uint16_t>(RecordType::Txt);
    txt.ttl = ttl;
    txt.data = TxtData{{std::move(text)}};
    const std::size_t len = encoded_size(txt);
    if (size + len > kMaxSentPayload) flush();
    size += len;
    message.additionals.push_back(std::move(txt));
  }
  flush();
  return packets;
}

void Behaviour::handle_packet(core::ByteView packet, Clock::time_point now) {
  if (stopping_) return;
  auto decoded = decode(packet);
  if (!decoded) {
    ++malformed_;
    return;
  }
  const Message& message = *decoded;
  if (!message.is_response()) {
    if (std::any_of(message.questions.begin(), message.questions.end(), asks_for_peers))
      want_answer();
    return;
  }
  std::optional<PeerId> local;
  if (auto swarm = this->swarm()) local = swarm->local_peer_id();
  const auto cap = config_.ttl;
  // The peer instances named by this answer, other than ours.
  std::vector<const Record*> txts;
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& r : *section) {
      if (r.type == static_cast<std::uint16_t>(RecordType::Txt)) txts.push_back(&r);
    }
  }
  std::map<PeerId, std::vector<Known>> found;
  // Each instance is read once, however often a packet names it: repeats
  // would only make us parse the same addresses again.
  std::vector<std::string_view> done;
  for (const auto& ptr : message.answers) {
    const auto* target = std::get_if<PtrData>(&ptr.data);
    if (target == nullptr || !same_name(ptr.name, kServiceName)) continue;
    if (same_name(target->target, instance_name_)) continue;
    const auto named = [&](std::string_view n) { return same_name(n, target->target); };
    if (std::any_of(done.begin(), done.end(), named)) continue;
    done.push_back(target->target);
    for (const auto* txt : txts) {
      if (!same_name(txt->name, target->target)) continue;
      const auto ttl =
          std::min<std::chrono::seconds>(std::chrono::seconds(std::min(ptr.ttl, txt->ttl)), cap);
      for (const auto& s : std::get<TxtData>(txt->data).strings) {
        if (!s.starts_with(kDnsaddrPrefix)) continue;
        auto address = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
        if (!address) continue;
        auto peer = address->peer_id();
        if (!peer || (local && *peer == *local)) continue;
        auto bare = address->without_peer_id();
        if (!announceable(bare)) continue;
        auto slot = found.find(*peer);
        if (slot == found.end()) {
          if (found.size() >= config_.max_peers) continue;
          slot = found.emplace(*peer, std::vector<Known>()).first;
        }
        auto& list = slot->second;
        const auto same = [&](const Known& k) { return k.address == bare; };
        if (std::find_if(list.begin(), list.end(), same) != list.end()) continue;
        if (list.size() >= config_.max_addresses_per_peer) continue;
        list.push_back(Known{std::move(bare), now + ttl});
      }
    }
  }
  for (auto& [peer, list] : found)
    learn(peer, std::move(list), now);
  // A goodbye (time-to-live 0) takes effect now.
  expire(now);
  wake();
}

void Behaviour::learn(const PeerId& peer, std::vector<Known> found, Clock::time_point now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= config_.max_peers) {
      ++ignored_;
      return;
    }
  }
  if (it == peers_.end()) it = peers_.emplace(peer, std::vector<Known>()).first;
  auto& known = it->second;
  std::vector<Multiaddr> fresh;
  std::vector<Multiaddr> seen;
  // New addresses are reported, so they are kept only when the report fits;
  // a later announcement brings them again.
  const bool room = events_ && !events_->full();
  for (auto& entry : found) {
    const auto same = [&](const Known& k) { return k.address == entry.address; };
    auto existing = std::find_if(known.begin(), known.end(), same);
    if (existing != known.end()) {
      existing->expires = entry.expires;
      seen.push_back(entry.address);
    } else if (entry.expires <= now) {
      // A goodbye for an address we never had.
    } else if (room && known.size() < config_.max_addresses_per_peer) {
      fresh.push_back(entry.address);
      seen.push_back(entry.address);
      known.push_back(std::move(entry));
    } else {
      ++ignored_;
    }
  }
  if (known.empty()) {
    peers_.erase(it);
    return;
  }
  if (auto swarm = this->swarm(); swarm && !seen.empty()) swarm->add_known_addresses(peer, seen);
  if (!fresh.empty()) {
    for (const auto& address : fresh)
      TLOG(DEBUG, kLogTarget, "discovered",
           {{"peer_id", peer.to_text()}, {"addr", address.to_string()}});
    events_->push_now(Discovered{peer, std::move(fresh)});
  }
}

void Behaviour::expire(Clock::time_point now) {
  if (!events_) return;
  for (auto it = peers_.begin(); it != peers_.end();) {
    // What cannot be reported stays until the queue has room again.
    if (events_->full()) return;
    auto& known = it->second;
    std::vector<Multiaddr> gone;
    for (auto k = known.begin(); k != known.end();) {
      if (k->expires <= now) {
        gone.push_back(std::move(k->address));
        k = known.erase(k);
      } else {
        ++k;
      }
    }
    if (!gone.empty()) {
      TLOG(DEBUG, kLogTarget, "expired", {{"peer_id", it->first.to_text()}});
      events_->push_now(Expired{it->first, std::move(gone)});
    }
    it = known.empty() ? peers_.erase(it) : std::next(it);
  }
}

std::vector<Multiaddr> Behaviour::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  if (auto it = peers_.find(peer); it != peers_.end()) {
    for (const auto& k : it->second)
      out.push_back(k.address);
  }
  return out;
}

Task<void> Behaviour::receive_loop() {
  auto self = shared_from_this();
  // One byte more than the largest packet read, so a larger one shows as
  // too large instead of being cut silently.
  std::vector<std::uint8_t> buffer(kMaxPacketLen + 1);
  udp::endpoint from;
  while (!stopping_) {
    auto received = co_await socket_->async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (stopping_) break;
    const auto ec = std::get<0>(received);
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket_->is_open()) break;
      TLOG(DEBUG, kLogTarget, "mDNS receive failed", {{"error", ec.message()}});
      // A socket that keeps failing is not read in a busy loop.
      asio::steady_timer pause(socket_->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t n = std::get<1>(received);
    handle_packet(core::ByteView(buffer.data(), n), Clock::now());
  }
}

Task<void> Behaviour::send_to_group(core::Bytes packet) {
  const udp::endpoint group(asio::ip::make_address_v4(kGroup), kPort);
  const auto interfaces = interfaces_;
  for (const auto& address : interfaces) {
    if (stopping_ || !socket_->is_open()) co_return;
    boost::system::error_code ec;
    socket_->set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (ec) continue;
    auto sent = co_await socket_->async_send_to(asio::buffer(packet), group,
                                                asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) {
      TLOG(DEBUG, kLogTarget, "mDNS send failed",
           {{"interface", address.to_string()}, {"error", std::get<0>(sent).message()}});
    }
  }
}

// Sends our queries and answers when due and expires what has outlived
// its time-to-live; woken early by anything that changes what is due.
Task<void> Behaviour::timer_loop() {
  auto self = shared_from_this();
  while (!stopping_) {
    auto now = Clock::now();
    expire(now);
    if (now >= next_query_) {
      next_query_ = now + config_.query_interval;
      scan_interfaces();
      Message query;
      Question question;
      question.name = std::string(kServiceName);
      question.type = static_cast<std::uint16_t>(RecordType::Ptr);
      query.questions.push_back(std::move(question));
      auto bytes = encode(query);
      if (bytes) co_await send_to_group(std::move(*bytes));
    }
    now = Clock::now();
    if (answer_wanted_ && now >= next_answer_) {
      answer_wanted_ = false;
      next_answer_ = now + config_.min_answer_gap;
      auto packets = answer_packets();
      for (auto& packet : packets)
        co_await send_to_group(std::move(packet));
    }
    if (stopping_) break;
    now = Clock::now();
    auto due = next_query_;
    if (answer_wanted_) due = std::min(due, next_answer_);
    for (const auto& entry : peers_) {
      for (const auto& k : entry.second)
        due = std::min(due, k.expires);
    }
    // With the event queue full, expiries wait for room; look again soon
    // rather than spin.
    if (due <= now) due = now + std::chrono::milliseconds(100);
    timer_.expires_at(due);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tavoku::p2p::mdns
