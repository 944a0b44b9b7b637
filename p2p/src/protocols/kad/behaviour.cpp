#include "tavoku/p2p/protocols/kad/behaviour.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/spawn.hpp"

// The behaviour's life: the table fed by the host's happenings, the mode,
// the application's queries, and the periodic refresh and republishing.
// Serving peers is in serve.cpp, asking them in ask.cpp.
namespace tavoku::p2p::kad {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::kad";
// Addresses of an identified peer that go into the table, as many as the
// address book keeps from identify.
constexpr std::size_t kIdentifiedAddresses = 8;

}  // namespace

Behaviour::Behaviour(const PeerId& local, Config config)
    : config_(std::move(config)),
      local_(local),
      table_(local, config_.k),
      store_(local, config_.store),
      mode_(config_.mode.value_or(Mode::Client)) {}

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  auto s = swarm.lock();
  if (!s) return;
  events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
  refresh_timer_.emplace(s->executor());
  update_mode();
  spawn(s->executor(), refresh_loop(), "kad refresh");
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  if (mode_ == Mode::Client) return {};
  return {config_.protocol};
}

void Behaviour::set_mode(std::optional<Mode> mode) {
  config_.mode = mode;
  update_mode();
}

void Behaviour::update_mode() {
  auto swarm = this->swarm();
  Mode mode = mode_;
  if (config_.mode) {
    mode = *config_.mode;
  } else if (swarm) {
    mode = swarm->external_addresses().empty() ? Mode::Client : Mode::Server;
  }
  if (mode == mode_) return;
  mode_ = mode;
  TLOG(INFO, kLogTarget, "kademlia mode changed",
       {{"mode", mode == Mode::Server ? "server" : "client"}});
  if (events_) events_->offer(ModeChanged{mode});
}

void Behaviour::insert_peer(const PeerId& peer, std::span<const Multiaddr> addresses) {
  auto swarm = this->swarm();
  const bool connected = swarm && swarm->is_connected(peer);
  const auto result = table_.insert(peer, addresses, connected);
  if (result == InsertResult::Inserted || result == InsertResult::Replaced) {
    TLOG(DEBUG, kLogTarget, "peer added to routing table", {{"peer_id", peer.to_text()}});
    const auto* entry = table_.find(peer);
    if (events_ && entry) events_->offer(RoutingUpdated{peer, entry->addresses});
  }
}

void Behaviour::add_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                               const std::vector<Multiaddr>& addresses, std::size_t max_addresses) {
  if (std::find(protocols.begin(), protocols.end(), config_.protocol) == protocols.end()) return;
  const std::size_t count = std::min(addresses.size(), max_addresses);
  for (std::size_t i = 0; i < count; ++i)
    add_address(peer, addresses[i]);
}

InsertResult Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  const Multiaddr bare = address.without_peer_id();
  auto swarm = this->swarm();
  if (swarm) swarm->add_known_addresses(peer, std::span(&bare, 1));
  const bool connected = swarm && swarm->is_connected(peer);
  const auto result = table_.insert(peer, std::span(&bare, 1), connected);
  if ((result == InsertResult::Inserted || result == InsertResult::Replaced) && events_) {
    events_->offer(RoutingUpdated{peer, table_.find(peer)->addresses});
  }
  return result;
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* opened = std::get_if<ConnectionOpened>(&event)) {
    table_.set_connected(opened->connection->peer(), true);
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    if (ended->connections_to_peer == 0) table_.set_connected(ended->connection->peer(), false);
  } else if (const auto* identified = std::get_if<PeerIdentified>(&event)) {
    const auto& protocols = identified->protocols;
    if (std::find(protocols.begin(), protocols.end(), config_.protocol) != protocols.end()) {
      const std::size_t n = std::min(identified->listen_addrs.size(), kIdentifiedAddresses);
      insert_peer(identified->peer, std::span(identified->listen_addrs.data(), n));
    } else if (table_.remove(identified->peer)) {
      // A peer that stopped offering the protocol has gone to client mode.
      TLOG(DEBUG, kLogTarget, "peer left routing table", {{"peer_id", identified->peer.to_text()}});
    }
  } else if (std::holds_alternative<NewExternalAddr>(event) ||
             std::holds_alternative<ExpiredExternalAddr>(event)) {
    update_mode();
  } else if (std::holds_alternative<HostShutdown>(event)) {
    stopped_ = true;
    if (refresh_timer_) refresh_timer_->cancel();
    for (const auto& timer : query_timers_)
      timer->cancel();
    if (events_) events_->close();
  }
}

Result<QueryId> Behaviour::start(std::string_view what, std::function<Task<void>(QueryId)> body) {
  auto swarm = this->swarm();
  if (!swarm || stopped_) return fail(Errc::Shutdown, "host is stopping");
  if (queries_ >= config_.max_queries) return fail(Errc::LimitReached, "too many kad queries");
  const QueryId id = next_query_id_++;
  ++queries_;
  spawn(
      swarm->executor(),
      [](std::shared_ptr<Behaviour> self, std::function<Task<void>(QueryId)> body,
         QueryId id) -> Task<void> {
        struct Done {
          Behaviour& owner;
          ~Done() { --owner.queries_; }
        } done{*self};
        co_await body(id);
      }(shared_from_this(), std::move(body), id),
      what);
  return id;
}

Task<std::size_t> Behaviour::publish(Record record) {
  auto self = shared_from_this();
  const auto until = Clock::now() + config_.query_timeout;
  Message find;
  find.type = MessageType::FindNode;
  find.key = record.key;
  // Named first: g++ 12 mishandles class temporaries inside co_await.
  std::function<bool(const PeerId&, const Message&)> no_stop;
  auto closest = co_await lookup(record.key, find, until, no_stop);
  Message put;
  put.type = MessageType::PutValue;
  put.key = record.key;
  put.record = std::move(record);
  const std::size_t stored = co_await send_to_all(std::move(closest), put, true, until);
  TLOG(DEBUG, kLogTarget, "record put", {{"stored_at", std::to_string(stored)}});
  co_return stored;
}

Task<std::size_t> Behaviour::announce(core::Bytes key) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  const auto until = Clock::now() + config_.query_timeout;
  Message find;
  find.type = MessageType::FindNode;
  find.key = key;
  std::function<bool(const PeerId&, const Message&)> no_stop;
  auto closest = co_await lookup(key, find, until, no_stop);
  Message add;
  add.type = MessageType::AddProvider;
  add.key = std::move(key);
  PeerInfo me{local_, {}, ConnectionType::Connected};
  if (swarm) me.addrs = swarm->advertised_addresses();
  if (me.addrs.size() > kMaxDecodedAddrs) me.addrs.resize(kMaxDecodedAddrs);
  add.provider_peers.push_back(std::move(me));
  co_return co_await send_to_all(std::move(closest), add, false, until);
}

Record Behaviour::own_record(const StoredRecord& stored) const {
  Record record;
  record.key = stored.key;
  record.value = stored.value;
  record.publisher = local_;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(stored.expires - Clock::now());
  record.ttl_seconds =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, UINT32_MAX));
  return record;
}

Result<QueryId> Behaviour::put_record(core::Bytes key, core::Bytes value,
                                      std::optional<std::chrono::seconds> ttl) {
  if (key.empty() || key.size() > kMaxKeyLen)
    return fail(Errc::InvalidArgument, "kad key empty or too long");
  if (value.size() > kMaxValueLen) return fail(Errc::TooLarge, "record value too long");
  if (stopped_) return fail(Errc::Shutdown, "host is stopping");
  if (queries_ >= config_.max_queries) return fail(Errc::LimitReached, "too many kad queries");
  StoredRecord stored{key, std::move(value), local_,
                      Clock::now() + ttl.value_or(config_.publication_ttl)};
  Record record = own_record(stored);
  if (auto kept = store_.put(std::move(stored)); !kept) return std::unexpected(kept.error());
  return start("kad put", [this, record = std::move(record)](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    const std::size_t stored = co_await publish(record);
    Event outcome = PutRecordResult{id, record.key, stored, stored >= 1};
    co_await events_->push(std::move(outcome));
  });
}

Result<QueryId> Behaviour::get_record(core::Bytes key) {
  if (key.empty() || key.size() > kMaxKeyLen)
    return fail(Errc::InvalidArgument, "kad key empty or too long");
  return start("kad get", [this, key = std::move(key)](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    GetRecordResult result{id, key, std::nullopt, std::nullopt};
    // With a quorum of one, our own copy settles it.
    if (const auto* stored = store_.get(key, Clock::now())) {
      Record record;
      record.key = stored->key;
      record.value = stored->value;
      record.publisher = stored->publisher;
      result.record = std::move(record);
    } else {
      Message get;
      get.type = MessageType::GetValue;
      get.key = key;
      auto on_answer = [&result, &key](const PeerId& from, const Message& reply) {
        if (!reply.record || reply.record->key != key) return false;
        result.record = *reply.record;
        result.from = from;
        return true;
      };
      const auto until = Clock::now() + config_.query_timeout;
      std::function<bool(const PeerId&, const Message&)> until_found = on_answer;
      LookupStats stats;
      co_await lookup(key, get, until, until_found, &stats);
      result.requests = stats.requests;
      if (result.record) result.hops = stats.hops;
    }
    Event outcome = std::move(result);
    co_await events_->push(std::move(outcome));
  });
}

Result<QueryId> Behaviour::start_providing(core::Bytes key) {
  if (key.empty() || key.size() > kMaxKeyLen)
    return fail(Errc::InvalidArgument, "kad key empty or too long");
  if (stopped_) return fail(Errc::Shutdown, "host is stopping");
  if (queries_ >= config_.max_queries) return fail(Errc::LimitReached, "too many kad queries");
  if (auto added =
          store_.add_provider(ProviderRecord{key, local_, Clock::now() + config_.provider_ttl});
      !added) {
    return std::unexpected(added.error());
  }
  return start("kad provide", [this, key = std::move(key)](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    const std::size_t told = co_await announce(key);
    Event outcome = StartProvidingResult{id, key, told};
    co_await events_->push(std::move(outcome));
  });
}

Result<QueryId> Behaviour::get_providers(core::Bytes key) {
  if (key.empty() || key.size() > kMaxKeyLen)
    return fail(Errc::InvalidArgument, "kad key empty or too long");
  return start("kad providers", [this, key = std::move(key)](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    auto swarm = this->swarm();
    GetProvidersResult result{id, key, {}};
    auto add = [&result, this](const PeerInfo& info) {
      if (result.providers.size() >= config_.store.max_providers_per_key) return;
      for (const auto& known : result.providers) {
        if (known.id == info.id) return;
      }
      result.providers.push_back(info);
    };
    const auto local_providers = store_.providers(key, Clock::now());
    for (const auto& provider : local_providers) {
      PeerInfo info{provider, {}, ConnectionType::NotConnected};
      if (swarm && provider != local_) info.addrs = swarm->known_addresses(provider);
      add(info);
    }
    Message get;
    get.type = MessageType::GetProviders;
    get.key = key;
    auto on_answer = [&](const PeerId&, const Message& reply) {
      for (const auto& provider : reply.provider_peers) {
        if (swarm && !provider.addrs.empty())
          swarm->add_known_addresses(provider.id, provider.addrs);
        add(provider);
      }
      return result.providers.size() >= config_.store.max_providers_per_key;
    };
    const auto until = Clock::now() + config_.query_timeout;
    std::function<bool(const PeerId&, const Message&)> until_enough = on_answer;
    co_await lookup(key, get, until, until_enough);
    Event outcome = std::move(result);
    co_await events_->push(std::move(outcome));
  });
}

Result<QueryId> Behaviour::get_closest_peers(core::Bytes key) {
  if (key.empty() || key.size() > kMaxKeyLen)
    return fail(Errc::InvalidArgument, "kad key empty or too long");
  return start("kad closest peers", [this, key = std::move(key)](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    Message find;
    find.type = MessageType::FindNode;
    find.key = key;
    const auto until = Clock::now() + config_.query_timeout;
    std::function<bool(const PeerId&, const Message&)> no_stop;
    auto closest = co_await lookup(key, find, until, no_stop);
    ClosestPeersResult result{id, key, {}};
    for (const auto& candidate : closest)
      result.peers.push_back(candidate.peer);
    Event outcome = std::move(result);
    co_await events_->push(std::move(outcome));
  });
}

Result<QueryId> Behaviour::bootstrap() {
  if (table_.empty()) return fail(Errc::InvalidArgument, "no known peers");
  return start("kad bootstrap", [this](QueryId id) -> Task<void> {
    auto self = shared_from_this();
    co_await run_bootstrap();
    Event outcome = BootstrapResult{id, table_.size()};
    co_await events_->push(std::move(outcome));
  });
}

Task<void> Behaviour::run_bootstrap() {
  auto self = shared_from_this();
  const auto until = Clock::now() + config_.query_timeout;
  // Our own id first: it finds our neighbours, whom the network relies on
  // us knowing. Random ids then reach into the farther buckets.
  Message find;
  find.type = MessageType::FindNode;
  find.key = local_.bytes();
  std::function<bool(const PeerId&, const Message&)> no_stop;
  core::Bytes own = local_.bytes();
  co_await lookup(std::move(own), find, until, no_stop);
  for (std::size_t i = 0; i < config_.random_refresh_lookups && !stopped_; ++i) {
    const auto random = core::random_array<core::kPublicKeyLen>();
    find.key = PeerId::from_public_key(random).bytes();
    core::Bytes target = find.key;
    co_await lookup(std::move(target), find, until, no_stop);
  }
}

Task<void> Behaviour::republish() {
  auto self = shared_from_this();
  // One at a time: a host with many records spreads the work instead of
  // filling the query slots.
  const auto records = store_.published_by(local_, Clock::now());
  for (const auto& stored : records) {
    if (stopped_) co_return;
    Record record = own_record(stored);
    co_await publish(std::move(record));
  }
  const auto now = Clock::now();
  const auto keys = store_.provided_keys(now);
  for (const auto& key : keys) {
    if (stopped_) co_return;
    if (!store_.add_provider(ProviderRecord{key, local_, now + config_.provider_ttl})) continue;
    co_await announce(key);
  }
}

Task<void> Behaviour::refresh_loop() {
  auto self = shared_from_this();
  auto next_refresh = Clock::now() + config_.refresh_interval;
  auto next_republish = Clock::now() + config_.republish_interval;
  while (!stopped_) {
    refresh_timer_->expires_at(std::min(next_refresh, next_republish));
    co_await refresh_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) co_return;
    const auto now = Clock::now();
    if (now >= next_republish) {
      next_republish = now + config_.republish_interval;
      // Counted like any query; when the slots are full it waits a round.
      auto started = start("kad republish", [this](QueryId) -> Task<void> {
        auto self = shared_from_this();
        co_await republish();
      });
      if (!started) next_republish = now + config_.refresh_interval;
    }
    if (now < next_refresh) continue;
    next_refresh = now + config_.refresh_interval;
    store_.sweep(now);
    if (table_.empty()) continue;
    // Counted like any query, so the refresh cannot run twice at once
    // with an application that bootstraps too.
    auto started = start("kad refresh", [this](QueryId) -> Task<void> {
      auto self = shared_from_this();
      co_await run_bootstrap();
    });
    if (!started) {
      TLOG(DEBUG, kLogTarget, "routing table refresh skipped",
           {{"error", started.error().to_string()}});
    }
  }
}

}  // namespace tavoku::p2p::kad
