// The DHT, gossip and local-discovery sub-commands. Each runs the node as
// the program composes it, but pumps its members itself so it can print
// what the driver keeps to itself: where a lookup found its answer, how many
// peers took a put, who subscribed to a topic.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "peer_common.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/node/protocols.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::tools::peer {
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

core::Bytes text_bytes(std::string_view text) {
  const auto view = core::as_bytes(text);
  return core::Bytes(view.begin(), view.end());
}

// What the pump has seen that a command waits for. Everything here grows
// only with what the command itself asked for (query results), or is a set
// of connected or subscribed peers, which the swarm's connection limits
// bound.
struct Network {
  explicit Network(Host host_in) : host(std::move(host_in)), changed(host.swarm->executor()) {}
  Host host;
  p2p::Notifier changed;
  std::set<p2p::PeerId> connected;
  std::size_t failed_dials = 0;
  std::map<p2p::kad::QueryId, p2p::kad::Event> results;
  std::string topic;  // gossip: the topic whose subscribers are counted
  std::set<p2p::PeerId> subscribers;
  bool print_gossip = false;
  bool dial_discovered = false;
};

void handle_swarm_event(Network& net, const p2p::SwarmEvent& event) {
  json out;
  if (const auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
    out["event"] = "listening";
    out["address"] = e->address.to_string();
  } else if (const auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    if (e->connections_to_peer != 1) return;
    net.connected.insert(e->peer);
    out["event"] = "connected";
    out["peer_id"] = e->peer.to_text();
    out["address"] = e->remote_address.to_string();
  } else if (const auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
    if (e->connections_to_peer != 0) return;
    net.connected.erase(e->peer);
    net.subscribers.erase(e->peer);
    out["event"] = "disconnected";
    out["peer_id"] = e->peer.to_text();
  } else if (const auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    ++net.failed_dials;
    out["event"] = "dial_error";
    out["peer_id"] = e->peer ? json(e->peer->to_text()) : json(nullptr);
    out["error"] = e->error;
  } else {
    return;
  }
  print(out);
}

void handle_mdns_event(Network& net, const p2p::mdns::Event& event) {
  json out;
  if (const auto* found = std::get_if<p2p::mdns::Discovered>(&event)) {
    out["event"] = "discovered";
    out["peer_id"] = found->peer.to_text();
    out["addresses"] = texts(found->addresses);
    print(out);
    // As the program does: into the routing table, and dialled.
    for (const auto& address : found->addresses)
      net.host.node->members().kademlia->add_address(found->peer, address);
    if (net.dial_discovered && !net.host.swarm->is_connected(found->peer)) {
      if (auto started = net.host.swarm->start_dial(found->peer, found->addresses); !started)
        print_error(started.error().to_string());
    }
  } else if (const auto* gone = std::get_if<p2p::mdns::Expired>(&event)) {
    out["event"] = "expired";
    out["peer_id"] = gone->peer.to_text();
    out["addresses"] = texts(gone->addresses);
    print(out);
  }
}

void handle_gossip_event(Network& net, p2p::gossipsub::Event& event) {
  if (auto* message = std::get_if<p2p::gossipsub::Received>(&event)) {
    if (!net.print_gossip) return;
    json out;
    out["event"] = "message";
    out["topic"] = message->topic;
    out["source"] = message->source ? json(message->source->to_text()) : json(nullptr);
    out["from"] = message->propagation_source.to_text();
    out["id"] = core::to_hex(message->id);
    put_bytes(out, "data", message->data);
    print(out);
  } else if (auto* joined = std::get_if<p2p::gossipsub::Subscribed>(&event)) {
    if (joined->topic != net.topic) return;
    net.subscribers.insert(joined->peer);
    json out;
    out["event"] = "subscribed";
    out["topic"] = joined->topic;
    out["peer_id"] = joined->peer.to_text();
    print(out);
  } else if (auto* left = std::get_if<p2p::gossipsub::Unsubscribed>(&event)) {
    if (left->topic == net.topic) net.subscribers.erase(left->peer);
  }
}

void handle(Network& net, node::HostEvent& event) {
  if (auto* e = std::get_if<p2p::SwarmEvent>(&event)) {
    handle_swarm_event(net, *e);
  } else if (auto* e = std::get_if<p2p::identify::Event>(&event)) {
    net.host.node->members().route_identified(std::get<p2p::identify::Received>(*e));
  } else if (auto* e = std::get_if<p2p::kad::Event>(&event)) {
    const auto id = std::visit(
        [](const auto& result) -> p2p::kad::QueryId {
          if constexpr (requires { result.id; }) {
            return result.id;
          } else {
            return 0;
          }
        },
        *e);
    if (id != 0) net.results.insert_or_assign(id, std::move(*e));
  } else if (auto* e = std::get_if<p2p::gossipsub::Event>(&event)) {
    handle_gossip_event(net, *e);
  } else if (auto* e = std::get_if<p2p::mdns::Event>(&event)) {
    handle_mdns_event(net, *e);
  }
}

// Takes every member's events until the host shuts down.
asio::awaitable<void> pump(std::shared_ptr<Network> net) {
  auto& members = net->host.node->members();
  auto& swarm = *net->host.swarm;
  for (;;) {
    bool any = false;
    while (auto event = members.poll(swarm)) {
      any = true;
      handle(*net, *event);
    }
    if (any) net->changed.notify_all();
    if (swarm.is_shut_down()) co_return;
    co_await swarm.wait_for_events();
  }
}

// Waits until done() holds or the deadline passes; true when done.
template <class Done>
asio::awaitable<bool> wait_until(Network& net, Clock::time_point deadline, Done done) {
  bool late = false;
  p2p::Deadline limit(net.host.swarm->executor(), deadline - Clock::now(), [&] {
    late = true;
    net.changed.notify_all();
  });
  while (!done() && !late)
    co_await net.changed.wait();
  co_return done();
}

// Starts the node: prints its id, listens where asked, starts the pump and
// dials every --dial address (each must name its peer), which also seeds
// the routing table.
std::shared_ptr<Network> start(asio::io_context& io, Host host, const Options& options) {
  auto net = std::make_shared<Network>(std::move(host));
  json id;
  id["event"] = "peer_id";
  id["peer_id"] = net->host.swarm->local_peer_id().to_text();
  print(id);
  if (!listen_on(*net->host.swarm, options.listen)) return nullptr;
  asio::co_spawn(io, pump(net), asio::detached);
  for (const auto& text : options.dial) {
    auto address = p2p::Multiaddr::parse(text);
    if (!address || !address->peer_id()) {
      print_error("--dial takes MULTIADDR/p2p/PEER: " + text);
      return nullptr;
    }
    const auto peer = *address->peer_id();
    net->host.node->members().kademlia->add_address(peer, *address);
    std::vector<p2p::Multiaddr> addresses{*address};
    if (auto started = net->host.swarm->start_dial(peer, std::move(addresses)); !started) {
      print_error(started.error().to_string());
      return nullptr;
    }
  }
  return net;
}

// Waits for a connection to one of the --dial peers, if any were given.
asio::awaitable<bool> await_first_connection(Network& net, const Options& options,
                                             Clock::time_point deadline) {
  if (options.dial.empty()) co_return true;
  const std::size_t dials = options.dial.size();
  const bool up = co_await wait_until(
      net, deadline, [&] { return !net.connected.empty() || net.failed_dials >= dials; });
  if (!up || net.connected.empty()) {
    print_error("no peer given with --dial could be reached");
    co_return false;
  }
  co_return true;
}

template <class Result>
asio::awaitable<const Result*> await_result(Network& net, p2p::kad::QueryId id,
                                            Clock::time_point deadline) {
  co_await wait_until(net, deadline, [&] { return net.results.contains(id); });
  auto found = net.results.find(id);
  if (found == net.results.end()) co_return nullptr;
  co_return std::get_if<Result>(&found->second);
}

asio::awaitable<int> kad_query(Network& net, const Options& options, Clock::time_point deadline) {
  auto& kademlia = *net.host.node->members().kademlia;
  // Joining first fills the table beyond the peers we dialled.
  if (!options.dial.empty()) {
    if (auto joined = kademlia.bootstrap(); joined) {
      const auto* done = co_await await_result<p2p::kad::BootstrapResult>(net, *joined, deadline);
      if (done) {
        json out;
        out["event"] = "bootstrapped";
        out["routing_table"] = done->table_size;
        print(out);
      }
    }
  }
  const core::Bytes key = text_bytes(options.args.at(0));
  const auto started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  if (options.command == "kad-put") {
    const core::Bytes value = text_bytes(options.args.at(1));
    if (value.size() > node::kMaxRecordValueBytes) {
      print_error("the value is larger than " + std::to_string(node::kMaxRecordValueBytes) +
                  " bytes");
      co_return 2;
    }
    auto put = kademlia.put_record(key, value, node::kRecordLifetime);
    if (!put) {
      print_error(put.error().to_string());
      co_return 1;
    }
    const auto* result = co_await await_result<p2p::kad::PutRecordResult>(net, *put, deadline);
    if (!result) {
      print_error("the put did not finish in time");
      co_return 1;
    }
    json out;
    out["event"] = "put";
    put_bytes(out, "key", key);
    out["stored_at"] = result->stored_at;
    out["success"] = result->success;
    out["ms"] = elapsed_ms();
    print(out);
    co_return result->success ? 0 : 1;
  }
  auto get = kademlia.get_record(key);
  if (!get) {
    print_error(get.error().to_string());
    co_return 1;
  }
  const auto* result = co_await await_result<p2p::kad::GetRecordResult>(net, *get, deadline);
  if (!result) {
    print_error("the lookup did not finish in time");
    co_return 1;
  }
  json out;
  put_bytes(out, "key", key);
  out["hops"] = result->hops;
  out["requests"] = result->requests;
  out["ms"] = elapsed_ms();
  if (result->record) {
    out["event"] = "record";
    put_bytes(out, "value", result->record->value);
    out["from"] = result->from ? json(result->from->to_text()) : json(nullptr);
  } else {
    out["event"] = "not_found";
  }
  print(out);
  co_return result->record ? 0 : 1;
}

}  // namespace

asio::awaitable<int> run_kad(asio::io_context& io, const Options& options) {
  auto host = make_host(io, options);
  if (!host) co_return 1;
  auto net = start(io, std::move(*host), options);
  if (!net) co_return 1;
  const auto deadline = Clock::now() + options.timeout;
  int code = 1;
  if (co_await await_first_connection(*net, options, deadline)) {
    code = co_await kad_query(*net, options, deadline);
  }
  net->host.swarm->shutdown();
  co_return code;
}

asio::awaitable<int> run_gossip(asio::io_context& io, const Options& options) {
  auto host = make_host(io, options);
  if (!host) co_return 1;
  auto net = start(io, std::move(*host), options);
  if (!net) co_return 1;
  auto& gossipsub = *net->host.node->members().gossipsub;
  const std::string& topic = options.args.at(0);
  net->topic = topic;
  int code = 0;
  if (options.command == "gossip-sub") {
    net->print_gossip = true;
    if (auto joined = gossipsub.subscribe(topic); !joined) {
      print_error(joined.error().to_string());
      code = 1;
    } else {
      co_await wait_for_stop(io);
    }
  } else {
    const auto deadline = Clock::now() + options.timeout;
    const core::Bytes data = text_bytes(options.args.at(1));
    code = 1;
    if (data.size() > node::kMaxPublishBytes) {
      // The program drops such a message before it leaves; so does this.
      print_error("the message is larger than " + std::to_string(node::kMaxPublishBytes) +
                  " bytes");
      code = 2;
    } else if (co_await await_first_connection(*net, options, deadline)) {
      // A message published before any subscriber is known reaches no one.
      const bool heard =
          co_await wait_until(*net, deadline, [&] { return !net->subscribers.empty(); });
      if (!heard) {
        print_error("no peer subscribed to the topic in time");
      } else if (auto published = gossipsub.publish(topic, data); !published) {
        print_error(published.error().to_string());
      } else {
        json out;
        out["event"] = "published";
        out["topic"] = topic;
        out["id"] = core::to_hex(*published);
        out["subscribers"] = net->subscribers.size();
        print(out);
        // Time for the queued frames to leave before the connections close.
        asio::steady_timer linger(io, options.linger);
        co_await linger.async_wait(asio::use_awaitable);
        code = 0;
      }
    }
  }
  net->host.swarm->shutdown();
  co_return code;
}

asio::awaitable<int> run_mdns(asio::io_context& io, const Options& options) {
  auto host = make_host(io, options, true);
  if (!host) co_return 1;
  if (options.listen.empty()) {
    if (auto listening = host->node->listen(); !listening) {
      print_error(listening.error().to_string());
      co_return 1;
    }
  }
  auto net = start(io, std::move(*host), options);
  if (!net) co_return 1;
  net->dial_discovered = true;
  co_await wait_for_stop(io);
  net->host.swarm->shutdown();
  co_return 0;
}

}  // namespace tavoku::tools::peer
