#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavoku/p2p/protocols/gossipsub/rpc.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::gossipsub {

using Clock = std::chrono::steady_clock;

// Peer scoring, reduced to the parts that keep a mesh free of peers that
// send what no honest peer would: invalid messages (P4, per topic) and
// misbehaviour such as grafting during a backoff (P7). A peer's score is
//   invalid_message_weight * sum over topics of invalid^2
//   + behaviour_penalty_weight * max(0, penalty - behaviour_penalty_threshold)^2
// and every counter decays once per heartbeat.
struct ScoreParams {
  double invalid_message_weight = -10.0;
  double invalid_message_decay = 0.99;
  double behaviour_penalty_weight = -10.0;
  double behaviour_penalty_threshold = 0.0;
  double behaviour_penalty_decay = 0.99;
  // Decayed counters below this count as zero.
  double decay_to_zero = 0.01;
  // Below: no gossip to or from the peer.
  double gossip_threshold = -10.0;
  // Below: our own messages do not go to the peer.
  double publish_threshold = -50.0;
  // Below: every RPC of the peer is ignored.
  double graylist_threshold = -80.0;
  // At or above: the peer's peer exchange on PRUNE is followed.
  double accept_px_threshold = 10.0;
};

struct Config {
  Clock::duration heartbeat_interval = std::chrono::seconds(10);
  // Mesh degree: D, D_lo, D_hi, D_lazy, D_score, D_out.
  std::size_t mesh_n = 6;
  std::size_t mesh_n_low = 5;
  std::size_t mesh_n_high = 12;
  std::size_t gossip_lazy = 6;
  std::size_t mesh_n_score = 4;
  std::size_t mesh_outbound_min = 2;
  // Share of the eligible peers gossip goes to, when more than gossip_lazy.
  double gossip_factor = 0.25;
  Clock::duration fanout_ttl = std::chrono::seconds(60);
  // Heartbeats a message stays in the cache, and how many of them gossip
  // tells about.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  // How long a message id is remembered so it is delivered and forwarded
  // once, and how many ids at most (the oldest go first).
  Clock::duration seen_ttl = std::chrono::seconds(120);
  std::size_t max_seen = 65536;
  // The cache IWANT is served from: messages and their bytes at most.
  std::size_t max_cached_messages = 1024;
  std::size_t max_cached_bytes = 16 * 1024 * 1024;
  Clock::duration prune_backoff = std::chrono::seconds(60);
  Clock::duration unsubscribe_backoff = std::chrono::seconds(10);
  // Peers offered in a PRUNE (peer exchange), and followed from one.
  std::size_t prune_peers = 16;
  std::size_t max_transmit_size = kMaxRpcLen;
  // Per peer and heartbeat: IHAVE messages heeded, ids asked for; times
  // one message is sent again to the same peer on IWANT.
  std::size_t max_ihave_messages = 10;
  std::size_t max_ihave_length = 5000;
  std::size_t gossip_retransmission = 3;
  // A peer that announced a message with IHAVE must deliver it this soon
  // after we asked; otherwise it is penalised as misbehaving (P7).
  Clock::duration iwant_followup_time = std::chrono::seconds(3);
  // Publish our own messages to every topic peer above publish_threshold,
  // not only the mesh.
  bool flood_publish = true;
  // Topics we join, and topics remembered per peer.
  std::size_t max_topics = 128;
  std::size_t max_peer_topics = 256;
  // RPCs waiting to go to one peer; more are dropped.
  std::size_t max_send_queue = 256;
  // Peers whose score is kept after they disconnect (so reconnecting does
  // not wash a bad score away).
  std::size_t max_retained_scores = 1024;
  // Opening the sending stream to a peer must succeed within this.
  Clock::duration stream_timeout = std::chrono::seconds(10);
  std::size_t event_capacity = 256;
  ScoreParams score;
};

// Why a configuration cannot work, or nothing.
Result<void> validate(const Config& config);

// A message of a topic we joined, delivered once.
struct Received {
  std::optional<PeerId> source;  // the author
  PeerId propagation_source;     // the peer it came from
  std::string topic;
  core::Bytes data;
  MessageId id;
};

struct Subscribed {
  PeerId peer;
  std::string topic;
};

struct Unsubscribed {
  PeerId peer;
  std::string topic;
};

using Event = std::variant<Received, Subscribed, Unsubscribed>;

// What the router refused or dropped, by cause.
struct Stats {
  std::size_t invalid_messages = 0;       // unsigned, badly signed, malformed
  std::size_t duplicate_messages = 0;     // already seen
  std::size_t refused_rpcs = 0;           // undecodable or above the size limit
  std::size_t graylisted_rpcs = 0;        // ignored: the peer's score is below graylist
  std::size_t dropped_sends = 0;          // a peer's send queue was full
  std::size_t ignored_subscriptions = 0;  // past max_peer_topics
};

// Gossipsub v1.1 (and v1.0 peers): a mesh of D peers per joined topic kept
// by GRAFT and PRUNE at every heartbeat, gossip (IHAVE / IWANT) about
// recent messages to other peers, backoff after PRUNE, peer exchange, and
// peer scoring. Each peer gets one long-lived outbound stream that carries
// everything we send it; what it sends arrives on its inbound stream.
// Messages are strictly signed and named by the BLAKE3 hash of their data.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // InvalidArgument when the configuration fails validate().
  static Result<std::shared_ptr<Behaviour>> create(Config config = {});

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Joins topic: tells every peer and builds the topic's mesh. False when
  // already joined; LimitReached past max_topics.
  Result<bool> subscribe(const std::string& topic);
  // Leaves topic: tells every peer and prunes the mesh. False when not
  // joined.
  bool unsubscribe(const std::string& topic);
  // Signs and sends data on topic. TooLarge when the message does not fit
  // in max_transmit_size; InvalidArgument when the same data was published
  // or received recently (it is the same message); LimitReached when no
  // peer takes the topic.
  Result<MessageId> publish(const std::string& topic, core::Bytes data);

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

  // For the host's consumer and tests.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  std::vector<std::string> topics() const;
  double score(const PeerId& peer) const;
  const Stats& stats() const { return stats_; }
  std::size_t seen_count() const { return seen_.size(); }
  std::size_t cached_count() const { return cache_.size(); }
  std::size_t peer_topic_count(const PeerId& peer) const;

 private:
  explicit Behaviour(Config config);

  struct Sender {
    explicit Sender(const boost::asio::any_io_executor& executor) : wake(executor) {}
    std::deque<core::Bytes> queue;
    Notifier wake;
    std::shared_ptr<MuxedStream> stream;
    bool stopped = false;
  };
  struct PeerState {
    std::set<std::string> topics;
    std::shared_ptr<Sender> sender;
    std::shared_ptr<MuxedStream> inbound;
    std::size_t connections = 0;
    bool outbound = false;  // we dialed it
    bool v11 = true;        // speaks 1.1 (backoff and peer exchange)
    std::size_t ihaves_this_heartbeat = 0;
    std::size_t ids_asked_this_heartbeat = 0;
  };
  struct ScoreState {
    std::map<std::string, double> invalid;
    double behaviour_penalty = 0;
  };
  struct CacheEntry {
    Message message;
    std::size_t size = 0;
    std::map<PeerId, std::size_t> sent_on_iwant;
  };

  Task<void> heartbeat_loop();
  Task<void> sender_loop(PeerId peer, std::shared_ptr<Sender> sender);
  void heartbeat();
  void handle_rpc(const PeerId& from, Rpc rpc, std::vector<Received>& delivered);
  void handle_subscription(const PeerId& from, PeerState& state, const SubOpts& sub);
  void handle_message(const PeerId& from, Message message, std::vector<Received>& delivered);
  IWant handle_ihave(const PeerId& from, PeerState& state, const std::vector<IHave>& ihave);
  void handle_iwant(const PeerId& from, const std::vector<IWant>& iwant);
  void handle_graft(const PeerId& from, PeerState& state, const std::vector<Graft>& graft,
                    std::vector<Prune>& refused);
  void handle_prune(const PeerId& from, PeerState& state, const std::vector<Prune>& prune);

  void add_peer(const std::shared_ptr<Connection>& connection);
  void remove_peer(const PeerId& peer);
  void send(const PeerId& peer, const Rpc& rpc);
  void send_control(const PeerId& peer, Control control);
  void penalize_invalid(const PeerId& peer, const std::string& topic);
  Prune make_prune(const PeerId& to, const std::string& topic, Clock::duration backoff);
  void forward(const Message& message, const MessageId& id, const PeerId& from,
               const std::optional<PeerId>& author);
  bool remember_seen(const MessageId& id);
  void cache_put(const MessageId& id, const Message& message);
  void add_backoff(const std::string& topic, const PeerId& peer, Clock::duration duration);
  bool in_backoff(const std::string& topic, const PeerId& peer) const;
  std::vector<PeerId> pick(std::vector<PeerId> candidates, std::size_t count);

  Config config_;
  std::optional<EventQueue<Event>> events_;
  std::optional<boost::asio::steady_timer> timer_;
  bool stopped_ = false;
  std::set<std::string> topics_;
  std::map<PeerId, PeerState> peers_;
  std::map<std::string, std::set<PeerId>> topic_peers_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_publish_;
  std::map<std::string, std::map<PeerId, Clock::time_point>> backoff_;
  std::map<PeerId, ScoreState> scores_;
  // IWANT promises: for one id of each IWANT we send, who must deliver it
  // by when.
  std::map<MessageId, std::map<PeerId, Clock::time_point>> promises_;
  // Seen ids with their expiry, oldest first in seen_order_.
  std::map<MessageId, Clock::time_point> seen_;
  std::deque<std::pair<Clock::time_point, MessageId>> seen_order_;
  // The message cache: entries and, per heartbeat window (newest first),
  // the ids that came in it with their topic.
  std::map<MessageId, CacheEntry> cache_;
  std::deque<std::deque<std::pair<MessageId, std::string>>> windows_;
  std::size_t cached_bytes_ = 0;
  std::uint64_t next_seqno_ = 0;
  std::mt19937_64 rng_;
  Stats stats_;
};

}  // namespace tavoku::p2p::gossipsub
