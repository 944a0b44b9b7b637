#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/muxer/stream_muxer.hpp"
#include "tavoku/p2p/swarm/swarm_event.hpp"

namespace tavoku::p2p {

// An upgraded connection to one authenticated peer.
class Connection {
 public:
  Connection(ConnectionId id, PeerId peer, Multiaddr remote, Multiaddr local, Direction direction,
             std::shared_ptr<StreamMuxer> muxer, bool limited = false)
      : id_(id),
        peer_(std::move(peer)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        direction_(direction),
        muxer_(std::move(muxer)),
        limited_(limited) {}

  ConnectionId id() const { return id_; }
  const PeerId& peer() const { return peer_; }
  // The peer's address without /p2p.
  const Multiaddr& remote_address() const { return remote_; }
  const Multiaddr& local_address() const { return local_; }
  Direction direction() const { return direction_; }
  // Carried through a relay: the remote address holds /p2p-circuit.
  bool is_relayed() const { return remote_.has(Protocol::P2pCircuit); }
  // Subject to a relay's limits on time and bytes.
  bool is_limited() const { return limited_; }
  StreamMuxer& muxer() { return *muxer_; }
  const StreamMuxer& muxer() const { return *muxer_; }
  // No new stream can be opened on it (closed, closing, or the peer is
  // going away).
  bool is_closed() const { return muxer_->is_closed(); }

  // Streams a protocol holds open on this connection, counted by the
  // protocols themselves (request-response limits its own).
  std::size_t& protocol_streams(std::size_t slot) {
    if (protocol_streams_.size() <= slot) protocol_streams_.resize(slot + 1);
    return protocol_streams_[slot];
  }

  // A protocol that needs the connection kept without open streams (a
  // relay reservation rides on it) holds it; the swarm closes no held
  // connection for being idle. Each protocol holds it at most once.
  void keep_alive(std::size_t slot, bool on) {
    if (keep_alive_.size() <= slot) keep_alive_.resize(slot + 1);
    keep_alive_[slot] = on;
  }
  bool kept_alive() const {
    return std::find(keep_alive_.begin(), keep_alive_.end(), true) != keep_alive_.end();
  }

 private:
  ConnectionId id_;
  PeerId peer_;
  Multiaddr remote_;
  Multiaddr local_;
  Direction direction_;
  std::shared_ptr<StreamMuxer> muxer_;
  bool limited_;
  std::vector<std::size_t> protocol_streams_;
  std::vector<bool> keep_alive_;
};

// A stream after multistream-select agreed on its protocol.
struct NegotiatedStream {
  std::shared_ptr<MuxedStream> stream;
  std::string protocol;
};

}  // namespace tavoku::p2p
