// tavoku-pubsub-dht-peer: one of our hosts (TCP, Noise, Yamux, identify,
// ping, Kademlia in server mode, gossipsub) for the interop tests against
// js-libp2p (interop/kad_gossip_interop.test.mjs).
//
//   [TAVOKU_LOG=debug] tavoku-pubsub-dht-peer [--listen /ip4/127.0.0.1/tcp/0]
//
// Commands come as one flat JSON object of strings per line on standard
// input; bytes (record keys and values, message data) travel as hex:
//   {"cmd":"dial","address":"/ip4/.../tcp/N/p2p/ID"}
//   {"cmd":"put","key":HEX,"value":HEX}      {"cmd":"get","key":HEX}
//   {"cmd":"subscribe","topic":T}            {"cmd":"publish","topic":T,"data":HEX}
//   {"cmd":"mesh","topic":T}                 {"cmd":"stats"}
//   {"cmd":"bootstrap"}
//   {"cmd":"provide","key":HEX}              {"cmd":"providers","key":HEX}
// Every command may carry "tag", repeated in the events it causes, and each
// event is one JSON object per line on standard output. The program ends
// when its standard input closes.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavoku::p2p;
using tavoku::core::from_hex;
using tavoku::core::to_hex;

// A command line holds at most a record value or a message of the largest
// size either protocol takes (twice that in hex) and then some.
constexpr std::size_t kMaxCommandLine = 1024 * 1024;

using Fields = std::map<std::string, std::string>;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fields is a sorted map, so the names follow "event" in alphabetical order, not in the order of
// the call. The flush of std::endl matters: on a pipe the output would otherwise sit in a buffer
// while the driver waits for it.
void emit(const std::string& event, const Fields& fields) {
  std::string line = "{\"event\":" + quoted(event);
  for (const auto& [name, value] : fields)
    line += "," + quoted(name) + ":" + quoted(value);
  std::cout << line << "}" << std::endl;
}

// A flat JSON object whose values are all strings; nullopt for anything
// else. Only the escapes the test driver writes are understood.
std::optional<Fields> parse_flat_object(std::string_view text) {
  // One cursor shared by the lambdas below. Each leaves it just past what it has consumed, and
  // every read of text[at] needs a bounds test before it.
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r'))
      ++at;
  };
  auto read_string = [&]() -> std::optional<std::string> {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    ++at;
    std::string out;
    while (at < text.size() && text[at] != '"') {
      char c = text[at++];
      if (c == '\\') {
        if (at >= text.size()) return std::nullopt;
        const char e = text[at++];
        if (e == '"' || e == '\\' || e == '/')
          c = e;
        else if (e == 'n')
          c = '\n';
        else if (e == 't')
          c = '\t';
        else
          return std::nullopt;
      }
      out += c;
    }
    // The loop also ends when the text runs out, which means that the closing quote is missing.
    if (at >= text.size()) return std::nullopt;
    ++at;
    return out;
  };
  Fields fields;
  skip_space();
  if (at >= text.size() || text[at++] != '{') return std::nullopt;
  skip_space();
  if (at < text.size() && text[at] == '}') return fields;
  for (;;) {
    skip_space();
    auto name = read_string();
    skip_space();
    // The order of the tests matters: the bounds check guards text[at++], which checks the colon
    // and steps over it at once.
    if (!name || at >= text.size() || text[at++] != ':') return std::nullopt;
    skip_space();
    auto value = read_string();
    if (!value) return std::nullopt;
    // If a name occurs twice, the later value replaces the earlier one.
    fields[*name] = std::move(*value);
    skip_space();
    if (at >= text.size()) return std::nullopt;
    // After a comma the loop expects another name, so a trailing comma as in {"a":"b",} is refused
    // by read_string at the brace.
    const char c = text[at++];
    if (c == '}') break;
    if (c != ',') return std::nullopt;
  }
  skip_space();
  // Anything but blanks after the closing brace makes the whole line invalid.
  if (at != text.size()) return std::nullopt;
  return fields;
}

// Shared by main and the coroutines. The swarm is given the same behaviour objects; the pointers
// here are for sending them commands and polling their events.
struct Peer {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<kad::Behaviour> dht;
  std::shared_ptr<gossipsub::Behaviour> gossip;
  // The tag of the command that started each query.
  std::map<kad::QueryId, std::string> query_tags;
};

// Takes one event per pass and starts again from the top, so swarm events go first, then identify,
// Kademlia and gossipsub, and it waits only when all four have nothing. Events of kinds not named
// here are taken and dropped. The loop has no exit of its own and runs until the io_context is
// stopped.
Task<void> report(std::shared_ptr<Peer> peer) {
  for (;;) {
    if (auto e = peer->swarm->poll_event()) {
      if (auto* c = std::get_if<ConnectionEstablished>(&*e)) {
        emit("connected",
             {{"peer_id", c->peer.to_text()},
              {"direction", c->direction == Direction::Inbound ? "inbound" : "outbound"}});
      }
    } else if (auto i = peer->id->poll_event()) {
      // Told after the host (and so Kademlia) has taken the record in.
      if (auto* r = std::get_if<identify::Received>(&*i)) {
        // Event values are plain strings, so lists are joined: protocols by spaces, peers further
        // down by commas. An empty list gives an empty string.
        std::string protocols;
        for (const auto& p : r->info.protocols)
          protocols += (protocols.empty() ? "" : " ") + p;
        emit("identified", {{"peer_id", r->peer.to_text()}, {"protocols", protocols}});
      }
    } else if (auto k = peer->dht->poll_event()) {
      if (auto* got = std::get_if<kad::GetRecordResult>(&*k)) {
        // A query's tag is used once and erased, as in the branches below. An id with no stored
        // tag gets an empty one from operator[], and the erase also removes the entry that the
        // lookup created.
        const std::string tag = peer->query_tags[got->id];
        peer->query_tags.erase(got->id);
        if (got->record) {
          emit("record", {{"tag", tag},
                          {"key", to_hex(got->key)},
                          {"value", to_hex(got->record->value)},
                          {"from", got->from ? got->from->to_text() : ""}});
        } else {
          emit("record_not_found", {{"tag", tag}, {"key", to_hex(got->key)}});
        }
      } else if (auto* put = std::get_if<kad::PutRecordResult>(&*k)) {
        const std::string tag = peer->query_tags[put->id];
        peer->query_tags.erase(put->id);
        emit("put_done", {{"tag", tag},
                          {"key", to_hex(put->key)},
                          {"stored_at", std::to_string(put->stored_at)},
                          {"success", put->success ? "true" : "false"}});
      } else if (auto* provided = std::get_if<kad::StartProvidingResult>(&*k)) {
        const std::string tag = peer->query_tags[provided->id];
        peer->query_tags.erase(provided->id);
        emit("provided", {{"tag", tag}, {"announced_to", std::to_string(provided->announced_to)}});
      } else if (auto* found = std::get_if<kad::GetProvidersResult>(&*k)) {
        const std::string tag = peer->query_tags[found->id];
        peer->query_tags.erase(found->id);
        std::string peers;
        for (const auto& provider : found->providers)
          peers += (peers.empty() ? "" : ",") + provider.id.to_text();
        emit("providers", {{"tag", tag}, {"peers", peers}});
      } else if (auto* boot = std::get_if<kad::BootstrapResult>(&*k)) {
        const std::string tag = peer->query_tags[boot->id];
        peer->query_tags.erase(boot->id);
        emit("bootstrapped", {{"tag", tag}, {"table_size", std::to_string(boot->table_size)}});
      } else if (auto* routed = std::get_if<kad::RoutingUpdated>(&*k)) {
        // Carries no tag, because no single command can be named as its cause.
        emit("routing_updated", {{"peer_id", routed->peer.to_text()}});
      }
    } else if (auto g = peer->gossip->poll_event()) {
      if (auto* m = std::get_if<gossipsub::Received>(&*g)) {
        // A message without a source is reported with an empty "source", so the field is present
        // either way.
        emit("message", {{"topic", m->topic},
                         {"data", to_hex(m->data)},
                         {"source", m->source ? m->source->to_text() : ""},
                         {"from", m->propagation_source.to_text()},
                         {"id", to_hex(m->id)}});
      } else if (auto* s = std::get_if<gossipsub::Subscribed>(&*g)) {
        emit("peer_subscribed", {{"peer_id", s->peer.to_text()}, {"topic", s->topic}});
      } else if (auto* u = std::get_if<gossipsub::Unsubscribed>(&*g)) {
        emit("peer_unsubscribed", {{"peer_id", u->peer.to_text()}, {"topic", u->topic}});
      }
    } else {
      co_await peer->swarm->wait_for_events();
    }
  }
}

// The parameters are taken by value because the coroutine goes on after run_command has returned
// and its locals are gone.
Task<void> dial(std::shared_ptr<Peer> peer, Multiaddr address, std::string tag) {
  std::optional<PeerId> expected = address.peer_id();
  std::vector<Multiaddr> addresses{address.without_peer_id()};
  auto connection = co_await peer->swarm->dial(expected, std::move(addresses));
  if (connection) {
    emit("dialed", {{"tag", tag}, {"peer_id", (*connection)->peer().to_text()}});
  } else {
    emit("dial_failed", {{"tag", tag}, {"error", connection.error().to_string()}});
  }
}

// Returns void so that run_command can report and leave in one statement, return
// fail_command(...).
void fail_command(const std::string& tag, const std::string& error) {
  emit("error", {{"tag", tag}, {"error", error}});
}

// Never suspends. A dial runs as its own coroutine, so a slow one does not hold up later commands.
// Kademlia commands only start a query here, and report() emits the outcome. The other commands
// are answered before this returns.
void run_command(asio::io_context& io, const std::shared_ptr<Peer>& peer, const Fields& fields) {
  // A missing field reads as empty text, so a command without "tag" has an empty tag in its
  // events.
  auto field = [&](const char* name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string cmd = field("cmd");
  const std::string tag = field("tag");
  auto bytes_of = [&](const char* name) -> std::optional<tavoku::core::Bytes> {
    return from_hex(field(name));
  };
  if (cmd == "dial") {
    auto address = Multiaddr::parse(field("address"));
    if (!address) return fail_command(tag, address.error().to_string());
    asio::co_spawn(io, dial(peer, *address, tag), asio::detached);
  } else if (cmd == "put" || cmd == "get") {
    auto key = bytes_of("key");
    auto value = bytes_of("value");
    // "value" is decoded for both commands but matters only for put; a get ignores it even when it
    // is not hex.
    if (!key || (cmd == "put" && !value)) return fail_command(tag, "key or value is not hex");
    auto query = cmd == "put" ? peer->dht->put_record(std::move(*key), std::move(*value))
                              : peer->dht->get_record(std::move(*key));
    if (!query) return fail_command(tag, query.error().to_string());
    // Storing the tag after the query has started is early enough: report() runs on the same
    // thread and cannot poll the result until this function has returned. An await between the two
    // steps would break that.
    peer->query_tags[*query] = tag;
  } else if (cmd == "provide" || cmd == "providers") {
    auto key = bytes_of("key");
    if (!key) return fail_command(tag, "key is not hex");
    auto query = cmd == "provide" ? peer->dht->start_providing(std::move(*key))
                                  : peer->dht->get_providers(std::move(*key));
    if (!query) return fail_command(tag, query.error().to_string());
    peer->query_tags[*query] = tag;
  } else if (cmd == "bootstrap") {
    auto query = peer->dht->bootstrap();
    if (!query) return fail_command(tag, query.error().to_string());
    peer->query_tags[*query] = tag;
  } else if (cmd == "subscribe") {
    auto joined = peer->gossip->subscribe(field("topic"));
    if (!joined) return fail_command(tag, joined.error().to_string());
    emit("subscribed", {{"tag", tag}, {"topic", field("topic")}});
  } else if (cmd == "publish") {
    auto data = bytes_of("data");
    if (!data) return fail_command(tag, "data is not hex");
    auto id = peer->gossip->publish(field("topic"), std::move(*data));
    // A refused publish has its own event with the error code as a separate field, so the driver
    // can tell the reasons apart without parsing text.
    if (id) {
      emit("published", {{"tag", tag}, {"id", to_hex(*id)}});
    } else {
      emit("publish_failed", {{"tag", tag},
                              {"code", std::string(errc_name(id.error().code()))},
                              {"error", id.error().to_string()}});
    }
  } else if (cmd == "mesh") {
    std::string peers;
    for (const auto& p : peer->gossip->mesh_peers(field("topic")))
      peers += (peers.empty() ? "" : ",") + p.to_text();
    emit("mesh", {{"tag", tag}, {"topic", field("topic")}, {"peers", peers}});
  } else if (cmd == "stats") {
    // The first three counters come from gossipsub and the last two from Kademlia, all read at the
    // moment of the command.
    const auto& s = peer->gossip->stats();
    emit("stats", {{"tag", tag},
                   {"invalid_messages", std::to_string(s.invalid_messages)},
                   {"duplicate_messages", std::to_string(s.duplicate_messages)},
                   {"refused_rpcs", std::to_string(s.refused_rpcs)},
                   {"routing_table_size", std::to_string(peer->dht->routing_table().size())},
                   {"records", std::to_string(peer->dht->store().record_count())}});
  } else {
    fail_command(tag, "unknown command");
  }
}

// Handles lines strictly in order, each one passed to run_command before the next is read.
Task<void> read_commands(asio::io_context& io, std::shared_ptr<Peer> peer) {
  // The descriptor object closes what it owns when destroyed; the duplicate leaves descriptor 0
  // itself open.
  asio::posix::stream_descriptor in(io, ::dup(0));
  std::string buffer;
  for (;;) {
    // One read may bring in more than a line, so buffer lives across passes and n counts just up
    // to and including the newline. With "ab\ncd" in the buffer n is 3, line becomes "ab" and "cd"
    // stays for the next pass.
    auto [ec, n] =
        co_await asio::async_read_until(in, asio::dynamic_buffer(buffer, kMaxCommandLine), '\n',
                                        asio::as_tuple(asio::use_awaitable));
    // End of input comes here, and so does a line that fills the buffer limit without a newline.
    // Either one ends the program, and text after the last newline is not run.
    if (ec) break;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (line.empty()) continue;
    auto fields = parse_flat_object(line);
    if (!fields) {
      // The tag is empty because it could not be read from the broken line. The loop goes on with
      // the next one.
      fail_command("", "not a flat JSON object of strings");
      continue;
    }
    run_command(io, peer, *fields);
  }
  // report() never finishes, so io.run() would not return without this.
  io.stop();
}

}  // namespace

// Exits with 2 for an address that does not parse, 1 if gossipsub or the listener cannot be set
// up, and 0 once the input has closed.
int main(int argc, char** argv) {
  std::string listen_text = "/ip4/127.0.0.1/tcp/0";
  // Arguments are taken in pairs: an unknown name is skipped together with its value, and a last
  // name with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--listen") listen_text = argv[i + 1];
  }
  auto listen = Multiaddr::parse(listen_text);
  if (!listen) {
    std::cerr << "bad address " << listen_text << "\n";
    return 2;
  }
  // Logs on standard error, filtered as TAVOKU_LOG says (e.g. "debug"),
  // only when it is set.
  if (const char* filter_text = std::getenv("TAVOKU_LOG")) {
    auto filter = tavoku::core::log::build_filter(filter_text, {}, nullptr);
    // If the filter text cannot be parsed, no logger is installed and the program carries on.
    if (filter) {
      std::vector<std::unique_ptr<tavoku::core::log::Sink>> sinks;
      // Logs go to standard error because standard output carries nothing but events.
      sinks.push_back(std::make_unique<tavoku::core::log::ConsoleSink>(stderr, false));
      tavoku::core::log::install(
          std::make_unique<tavoku::core::log::Logger>(std::move(*filter), std::move(sinks)));
    }
  }
  asio::io_context io;
  auto peer = std::make_shared<Peer>();
  // The identity is generated anew on each start, so the driver has to learn the peer id from the
  // first event.
  peer->swarm = Swarm::create(
      io.get_executor(),
      Keypair(std::make_shared<tavoku::core::Identity>(tavoku::core::Identity::generate())));
  peer->swarm->add_transport(make_tcp_transport(*peer->swarm));
  peer->id = std::make_shared<identify::Behaviour>();
  kad::Config kad_config;
  // Loopback is all there is: nothing would confirm an external address.
  kad_config.mode = kad::Mode::Server;
  // Needs the local peer id, so the swarm must exist before this.
  peer->dht = std::make_shared<kad::Behaviour>(peer->swarm->local_peer_id(), kad_config);
  gossipsub::Config gossip_config;
  gossip_config.heartbeat_interval = std::chrono::seconds(1);
  auto gossip = gossipsub::Behaviour::create(gossip_config);
  // The configuration is checked by create(), so bad settings end the program here, before
  // anything listens.
  if (!gossip) {
    std::cerr << gossip.error().to_string() << "\n";
    return 1;
  }
  peer->gossip = *gossip;
  // All behaviours are added before listen(), so the first inbound connection already finds every
  // protocol in place.
  peer->swarm->add_behaviour(peer->id);
  peer->swarm->add_behaviour(std::make_shared<ping::Behaviour>());
  peer->swarm->add_behaviour(peer->dht);
  peer->swarm->add_behaviour(peer->gossip);
  emit("peer_id", {{"peer_id", peer->swarm->local_peer_id().to_text()}});
  auto addresses = peer->swarm->listen(*listen);
  if (!addresses) {
    std::cerr << "cannot listen: " << addresses.error().to_string() << "\n";
    return 1;
  }
  // The default address has port 0, which asks the system for a free port, so a driver takes the
  // address to dial from this event.
  for (const auto& a : *addresses)
    emit("listening", {{"address", a.to_string()}});
  asio::co_spawn(io, report(peer), asio::detached);
  asio::co_spawn(io, read_commands(io, peer), asio::detached);
  // One thread runs everything, so the coroutines share Peer without locks and their output lines
  // cannot mix. It returns after read_commands() has stopped the context.
  io.run();
  // The loop has stopped by now, so no coroutine is running beside this call.
  peer->swarm->shutdown();
  return 0;
}
