#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/muxer/yamux_session.hpp"
#include "tavoku/p2p/transport/transport.hpp"

namespace tavoku::p2p {

// Turns a raw byte stream (a TCP connection, a relayed stream) into an
// authenticated, multiplexed connection: multistream-select, Noise,
// multistream-select, Yamux. The initiator proposes each protocol and runs
// the Noise handshake's first message; the Yamux side follows the role.
class Upgrader {
 public:
  Upgrader(boost::asio::any_io_executor executor, Keypair keypair, YamuxConfig yamux = {})
      : executor_(std::move(executor)), keypair_(std::move(keypair)), yamux_(yamux) {}

  // Upgrades raw. With expected set, Authentication unless the peer proves
  // that identity. Past deadline the raw stream is closed and the upgrade
  // fails with Timeout. The addresses are recorded on the result.
  Task<Result<UpgradedConnection>> upgrade(std::unique_ptr<ByteStream> raw, Role role,
                                           std::optional<PeerId> expected,
                                           std::chrono::steady_clock::time_point deadline,
                                           Multiaddr remote_address, Multiaddr local_address) const;

  const Keypair& keypair() const { return keypair_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  Keypair keypair_;
  YamuxConfig yamux_;
};

// A stream of a multiplexed connection seen as a plain byte stream, owned
// by whoever upgrades it (a relayed connection runs its own Noise and Yamux
// inside one stream). Closing it resets the stream.
class MuxedByteStream final : public ByteStream {
 public:
  explicit MuxedByteStream(std::shared_ptr<MuxedStream> stream) : stream_(std::move(stream)) {}
  ~MuxedByteStream() override { stream_->reset(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return stream_->read_some(buffer);
  }
  Task<Result<void>> write(core::ByteView data) override { return stream_->write(data); }
  void close() override { stream_->reset(); }

 private:
  std::shared_ptr<MuxedStream> stream_;
};

}  // namespace tavoku::p2p
