#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavoku/app/guarded.hpp"
#include "tavoku/core/dm_manager.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/message_store.hpp"

namespace tavoku::app {

// The application's shared state, one instance for the life of the process.
// Every field but the registry address has its own lock; where locks nest
// the order is dm_manager before storage, dm_manager before identity, and
// identity before local_peer_id. The node's command channel joins when the
// node does.
struct AppState {
  explicit AppState(std::string registry) : registry_url(std::move(registry)) {}

  const std::string registry_url;
  Guarded<std::shared_ptr<const core::Identity>> identity;
  Guarded<std::shared_ptr<core::DmManager>> dm_manager;
  // public key hex -> peer identifier
  Guarded<std::map<std::string, std::string>> peer_ids;
  Guarded<std::set<std::string>> connected_peers;
  Guarded<std::optional<std::string>> local_peer_id;
  // address texts worth publishing, in order, without duplicates
  Guarded<std::vector<std::string>> listening_addresses;
  // the open encrypted store, once the node has started with one
  Guarded<std::shared_ptr<core::MessageStore>> storage;
  // kept exactly as the page sent it; consumed when the node starts
  Guarded<std::optional<std::string>> storage_key_hex;
  Guarded<std::optional<std::string>> registered_username;
};

}  // namespace tavoku::app
