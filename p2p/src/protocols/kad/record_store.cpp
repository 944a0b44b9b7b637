#include "tavoku/p2p/protocols/kad/record_store.hpp"

#include <algorithm>

#include "tavoku/p2p/protocols/kad/routing_table.hpp"

namespace tavoku::p2p::kad {
namespace {
std::size_t cost(const StoredRecord& record) {
  return record.key.size() + record.value.size();
}
std::size_t cost(const ProviderRecord& record) {
  return record.key.size() + record.provider.bytes().size();
}
core::Bytes owned(core::ByteView key) {
  return core::Bytes(key.begin(), key.end());
}
}  // namespace

Result<void> RecordStore::put(StoredRecord record) {
  if (record.value.size() > limits_.max_value_bytes)
    return fail(Errc::TooLarge, "record value above the store's limit");
  auto it = records_.find(record.key);
  const std::size_t replaced = it == records_.end() ? 0 : cost(it->second);
  if (it == records_.end() && records_.size() >= limits_.max_records)
    return fail(Errc::LimitReached, "record store full");
  if (total_bytes_ - replaced + cost(record) > limits_.max_total_bytes)
    return fail(Errc::LimitReached, "record store byte budget spent");
  total_bytes_ = total_bytes_ - replaced + cost(record);
  if (it == records_.end()) {
    core::Bytes key = record.key;
    records_.emplace(std::move(key), std::move(record));
  } else {
    it->second = std::move(record);
  }
  return {};
}

const StoredRecord* RecordStore::get(core::ByteView key, Clock::time_point now) const {
  auto it = records_.find(owned(key));
  if (it == records_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

void RecordStore::remove(core::ByteView key) {
  auto it = records_.find(owned(key));
  if (it == records_.end()) return;
  total_bytes_ -= cost(it->second);
  records_.erase(it);
}

Result<void> RecordStore::add_provider(ProviderRecord record) {
  const bool ours = record.provider == local_;
  auto it = providers_.find(record.key);
  if (it == providers_.end()) {
    if (providers_.size() >= limits_.max_records)
      return fail(Errc::LimitReached, "provider store full");
    if (ours && provided_.size() >= limits_.max_provided_keys)
      return fail(Errc::LimitReached, "too many provided keys");
  }
  if (total_bytes_ + cost(record) > limits_.max_total_bytes)
    return fail(Errc::LimitReached, "record store byte budget spent");
  if (it == providers_.end()) {
    core::Bytes key = record.key;
    it = providers_.emplace(std::move(key), std::vector<ProviderRecord>{}).first;
  }
  auto& list = it->second;
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const ProviderRecord& p) { return p.provider == record.provider; });
  if (same != list.end()) {
    same->expires = record.expires;
    return {};
  }
  if (ours && !provided_.contains(record.key) && provided_.size() >= limits_.max_provided_keys) {
    if (list.empty()) providers_.erase(it);
    return fail(Errc::LimitReached, "too many provided keys");
  }
  const Key target = Key::from_bytes(record.key);
  const auto distance = Key::from_peer(record.provider).distance(target);
  auto at = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) {
    return distance < Key::from_peer(p.provider).distance(target);
  });
  if (at == list.end() && list.size() >= limits_.max_providers_per_key) return {};
  if (ours) provided_.insert(record.key);
  total_bytes_ += cost(record);
  list.insert(at, std::move(record));
  if (list.size() > limits_.max_providers_per_key) {
    const ProviderRecord& dropped = list.back();
    if (dropped.provider == local_) provided_.erase(dropped.key);
    total_bytes_ -= cost(dropped);
    list.pop_back();
  }
  return {};
}

std::vector<PeerId> RecordStore::providers(core::ByteView key, Clock::time_point now) const {
  std::vector<PeerId> out;
  auto it = providers_.find(owned(key));
  if (it == providers_.end()) return out;
  for (const auto& p : it->second) {
    if (p.expires > now) out.push_back(p.provider);
  }
  return out;
}

void RecordStore::sweep(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expires <= now) {
      total_bytes_ -= cost(it->second);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = providers_.begin(); it != providers_.end();) {
    auto& list = it->second;
    for (auto p = list.begin(); p != list.end();) {
      if (p->expires <= now) {
        total_bytes_ -= cost(*p);
        if (p->provider == local_) provided_.erase(p->key);
        p = list.erase(p);
      } else {
        ++p;
      }
    }
    if (list.empty()) {
      it = providers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<core::Bytes> RecordStore::provided_keys(Clock::time_point now) const {
  std::vector<core::Bytes> out;
  for (const auto& key : provided_) {
    auto it = providers_.find(key);
    if (it == providers_.end()) continue;
    for (const auto& p : it->second) {
      if (p.provider == local_ && p.expires > now) out.push_back(key);
    }
  }
  return out;
}

std::vector<StoredRecord> RecordStore::published_by(const PeerId& peer,
                                                    Clock::time_point now) const {
  std::vector<StoredRecord> out;
  for (const auto& [key, record] : records_) {
    if (record.publisher == peer && record.expires > now) out.push_back(record);
  }
  return out;
}

}  // namespace tavoku::p2p::kad
