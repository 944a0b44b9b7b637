/*
 * Runs multistream protocol negotiation over a pair of in-memory streams, with both ends in one
 * io_context and no sockets. Some tests run the real dialer against the real listener and compare
 * what each side concludes. Others write raw bytes to the listener, end the stream, and check its
 * result, its error code or the exact bytes it sent back.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "memory_stream.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/negotiation/multistream.hpp"

namespace tavoku::p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::memory_pair;
using testing::run_task;

struct Outcome {
  Result<std::string> dialer;
  Result<std::string> listener;
};

// Runs both sides at once, since each waits for the other's messages. The lambda captures by
// reference and its coroutine reads those captures through the closure, so the closure, the
// streams and both lists must outlive the run; they do because run_task returns after the
// coroutine has finished.
Outcome negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
  boost::asio::io_context io;
  auto streams = memory_pair(io.get_executor());
  auto& a = streams.first;
  auto& b = streams.second;
  auto both = [&]() -> Task<Outcome> {
    auto [d, l] = co_await (multistream::select_outbound(*a, proposals) &&
                            multistream::select_inbound(*b, supported));
    co_return Outcome{std::move(d), std::move(l)};
  };
  return run_task(io, both());
}

// The length prefix counts the trailing newline: "na" is 2 + 1 = 3 bytes, and the 18-character
// header gives 19, or 13 in hex.
TEST(Multistream, EncodesMessagesWithLengthAndNewline) {
  EXPECT_EQ(core::to_hex(multistream::encode_message("na")), "036e610a");
  EXPECT_EQ(core::to_hex(multistream::encode_message("/multistream/1.0.0")),
            "132f6d756c746973747265616d2f312e302e300a");
}

// The dialer's order decides. /a/1 is refused and /b/1 accepted, although the listener names /c/1
// first.
TEST(Multistream, AgreesOnTheFirstProtocolBothSpeak) {
  auto outcome = negotiate({"/a/1", "/b/1", "/c/1"}, {"/c/1", "/b/1"});
  ASSERT_TRUE(outcome.dialer) << outcome.dialer.error();
  EXPECT_EQ(*outcome.dialer, "/b/1");
  ASSERT_TRUE(outcome.listener);
  EXPECT_EQ(*outcome.listener, "/b/1");
}

TEST(Multistream, DialerFailsWhenNothingIsSupported) {
  boost::asio::io_context io;
  auto streams = memory_pair(io.get_executor());
  auto& a = streams.first;
  auto& b = streams.second;
  // Kept out of the coroutines: g++ 12 miscompiles initializer lists inside them.
  const std::vector<std::string> proposals{"/x/1", "/y/1"};
  const std::vector<std::string> supported{"/z/1"};
  auto dialer = [&]() -> Task<Result<std::string>> {
    auto r = co_await multistream::select_outbound(*a, proposals);
    // A failed Result is an ordinary return value, so the && operator does not cancel the
    // listener. Closing ends the dialer's outgoing pipe, and the listener's next read sees the end
    // instead of waiting for another proposal.
    a->close();
    co_return r;
  };
  auto listener = [&]() -> Task<Result<std::string>> {
    co_return co_await multistream::select_inbound(*b, supported);
  };
  auto both = [&]() -> Task<std::tuple<Result<std::string>, Result<std::string>>> {
    co_return co_await (dialer() && listener());
  };
  auto [d, l] = run_task(io, both());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), Errc::Unsupported);
  EXPECT_FALSE(l);
}

// The listener side fed by hand, as another implementation would write.
Result<std::string> listener_reads(const std::string& hex_input, std::string* written = nullptr) {
  boost::asio::io_context io;
  auto streams = memory_pair(io.get_executor());
  auto& a = streams.first;
  auto& b = streams.second;
  const std::vector<std::string> supported{"/ipfs/ping/1.0.0"};
  auto task = [&]() -> Task<Result<std::string>> {
    // The pipe buffers without a limit, so the whole input can be written before the listener
    // starts and one coroutine is enough.
    co_await a->write(*core::from_hex(hex_input));
    // Ends one direction only. close() would also break the pipe the replies come back through,
    // and reading them below would fail.
    a->end_writing();
    auto r = co_await multistream::select_inbound(*b, supported);
    // Without this the read to the end below would keep waiting for more replies.
    b->end_writing();
    if (written) {
      auto out = co_await read_to_end(*a, 4096);
      *written = core::to_hex(*out);
    }
    co_return r;
  };
  return run_task(io, task());
}

TEST(Multistream, ListenerAnswersListingAndRefusals) {
  std::string written;
  // header, "ls", "/nope", then the ping protocol
  const std::string input = core::to_hex(multistream::encode_message("/multistream/1.0.0")) +
                            "036c730a" + core::to_hex(multistream::encode_message("/nope")) +
                            core::to_hex(multistream::encode_message("/ipfs/ping/1.0.0"));
  auto r = listener_reads(input, &written);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/ipfs/ping/1.0.0");
  const std::string ping = core::to_hex(multistream::encode_message("/ipfs/ping/1.0.0"));
  // The replies in order: the header, the listing, "na" for /nope, and the accepted protocol
  // echoed. The listing wraps a complete message in another: 16 characters, a newline and a length
  // byte make 18, and the outer newline makes 19, or 13 in hex.
  const std::string expected = core::to_hex(multistream::encode_message("/multistream/1.0.0")) +
                               "13" + ping + "0a" + "036e610a" + ping;
  EXPECT_EQ(written, expected);
}

TEST(Multistream, ListenerRefusesMalformedInput) {
  const std::string header = core::to_hex(multistream::encode_message("/multistream/1.0.0"));
  struct Case {
    std::string input;
    Errc code;
  };
  // 8110 decodes to 1 + 16 * 128 = 2049. No body follows it, so Protocol instead of Closed shows
  // that the length is refused before the body is read.
  const Case cases[] = {
      {core::to_hex(multistream::encode_message("/multistream/2.0.0")), Errc::Protocol},
      {header + "032f6161", Errc::Protocol},              // no newline
      {header + "ffffffffffffffffff01", Errc::Protocol},  // bad varint
      {header + "8110", Errc::Protocol},                  // 2049 bytes: too long
      {header + "05", Errc::Closed},                      // ends inside a message
      {"", Errc::Closed},
  };
  for (const auto& c : cases) {
    auto r = listener_reads(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().code(), c.code) << c.input << " " << r.error();
  }
}

TEST(Multistream, ListenerGivesUpAfterManyProposals) {
  std::string input = core::to_hex(multistream::encode_message("/multistream/1.0.0"));
  for (int i = 0; i < multistream::kMaxProposals + 1; ++i) {
    input += core::to_hex(multistream::encode_message("/nope/" + std::to_string(i)));
  }
  auto r = listener_reads(input);
  ASSERT_FALSE(r);
  // The input ends right after the last proposal, so Protocol and not Closed shows that the limit
  // stopped the listener, not the end of the stream.
  EXPECT_EQ(r.error().code(), Errc::Protocol);
}

}  // namespace
}  // namespace tavoku::p2p
