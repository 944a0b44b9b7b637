#include "tavoku/p2p/protocols/upnp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::upnp {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kLogTarget = "tavoku_p2p::upnp";

// The port of a TCP listen address worth mapping: /ip4/<ip>/tcp/<port> on
// all interfaces or on a private (RFC 1918) address. Loopback is for this
// machine only, and a global address needs no mapping.
std::optional<std::uint16_t> mappable_port(const Multiaddr& address, std::string& ip_text) {
  const auto& parts = address.components();
  if (parts.size() != 2 || parts[1].protocol != Protocol::Tcp || parts[1].value.size() != 2)
    return std::nullopt;
  const auto ip = leading_ip(address);
  if (!ip || !ip->is_v4()) return std::nullopt;
  const auto v4 = ip->to_v4();
  const std::uint32_t value = v4.to_uint();
  const bool is_private = (value >> 24) == 10 || (value >> 20) == ((172u << 4) | 1u) ||
                          (value >> 16) == ((192u << 8) | 168u);
  if (!v4.is_unspecified() && !is_private) return std::nullopt;
  const auto port = static_cast<std::uint16_t>((parts[1].value[0] << 8) | parts[1].value[1]);
  if (port == 0) return std::nullopt;
  ip_text = v4.to_string();
  return port;
}

// /ip4/<external_ip>/tcp/<port> when external_ip is reachable from the internet.
std::optional<Multiaddr> external_address(const std::string& external_ip, std::uint16_t port,
                                          AddressScope scope) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address_v4(external_ip, ec);
  if (ec || !is_global(boost::asio::ip::address(ip), scope)) return std::nullopt;
  auto address = Multiaddr::parse("/ip4/" + ip.to_string() + "/tcp/" + std::to_string(port));
  if (!address) return std::nullopt;
  return std::move(*address);
}

std::chrono::seconds lease_seconds(Clock::duration lease) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(lease));
}

}  // namespace

Behaviour::Behaviour(Config config, std::unique_ptr<IgdClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

Behaviour::~Behaviour() {
  worker_.join();
}

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock()) {
    events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
    timer_.emplace(s->executor());
    idle_.emplace(s->executor());
  }
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection>, NegotiatedStream stream) {
  stream.stream->reset();
  co_return;
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* added = std::get_if<NewListenAddr>(&event)) {
    listen_address_changed(added->address, true);
  } else if (const auto* expired = std::get_if<ExpiredListenAddr>(&event)) {
    listen_address_changed(expired->address, false);
  } else if (std::holds_alternative<HostShutdown>(event)) {
    stopping_ = true;
    wanted_.clear();
    wake();
    if (events_) events_->close();
  }
}

void Behaviour::listen_address_changed(const Multiaddr& address, bool added) {
  if (stopping_ || !events_) return;
  std::string ip;
  const auto port = mappable_port(address, ip);
  if (!port) return;
  if (added) {
    if (!wanted_.contains(*port) && wanted_.size() >= config_.max_mappings) {
      TLOG(WARN, kLogTarget, "not mapping another listen port", {{"addr", address.to_string()}});
      return;
    }
    wanted_[*port].insert(ip);
  } else {
    auto it = wanted_.find(*port);
    if (it == wanted_.end()) return;
    it->second.erase(ip);
    if (it->second.empty()) wanted_.erase(it);
  }
  if (!running_) {
    auto swarm = this->swarm();
    if (!swarm) return;
    running_ = true;
    spawn(swarm->executor(), maintain(), "upnp", [weak = weak_from_this()] {
      // Whoever waits for the end is let go; what was mapped lapses with its lease.
      if (auto self = weak.lock()) {
        self->running_ = false;
        self->idle_->notify_all();
      }
    });
  } else {
    wake();
  }
}

void Behaviour::wake() {
  dirty_ = true;
  if (timer_) timer_->cancel();
}

std::vector<Multiaddr> Behaviour::mapped_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [port, mapping] : mapped_)
    out.push_back(mapping.external);
  return out;
}

Task<void> Behaviour::wait_idle() {
  auto self = shared_from_this();
  while (running_)
    co_await idle_->wait();
}

template <class T>
Task<T> Behaviour::on_worker(std::function<T(IgdClient&)> call) {
  auto strand = co_await asio::this_coro::executor;
  auto initiate = [this, strand, call = std::move(call)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The work guard keeps the strand's context running while the call
    // blocks the worker; the result goes back to the strand, and with it
    // the last reference to the waiting coroutine.
    asio::post(
        worker_, [client = client_.get(), strand, call = std::move(call),
                  shared = std::move(shared), work = asio::make_work_guard(strand)]() mutable {
          T result = call(*client);
          asio::post(strand, [shared = std::move(shared), result = std::move(result),
                              work = std::move(work)]() mutable { (*shared)(std::move(result)); });
        });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      std::move(initiate), asio::use_awaitable);
}

// One coroutine at a time keeps the mappings in line with the listen
// addresses: started by the first mappable listen address, it ends when
// nothing is wanted or mapped any more, and at shutdown after removing
// what it mapped.
Task<void> Behaviour::maintain() {
  auto self = shared_from_this();
  while (!stopping_) {
    dirty_ = false;
    co_await step();
    if (stopping_) break;
    if (dirty_) continue;
    if (wanted_.empty() && mapped_.empty()) break;
    const auto due = next_due();
    timer_->expires_at(due ? *due : Clock::time_point::max());
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // At shutdown (or with nothing wanted) every mapping goes; removals are
  // bounded by the client's timeouts and by max_mappings.
  while (!mapped_.empty())
    co_await unmap_port(mapped_.begin()->first, !stopping_);
  running_ = false;
  idle_->notify_all();
}

std::optional<Clock::time_point> Behaviour::next_due() const {
  std::optional<Clock::time_point> due;
  const auto consider = [&](Clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  for (const auto& [port, mapping] : mapped_)
    consider(mapping.renew_at);
  // Without a gateway, the next look for one. With one, a port left
  // unmapped is on an address the gateway does not serve: nothing to do
  // until the listen addresses change.
  if (!gateway_ && !wanted_.empty()) consider(retry_at_);
  return due;
}

Task<void> Behaviour::step() {
  // Mappings whose listen address went away.
  for (auto it = mapped_.begin(); it != mapped_.end();) {
    const auto port = it->first;
    ++it;
    if (!wanted_.contains(port)) {
      co_await unmap_port(port, true);
      if (stopping_) co_return;
      it = mapped_.upper_bound(port);
    }
  }
  if (wanted_.empty()) co_return;
  if (!gateway_) {
    if (Clock::now() < retry_at_) co_return;
    co_await discover();
    if (!gateway_ || stopping_) co_return;
  }
  for (auto port = wanted_.begin(); port != wanted_.end();) {
    const auto number = port->first;
    ++port;
    const auto mapping = mapped_.find(number);
    if (mapping != mapped_.end() && Clock::now() < mapping->second.renew_at) continue;
    co_await map_port(number);
    if (stopping_ || !gateway_) co_return;
    port = wanted_.upper_bound(number);
  }
}

Task<void> Behaviour::discover() {
  const auto wait = config_.discovery_wait;
  // Calls are named locals: g++ 12 mishandles temporaries in co_await.
  std::function<Result<IgdClient::Gateway>(IgdClient&)> call = [wait](IgdClient& client) {
    return client.discover(wait);
  };
  auto found = co_await on_worker(std::move(call));
  if (stopping_) co_return;
  if (!found) {
    retry_at_ = Clock::now() + config_.retry;
    TLOG(DEBUG, kLogTarget, "no gateway", {{"e", found.error().to_string()}});
    if (trouble_ != Trouble::NoGateway) {
      trouble_ = Trouble::NoGateway;
      NoGateway event{found.error().text()};
      co_await events_->push(std::move(event));
    }
    co_return;
  }
  if (!found->connected || !external_address(found->external_ip, 1, config_.scope)) {
    retry_at_ = Clock::now() + config_.retry;
    TLOG(DEBUG, kLogTarget, "gateway not routable",
         {{"external_ip", found->external_ip}, {"connected", found->connected}});
    if (trouble_ != Trouble::NotRoutable) {
      trouble_ = Trouble::NotRoutable;
      GatewayNotRoutable event{found->external_ip};
      co_await events_->push(std::move(event));
    }
    co_return;
  }
  trouble_ = Trouble::None;
  gateway_ = std::move(*found);
}

Task<void> Behaviour::map_port(std::uint16_t port) {
  const auto& ips = wanted_.at(port);
  const std::string local_ip = gateway_->local_ip;
  if (!ips.contains("0.0.0.0") && !ips.contains(local_ip)) co_return;
  const bool renewal = mapped_.contains(port);
  const auto lease = lease_seconds(config_.lease);
  const std::string description = config_.description;
  std::function<Result<void>(IgdClient&)> add = [=](IgdClient& client) {
    return client.add_tcp_mapping(port, local_ip, lease, description);
  };
  auto added = co_await on_worker(std::move(add));
  // A renewal also asks for the external address, which may have changed
  // since the mapping was made.
  std::string external_ip = gateway_->external_ip;
  if (added && renewal && !stopping_) {
    std::function<Result<std::string>(IgdClient&)> ask = [](IgdClient& client) {
      return client.external_ip();
    };
    auto now = co_await on_worker(std::move(ask));
    if (now) {
      external_ip = std::move(*now);
    } else {
      added = std::unexpected(now.error());
    }
  }
  std::optional<Multiaddr> address;
  if (added) address = external_address(external_ip, port, config_.scope);

  std::optional<Multiaddr> lapsed;
  if (auto previous = mapped_.find(port);
      previous != mapped_.end() && (!address || previous->second.external != *address)) {
    lapsed = previous->second.external;
    mapped_.erase(previous);
  }
  if (address) mapped_[port] = Mapping{*address, Clock::now() + config_.lease / 2};
  // At shutdown nothing is reported; maintain() removes what is mapped.
  if (stopping_) co_return;
  if (lapsed) {
    TLOG(INFO, kLogTarget, "port mapping lapsed", {{"addr", lapsed->to_string()}});
    MappingExpired event{*lapsed};
    co_await events_->push(std::move(event));
  }
  if (!address) {
    // The gateway refused, went away or lost its public address: look for
    // it again later.
    TLOG(DEBUG, kLogTarget, "port mapping failed",
         {{"port", port},
          {"e",
           added ? std::string("external address ") + external_ip : added.error().to_string()}});
    gateway_.reset();
    retry_at_ = Clock::now() + config_.retry;
    co_return;
  }
  if (!renewal || lapsed) {
    TLOG(INFO, kLogTarget, "port mapped", {{"addr", address->to_string()}});
    NewExternalAddress event{*address};
    co_await events_->push(std::move(event));
  }
}

Task<void> Behaviour::unmap_port(std::uint16_t port, bool report) {
  auto it = mapped_.find(port);
  if (it == mapped_.end()) co_return;
  const Multiaddr external = it->second.external;
  mapped_.erase(it);
  std::function<Result<void>(IgdClient&)> remove = [port](IgdClient& client) {
    return client.delete_tcp_mapping(port);
  };
  auto removed = co_await on_worker(std::move(remove));
  if (!removed) {
    TLOG(DEBUG, kLogTarget, "port mapping not removed",
         {{"port", port}, {"e", removed.error().to_string()}});
  }
  if (report && !stopping_) {
    MappingRemoved event{external};
    co_await events_->push(std::move(event));
  }
}

}  // namespace tavoku::p2p::upnp
