/*
 * Agrees with the peer on one protocol for a stream, using length-prefixed text messages that end
 * in a newline. Both sides exchange a header first. The dialing side then proposes names in order
 * of preference until one is echoed back, and the listening side echoes a name it supports, lists
 * its names on request or declines. Both return the agreed name, or an error if the exchange
 * fails.
 */
#include "tavoku/p2p/negotiation/multistream.hpp"

#include <algorithm>

#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p::multistream {
namespace {

constexpr std::string_view kNotAvailable = "na";
constexpr std::string_view kList = "ls";

// The length counts the newline, so "na" is sent as 3, 'n', 'a', '\n'.
void append_message(core::Bytes& out, std::string_view text) {
  varint::append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

// Reads one message and returns its text without the newline.
Task<Result<std::string>> read_message(ByteStream& stream) {
  auto message = co_await read_length_prefixed(stream, kMaxMessageLen);
  if (!message) {
    if (message.error().code() == Errc::TooLarge) {
      co_return fail(Errc::Protocol, "multistream message too long");
    }
    co_return std::unexpected(message.error());
  }
  // An empty message must be refused before `back()` is called, and the newline must exist before
  // it is cut off.
  if (message->empty() || message->back() != '\n') {
    co_return fail(Errc::Protocol, "multistream message without newline");
  }
  co_return std::string(message->begin(), message->end() - 1);
}

}  // namespace

core::Bytes encode_message(std::string_view text) {
  core::Bytes out;
  append_message(out, text);
  return out;
}

Task<Result<std::string>> select_outbound(ByteStream& stream,
                                          std::span<const std::string> protocols) {
  if (protocols.empty()) co_return fail(Errc::InvalidArgument, "no protocol to propose");
  core::Bytes out;
  append_message(out, kProtocolId);
  // The first proposal travels with the header, which saves a round trip. The loop below therefore
  // sends nothing for index 0 and just reads its answer.
  append_message(out, protocols.front());
  if (auto sent = co_await stream.write(out); !sent) co_return std::unexpected(sent.error());

  auto header = co_await read_message(stream);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) co_return fail(Errc::Protocol, "unexpected multistream header");

  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      const core::Bytes proposal = encode_message(protocols[i]);
      if (auto sent = co_await stream.write(proposal); !sent) {
        co_return std::unexpected(sent.error());
      }
    }
    auto answer = co_await read_message(stream);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer == protocols[i]) co_return *answer;
    // A refusal moves on to the next name. Any other text means the two sides no longer agree on
    // where they are in the exchange.
    if (*answer != kNotAvailable) co_return fail(Errc::Protocol, "unexpected multistream answer");
  }
  co_return fail(Errc::Unsupported, "protocol not supported by peer");
}

Task<Result<std::string>> select_inbound(ByteStream& stream,
                                         std::span<const std::string> supported) {
  auto header = co_await read_message(stream);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) co_return fail(Errc::Protocol, "unexpected multistream header");
  // Our header goes out before we look at the proposal: a dialer may wait
  // for it before proposing anything.
  const core::Bytes our_header = encode_message(kProtocolId);
  if (auto sent = co_await stream.write(our_header); !sent) {
    co_return std::unexpected(sent.error());
  }
  // List requests and declined names both use up a turn, so a peer cannot keep the negotiation
  // going without end.
  for (int proposals = 0; proposals < kMaxProposals; ++proposals) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return std::unexpected(proposal.error());
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      const core::Bytes confirmation = encode_message(*proposal);
      if (auto sent = co_await stream.write(confirmation); !sent) {
        co_return std::unexpected(sent.error());
      }
      co_return *proposal;
    }
    core::Bytes out;
    if (*proposal == kList) {
      // The list is one message holding complete messages, closed by its own newline. For a single
      // protocol "/a" the inner message takes 4 bytes and the newline 1, so the outer length is 5.
      core::Bytes list;
      for (const auto& protocol : supported)
        append_message(list, protocol);
      list.push_back('\n');
      varint::append(out, list.size());
      out.insert(out.end(), list.begin(), list.end());
    } else {
      append_message(out, kNotAvailable);
    }
    if (auto sent = co_await stream.write(out); !sent) co_return std::unexpected(sent.error());
  }
  co_return fail(Errc::Protocol, "too many multistream proposals");
}

}  // namespace tavoku::p2p::multistream
