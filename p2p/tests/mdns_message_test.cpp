// The DNS message codec of local discovery: what we write reads back the
// same, compressed names from other responders read correctly, and packets
// built to hurt (compression loops, lengths past the end, counts nobody
// can hold) are refused cleanly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavoku/p2p/protocols/mdns/dns_message.hpp"

namespace tavoku::p2p::mdns {
namespace {

using core::Bytes;

Record record(std::string name, RecordType type, RecordData data, std::uint32_t ttl = 120) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(type);
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

Message query_message() {
  Message m;
  Question q;
  q.name = "_p2p._udp.local";
  q.type = static_cast<std::uint16_t>(RecordType::Ptr);
  q.unicast_response = true;
  m.questions.push_back(q);
  return m;
}

Message full_response() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back(
      record("_p2p._udp.local", RecordType::Ptr, PtrData{"abc123._p2p._udp.local"}, 360));
  auto txt = record("ABC123._p2p._udp.local", RecordType::Txt,
                    TxtData{{"dnsaddr=/ip4/10.0.0.1/tcp/4001", "", std::string(255, 'x')}});
  txt.cache_flush = true;
  m.additionals.push_back(txt);
  m.additionals.push_back(record("host.local", RecordType::A, AData{{10, 0, 0, 1}}));
  AaaaData v6;
  v6.address[0] = 0xfe;
  v6.address[15] = 1;
  m.additionals.push_back(record("host.local", RecordType::Aaaa, v6));
  m.authorities.push_back(
      record("abc123._p2p._udp.local", RecordType::Srv, RawData{{0, 0, 0, 0, 0x0f, 0xa1, 0}}));
  m.additionals.push_back(record("", RecordType::Txt, TxtData{}, 0));
  return m;
}

TEST(MdnsMessage, WhatIsWrittenReadsBackTheSame) {
  const std::vector<Message> cases = {Message{}, query_message(), full_response()};
  for (const auto& message : cases) {
    auto bytes = encode(message);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, message);
  }
}

TEST(MdnsMessage, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(same_name("ABC._P2P._udp.Local", "abc._p2p._udp.local"));
  EXPECT_FALSE(same_name("abc._p2p._udp.local", "abd._p2p._udp.local"));
  EXPECT_FALSE(same_name("abc", "abc."));
}

// Builds packets by hand: a header with the given counts, then the body.
Bytes packet(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar,
             const Bytes& body, std::uint16_t flags = 0x8400) {
  Bytes out = {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  for (const auto count : {qd, an, ns, ar}) {
    out.push_back(static_cast<std::uint8_t>(count >> 8));
    out.push_back(static_cast<std::uint8_t>(count));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// "_p2p._udp.local" in wire form.
Bytes service_wire() {
  Bytes out = {4, '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
  return out;
}

TEST(MdnsMessage, ReadsCompressedNamesOfOtherResponders) {
  // Answer: _p2p._udp.local PTR peer.<pointer to the owner name>, then a TXT
  // record whose owner name is a pointer to the PTR target.
  Bytes body = service_wire();  // owner at 12
  append(body, {0, 12, 0, 1, 0, 0, 0, 120, 0, 7});
  const std::size_t target_at = 12 + body.size();
  append(body, {4, 'p', 'e', 'e', 'r', 0xC0, 12});
  append(body, {0xC0, static_cast<std::uint8_t>(target_at), 0, 16, 0x80, 1, 0, 0, 0, 120, 0, 4, 3,
                'a', '=', 'b'});
  auto message = decode(packet(0, 2, 0, 0, body));
  ASSERT_TRUE(message) << message.error();
  ASSERT_EQ(message->answers.size(), 2u);
  EXPECT_EQ(std::get<PtrData>(message->answers[0].data).target, "peer._p2p._udp.local");
  EXPECT_EQ(message->answers[1].name, "peer._p2p._udp.local");
  EXPECT_TRUE(message->answers[1].cache_flush);
  EXPECT_EQ(std::get<TxtData>(message->answers[1].data).strings, std::vector<std::string>{"a=b"});
}

// An unknown-type record whose data is "a" followed by `links` pointers,
// each to the one before, and an A record whose name is the last pointer:
// reading that name follows the whole chain.
Bytes pointer_chain(std::size_t links) {
  Bytes rdata = {1, 'a', 0};
  std::size_t previous = 12 + 11;  // where rdata starts
  for (std::size_t i = 0; i < links; ++i) {
    const std::size_t here = 12 + 11 + rdata.size();
    rdata.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    rdata.push_back(static_cast<std::uint8_t>(previous));
    previous = here;
  }
  Bytes body = {0, 0, 99, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(rdata.size())};
  append(body, rdata);
  append(body, {static_cast<std::uint8_t>(0xC0 | (previous >> 8)),
                static_cast<std::uint8_t>(previous), 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
  return packet(0, 2, 0, 0, body);
}

TEST(MdnsMessage, FollowsABoundedNumberOfPointers) {
  auto fine = decode(pointer_chain(kMaxPointerJumps - 1));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->answers[1].name, "a");
  EXPECT_FALSE(decode(pointer_chain(kMaxPointerJumps + 4)));
}

Bytes long_name_body() {
  Bytes body;
  for (int i = 0; i < 5; ++i) {
    body.push_back(63);
    body.insert(body.end(), 63, 'x');
  }
  append(body, {0, 0, 12, 0, 1});
  return body;
}

TEST(MdnsMessage, RefusesHostilePackets) {
  struct Case {
    const char* what;
    Bytes bytes;
    Errc code;
  };
  // Labels, then a pointer to the first of them.
  Bytes loop_back = service_wire();
  loop_back.pop_back();
  append(loop_back, {0xC0, 12, 0, 12, 0, 1});
  // An opaque record whose data at 23 is a label and a pointer back to it;
  // the next record's name points at that pointer. Every pointer leads
  // backwards, yet following them never ends.
  Bytes bounce = {0, 0, 99, 0, 1, 0, 0, 0, 0, 0, 4, 1, 'a', 0xC0, 23};
  append(bounce, {0xC0, 25, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
  Bytes oversized(kMaxPacketLen + 1 - 12, 0);
  Bytes txt_overrun = {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 3, 5, 'a', 'b'};
  Bytes a_wrong = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5};
  Bytes ptr_short = {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 0};
  Bytes rdata_past_end = {0, 0, 99, 0, 1, 0, 0, 0, 0, 0, 200, 1, 2};
  Bytes trailing = service_wire();
  append(trailing, {0, 12, 0, 1, 7});
  const std::vector<Case> cases = {
      {"shorter than a header", {0, 0, 0, 0, 0}, Errc::Protocol},
      {"a question the packet does not hold", packet(1, 0, 0, 0, {}), Errc::Protocol},
      {"more entries than any packet holds", packet(300, 0, 0, 0, Bytes(2000, 0)), Errc::TooLarge},
      {"counts spread over sections", packet(100, 100, 100, 100, Bytes(4000, 0)), Errc::TooLarge},
      {"counts the bytes cannot hold", packet(0, 200, 0, 0, Bytes(100, 0)), Errc::Protocol},
      {"a pointer to itself", packet(1, 0, 0, 0, {0xC0, 12, 0, 12, 0, 1}), Errc::Protocol},
      {"a pointer forwards", packet(1, 0, 0, 0, {0xC0, 14, 0, 0, 12, 0, 1}), Errc::Protocol},
      {"a pointer back into its own name", packet(1, 0, 0, 0, loop_back), Errc::Protocol},
      {"pointers bouncing between each other", packet(0, 2, 0, 0, bounce), Errc::Protocol},
      {"a pointer cut in half", packet(1, 0, 0, 0, {1, 'a', 1, 'b', 0xC0}), Errc::Protocol},
      {"a label past the end", packet(1, 0, 0, 0, {10, 'a', 'b', 'c', 'd', 'e'}), Errc::Protocol},
      {"a reserved label type", packet(1, 0, 0, 0, {0x41, 'a', 0, 0, 12, 0, 1}), Errc::Protocol},
      {"a name longer than 255 bytes", packet(1, 0, 0, 0, long_name_body()), Errc::Protocol},
      {"a label holding a dot", packet(1, 0, 0, 0, {3, 'a', '.', 'b', 0, 0, 12, 0, 1}),
       Errc::Protocol},
      {"record data past the end", packet(0, 1, 0, 0, rdata_past_end), Errc::Protocol},
      {"a txt string past its record", packet(0, 1, 0, 0, txt_overrun), Errc::Protocol},
      {"an A record of 5 bytes", packet(0, 1, 0, 0, a_wrong), Errc::Protocol},
      {"a PTR name longer than its record", packet(0, 1, 0, 0, ptr_short), Errc::Protocol},
      {"bytes after the records", packet(1, 0, 0, 0, trailing), Errc::Protocol},
      {"a packet above 9000 bytes", packet(0, 0, 0, 0, oversized), Errc::TooLarge},
  };
  for (const auto& c : cases) {
    auto result = decode(c.bytes);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), c.code) << c.what << ": " << result.error();
  }
}

TEST(MdnsMessage, RefusesToWriteWhatTheFormatCannotCarry) {
  struct Case {
    const char* what;
    Message message;
    Errc code;
  };
  const auto with_answer = [](Record r) {
    Message m;
    m.answers.push_back(std::move(r));
    return m;
  };
  std::string long_name;
  for (int i = 0; i < 5; ++i)
    long_name += std::string(60, 'n') + ".";
  long_name += "local";
  Message many;
  for (std::size_t i = 0; i <= kMaxEntries; ++i)
    many.questions.push_back(query_message().questions[0]);
  Message big;
  for (int i = 0; i < 40; ++i)
    big.answers.push_back(record("a.local", RecordType::Txt, TxtData{{std::string(255, 'z')}}));
  const std::vector<Case> cases = {
      {"a label above 63 bytes",
       with_answer(record(std::string(64, 'l') + ".local", RecordType::A, AData{})),
       Errc::InvalidArgument},
      {"a name above 255 bytes", with_answer(record(long_name, RecordType::A, AData{})),
       Errc::InvalidArgument},
      {"an empty label", with_answer(record("a..local", RecordType::A, AData{})),
       Errc::InvalidArgument},
      {"a txt string above 255 bytes",
       with_answer(record("a.local", RecordType::Txt, TxtData{{std::string(256, 's')}})),
       Errc::InvalidArgument},
      {"data of another type", with_answer(record("a.local", RecordType::Ptr, AData{})),
       Errc::InvalidArgument},
      {"more entries than the reader takes", many, Errc::TooLarge},
      {"more than 9000 bytes", big, Errc::TooLarge},
  };
  for (const auto& c : cases) {
    auto result = encode(c.message);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), c.code) << c.what << ": " << result.error();
  }
}

}  // namespace
}  // namespace tavoku::p2p::mdns
