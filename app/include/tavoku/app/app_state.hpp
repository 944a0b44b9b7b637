#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavoku/app/guarded.hpp"
#include "tavoku/app/json.hpp"
#include "tavoku/core/dm_manager.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/message_store.hpp"
#include "tavoku/node/node.hpp"

namespace tavoku::app {

class HttpClient;

// The address republisher's turn: one publication under way, and whether
// another was asked for meanwhile.
struct RepublishTurn {
  bool running = false;
  bool again = false;
};

// Public key hex (as the page or the pump wrote it) -> the peer identifier
// last seen for it. Any valid envelope adds an entry, so the book is
// bounded: past its limit, the key learnt longest ago is forgotten.
class PeerIdBook {
 public:
  static constexpr std::size_t kDefaultLimit = 65536;
  explicit PeerIdBook(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  std::optional<std::string> find(const std::string& key) const {
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, std::string peer_id) {
    auto [it, added] = ids_.insert_or_assign(key, std::move(peer_id));
    if (!added) return;
    order_.push_back(key);
    while (ids_.size() > limit_) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

 private:
  std::size_t limit_;
  std::map<std::string, std::string> ids_;
  std::deque<std::string> order_;  // each key once, oldest first
};

// A send handed to the node whose outcome the application waits for.
struct TrackedSend {
  // 64 lower-case hex characters, for page events.
  std::string peer_pubkey;
  // The id the receiver will compute, when the page knows the message by it.
  std::optional<core::ContentId> content_id;
  // Put in the pending tree when the send fails (a text sent directly).
  std::optional<core::PendingMessage> requeue;
  // Removed from the pending tree once the peer acknowledged it (a queued
  // entry being flushed); left there when the send fails.
  std::optional<core::PendingMessage> flushed;
  // Non-zero while the command that made this send has not yet announced it
  // to the page: its "message-delivered" waits in TrackedSends::held.
  std::uint64_t hold = 0;
};

// Sends awaiting the node's word, by correlation id. Every entry is taken
// out by the outcome the node reports for it.
struct TrackedSends {
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, TrackedSend> by_id;
  // Pending-tree keys of the queued entries in flight, so a second flush
  // does not send them again while the first is under way.
  std::set<std::string> flushing;
  // Holds opened by commands still answering (one each at most), with the
  // delivery event that arrived meanwhile: the page learns of a message
  // from its command before it hears that the peer has it.
  std::uint64_t next_hold = 1;
  std::map<std::uint64_t, std::optional<Json>> held;
};

// The application's shared state, one instance for the life of the process.
// Every field but the registry address has its own lock; where locks nest
// the order is dm_manager before storage, dm_manager before identity before
// node_commands, and identity before local_peer_id.
struct AppState;

// Asks a running node to stop and waits, at most limit, for its driver to
// finish: on the way out it removes the port mappings it made on the home
// router. Called once the program is about to end.
void stop_node(AppState& state, std::chrono::milliseconds limit);

struct AppState {
  explicit AppState(std::string registry) : registry_url(std::move(registry)) {}

  const std::string registry_url;
  Guarded<std::shared_ptr<const core::Identity>> identity;
  Guarded<std::shared_ptr<core::DmManager>> dm_manager;
  Guarded<PeerIdBook> peer_ids;
  Guarded<std::set<std::string>> connected_peers;
  Guarded<std::optional<std::string>> local_peer_id;
  // address texts worth publishing, in order, without duplicates
  Guarded<std::vector<std::string>> listening_addresses;
  // the open encrypted store, once the node has started with one
  Guarded<std::shared_ptr<core::MessageStore>> storage;
  // kept exactly as the page sent it; consumed when the node starts
  Guarded<std::optional<std::string>> storage_key_hex;
  Guarded<std::optional<std::string>> registered_username;
  // The node's command channel, once the node has started.
  Guarded<std::optional<node::CommandSender>> node_commands;
  // Ready once the node's driver has finished.
  Guarded<std::optional<std::shared_future<void>>> node_finished;
  Guarded<TrackedSends> tracked_sends;
  // The registry's HTTP client, made on first use, and the republisher.
  Guarded<std::shared_ptr<HttpClient>> http;
  Guarded<RepublishTurn> republish;
  // Set by the first start_p2p_node until it fails, so two starts racing
  // each other cannot both bring up a node.
  std::atomic<bool> node_starting{false};
};

}  // namespace tavoku::app
