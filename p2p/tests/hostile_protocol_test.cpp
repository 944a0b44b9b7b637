// Peers that misbehave on purpose in the protocols (requests, identify,
// ping, stream ends), against a real swarm over loopback TCP: each test
// shows that what such a peer can make us hold stays bounded, or that we
// give up on it in time.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "hostile_peer.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

namespace tavoku::p2p {
namespace {

using namespace testing;
using core::Bytes;
using request_response::InboundFailure;
using request_response::InboundRequest;

constexpr std::string_view kRequestProtocol = "/test/rr/1.0.0";

// Everything but the protocol name keeps its default, so a test changes just the limits it is
// about. Both ends build their configuration from here, which makes the names match in
// negotiation.
request_response::Config request_config() {
  request_response::Config c;
  c.protocol = std::string(kRequestProtocol);
  return c;
}

// The swarm and the test share the returned behaviour: the swarm runs it, and the test polls its
// events, sends requests and reads its counters. The tests here add it before the swarm listens or
// dials, so it is in place for the first connection.
std::shared_ptr<request_response::Behaviour> add_requests(Swarm& swarm,
                                                          request_response::Config config) {
  auto behaviour = std::make_shared<request_response::Behaviour>(std::move(config));
  swarm.add_behaviour(behaviour);
  return behaviour;
}

Bytes text_bytes(std::string_view text) {
  const auto view = core::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// A request behaviour's events as its consumer takes them, left unanswered
// until the test answers.
struct RequestLog {
  // A logged request keeps its response channel, so a test can answer it later through its index.
  // The recorder appends to these vectors while a test is suspended, so a reference to an element
  // must not be used across a co_await.
  std::vector<InboundRequest> requests;
  std::vector<InboundFailure> failures;
};

// Runs without end beside the test body. The shared pointers, taken by value, keep the swarm and
// the behaviour alive for as long as the coroutine exists, but log is only referenced and must
// live as long as the io context may resume this loop.
Task<void> record_requests(std::shared_ptr<Swarm> swarm,
                           std::shared_ptr<request_response::Behaviour> behaviour,
                           RequestLog& log) {
  for (;;) {
    // The queue is emptied before the loop waits again. Events of other kinds are taken off the
    // queue and ignored, so they cannot fill it and hold a request back.
    while (auto event = behaviour->poll_event()) {
      if (auto* request = std::get_if<InboundRequest>(&*event)) {
        log.requests.push_back(std::move(*request));
      } else if (auto* failure = std::get_if<InboundFailure>(&*event)) {
        log.failures.push_back(std::move(*failure));
      }
    }
    // The wait is on the swarm while the events are polled from the behaviour, so a wake-up may be
    // for something else. The inner loop then finds nothing and the coroutine simply waits again.
    co_await swarm->wait_for_events();
  }
}

// A request written by hand on a stream of its own, so the test can see
// when the peer has taken all of it.
struct HandRequest {
  // Turns true only when the whole encoded request was accepted by write. It stays false while the
  // write is blocked on flow control, and also when the write failed.
  bool written = false;
  // Empty while the exchange is running. Each way out of send_by_hand sets it, to the decoded
  // answer or to the error of the step that failed, so waiting for a value here is enough to know
  // that the exchange is over.
  std::optional<Result<Bytes>> response;
};

Task<void> send_by_hand(std::shared_ptr<Swarm> swarm, std::shared_ptr<Connection> connection,
                        Bytes encoded, std::shared_ptr<HandRequest> state) {
  const auto protocols = just(kRequestProtocol);
  auto stream = co_await swarm->open_stream(connection, protocols);
  if (!stream) {
    state->response = std::unexpected(stream.error());
    co_return;
  }
  // A failed write does not end the exchange here: it leaves written false, and the read that
  // follows supplies the response or the error.
  auto sent = co_await stream->stream->write(encoded);
  state->written = sent.has_value();
  // Ends only our sending side, which tells the peer that the request is complete. The other
  // direction stays open for the answer.
  co_await stream->stream->close_write();
  auto answer = co_await read_to_end(*stream->stream, 1 << 20);
  if (!answer) {
    state->response = std::unexpected(answer.error());
    co_return;
  }
  cbor::BytesDecoder decoder(1 << 20);
  if (auto fed = decoder.feed(*answer); !fed) {
    state->response = std::unexpected(fed.error());
    co_return;
  }
  state->response = decoder.finish();
}

// Errors our library logs. Installed once per process and for that target
// only, so the other tests pay nothing for it.
class ErrorLog final : public core::log::Sink {
 public:
  // Holds copies, since the event a sink is handed is only a reference. The text joins the message
  // with its fields, so one search finds either.
  struct Line {
    std::string target;
    std::string text;
  };

  // Null when some other logger was installed first.
  static ErrorLog* installed() {
    // The static local runs the installation once, and later calls return the same result, null
    // included. The logger owns the sink, so the raw pointer is taken before ownership moves on
    // and is given out only if the installation succeeded.
    static ErrorLog* const log = []() -> ErrorLog* {
      auto owned = std::make_unique<ErrorLog>();
      ErrorLog* raw = owned.get();
      core::log::Filter filter;
      filter.add_directive("tavoku_p2p=error");
      std::vector<std::unique_ptr<core::log::Sink>> sinks;
      sinks.push_back(std::move(owned));
      auto logger = std::make_unique<core::log::Logger>(std::move(filter), std::move(sinks));
      return core::log::install(std::move(logger)) ? raw : nullptr;
    }();
    return log;
  }

  // The lock pairs with the one in lines(), so a test can read while another thread logs. Lines
  // pile up for the life of the process, so a test should look for its own text and not rely on
  // the count.
  void write(const core::log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        {std::string(event.target), core::log::format_message(event.message, event.fields)});
  }
  std::vector<Line> lines() const {
    // Returns a copy made under the lock, which the caller can walk while more lines are written.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Stream handlers of misbehaving peers.
Task<void> never_answer(std::shared_ptr<Connection>, NegotiatedStream stream) {
  // This is a plain function that passes on the task of hold. The stream moves into that task, so
  // it stays open after this call returns, while the connection pointer is let go at once.
  return hold(std::move(stream));
}

// Returns without reading the peer's side to its end, so the stream is left half closed: our side
// finished, the peer's still open. The half-close test depends on exactly that state.
Task<void> answer_and_leave(std::shared_ptr<Connection>, NegotiatedStream stream) {
  const Bytes answer = text_bytes("answer");
  co_await stream.stream->write(answer);
  co_await stream.stream->close_write();
}

// Waiting for one byte puts the throw after negotiation, at a moment the test picks by writing.
// The result of the read is ignored, so the handler throws even if the stream ends first.
Task<void> read_then_throw(std::shared_ptr<Connection>, NegotiatedStream stream) {
  std::uint8_t first[1];
  co_await read_exact(*stream.stream, first);
  throw std::runtime_error("handler exploded");
}

// Takes the whole payload but sends no echo. The pinging side thus gets through negotiation and
// its write, and is left waiting for the reply, which is the wait its timeout has to cover.
Task<void> read_then_hold(std::shared_ptr<Connection>, NegotiatedStream stream) {
  core::ByteArray<ping::kPayloadLen> payload;
  co_await read_exact(*stream.stream, payload);
  co_await hold(std::move(stream));
}

constexpr std::string_view kClaimedAddress = "/ip4/10.9.8.7/tcp/4001";

// An identify record that claims public_key, with an address for the
// address book to learn if it trusted the record.
Task<void> send_record(Bytes public_key, std::shared_ptr<Connection> connection,
                       NegotiatedStream stream) {
  identify::Info info;
  info.protocol_version = "ipfs/0.1.0";
  info.agent_version = "impostor";
  info.public_key = std::move(public_key);
  info.listen_addrs = just(*Multiaddr::parse(kClaimedAddress));
  info.observed_addr = connection->remote_address();
  // The record goes out behind its length and is followed by a half-close, so it arrives complete.
  // A refusal then comes from what it says and not from a message cut short.
  const Bytes message = length_prefixed(identify::encode(info));
  co_await stream.stream->write(message);
  co_await stream.stream->close_write();
}

// One ping by hand on stream: 32 bytes out, the same 32 back.
Task<Result<void>> ping_by_hand(MuxedStream& stream) {
  // A random payload means that stale or zeroed bytes cannot pass for an echo. A failed write or
  // read hands its own error up, so a caller can tell a reset stream from an echo that differs,
  // which is reported as Protocol.
  const auto payload = core::random_array<ping::kPayloadLen>();
  if (auto sent = co_await stream.write(payload); !sent) co_return std::unexpected(sent.error());
  core::ByteArray<ping::kPayloadLen> echo;
  if (auto read = co_await read_exact(stream, echo); !read) co_return std::unexpected(read.error());
  if (echo != payload) co_return fail(Errc::Protocol, "echo differs");
  co_return Result<void>{};
}

// Success has no error to read, so it is mapped to Io, a code the caller does not expect.
// Comparing with Reset then fails cleanly for a ping that worked. A real Io error looks the same,
// so this suits only checks for some other code.
Errc code_of(const Result<void>& result) {
  return result ? Errc::Io : result.error().code();
}

// Failed requests are reported only while the queue has room, but a
// request, which carries data, waits for room instead of being dropped.
TEST(HostilePeer, FailedRequestsAreDroppedButRequestsWaitForTheConsumer) {
  asio::io_context io;
  auto small = request_config();
  // Two places make the numbers below exact: ten failures leave two queued and eight dropped, and
  // of three requests two are queued while one waits. Only the receiving side is limited.
  small.event_capacity = 2;
  auto a = make_swarm(io);
  auto a_requests = add_requests(*a, small);
  auto b = make_swarm(io);
  auto b_requests = add_requests(*b, request_config());
  std::vector<std::optional<Result<Bytes>>> outcomes(3);
  // 0x61 is CBOR major type 3 with length 1, so the item is complete and well formed but of the
  // wrong type. That is why the failures carry Protocol and not an error about a truncated
  // message.
  const Bytes not_bytes{0x61, 'a'};  // a CBOR text string
  const std::vector<std::size_t> sizes{10, 20, 40};
  run(io, [&]() -> Task<void> {
    // No peer id is passed separately, but listen_local has put the listener's id into the
    // address.
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    const auto protocols = just(kRequestProtocol);
    for (int i = 0; i < 10; ++i) {
      auto stream = co_await b->open_stream(*connection, protocols);
      if (!stream) co_return ADD_FAILURE() << stream.error();
      co_await stream->stream->write(not_bytes);
      co_await stream->stream->close_write();
      // Reading to the end makes each refusal finish before the next stream opens. The read has to
      // fail: a clean end with no bytes would look like an empty answer.
      auto answer = co_await read_to_end(*stream->stream, 1024);
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(a_requests->events().size(), 2u);
    EXPECT_EQ(a_requests->events().dropped(), 8u);
    // Taking both failures empties the queue, so the requests that follow start with two free
    // places and any further drop would show as a count above eight.
    for (int i = 0; i < 2; ++i) {
      auto event = a_requests->poll_event();
      CO_ASSERT_TRUE(event && std::holds_alternative<InboundFailure>(*event));
      EXPECT_EQ(std::get<InboundFailure>(*event).error.code(), Errc::Protocol);
    }

    // Three requests for a queue of two, with nobody taking them.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The index is captured by value because a request is still waiting when the loop has moved
      // on. By reference, the coroutines would store their outcomes in the wrong slot or read a
      // variable that is gone.
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            // The sizes 10, 20 and 40 add up to 70, and no two of them do, so a reservation of 70
            // shows that all three were read. The fill byte is the index, which later exposes an
            // answer given to the wrong request.
            Bytes data(sizes[i], static_cast<std::uint8_t>(i));
            outcomes[i] = co_await b_requests->request(*connection, data);
          },
          asio::detached);
    }
    // Each holds its bytes of the budget from its reading to its answer.
    EXPECT_TRUE(co_await eventually([&] { return a_requests->inbound_bytes_reserved() == 70; }));
    // That something does not happen can only be checked after a pause. By now all 70 bytes are
    // reserved but two events are queued, so the third request is waiting outside the queue, and
    // the count of eight shows it was not dropped.
    co_await sleep_for(milliseconds(200));
    EXPECT_EQ(a_requests->events().size(), 2u);
    EXPECT_EQ(a_requests->events().dropped(), 8u);

    std::vector<std::size_t> seen;
    EXPECT_TRUE(co_await eventually([&] {
      // Taking an event frees a place for the waiting request, which may arrive only after this
      // pass. The condition is therefore tried repeatedly, and seen keeps what earlier passes
      // collected.
      while (auto event = a_requests->poll_event()) {
        if (auto* request = std::get_if<InboundRequest>(&*event)) {
          seen.push_back(request->data.size());
          request->channel.respond(request->data);
        }
      }
      return seen.size() == 3;
    }));
    // The three requests run side by side and may arrive in any order. Sorting makes them
    // comparable with sizes, which is already ascending.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, sizes);
    EXPECT_TRUE(co_await eventually([&] {
      return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.has_value(); });
    }));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      CO_ASSERT_TRUE(outcomes[i] && *outcomes[i]);
      EXPECT_EQ(**outcomes[i], Bytes(sizes[i], static_cast<std::uint8_t>(i)));
    }
  });
}

// A request header that announces more items than the limit leaves room
// for is refused as it arrives, not after waiting for the body.
TEST(HostilePeer, RequestAnnouncingTooManyItemsIsRefusedAtOnce) {
  asio::io_context io;
  auto small = request_config();
  small.max_request_bytes = 1000;
  // A long deadline keeps a timeout from being what ends the stream, so the early end must come
  // from the announced count.
  small.request_timeout = std::chrono::seconds(60);
  auto a = make_swarm(io);
  auto a_requests = add_requests(*a, small);
  auto b = make_swarm(io);
  RequestLog log;
  // 0x9a is a CBOR array whose count follows in four bytes, and 00 01 00 00 is 65536. Even at one
  // byte an item that is far above the limit of 1000, so five bytes are enough to decide.
  const Bytes header{0x9a, 0x00, 0x01, 0x00, 0x00};  // an array of 65536 items, and no more
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_requests(a, a_requests, log), asio::detached);
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    const auto protocols = just(kRequestProtocol);
    auto stream = co_await b->open_stream(*connection, protocols);
    if (!stream) co_return ADD_FAILURE() << stream.error();
    // The stream is deliberately not half closed. A receiver that wanted the body first would keep
    // waiting for it, and the bounded read below would turn that into a failure.
    co_await stream->stream->write(header);
    auto reading = read_to_end(*stream->stream, 1024);
    auto answer = co_await within(std::move(reading));
    // There are two layers here: the outer optional is empty if the wait ran out, and the inner
    // result holds an answer or an error. The sender learns only that the stream was reset, while
    // the reason, TooLarge, goes to the receiver's own events.
    CO_ASSERT_TRUE(answer) << "the stream was left open";
    CO_ASSERT_TRUE(!*answer);
    EXPECT_EQ(answer->error().code(), Errc::Reset);
    CO_ASSERT_TRUE(co_await eventually([&] { return log.failures.size() == 1; }));
    EXPECT_EQ(log.failures.front().error.code(), Errc::TooLarge);
    EXPECT_TRUE(log.requests.empty());
  });
}

// Large requests on one connection are read only as far as the inbound
// budget goes; the others wait unread, holding their senders back through
// the stream window, and go on as earlier ones are answered. A request
// above what we keep is read to its end and only its size reported.
TEST(HostilePeer, LargeRequestsWaitForTheInboundBudget) {
  asio::io_context io;
  constexpr std::size_t kSize = 200'000;  // encoded, larger than a stream window
  constexpr std::size_t kRequests = 5;
  auto config = request_config();
  config.max_request_bytes = 4 << 20;
  // This is 262,144 bytes, so the 200,000-byte requests are kept whole. The later one of 600,000
  // is above it but below the 4 MiB limit, so it is accepted with its data left out.
  config.max_kept_bytes = 256 * 1024;
  // Two requests take 400,000 and leave 100,000, too little for a third. The total below is the
  // same, so with a single connection both limits bite at the same point.
  config.inbound_budget_per_connection = 500'000;  // two requests at a time
  config.inbound_budget_total = 500'000;
  auto a = make_swarm(io);
  auto a_requests = add_requests(*a, config);
  auto b = make_swarm(io);
  auto b_requests = add_requests(*b, request_config());
  RequestLog log;
  std::size_t most_reserved = 0;
  bool watching = true;
  std::optional<Result<Bytes>> big_answer;
  const Bytes ack{7};
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_requests(a, a_requests, log), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          while (watching) {
            // Samples once a millisecond, so the result is a lower bound of the true peak. The
            // loop ends on its next turn after watching is cleared.
            most_reserved = std::max(most_reserved, a_requests->inbound_bytes_reserved());
            co_await sleep_for(milliseconds(1));
          }
        },
        asio::detached);
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();

    std::vector<Bytes> payloads;
    std::vector<std::shared_ptr<HandRequest>> sent;
    for (std::size_t i = 0; i < kRequests; ++i) {
      Bytes data(kSize);
      // Random contents make the payloads distinct, so each answer and each received request can
      // be matched to the one it belongs to.
      core::random_bytes(data);
      payloads.push_back(data);
      sent.push_back(std::make_shared<HandRequest>());
      asio::co_spawn(io, send_by_hand(b, *connection, cbor::encode_bytes(data), sent.back()),
                     asio::detached);
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return log.requests.size() == 2; }));
    // Time enough for a request that should wait to arrive anyway.
    co_await sleep_for(milliseconds(300));
    EXPECT_EQ(log.requests.size(), 2u);
    // The budget counts decoded bytes: two requests hold 400,000, whatever their encoding took on
    // the wire.
    EXPECT_EQ(a_requests->inbound_bytes_reserved(), 2 * kSize);
    const auto all_written = [&] {
      return std::count_if(sent.begin(), sent.end(), [](auto& s) { return s->written; });
    };
    // The three waiting requests have not finished writing, because each is larger than the window
    // and nobody reads the rest. With requests that fit into a window this count would say nothing
    // about reading.
    EXPECT_EQ(all_written(), 2);

    // Each answer lets a waiting request in.
    std::size_t answered = 0;
    EXPECT_TRUE(co_await eventually([&] {
      // The counter lives outside the lambda, so each pass goes on where the last one stopped and
      // no channel is answered twice. Answering the first two frees their bytes, which lets later
      // requests appear in the log for a later pass.
      for (; answered < log.requests.size(); ++answered) {
        const auto& data = log.requests[answered].data;
        log.requests[answered].channel.respond(Bytes(data.begin(), data.begin() + 8));
      }
      return answered == kRequests;
    }));
    EXPECT_TRUE(co_await eventually([&] {
      // This asks only whether an outcome exists, be it an answer or an error. The loop below
      // checks that it is an answer and starts with the right eight bytes.
      return std::all_of(sent.begin(), sent.end(), [](auto& s) { return s->response; });
    }));
    for (std::size_t i = 0; i < kRequests; ++i) {
      CO_ASSERT_TRUE(sent[i]->response && *sent[i]->response) << i;
      EXPECT_EQ(**sent[i]->response, Bytes(payloads[i].begin(), payloads[i].begin() + 8));
    }
    for (const auto& request : log.requests) {
      EXPECT_EQ(request.size, kSize);
      // The order of arrival is not fixed, so the data is looked up among all the payloads instead
      // of being compared by index.
      EXPECT_NE(std::find(payloads.begin(), payloads.end(), request.data), payloads.end());
    }
    watching = false;
    EXPECT_LE(most_reserved, config.inbound_budget_total);
    // The exact peak matters as much as the bound: a lower one would mean that requests were let
    // in one at a time, and the budget was not used as far as it goes.
    EXPECT_EQ(most_reserved, 2 * kSize);
    EXPECT_EQ(a_requests->inbound_bytes_reserved(), 0u);

    // At 600,000 bytes this is more than the whole budget of 500,000, yet it must get through,
    // since its data is not kept. If it had to reserve its full size, it could not be admitted at
    // all.
    const Bytes big(600'000, 0x42);
    asio::co_spawn(
        io, [&]() -> Task<void> { big_answer = co_await b_requests->request(*connection, big); },
        asio::detached);
    CO_ASSERT_TRUE(co_await eventually([&] { return log.requests.size() == kRequests + 1; }));
    // A reference into a vector the recorder may grow, so it is used only up to the answer and not
    // after the next co_await.
    auto& dropped = log.requests.back();
    EXPECT_EQ(dropped.size, big.size());
    EXPECT_TRUE(dropped.data.empty());
    dropped.channel.respond(ack);
    EXPECT_TRUE(co_await eventually([&] { return big_answer.has_value(); }));
    CO_ASSERT_TRUE(*big_answer) << big_answer->error();
    EXPECT_EQ(**big_answer, ack);
  });
}

// The listener accepts identify streams and then stays silent, so negotiation succeeds and only
// identify's own 300 ms limit can end the wait. The outer bound of within turns a missing limit
// into a failed check instead of a test that hangs. Both ways of asking must report Timeout, and
// neither may leave an event.
TEST(HostilePeer, IdentifyGivesUpOnAPeerThatNeverAnswers) {
  asio::io_context io;
  auto a = make_swarm(io);
  a->add_behaviour(std::make_shared<Scripted>(std::string(identify::kProtocolId), never_answer));
  auto b = make_swarm(io);
  identify::Config quick;
  quick.timeout = milliseconds(300);
  auto b_identify = std::make_shared<identify::Behaviour>(quick);
  b->add_behaviour(b_identify);
  run(io, [&]() -> Task<void> {
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    // The ask made on connecting, and one more.
    auto first_ask = b_identify->remote_info(*connection);
    auto first = co_await within(std::move(first_ask));
    CO_ASSERT_TRUE(first) << "identify waited without end";
    CO_ASSERT_TRUE(!*first);
    EXPECT_EQ(first->error().code(), Errc::Timeout);
    auto second_ask = b_identify->request(*connection);
    auto second = co_await within(std::move(second_ask));
    CO_ASSERT_TRUE(second) << "identify waited without end";
    CO_ASSERT_TRUE(!*second);
    EXPECT_EQ(second->error().code(), Errc::Timeout);
    EXPECT_EQ(b_identify->events().size(), 0u);
  });
}

// The peer proves its real key when the connection is secured, then sends a record naming a
// different one. The first case is a valid key that belongs to someone else, the second does not
// decode as a key. Both must end in Authentication, and the address in the record must not reach
// the address book.
TEST(HostilePeer, IdentifyRefusesARecordWithAnotherKey) {
  struct Case {
    const char* name;
    Bytes public_key;
  };
  const std::vector<Case> cases{
      {"another peer's key", make_keypair().encoded_public_key()},
      {"bytes that are no key", Bytes{1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own io context and swarms, so addresses or identify results from one
    // cannot leak into the next.
    asio::io_context io;
    auto a = make_swarm(io);
    a->add_behaviour(std::make_shared<Scripted>(
        std::string(identify::kProtocolId),
        [key = c.public_key](std::shared_ptr<Connection> connection, NegotiatedStream stream) {
          // The key is copied for each call, because the handler runs more than once: for the ask
          // made on connecting and for the explicit one after it. Moving it out would leave the
          // second record without a key.
          return send_record(key, std::move(connection), std::move(stream));
        }));
    auto b = make_swarm(io);
    auto b_identify = std::make_shared<identify::Behaviour>();
    b->add_behaviour(b_identify);
    const Multiaddr claimed = *Multiaddr::parse(kClaimedAddress);
    run(io, [&]() -> Task<void> {
      auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
      if (!connection) co_return ADD_FAILURE() << connection.error();
      auto asking = b_identify->remote_info(*connection);
      auto info = co_await within(std::move(asking));
      CO_ASSERT_TRUE(info);
      CO_ASSERT_TRUE(!*info);
      EXPECT_EQ(info->error().code(), Errc::Authentication);
      auto again = co_await b_identify->request(*connection);
      CO_ASSERT_TRUE(!again);
      EXPECT_EQ(again.error().code(), Errc::Authentication);
      EXPECT_EQ(b_identify->events().size(), 0u);
      const auto known = b->known_addresses(a->local_peer_id());
      EXPECT_TRUE(std::find(known.begin(), known.end(), claimed) == known.end());
    });
  }
}

// A peer that takes our answer and our half-close but never closes its
// own side cannot keep the stream, nor through it the connection, alive.
TEST(HostilePeer, StreamsThePeerNeverFinishesAreResetAndTheConnectionIdlesOut) {
  asio::io_context io;
  SwarmConfig config;
  // Both limits are set on the answering side only. The first ends the half-closed stream, and
  // only then can the second start to count, as an open stream keeps the connection in use.
  config.yamux.half_close_timeout = milliseconds(300);
  config.idle_timeout = milliseconds(300);
  auto a = make_swarm(io, config);
  a->add_behaviour(std::make_shared<Scripted>("/test/answer/1.0.0", answer_and_leave));
  auto b = make_swarm(io);
  std::vector<SwarmEvent> a_events;
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_events(a, a_events), asio::detached);
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    const auto protocols = just("/test/answer/1.0.0");
    auto stream = co_await b->open_stream(*connection, protocols);
    if (!stream) co_return ADD_FAILURE() << stream.error();
    auto answer = co_await read_to_end(*stream->stream, 1024);
    EXPECT_EQ(answer, text_bytes("answer"));
    // The peer keeps its handle and never finishes.
    const auto ours = a->connections(b->local_peer_id());
    CO_ASSERT_TRUE(ours.size() == 1u);
    // Must run soon after the answer has been read: the half-closed stream still counts now, but
    // is gone once its 300 ms are over. Without this check the wait for zero could pass on a
    // stream that had already ended normally.
    EXPECT_EQ(ours[0]->muxer().stream_count(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return ours[0]->muxer().stream_count() == 0; }));
    EXPECT_TRUE(co_await eventually([&] { return !all_of<ConnectionClosed>(a_events).empty(); }));
    const Bytes late = text_bytes("late");
    // Using the handle here also keeps it alive until now, so the stream was not ended by the peer
    // letting go of it. The failing write shows that the reset reached the peer.
    EXPECT_FALSE(co_await stream->stream->write(late));
  });
}

// A behaviour that throws is a bug of ours: it is logged, and the
// connection it served is closed rather than left half working.
TEST(HostilePeer, ExceptionInAHandlerIsLoggedAndClosesTheConnection) {
  // The sink must be in place before the swarm runs, or the line this test looks for would be
  // missed.
  ErrorLog* errors = ErrorLog::installed();
  ASSERT_NE(errors, nullptr) << "another logger was installed first";
  asio::io_context io;
  auto a = make_swarm(io);
  a->add_behaviour(std::make_shared<Scripted>("/test/throw/1.0.0", read_then_throw));
  auto b = make_swarm(io);
  std::vector<SwarmEvent> a_events;
  const Bytes one{1};
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_events(a, a_events), asio::detached);
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    const auto protocols = just("/test/throw/1.0.0");
    auto stream = co_await b->open_stream(*connection, protocols);
    if (!stream) co_return ADD_FAILURE() << stream.error();
    // This byte is what the handler waits for before it throws. The close is then checked on both
    // ends: through events on the throwing side, and through is_connected on the other.
    co_await stream->stream->write(one);
    EXPECT_TRUE(co_await eventually([&] { return !all_of<ConnectionClosed>(a_events).empty(); }));
    EXPECT_TRUE(co_await eventually([&] { return !b->is_connected(a->local_peer_id()); }));
  });
  const auto lines = errors->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const ErrorLog::Line& line) {
    return line.target == "tavoku_p2p" &&
           line.text.find("background task failed") != std::string::npos &&
           line.text.find("handler exploded") != std::string::npos;
  }));
}

// A peer that reads what we send but never acknowledges a stream: our
// requests, waiting for it to take the earlier streams, end at their
// deadline.
TEST(HostilePeer, RequestsTimeOutWhenThePeerNeverAcknowledgesStreams) {
  asio::io_context io;
  SwarmConfig config;
  // With room for one unacknowledged stream, the single stream opened below is enough to make all
  // later ones wait.
  config.yamux.max_ack_backlog = 1;
  auto b = make_swarm(io, config);
  auto quick = request_config();
  quick.request_timeout = milliseconds(300);
  auto b_requests = add_requests(*b, quick);
  const Keypair hostile = make_keypair();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Declared outside the accepting coroutine so that the connection does not close when that
  // coroutine ends. If it closed, the requests could fail for that reason and not by their
  // deadline.
  std::unique_ptr<NoiseConnection> hostile_side;
  std::vector<std::optional<Result<Bytes>>> outcomes(3);
  const Bytes data{1, 2, 3};
  run(io, [&]() -> Task<void> {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          hostile_side = co_await raw_accept(acceptor, hostile);
          // Reading goes on so that the other side's writes are not held up, but no Yamux frame is
          // sent back, so no stream is ever acknowledged.
          if (hostile_side) co_await drain(*hostile_side);
        },
        asio::detached);
    // This address carries no peer id, so the dial names no identity that the hand-made peer would
    // have to match.
    const Multiaddr address = from_tcp_endpoint(acceptor.local_endpoint());
    auto connection = co_await b->dial(std::nullopt, just(address));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    // A stream the peer never takes, and that nothing of ours resets,
    // fills the backlog: every request waits for a place to open its own.
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Opened on the muxer itself with a deadline an hour away, so neither a request timeout nor a
    // protocol negotiation ends it and frees the place during the test.
    auto unanswered = co_await (*connection)->muxer().open_stream(far);
    CO_ASSERT_TRUE(unanswered);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> { outcomes[i] = co_await b_requests->request(*connection, data); },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] {
      return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.has_value(); });
    }));
    for (const auto& outcome : outcomes) {
      CO_ASSERT_TRUE(outcome && !*outcome);
      // Timeout, and not Closed, shows that the requests gave up by themselves while the
      // connection was still there.
      EXPECT_EQ(outcome->error().code(), Errc::Timeout);
    }
  });
}

// Checks both ends of a request that is cut off while it waits for an answer. The receiver, which
// already has the request, gets a Closed failure for it and can no longer respond, and the
// sender's call returns an error. The receiver's deadline of 60 seconds keeps a timeout from
// explaining the result.
TEST(HostilePeer, ClosingTheConnectionEndsRequestsWaitingForAnAnswer) {
  asio::io_context io;
  auto patient = request_config();
  patient.request_timeout = std::chrono::seconds(60);
  auto a = make_swarm(io);
  auto a_requests = add_requests(*a, patient);
  auto b = make_swarm(io);
  auto b_requests = add_requests(*b, request_config());
  RequestLog log;
  std::optional<Result<Bytes>> outcome;
  const Bytes data{1, 2, 3};
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_requests(a, a_requests, log), asio::detached);
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    asio::co_spawn(
        io, [&]() -> Task<void> { outcome = co_await b_requests->request(*connection, data); },
        asio::detached);
    // The disconnect has to come after the consumer has the request. Earlier, it would hit a
    // request still on its way, and there would be no channel to test.
    CO_ASSERT_TRUE(co_await eventually([&] { return log.requests.size() == 1; }));
    a->disconnect(b->local_peer_id());
    CO_ASSERT_TRUE(co_await eventually([&] { return log.failures.size() == 1; }));
    EXPECT_EQ(log.failures.front().error.code(), Errc::Closed);
    EXPECT_FALSE(log.requests.front().channel.respond(Bytes{}));
    EXPECT_TRUE(co_await eventually([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
  });
}

// A peer with two connections sends a go-away on the first while a stream
// is open on it: new requests take the other connection, and the first
// ends, saying why, once its last stream does.
TEST(HostilePeer, GoAwayMovesRequestsToAnotherConnectionAndEndsTheConnectionAfterItsStreams) {
  asio::io_context io;
  SwarmConfig config;
  // The stream opened by hand below does not negotiate a protocol. A short limit would let the
  // swarm drop it, and the first connection would end before the test resets that stream.
  config.negotiation_timeout = std::chrono::seconds(60);
  auto a = make_swarm(io, config);
  auto a_requests = add_requests(*a, request_config());
  const Keypair hostile = make_keypair();
  std::vector<SwarmEvent> a_events;
  const Bytes one{1};
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_events(a, a_events), asio::detached);
    const Multiaddr address = listen_local(*a);
    const PeerId& peer = hostile.peer_id();
    auto first = co_await raw_dial(address, hostile);
    // Waiting for each connection to be registered before dialing the next fixes their order, so
    // that front() below is the first one.
    EXPECT_TRUE(co_await eventually([&] { return a->connections(peer).size() == 1; }));
    auto second = co_await raw_dial(address, hostile);
    EXPECT_TRUE(co_await eventually([&] { return a->connections(peer).size() == 2; }));
    if (!first || !second) co_return ADD_FAILURE() << "cannot reach the swarm";
    const auto going = a->connections(peer).front();

    // A window update with SYN opens stream 1, an odd id as belongs to the dialing side, and its
    // zero length grants no extra window. It shares one write with the go-away and stands before
    // it, so the stream is already open when the go-away is handled.
    Bytes out = frame(yamux::FrameType::WindowUpdate, yamux::flags::kSyn, 1, 0);
    append_frame(out, yamux::FrameType::GoAway, 0, 0, yamux::kNormal);
    co_await first->write(out);
    // is_closed is true as soon as the peer has said it is leaving, while the connection remains
    // listed until its last stream is gone. Both facts are needed here: new requests avoid it, yet
    // stream 1 lives on.
    EXPECT_TRUE(co_await eventually([&] { return going->is_closed(); }));
    EXPECT_EQ(a->connections(peer).size(), 2u);  // its stream is still open

    EXPECT_TRUE(a_requests->send_request(peer, one).has_value());
    // The lambda is a temporary that is gone before its coroutine resumes, so it captures nothing
    // and takes the stream as a parameter. It skips up to 16 frames without SYN, so other traffic
    // does not hide the new stream and endless traffic cannot keep the loop going.
    auto opening = [](ByteStream& stream) -> Task<std::optional<yamux::FrameHeader>> {
      for (int i = 0; i < 16; ++i) {
        auto header = co_await next_frame(stream);
        if (!header || (header->flags & yamux::flags::kSyn)) co_return header;
      }
      co_return std::nullopt;
    }(*second);
    auto syn = co_await within(std::move(opening));
    CO_ASSERT_TRUE(syn && *syn) << "no stream was opened on the other connection";
    // The listening side opens streams with even ids, so an even id shows that the swarm opened
    // this one for its request.
    EXPECT_EQ((*syn)->stream_id % 2, 0u);
    EXPECT_TRUE(all_of<ConnectionClosed>(a_events).empty());

    // Resetting stream 1 removes the last thing that holds the first connection open. The event
    // must then name that connection, give the go-away as its cause, and count one connection
    // left, the second.
    const Bytes reset = frame(yamux::FrameType::WindowUpdate, yamux::flags::kRst, 1, 0);
    co_await first->write(reset);
    CO_ASSERT_TRUE(
        co_await eventually([&] { return !all_of<ConnectionClosed>(a_events).empty(); }));
    const auto* closed = all_of<ConnectionClosed>(a_events).front();
    EXPECT_EQ(closed->connection, going->id());
    EXPECT_NE(closed->cause.find("peer went away"), std::string::npos) << closed->cause;
    EXPECT_EQ(closed->connections_to_peer, 1u);
  });
}

// The first half fills the two places a peer has for ping streams, sees a third refused and then a
// place reused. The second half pings a peer that reads the payload but sends no echo, where the
// 300 ms timeout has to end the wait.
TEST(HostilePeer, PingStreamsArePerPeerBoundedAndSilentPeersTimeOut) {
  asio::io_context io;
  auto a = make_swarm(io);
  a->add_behaviour(std::make_shared<ping::Behaviour>());
  auto b = make_swarm(io);
  auto mute = make_swarm(io);
  mute->add_behaviour(std::make_shared<Scripted>(std::string(ping::kProtocolId), read_then_hold));
  ping::Config quick;
  quick.timeout = milliseconds(300);
  auto b_ping = std::make_shared<ping::Behaviour>(quick);
  b->add_behaviour(b_ping);
  run(io, [&]() -> Task<void> {
    auto connection = co_await b->dial(std::nullopt, just(listen_local(*a)));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    const auto protocols = just(ping::kProtocolId);
    std::vector<std::shared_ptr<MuxedStream>> streams;
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await b->open_stream(*connection, protocols);
      if (!stream) co_return ADD_FAILURE() << stream.error();
      // Holding the handles keeps both streams open, so the places stay taken. The ping on each
      // shows that it is being served before the next one is opened.
      streams.push_back(stream->stream);
      EXPECT_TRUE(co_await ping_by_hand(*streams.back()));
    }
    // A third at once is one too many; the reset may even beat the
    // negotiation's last answer.
    Result<void> third = fail(Errc::Io, "");
    // The refusal can show up while the stream is opened or on its first ping, depending on
    // timing. Both paths store their error in third, so one check covers either.
    if (auto stream = co_await b->open_stream(*connection, protocols); stream) {
      third = co_await ping_by_hand(*stream->stream);
    } else {
      third = std::unexpected(stream.error());
    }
    EXPECT_EQ(code_of(third), Errc::Reset);
    // Once one of the two ends, a new one is served.
    co_await streams[0]->close_write();
    // Waits for the other side to finish as well. Our half-close alone does not show that the
    // place is free, and a fourth stream opened too early could be refused like the third.
    auto ended = co_await read_to_end(*streams[0], 1024);
    EXPECT_TRUE(ended);
    auto fourth = co_await b->open_stream(*connection, protocols);
    if (!fourth) co_return ADD_FAILURE() << fourth.error();
    EXPECT_TRUE(co_await ping_by_hand(*fourth->stream));

    auto to_mute = co_await b->dial(std::nullopt, just(listen_local(*mute)));
    if (!to_mute) co_return ADD_FAILURE() << to_mute.error();
    auto pinging = b_ping->ping(*to_mute);
    auto rtt = co_await within(std::move(pinging));
    CO_ASSERT_TRUE(rtt) << "ping waited without end";
    CO_ASSERT_TRUE(!*rtt);
    EXPECT_EQ(rtt->error().code(), Errc::Timeout);
  });
}

}  // namespace
}  // namespace tavoku::p2p
