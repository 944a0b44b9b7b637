/*
 * Turns a raw byte stream into a secured, multiplexed connection. The steps run strictly in order:
 * agree on Noise, run its handshake, check the peer, agree on Yamux over the secured stream, then
 * start the session. One deadline covers them all and works by closing the raw stream, which makes
 * the step under way fail.
 */
#include "tavoku/p2p/transport/upgrader.hpp"

#include "tavoku/p2p/negotiation/multistream.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p {
namespace {

const std::vector<std::string>& noise_protocols() {
  static const std::vector<std::string> protocols{std::string(kNoiseProtocolId)};
  return protocols;
}

const std::vector<std::string>& yamux_protocols() {
  static const std::vector<std::string> protocols{std::string(kYamuxProtocolId)};
  return protocols;
}

Task<Result<std::string>> select(ByteStream& stream, Role role,
                                 const std::vector<std::string>& protocols) {
  if (role == Role::Initiator) co_return co_await multistream::select_outbound(stream, protocols);
  co_return co_await multistream::select_inbound(stream, protocols);
}

}  // namespace

// g++ 12 warns that Asio's coroutine frame is freed by another function
// than the one that allocated it (-Wmismatched-new-delete) when it inlines
// the frame's allocator here; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

Task<Result<UpgradedConnection>> Upgrader::upgrade(std::unique_ptr<ByteStream> raw, Role role,
                                                   std::optional<PeerId> expected,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   Multiaddr remote_address,
                                                   Multiaddr local_address) const {
  // The raw stream lives inside the secured one once Noise has run; this
  // pointer stays valid for as long as either exists in this frame.
  ByteStream* raw_stream = raw.get();
  bool timed_out = false;
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past becomes a zero duration and not a negative one.
  Deadline cut(executor_, deadline > now ? deadline - now : std::chrono::steady_clock::duration{},
               [&] {
                 timed_out = true;
                 raw_stream->close();
               });
  // Once the deadline has closed the stream, the step under way reports only some stream error.
  // This turns it into a timeout, while other errors pass unchanged.
  auto failed = [&](const Error& error) -> Result<UpgradedConnection> {
    if (timed_out) return fail(Errc::Timeout, "connection upgrade timed out");
    return std::unexpected(error);
  };

  if (auto security = co_await select(*raw, role, noise_protocols()); !security) {
    co_return failed(security.error());
  }
  Result<SecuredConnection> secured = fail(Errc::Closed, "");
  if (role == Role::Initiator) {
    secured = co_await secure_outbound(std::move(raw), keypair_, expected);
  } else {
    secured = co_await secure_inbound(std::move(raw), keypair_);
  }
  if (!secured) co_return failed(secured.error());
  // secure_inbound is not told whom to expect, so this is where a responder's expectation is
  // enforced.
  if (expected && secured->remote_peer != *expected) {
    co_return fail(Errc::Authentication, "peer id mismatch: expected " + expected->to_text() +
                                             ", reached " + secured->remote_peer.to_text());
  }
  if (auto muxer = co_await select(*secured->stream, role, yamux_protocols()); !muxer) {
    co_return failed(muxer.error());
  }
  // The deadline may fire just as the last negotiation succeeds. The stream is then closed
  // already, and no session is built on it.
  if (timed_out) co_return failed(Error(Errc::Timeout, ""));
  // The side follows the role and not who dialed: Yamux clients number their streams odd and
  // servers even, so the two ends must differ.
  auto session = std::make_shared<YamuxSession>(
      executor_, std::move(secured->stream),
      role == Role::Initiator ? YamuxSession::Side::Client : YamuxSession::Side::Server, yamux_);
  co_return UpgradedConnection{std::move(secured->remote_peer), std::move(session),
                               std::move(remote_address), std::move(local_address), false};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tavoku::p2p
