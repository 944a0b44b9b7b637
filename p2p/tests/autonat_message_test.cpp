// The AutoNAT v1 messages against bytes written by protoc from the
// protocol's own .proto (proto2), and against input a peer could send.

#include "tavoku/p2p/protocols/autonat_message.hpp"

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::autonat {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

Multiaddr addr(std::string_view text) {
  return *Multiaddr::parse(text);
}

Message dial_response(std::optional<ResponseStatus> status, std::optional<std::string> text,
                      std::optional<Multiaddr> address) {
  Message message;
  message.type = MessageType::DialResponse;
  message.dial_response = DialResponse{status, std::move(text), std::move(address)};
  return message;
}

// The expected bytes come from `protoc --encode=Message autonat.proto`.
TEST(AutoNatMessage, EncodesAsProtocDoesAndDecodesBack) {
  struct Case {
    const char* name;
    Message message;
    const char* hex;
  };
  const Bytes id{0x00, 0x01, 0x02};
  Message empty_dial;
  empty_dial.type = MessageType::Dial;
  empty_dial.dial.emplace();
  const Case cases[] = {
      {"dial with two addresses",
       make_dial(id, {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/127.0.0.1/tcp/80")}),
       "0800121b0a190a0300010212080401020304060fa11208047f000001060050"},
      {"OK with the address",
       make_dial_response(ResponseStatus::Ok, {}, addr("/ip4/1.2.3.4/tcp/4001")),
       "08011a0c08001a080401020304060fa1"},
      {"internal error with a text", make_dial_response(ResponseStatus::InternalError, "no"),
       "08011a0708ac0212026e6f"},
      {"dial error", make_dial_response(ResponseStatus::DialError, "x"), "08011a050864120178"},
      {"dial without peer", empty_dial, "08001200"},
      {"nothing at all", Message{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode(c.message)), c.hex) << c.name;
    auto decoded = decode(*from_hex(c.hex));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
}

TEST(AutoNatMessage, ToleratesWhatProto2ReadersTolerate) {
  struct Case {
    const char* name;
    const char* hex;
    Message expected;
  };
  Message untyped_dial;
  untyped_dial.dial.emplace();
  Message typed_dial = untyped_dial;
  typed_dial.type = MessageType::Dial;
  const Case cases[] = {
      // Unknown fields of every wire type are skipped, and so is a known
      // field of another wire type (field 1 as fixed32 and fixed64 here).
      {"unknown fields",
       "2801"
       "3a00"
       "0d01020304"
       "090102030405060708"
       "1200",
       untyped_dial},
      {"type as bytes", "0a01001200", untyped_dial},
      // An enum value we do not know reads as absent.
      {"unknown message type", "08051200", untyped_dial},
      {"unknown status", "08011a020807", dial_response(std::nullopt, std::nullopt, std::nullopt)},
      // An address that does not parse is dropped; the good one stays.
      {"bad address skipped",
       "0800"
       "1213"
       "0a11"
       "0a0107"
       "1202ffff"
       "12080401020304060fa1",
       make_dial(Bytes{0x07}, {addr("/ip4/1.2.3.4/tcp/4001")})},
      // A response address that does not parse reads as absent.
      {"bad response address",
       "08011a06"
       "0800"
       "1a02ffff",
       dial_response(ResponseStatus::Ok, std::nullopt, std::nullopt)},
      // The last of repeated singular fields wins.
      {"type given twice", "080108001200", typed_dial},
  };
  for (const auto& c : cases) {
    auto decoded = decode(*from_hex(c.hex));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(AutoNatMessage, RefusesMalformedInput) {
  const char* bad[] = {
      "08",                      // a key without its value
      "0880",                    // a varint cut short
      "1205",                    // a field longer than the input
      "0b",                      // group wire type
      "00",                      // field number 0
      "1202ffff",                // a dial that is not a message
      "12040a02ffff",            // a peer info that is not a message
      "1a020b00",                // a response that is not a message
      "08ffffffffffffffffff02",  // a varint above 64 bits
  };
  for (const char* hex : bad) {
    EXPECT_FALSE(decode(*from_hex(hex))) << hex;
  }
  // At the size limit a message still decodes; one byte more does not.
  Bytes at_limit;
  protobuf::append_bytes_field(at_limit, 7, Bytes(kMaxMessageLen - 3, 0));
  ASSERT_EQ(at_limit.size(), kMaxMessageLen);
  EXPECT_TRUE(decode(at_limit));
  Bytes above;
  protobuf::append_bytes_field(above, 7, Bytes(kMaxMessageLen - 2, 0));
  EXPECT_FALSE(decode(above));
}

TEST(AutoNatMessage, KeepsWhatAPeerSendsBounded) {
  std::vector<Multiaddr> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(addr("/ip4/1.2.3.4/tcp/" + std::to_string(1000 + i)));
  auto decoded = decode(encode(make_dial(Bytes{1}, many)));
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->dial && decoded->dial->peer);
  ASSERT_EQ(decoded->dial->peer->addrs.size(), kMaxDecodedAddrs);
  EXPECT_EQ(decoded->dial->peer->addrs.front(), many.front());

  auto long_text =
      decode(encode(make_dial_response(ResponseStatus::DialError, std::string(5000, 'e'))));
  ASSERT_TRUE(long_text && long_text->dial_response);
  EXPECT_EQ(long_text->dial_response->status_text, std::string(kMaxStatusTextLen, 'e'));
}

}  // namespace
}  // namespace tavoku::p2p::autonat
