#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p::request_response {

namespace detail {
struct ResponseSlot;
}

// The one way to answer an inbound request. Moving it hands the duty on;
// dropping it without responding abandons the request (the stream is
// reset, and the requester sees a failure).
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<detail::ResponseSlot> slot) : slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // Sends response to the requester; false when the request is gone
  // (timed out, connection closed) or was already answered.
  bool respond(core::Bytes response);

 private:
  void abandon();
  std::shared_ptr<detail::ResponseSlot> slot_;
};

struct InboundRequest {
  PeerId peer;
  std::uint64_t connection = 0;
  std::string protocol;
  std::uint64_t request_id = 0;
  // The request's bytes; empty when it held more than the behaviour keeps
  // (Config::max_kept_bytes), which was read to its end and dropped.
  core::Bytes data;
  // How many bytes the request held, kept or not.
  std::uint64_t size = 0;
  ResponseChannel channel;
};

struct OutboundResponse {
  PeerId peer;
  std::string protocol;
  std::uint64_t request_id = 0;
  core::Bytes data;
};

struct OutboundFailure {
  PeerId peer;
  std::string protocol;
  std::uint64_t request_id = 0;
  Error error;
};

struct InboundFailure {
  PeerId peer;
  std::string protocol;
  Error error;
};

using Event = std::variant<InboundRequest, OutboundResponse, OutboundFailure, InboundFailure>;

}  // namespace tavoku::p2p::request_response
