#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/p2p/protocols/kad/lookup.hpp"
#include "tavoku/p2p/protocols/kad/message.hpp"
#include "tavoku/p2p/protocols/kad/record_store.hpp"
#include "tavoku/p2p/protocols/kad/routing_table.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"

namespace tavoku::p2p::kad {

inline constexpr std::string_view kProtocolId = "/tavoku/kad/1.0.0";

// Client: we ask, but neither answer nor advertise the protocol, so others
// leave us out of their tables. Server: we take part fully.
enum class Mode : std::uint8_t { Client, Server };

struct Config {
  std::string protocol = std::string(kProtocolId);
  // Replication: bucket size, peers a lookup converges on, peers a record
  // is put to.
  std::size_t k = 20;
  // Requests of one lookup in flight at once.
  std::size_t alpha = 3;
  // Fixed mode; nullopt chooses by itself: client until the host has an
  // external address confirmed, server from then on.
  std::optional<Mode> mode;
  // One request: connecting (when needed), asking and reading the answer.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // A whole query (lookup and the puts after it).
  std::chrono::steady_clock::duration query_timeout = std::chrono::seconds(60);
  // An inbound stream waits this long for the peer's next request.
  std::chrono::steady_clock::duration inbound_idle_timeout = std::chrono::seconds(10);
  // Inbound streams served at once on one connection; more are reset.
  std::size_t max_inbound_streams = 32;
  // Requests served on one inbound stream before it is closed.
  std::size_t max_requests_per_stream = 64;
  // Queries of ours running at once; more are refused.
  std::size_t max_queries = 64;
  // The longest others' records are kept, whatever their publisher asks.
  std::chrono::seconds record_ttl = std::chrono::hours(36);
  // How long records we put live, unless the caller says otherwise.
  std::chrono::seconds publication_ttl = std::chrono::hours(7 * 24);
  std::chrono::seconds provider_ttl = std::chrono::hours(48);
  // Records and provider announcements of ours are put again this often,
  // so they outlive others' record_ttl and provider_ttl and reach peers
  // that joined since.
  std::chrono::steady_clock::duration republish_interval = std::chrono::hours(22);
  // The routing table is refreshed (a lookup of our own id and of random
  // ids) this often, and expired records are dropped.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(5);
  std::size_t random_refresh_lookups = 2;
  StoreLimits store;
  std::size_t event_capacity = 256;
};

using QueryId = std::uint64_t;

// The outcome of get_record: the first valid record found (locally or at
// a peer), or none.
struct GetRecordResult {
  QueryId id = 0;
  core::Bytes key;
  std::optional<Record> record;
  std::optional<PeerId> from;  // nullopt: our own store, or not found
  // How the lookup went: the hop at which the record's holder was learnt
  // (1: a peer of our own table; 0: our own store, or not found) and how
  // many peers were asked.
  std::size_t hops = 0;
  std::size_t requests = 0;
};

// The outcome of put_record: how many peers stored it; success means the
// quorum (one peer) was met.
struct PutRecordResult {
  QueryId id = 0;
  core::Bytes key;
  std::size_t stored_at = 0;
  bool success = false;
};

struct GetProvidersResult {
  QueryId id = 0;
  core::Bytes key;
  std::vector<PeerInfo> providers;
};

struct StartProvidingResult {
  QueryId id = 0;
  core::Bytes key;
  std::size_t announced_to = 0;
};

struct ClosestPeersResult {
  QueryId id = 0;
  core::Bytes key;
  std::vector<PeerId> peers;
};

struct BootstrapResult {
  QueryId id = 0;
  // Peers in the routing table when it ended.
  std::size_t table_size = 0;
};

struct ModeChanged {
  Mode mode = Mode::Client;
};

// A peer entered the routing table.
struct RoutingUpdated {
  PeerId peer;
  std::vector<Multiaddr> addresses;
};

using Event =
    std::variant<GetRecordResult, PutRecordResult, GetProvidersResult, StartProvidingResult,
                 ClosestPeersResult, BootstrapResult, ModeChanged, RoutingUpdated>;

// The Kademlia DHT: a routing table of server-mode peers (learned from
// identify, from peers that answered us, and from the application), an
// in-memory record store, the inbound requests of the protocol, and
// iterative queries. Each query reports its outcome as one event.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(const PeerId& local, Config config = {});

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  // Empty in client mode: we then neither advertise nor answer.
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Each starts a query and returns its id; its outcome comes as an event.
  // LimitReached when max_queries are running, Shutdown once the host is
  // stopping.
  // Stores the record here (errors of the store: TooLarge, LimitReached),
  // then on the k peers nearest the key.
  Result<QueryId> put_record(core::Bytes key, core::Bytes value,
                             std::optional<std::chrono::seconds> ttl = std::nullopt);
  Result<QueryId> get_record(core::Bytes key);
  Result<QueryId> start_providing(core::Bytes key);
  Result<QueryId> get_providers(core::Bytes key);
  Result<QueryId> get_closest_peers(core::Bytes key);
  // Looks up our own id (and random ids), filling the table. InvalidArgument
  // while the routing table is empty: there is nobody to ask.
  Result<QueryId> bootstrap();

  // Puts a peer in the routing table on the application's word (a known
  // address, a peer found on the local network).
  InsertResult add_address(const PeerId& peer, const Multiaddr& address);
  // A peer as identify described it: into the routing table when it lists
  // our protocol (a peer in client mode does not, and would only be asked
  // in vain), with at most max_addresses of its listen addresses.
  void add_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                      const std::vector<Multiaddr>& addresses, std::size_t max_addresses);
  // Fixes the mode, or (nullopt) lets the host's external addresses decide.
  void set_mode(std::optional<Mode> mode);
  Mode mode() const { return mode_; }

  const RoutingTable& routing_table() const { return table_; }
  const RecordStore& store() const { return store_; }
  std::size_t running_queries() const { return queries_; }

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

 private:
  struct Query;
  struct Reply;

  Result<QueryId> start(std::string_view what, std::function<Task<void>(QueryId)> body);
  Task<Result<Message>> ask(const PeerId& peer, std::vector<Multiaddr> addresses, Message request,
                            std::chrono::steady_clock::time_point until);
  struct LookupStats {
    std::size_t requests = 0;
    std::size_t hops = 0;  // of the answer that stopped the lookup
  };
  // Runs a lookup for target with request, telling on_answer every answer;
  // stops early when it returns true. The peers that answered, nearest
  // first. With stats, counts what the lookup cost.
  Task<std::vector<Lookup::Candidate>> lookup(
      core::Bytes target, Message request, std::chrono::steady_clock::time_point until,
      std::function<bool(const PeerId&, const Message&)> on_answer, LookupStats* stats = nullptr);
  Task<std::size_t> send_to_all(std::vector<Lookup::Candidate> peers, Message request,
                                bool expect_answer, std::chrono::steady_clock::time_point until);
  // Puts record on the k peers nearest its key; how many stored it.
  Task<std::size_t> publish(Record record);
  // Tells the k peers nearest key that we provide it; how many were told.
  Task<std::size_t> announce(core::Bytes key);
  Record own_record(const StoredRecord& stored) const;
  Task<void> republish();
  Task<void> refresh_loop();
  Task<void> run_bootstrap();
  Reply answer(const PeerId& from, const Message& request);
  std::vector<PeerInfo> closer_peers(core::ByteView key, const PeerId& asker);
  void peer_answered(const PeerId& peer, std::span<const Multiaddr> addresses);
  void insert_peer(const PeerId& peer, std::span<const Multiaddr> addresses);
  void update_mode();
  bool stopping() const { return stopped_; }

  Config config_;
  PeerId local_;
  RoutingTable table_;
  RecordStore store_;
  Mode mode_ = Mode::Client;
  std::optional<EventQueue<Event>> events_;
  std::optional<boost::asio::steady_timer> refresh_timer_;
  std::set<std::shared_ptr<boost::asio::steady_timer>> query_timers_;
  QueryId next_query_id_ = 1;
  std::size_t queries_ = 0;
  bool stopped_ = false;
};

}  // namespace tavoku::p2p::kad
