#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/gossipsub/signing.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::gossipsub {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::gossipsub";
// Room an RPC needs around one control entry or message (field keys and
// length prefixes), so packing by entry size never exceeds the limit.
constexpr std::size_t kRpcOverhead = 16;
// A peer's PRUNE cannot keep us away from it for longer than this.
constexpr std::uint64_t kMaxBackoffSeconds = 24 * 3600;
// Sending streams that fail in a row before we stop trying a peer.
constexpr std::size_t kMaxStreamFailures = 3;

template <class T>
std::size_t encoded_size(const T& entry, void (*put)(Control&, const T&)) {
  Control control;
  put(control, entry);
  Rpc rpc;
  rpc.control = std::move(control);
  return encode(rpc).size();
}

// Splits a list of ids into pieces whose ids take at most budget bytes.
std::vector<std::vector<MessageId>> split_ids(const std::vector<MessageId>& ids,
                                              std::size_t budget) {
  std::vector<std::vector<MessageId>> pieces(1);
  std::size_t used = 0;
  for (const auto& id : ids) {
    const std::size_t size = id.size() + 4;
    if (used + size > budget && !pieces.back().empty()) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().push_back(id);
    used += size;
  }
  return pieces;
}

// set::erase(key) makes g++ 12 warn wrongly about the comparison it inlines.
void erase_peer(std::set<PeerId>& peers, const PeerId& peer) {
  if (auto it = peers.find(peer); it != peers.end()) peers.erase(it);
}

}  // namespace

Result<void> validate(const Config& c) {
  auto bad = [](const char* why) { return fail(Errc::InvalidArgument, why); };
  if (c.heartbeat_interval <= Clock::duration::zero())
    return bad("heartbeat interval must be positive");
  if (!(c.mesh_n_low <= c.mesh_n && c.mesh_n <= c.mesh_n_high))
    return bad("need D_lo <= D <= D_hi");
  if (c.mesh_n_low == 0) return bad("D_lo must be at least 1");
  if (!(c.mesh_outbound_min < c.mesh_n_low && c.mesh_outbound_min <= c.mesh_n / 2))
    return bad("D_out must be below D_lo and at most D/2");
  if (c.mesh_n_score > c.mesh_n) return bad("D_score must be at most D");
  if (c.history_length == 0 || c.history_gossip > c.history_length)
    return bad("history gossip must be within a non-empty history");
  if (c.max_transmit_size < 1024 || c.max_transmit_size > kMaxRpcLen)
    return bad("max transmit size out of range");
  if (c.max_seen == 0 || c.max_send_queue == 0 || c.max_cached_messages == 0)
    return bad("bounds must be positive");
  const auto& s = c.score;
  if (!(s.gossip_threshold < 0)) return bad("gossip threshold must be negative");
  if (!(s.publish_threshold <= s.gossip_threshold))
    return bad("publish threshold above gossip threshold");
  if (!(s.graylist_threshold < s.publish_threshold))
    return bad("graylist threshold not below publish threshold");
  if (!(s.accept_px_threshold >= 0)) return bad("accept-PX threshold must not be negative");
  if (s.invalid_message_weight > 0 || s.behaviour_penalty_weight > 0)
    return bad("penalty weights must not be positive");
  for (double decay : {s.invalid_message_decay, s.behaviour_penalty_decay}) {
    if (!(decay > 0 && decay < 1)) return bad("decays must be within (0, 1)");
  }
  return {};
}

Result<std::shared_ptr<Behaviour>> Behaviour::create(Config config) {
  if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Behaviour>(new Behaviour(std::move(config)));
}

Behaviour::Behaviour(Config config) : config_(std::move(config)) {
  const auto seed = core::random_array<8>();
  std::uint64_t value = 0;
  for (auto b : seed)
    value = (value << 8) | b;
  rng_.seed(value);
  // A random start keeps seqnos unique across restarts of the same key.
  next_seqno_ = value >> 1;
  windows_.emplace_front();
}

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  auto s = swarm.lock();
  if (!s) return;
  events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
  timer_.emplace(s->executor());
  spawn(s->executor(), heartbeat_loop(), "gossipsub heartbeat");
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolV11), std::string(kProtocolV10)};
}

// ---- peers and their streams ----

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* opened = std::get_if<ConnectionOpened>(&event)) {
    add_peer(opened->connection);
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    auto it = peers_.find(ended->connection->peer());
    if (it == peers_.end()) return;
    if (it->second.connections > 0) --it->second.connections;
    if (ended->connections_to_peer == 0 || it->second.connections == 0)
      remove_peer(ended->connection->peer());
  } else if (std::holds_alternative<HostShutdown>(event)) {
    stopped_ = true;
    if (timer_) timer_->cancel();
    std::vector<PeerId> all;
    for (const auto& [peer, state] : peers_)
      all.push_back(peer);
    for (const auto& peer : all)
      remove_peer(peer);
    if (events_) events_->close();
  }
}

void Behaviour::add_peer(const std::shared_ptr<Connection>& connection) {
  auto swarm = this->swarm();
  if (!swarm || stopped_) return;
  const PeerId& peer = connection->peer();
  auto [it, inserted] = peers_.try_emplace(peer);
  ++it->second.connections;
  if (!inserted) return;
  auto& state = it->second;
  state.outbound = connection->direction() == Direction::Outbound;
  state.sender = std::make_shared<Sender>(swarm->executor());
  // Our topics are the first thing a new peer hears.
  if (!topics_.empty()) {
    Rpc hello;
    for (const auto& topic : topics_)
      hello.subscriptions.push_back(SubOpts{true, topic});
    send(peer, hello);
  }
  spawn(swarm->executor(), sender_loop(peer, state.sender), "gossipsub sender");
}

void Behaviour::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& state = it->second;
  state.sender->stopped = true;
  state.sender->queue.clear();
  if (state.sender->stream) state.sender->stream->reset();
  state.sender->wake.notify_all();
  if (state.inbound) state.inbound->reset();
  for (const auto& topic : state.topics) {
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end()) {
      erase_peer(tp->second, peer);
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
  }
  for (auto& [topic, members] : mesh_)
    erase_peer(members, peer);
  for (auto& [topic, members] : fanout_)
    erase_peer(members, peer);
  // Backoffs go with the peer, so peers that come and go cannot grow them;
  // its score stays (bounded) so that reconnecting does not clear it.
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    if (auto p = t->second.find(peer); p != t->second.end()) t->second.erase(p);
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  peers_.erase(it);
}

Task<void> Behaviour::sender_loop(PeerId peer, std::shared_ptr<Sender> sender) {
  auto self = shared_from_this();
  std::size_t failures = 0;
  while (!sender->stopped) {
    if (!sender->stream) {
      auto swarm = this->swarm();
      if (!swarm) break;
      auto connection = swarm->preferred_connection(peer);
      if (!connection) break;
      const std::vector<std::string> protocols{std::string(kProtocolV11),
                                               std::string(kProtocolV10)};
      const auto until = Clock::now() + config_.stream_timeout;
      auto stream = co_await swarm->open_stream(connection, protocols, until);
      if (sender->stopped) {
        if (stream) stream->stream->reset();
        break;
      }
      if (!stream) {
        // A peer without gossipsub (a relay, say) is not asked again.
        if (stream.error().code() == Errc::Unsupported || ++failures >= kMaxStreamFailures) break;
        continue;
      }
      sender->stream = stream->stream;
      if (auto it = peers_.find(peer); it != peers_.end())
        it->second.v11 = stream->protocol == kProtocolV11;
    }
    while (sender->queue.empty() && !sender->stopped)
      co_await sender->wake.wait();
    if (sender->stopped) break;
    const core::Bytes framed = length_prefixed(sender->queue.front());
    sender->queue.pop_front();
    auto stream = sender->stream;
    auto written = co_await stream->write(framed);
    if (!written) {
      stream->reset();
      if (sender->stream == stream) sender->stream.reset();
      if (++failures >= kMaxStreamFailures) break;
    } else {
      failures = 0;
    }
  }
  // Nothing more goes to this peer until it connects anew.
  sender->stopped = true;
  sender->queue.clear();
  if (sender->stream) sender->stream->reset();
  co_return;
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  const PeerId peer = connection->peer();
  auto it = peers_.find(peer);
  if (it == peers_.end() || stopped_) {
    stream.stream->reset();
    co_return;
  }
  // One inbound stream per peer: a new one replaces the old.
  if (it->second.inbound) it->second.inbound->reset();
  it->second.inbound = stream.stream;
  const auto mine = stream.stream;
  for (;;) {
    auto bytes = co_await read_length_prefixed(*mine, config_.max_transmit_size);
    auto state = peers_.find(peer);
    const bool current = state != peers_.end() && state->second.inbound == mine;
    if (!bytes) {
      if (bytes.error().code() == Errc::TooLarge || bytes.error().code() == Errc::Protocol)
        ++stats_.refused_rpcs;
      mine->reset();
      break;
    }
    if (!current) {
      mine->reset();
      break;
    }
    if (score(peer) < config_.score.graylist_threshold) {
      ++stats_.graylisted_rpcs;
      continue;
    }
    auto rpc = decode(*bytes);
    if (!rpc) {
      ++stats_.refused_rpcs;
      TLOG(DEBUG, kLogTarget, "refusing malformed rpc",
           {{"peer_id", peer.to_text()}, {"error", rpc.error().to_string()}});
      mine->reset();
      break;
    }
    std::vector<Received> delivered;
    handle_rpc(peer, std::move(*rpc), delivered);
    for (auto& message : delivered) {
      Event event = std::move(message);
      co_await events_->push(std::move(event));
    }
  }
  if (auto state = peers_.find(peer); state != peers_.end() && state->second.inbound == mine)
    state->second.inbound.reset();
}

void Behaviour::send(const PeerId& peer, const Rpc& rpc) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.sender->stopped) return;
  auto& sender = *it->second.sender;
  if (sender.queue.size() >= config_.max_send_queue) {
    ++stats_.dropped_sends;
    return;
  }
  core::Bytes bytes = encode(rpc);
  if (bytes.size() > config_.max_transmit_size) return;
  sender.queue.push_back(std::move(bytes));
  sender.wake.notify_all();
}

// Packs control entries into as few RPCs as stay within the size limit.
void Behaviour::send_control(const PeerId& peer, Control control) {
  if (control.empty()) return;
  const std::size_t limit = config_.max_transmit_size - kRpcOverhead;
  std::vector<Rpc> rpcs;
  Control current;
  std::size_t used = 0;
  auto flush = [&] {
    if (current.empty()) return;
    Rpc rpc;
    rpc.control = std::move(current);
    rpcs.push_back(std::move(rpc));
    current = Control{};
    used = 0;
  };
  auto place = [&](std::size_t size, auto&& put) {
    if (used + size + kRpcOverhead > limit) flush();
    put(current);
    used += size + kRpcOverhead;
  };
  const std::size_t id_budget = limit / 2;
  for (auto& ihave : control.ihave) {
    for (auto& ids : split_ids(ihave.ids, id_budget)) {
      IHave piece{ihave.topic, std::move(ids)};
      const auto size =
          encoded_size<IHave>(piece, [](Control& c, const IHave& e) { c.ihave.push_back(e); });
      place(size, [&](Control& c) { c.ihave.push_back(std::move(piece)); });
    }
  }
  for (auto& iwant : control.iwant) {
    for (auto& ids : split_ids(iwant.ids, id_budget)) {
      IWant piece{std::move(ids)};
      const auto size =
          encoded_size<IWant>(piece, [](Control& c, const IWant& e) { c.iwant.push_back(e); });
      place(size, [&](Control& c) { c.iwant.push_back(std::move(piece)); });
    }
  }
  for (auto& graft : control.graft) {
    const auto size = graft.topic.size() + kRpcOverhead;
    place(size, [&](Control& c) { c.graft.push_back(std::move(graft)); });
  }
  for (auto& prune : control.prune) {
    const auto size =
        encoded_size<Prune>(prune, [](Control& c, const Prune& e) { c.prune.push_back(e); });
    place(size, [&](Control& c) { c.prune.push_back(std::move(prune)); });
  }
  flush();
  for (const auto& rpc : rpcs)
    send(peer, rpc);
}

// ---- what peers send ----

void Behaviour::handle_rpc(const PeerId& from, Rpc rpc, std::vector<Received>& delivered) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  for (const auto& sub : rpc.subscriptions)
    handle_subscription(from, it->second, sub);
  for (auto& message : rpc.publish)
    handle_message(from, std::move(message), delivered);
  if (!rpc.control) return;
  // Handling messages may not remove peers, but stay on the safe side.
  it = peers_.find(from);
  if (it == peers_.end()) return;
  Control reply;
  auto iwant = handle_ihave(from, it->second, rpc.control->ihave);
  if (!iwant.ids.empty()) reply.iwant.push_back(std::move(iwant));
  handle_iwant(from, rpc.control->iwant);
  handle_graft(from, it->second, rpc.control->graft, reply.prune);
  handle_prune(from, it->second, rpc.control->prune);
  send_control(from, std::move(reply));
}

void Behaviour::handle_subscription(const PeerId& from, PeerState& state, const SubOpts& sub) {
  if (sub.subscribe) {
    if (state.topics.contains(sub.topic)) return;
    if (state.topics.size() >= config_.max_peer_topics) {
      ++stats_.ignored_subscriptions;
      return;
    }
    state.topics.insert(sub.topic);
    topic_peers_[sub.topic].insert(from);
    events_->offer(Subscribed{from, sub.topic});
  } else {
    if (state.topics.erase(sub.topic) == 0) return;
    if (auto tp = topic_peers_.find(sub.topic); tp != topic_peers_.end()) {
      erase_peer(tp->second, from);
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
    if (auto m = mesh_.find(sub.topic); m != mesh_.end()) erase_peer(m->second, from);
    if (auto f = fanout_.find(sub.topic); f != fanout_.end()) erase_peer(f->second, from);
    events_->offer(Unsubscribed{from, sub.topic});
  }
}

void Behaviour::penalize_invalid(const PeerId& peer, const std::string& topic) {
  scores_[peer].invalid[topic] += 1.0;
}

void Behaviour::handle_message(const PeerId& from, Message message,
                               std::vector<Received>& delivered) {
  // Messages of topics we did not join are neither delivered nor passed on.
  if (!topics_.contains(message.topic)) return;
  auto author = verify_signed(message);
  if (!author) {
    // Not remembered as seen: ids name the data alone, so a forged copy
    // must not shadow the genuine message.
    ++stats_.invalid_messages;
    penalize_invalid(from, message.topic);
    TLOG(DEBUG, kLogTarget, "dropping invalid message",
         {{"peer_id", from.to_text()}, {"error", author.error().to_string()}});
    return;
  }
  // Our own message, back after we forgot it: not news to us.
  if (auto swarm = this->swarm(); swarm && *author == swarm->local_peer_id()) return;
  const MessageId id = message_id(message);
  promises_.erase(id);
  if (!remember_seen(id)) {
    ++stats_.duplicate_messages;
    return;
  }
  cache_put(id, message);
  forward(message, id, from, *author);
  core::Bytes data = message.data ? std::move(*message.data) : core::Bytes{};
  delivered.push_back(Received{*author, from, std::move(message.topic), std::move(data), id});
}

void Behaviour::forward(const Message& message, const MessageId& id, const PeerId& from,
                        const std::optional<PeerId>& author) {
  (void)id;
  auto mesh = mesh_.find(message.topic);
  if (mesh == mesh_.end()) return;
  Rpc rpc;
  rpc.publish.push_back(message);
  for (const auto& peer : mesh->second) {
    if (peer == from || (author && peer == *author)) continue;
    send(peer, rpc);
  }
}

IWant Behaviour::handle_ihave(const PeerId& from, PeerState& state,
                              const std::vector<IHave>& ihave) {
  IWant want;
  if (ihave.empty() || score(from) < config_.score.gossip_threshold) return want;
  if (++state.ihaves_this_heartbeat > config_.max_ihave_messages) return want;
  if (state.ids_asked_this_heartbeat >= config_.max_ihave_length) return want;
  std::set<MessageId> wanted;
  for (const auto& entry : ihave) {
    if (!topics_.contains(entry.topic)) continue;
    for (const auto& id : entry.ids) {
      if (!seen_.contains(id)) wanted.insert(id);
    }
  }
  want.ids.assign(wanted.begin(), wanted.end());
  const std::size_t room = config_.max_ihave_length - state.ids_asked_this_heartbeat;
  if (want.ids.size() > room) {
    std::shuffle(want.ids.begin(), want.ids.end(), rng_);
    want.ids.resize(room);
  }
  state.ids_asked_this_heartbeat += want.ids.size();
  // One id per request is enough to catch a peer that announces what it
  // never delivers, and keeps the promises as few as the requests.
  if (!want.ids.empty()) {
    const auto& tracked = want.ids[rng_() % want.ids.size()];
    auto& due = promises_[tracked][from];
    if (due == Clock::time_point{}) due = Clock::now() + config_.iwant_followup_time;
  }
  return want;
}

void Behaviour::handle_iwant(const PeerId& from, const std::vector<IWant>& iwant) {
  if (iwant.empty() || score(from) < config_.score.gossip_threshold) return;
  std::set<MessageId> asked;
  for (const auto& entry : iwant) {
    for (const auto& id : entry.ids)
      asked.insert(id);
  }
  for (const auto& id : asked) {
    auto it = cache_.find(id);
    if (it == cache_.end()) continue;
    if (++it->second.sent_on_iwant[from] > config_.gossip_retransmission) continue;
    Rpc rpc;
    rpc.publish.push_back(it->second.message);
    send(from, rpc);
  }
}

void Behaviour::handle_graft(const PeerId& from, PeerState& state, const std::vector<Graft>& graft,
                             std::vector<Prune>& refused) {
  for (const auto& entry : graft) {
    if (!topics_.contains(entry.topic)) {
      Prune prune;
      prune.topic = entry.topic;
      refused.push_back(std::move(prune));
      continue;
    }
    auto& mesh = mesh_[entry.topic];
    if (mesh.contains(from)) continue;
    if (in_backoff(entry.topic, from)) {
      // Grafting while told to back off is misbehaviour; the backoff starts over.
      scores_[from].behaviour_penalty += 1.0;
      refused.push_back(make_prune(from, entry.topic, config_.prune_backoff));
      add_backoff(entry.topic, from, config_.prune_backoff);
      continue;
    }
    if (score(from) < 0 || (mesh.size() >= config_.mesh_n_high && !state.outbound)) {
      refused.push_back(make_prune(from, entry.topic, config_.prune_backoff));
      add_backoff(entry.topic, from, config_.prune_backoff);
      continue;
    }
    mesh.insert(from);
  }
}

void Behaviour::handle_prune(const PeerId& from, PeerState& state,
                             const std::vector<Prune>& prune) {
  auto swarm = this->swarm();
  for (const auto& entry : prune) {
    if (!topics_.contains(entry.topic)) continue;
    erase_peer(mesh_[entry.topic], from);
    Clock::duration backoff = config_.prune_backoff;
    if (entry.backoff_seconds)
      backoff = std::chrono::seconds(std::min(*entry.backoff_seconds, kMaxBackoffSeconds));
    add_backoff(entry.topic, from, backoff);
    // Peer exchange: only from peers whose score earned our trust, and only
    // peers we can already reach (we keep no signed peer records).
    if (!state.v11 || entry.peers.empty() || !swarm) continue;
    if (score(from) < config_.score.accept_px_threshold) continue;
    std::size_t dialed = 0;
    for (const auto& info : entry.peers) {
      if (dialed >= config_.prune_peers) break;
      if (!info.peer_id) continue;
      auto peer = PeerId::from_bytes(*info.peer_id);
      if (!peer || *peer == swarm->local_peer_id() || swarm->is_connected(*peer)) continue;
      ++dialed;
      const std::vector<Multiaddr> none;
      (void)swarm->start_dial(*peer, none);
    }
  }
}

// ---- our side ----

Result<bool> Behaviour::subscribe(const std::string& topic) {
  if (topics_.contains(topic)) return false;
  if (topic.size() > kMaxTopicLen) return fail(Errc::InvalidArgument, "topic name too long");
  if (topics_.size() >= config_.max_topics) return fail(Errc::LimitReached, "too many topics");
  topics_.insert(topic);
  Rpc announce;
  announce.subscriptions.push_back(SubOpts{true, topic});
  for (const auto& [peer, state] : peers_)
    send(peer, announce);
  // The mesh starts from the peers we published to, then any others.
  auto& mesh = mesh_[topic];
  std::vector<PeerId> candidates;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& peer : f->second) {
      if (score(peer) >= 0 && !in_backoff(topic, peer)) mesh.insert(peer);
    }
    fanout_.erase(f);
  }
  fanout_last_publish_.erase(topic);
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
    for (const auto& peer : tp->second) {
      if (!mesh.contains(peer) && score(peer) >= 0 && !in_backoff(topic, peer))
        candidates.push_back(peer);
    }
  }
  const std::size_t need = config_.mesh_n > mesh.size() ? config_.mesh_n - mesh.size() : 0;
  for (const auto& peer : pick(std::move(candidates), need))
    mesh.insert(peer);
  for (const auto& peer : mesh) {
    Control control;
    control.graft.push_back(Graft{topic});
    send_control(peer, std::move(control));
  }
  return true;
}

bool Behaviour::unsubscribe(const std::string& topic) {
  if (topics_.erase(topic) == 0) return false;
  Rpc announce;
  announce.subscriptions.push_back(SubOpts{false, topic});
  for (const auto& [peer, state] : peers_)
    send(peer, announce);
  if (auto m = mesh_.find(topic); m != mesh_.end()) {
    for (const auto& peer : m->second) {
      Control control;
      control.prune.push_back(make_prune(peer, topic, config_.unsubscribe_backoff));
      send_control(peer, std::move(control));
    }
    mesh_.erase(m);
  }
  backoff_.erase(topic);
  return true;
}

Result<MessageId> Behaviour::publish(const std::string& topic, core::Bytes data) {
  auto swarm = this->swarm();
  if (!swarm || stopped_) return fail(Errc::Shutdown, "host is shutting down");
  if (topic.size() > kMaxTopicLen) return fail(Errc::InvalidArgument, "topic name too long");
  Rpc rpc;
  rpc.publish.push_back(make_signed(swarm->keypair(), topic, std::move(data), next_seqno_));
  const std::size_t size = encode(rpc).size();
  if (size > config_.max_transmit_size)
    return fail(Errc::TooLarge, "message of " + std::to_string(size) +
                                    " bytes above the limit of " +
                                    std::to_string(config_.max_transmit_size));
  const Message& message = rpc.publish.front();
  const MessageId id = message_id(message);
  if (seen_.contains(id)) return fail(Errc::InvalidArgument, "duplicate message");

  std::set<PeerId> recipients;
  auto tp = topic_peers_.find(topic);
  if (config_.flood_publish) {
    if (tp != topic_peers_.end()) {
      for (const auto& peer : tp->second) {
        if (score(peer) >= config_.score.publish_threshold) recipients.insert(peer);
      }
    }
  } else if (topics_.contains(topic)) {
    recipients = mesh_[topic];
  } else {
    auto& fanout = fanout_[topic];
    if (fanout.empty() && tp != topic_peers_.end()) {
      std::vector<PeerId> candidates;
      for (const auto& peer : tp->second) {
        if (score(peer) >= config_.score.publish_threshold) candidates.push_back(peer);
      }
      for (const auto& peer : pick(std::move(candidates), config_.mesh_n))
        fanout.insert(peer);
    }
    recipients = fanout;
    fanout_last_publish_[topic] = Clock::now();
  }
  if (recipients.empty()) {
    if (auto f = fanout_.find(topic); f != fanout_.end() && f->second.empty()) {
      fanout_.erase(f);
      fanout_last_publish_.erase(topic);
    }
    return fail(Errc::LimitReached, "no peers subscribed to the topic");
  }
  ++next_seqno_;
  remember_seen(id);
  cache_put(id, message);
  for (const auto& peer : recipients)
    send(peer, rpc);
  return id;
}

// ---- state kept over time ----

bool Behaviour::remember_seen(const MessageId& id) {
  if (seen_.contains(id)) return false;
  while (seen_.size() >= config_.max_seen && !seen_order_.empty()) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  const auto expiry = Clock::now() + config_.seen_ttl;
  seen_.emplace(id, expiry);
  seen_order_.emplace_back(expiry, id);
  return true;
}

void Behaviour::cache_put(const MessageId& id, const Message& message) {
  if (cache_.contains(id)) return;
  CacheEntry entry;
  entry.message = message;
  entry.size = (message.data ? message.data->size() : 0) + message.topic.size() + 128;
  cached_bytes_ += entry.size;
  cache_.emplace(id, std::move(entry));
  windows_.front().emplace_back(id, message.topic);
  // Over a bound, the oldest messages go first.
  while (
      (cache_.size() > config_.max_cached_messages || cached_bytes_ > config_.max_cached_bytes) &&
      !cache_.empty()) {
    auto window =
        std::find_if(windows_.rbegin(), windows_.rend(), [](const auto& w) { return !w.empty(); });
    if (window == windows_.rend()) break;
    auto it = cache_.find(window->front().first);
    if (it != cache_.end()) {
      cached_bytes_ -= it->second.size;
      cache_.erase(it);
    }
    window->pop_front();
  }
}

void Behaviour::add_backoff(const std::string& topic, const PeerId& peer,
                            Clock::duration duration) {
  auto& until = backoff_[topic][peer];
  until = std::max(until, Clock::now() + duration);
}

bool Behaviour::in_backoff(const std::string& topic, const PeerId& peer) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto p = t->second.find(peer);
  return p != t->second.end() && p->second > Clock::now();
}

Prune Behaviour::make_prune(const PeerId& to, const std::string& topic, Clock::duration backoff) {
  Prune prune;
  prune.topic = topic;
  auto it = peers_.find(to);
  if (it == peers_.end() || !it->second.v11) return prune;
  prune.backoff_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  std::vector<PeerId> others;
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
    for (const auto& peer : tp->second) {
      if (peer != to && score(peer) >= 0) others.push_back(peer);
    }
  }
  for (const auto& peer : pick(std::move(others), config_.prune_peers)) {
    PeerInfo info;
    info.peer_id = peer.bytes();
    prune.peers.push_back(std::move(info));
  }
  return prune;
}

std::vector<PeerId> Behaviour::pick(std::vector<PeerId> candidates, std::size_t count) {
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  if (candidates.size() > count)
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end());
  return candidates;
}

double Behaviour::score(const PeerId& peer) const {
  auto it = scores_.find(peer);
  if (it == scores_.end()) return 0;
  const auto& p = config_.score;
  double invalid = 0;
  for (const auto& [topic, count] : it->second.invalid)
    invalid += count * count;
  const double excess = std::max(0.0, it->second.behaviour_penalty - p.behaviour_penalty_threshold);
  return p.invalid_message_weight * invalid + p.behaviour_penalty_weight * excess * excess;
}

Task<void> Behaviour::heartbeat_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    timer_->expires_after(config_.heartbeat_interval);
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) co_return;
    heartbeat();
  }
}

void Behaviour::heartbeat() {
  const auto now = Clock::now();
  const auto& sp = config_.score;

  // Scores decay; those of gone peers are kept (bounded) until they reach zero.
  for (auto it = scores_.begin(); it != scores_.end();) {
    auto& s = it->second;
    for (auto t = s.invalid.begin(); t != s.invalid.end();) {
      t->second *= sp.invalid_message_decay;
      t = t->second < sp.decay_to_zero ? s.invalid.erase(t) : std::next(t);
    }
    s.behaviour_penalty *= sp.behaviour_penalty_decay;
    if (s.behaviour_penalty < sp.decay_to_zero) s.behaviour_penalty = 0;
    if (s.invalid.empty() && s.behaviour_penalty == 0 && !peers_.contains(it->first))
      it = scores_.erase(it);
    else
      ++it;
  }
  for (auto it = scores_.begin();
       scores_.size() > config_.max_retained_scores && it != scores_.end();)
    it = peers_.contains(it->first) ? std::next(it) : scores_.erase(it);

  for (auto& [peer, state] : peers_) {
    state.ihaves_this_heartbeat = 0;
    state.ids_asked_this_heartbeat = 0;
  }
  // Broken IWANT promises count as misbehaviour.
  for (auto it = promises_.begin(); it != promises_.end();) {
    for (auto p = it->second.begin(); p != it->second.end();) {
      if (p->second < now) {
        scores_[p->first].behaviour_penalty += 1.0;
        p = it->second.erase(p);
      } else {
        ++p;
      }
    }
    it = it->second.empty() ? promises_.erase(it) : std::next(it);
  }
  // Backoffs end a heartbeat late, so a peer that waits the full backoff
  // is never refused for being a moment early.
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    for (auto p = t->second.begin(); p != t->second.end();)
      p = p->second + config_.heartbeat_interval < now ? t->second.erase(p) : std::next(p);
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }

  std::map<PeerId, Control> out;
  auto usable = [&](const PeerId& peer) {
    auto it = peers_.find(peer);
    return it != peers_.end() && !it->second.sender->stopped;
  };
  auto candidates_for = [&](const std::string& topic, const std::set<PeerId>& exclude,
                            double threshold, bool honour_backoff) {
    std::vector<PeerId> out_peers;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return out_peers;
    for (const auto& peer : tp->second) {
      if (exclude.contains(peer) || !usable(peer) || score(peer) < threshold) continue;
      if (honour_backoff && in_backoff(topic, peer)) continue;
      out_peers.push_back(peer);
    }
    return out_peers;
  };
  auto prune = [&](const std::string& topic, const PeerId& peer) {
    out[peer].prune.push_back(make_prune(peer, topic, config_.prune_backoff));
    add_backoff(topic, peer, config_.prune_backoff);
  };
  auto outbound_count = [&](const std::set<PeerId>& mesh) {
    std::size_t n = 0;
    for (const auto& peer : mesh)
      n += peers_.at(peer).outbound ? 1 : 0;
    return n;
  };

  for (const auto& topic : topics_) {
    auto& mesh = mesh_[topic];
    for (auto it = mesh.begin(); it != mesh.end();) {
      const PeerId peer = *it;
      if (!peers_.contains(peer)) {
        it = mesh.erase(it);
      } else if (score(peer) < 0) {
        it = mesh.erase(it);
        prune(topic, peer);
      } else {
        ++it;
      }
    }
    if (mesh.size() < config_.mesh_n_low) {
      auto fresh = pick(candidates_for(topic, mesh, 0, true), config_.mesh_n - mesh.size());
      for (const auto& peer : fresh) {
        mesh.insert(peer);
        out[peer].graft.push_back(Graft{topic});
      }
    }
    if (mesh.size() > config_.mesh_n_high) {
      // Keep the best D_score, then a random rest up to D, with at least
      // D_out peers we dialed ourselves (harder for an attacker to fill).
      std::vector<PeerId> ranked(mesh.begin(), mesh.end());
      std::shuffle(ranked.begin(), ranked.end(), rng_);
      std::stable_sort(ranked.begin(), ranked.end(),
                       [&](const PeerId& a, const PeerId& b) { return score(a) > score(b); });
      std::shuffle(ranked.begin() + static_cast<std::ptrdiff_t>(config_.mesh_n_score), ranked.end(),
                   rng_);
      std::vector<PeerId> keep(ranked.begin(),
                               ranked.begin() + static_cast<std::ptrdiff_t>(config_.mesh_n));
      std::vector<PeerId> drop(ranked.begin() + static_cast<std::ptrdiff_t>(config_.mesh_n),
                               ranked.end());
      std::size_t outbound = 0;
      for (const auto& peer : keep)
        outbound += peers_.at(peer).outbound ? 1 : 0;
      for (std::size_t i = keep.size();
           i-- > config_.mesh_n_score && outbound < config_.mesh_outbound_min;) {
        if (peers_.at(keep[i]).outbound) continue;
        auto swap = std::find_if(drop.begin(), drop.end(),
                                 [&](const PeerId& p) { return peers_.at(p).outbound; });
        if (swap == drop.end()) break;
        std::swap(keep[i], *swap);
        ++outbound;
      }
      for (const auto& peer : drop) {
        erase_peer(mesh, peer);
        prune(topic, peer);
      }
    }
    if (mesh.size() >= config_.mesh_n_low && outbound_count(mesh) < config_.mesh_outbound_min) {
      std::vector<PeerId> outbound;
      for (const auto& peer : candidates_for(topic, mesh, 0, true)) {
        if (peers_.at(peer).outbound) outbound.push_back(peer);
      }
      for (const auto& peer :
           pick(std::move(outbound), config_.mesh_outbound_min - outbound_count(mesh))) {
        mesh.insert(peer);
        out[peer].graft.push_back(Graft{topic});
      }
    }
  }
  for (auto it = mesh_.begin(); it != mesh_.end();)
    it = topics_.contains(it->first) ? std::next(it) : mesh_.erase(it);

  // Fanout: forgotten after its TTL, otherwise topped up to D.
  for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
    if (it->second + config_.fanout_ttl < now) {
      fanout_.erase(it->first);
      it = fanout_last_publish_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, fanout] : fanout_) {
    for (auto it = fanout.begin(); it != fanout.end();) {
      const bool keep = usable(*it) && peers_.at(*it).topics.contains(topic) &&
                        score(*it) >= sp.publish_threshold;
      it = keep ? std::next(it) : fanout.erase(it);
    }
    if (fanout.size() < config_.mesh_n) {
      for (const auto& peer : pick(candidates_for(topic, fanout, sp.publish_threshold, false),
                                   config_.mesh_n - fanout.size()))
        fanout.insert(peer);
    }
  }

  // Gossip: tell peers outside the mesh about the recent messages.
  std::map<std::string, std::vector<MessageId>> recent;
  for (std::size_t w = 0; w < std::min(config_.history_gossip, windows_.size()); ++w) {
    for (const auto& [id, topic] : windows_[w]) {
      if (cache_.contains(id)) recent[topic].push_back(id);
    }
  }
  for (auto& [topic, ids] : recent) {
    std::set<PeerId> exclude;
    if (auto m = mesh_.find(topic); m != mesh_.end())
      exclude = m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end())
      exclude = f->second;
    else
      continue;
    std::shuffle(ids.begin(), ids.end(), rng_);
    if (ids.size() > config_.max_ihave_length) ids.resize(config_.max_ihave_length);
    auto eligible = candidates_for(topic, exclude, sp.gossip_threshold, false);
    const auto share =
        static_cast<std::size_t>(config_.gossip_factor * static_cast<double>(eligible.size()));
    for (const auto& peer : pick(std::move(eligible), std::max(config_.gossip_lazy, share)))
      out[peer].ihave.push_back(IHave{topic, ids});
  }
  for (auto& [peer, control] : out)
    send_control(peer, std::move(control));

  // The cache moves on by one window; the oldest is forgotten.
  windows_.emplace_front();
  while (windows_.size() > config_.history_length) {
    for (const auto& [id, topic] : windows_.back()) {
      if (auto it = cache_.find(id); it != cache_.end()) {
        cached_bytes_ -= it->second.size;
        cache_.erase(it);
      }
    }
    windows_.pop_back();
  }
  while (!seen_order_.empty() && seen_order_.front().first <= now) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

// ---- views ----

std::vector<PeerId> Behaviour::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> Behaviour::topic_peers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  if (it == topic_peers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Behaviour::topics() const {
  return {topics_.begin(), topics_.end()};
}

std::size_t Behaviour::peer_topic_count(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.topics.size();
}

}  // namespace tavoku::p2p::gossipsub
