/*
 * Keeps the current network sets and answers which one an address belongs to. Updates turn a set's
 * networks into distinct CIDRs, store the resulting record by key and enter each CIDR in the trie;
 * a lookup goes the other way, from address to key in the trie and then to the record. Map and
 * trie change under one exclusive lock, so readers, who share the lock, see them agree.
 */
#include "tovak/calc/lookups/networkset_lookups_cache.h"

#include "lib/backend/model/values.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <mutex>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

const std::string& NetworkSetData::GenerateName() const {
  static const std::string kEmpty;
  return kEmpty;
}

namespace {

// The distinct CIDRs of the set's networks; a network that cannot be made one, or whose mask
// is not a prefix mask, is skipped with a warning and the others are kept.
absl::flat_hash_set<ip::CIDR> NetworkSetCIDRs(const model::NetworkSetKey& key, const model::NetworkSet& set) {
  absl::flat_hash_set<ip::CIDR> cidrs;
  // A set without networks is still cached and counted, but no address can match it.
  if (!set.nets) return cidrs;
  for (const auto& n : *set.nets) {
    // A zero second part marks a mask that is not a prefix, such as 255.0.255.0. Testing it first
    // keeps such a network from reaching the conversion.
    auto cidr = n.mask.PrefixSize().second == 0 ? std::nullopt : ip::CIDRFromIPNet(n);
    if (!cidr) {
      log::WithField("networkset", key.name).WithField("cidr", n.String()).Warn("Skipping unusable network of network set");
      continue;
    }
    cidrs.insert(*cidr);
  }
  return cidrs;
}

}  // namespace

void NetworkSetLookupsCache::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdates = dispatchers.AllUpdates();
  // The handler captures this, so the cache must live as long as the dispatcher can call it.
  allUpdates.Register(model::NetworkSetKey{}, [this](const backend::api::Update& u) { return OnUpdate(u); });
}

bool NetworkSetLookupsCache::OnUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::NetworkSetKey>();
  if (key == nullptr) {
    log::Infof("ignoring unexpected update: %v %#v", update.key.String(), update.key.String());
    return false;
  }
  if (update.value) {
    const auto* set = update.value.Get<model::NetworkSet>();
    // A value of another type leaves the cached set unchanged.
    if (set != nullptr) {
      AddOrUpdateNetworkSet(update.key, std::make_shared<const NetworkSetData>(update.key, NetworkSetCIDRs(*key, *set),
                                                                               set->labels));
    }
  } else {
    RemoveNetworkSet(update.key);
  }
  log::Infof("Updating networkset cache with networkset data %v", key->String());
  return false;
}

void NetworkSetLookupsCache::AddOrUpdateNetworkSet(const model::Key& key, std::shared_ptr<const NetworkSetData> record) {
  const auto& setKey = *key.Get<model::NetworkSetKey>();
  std::shared_ptr<const NetworkSetData> old;  // released after the lock
  std::unique_lock guard(nsMutex_);
  auto it = networkSets_.find(setKey);
  const bool isNew = it == networkSets_.end();
  if (!isNew) old = it->second;
  networkSets_.insert_or_assign(setKey, record);
  // Only the difference touches the trie: going from CIDRs {A, B} to {B, C} inserts C and deletes
  // A, while B stays in place. A new set has no old record, so all its CIDRs are inserted.
  for (const auto& cidr : record->CIDRs()) {
    if (old == nullptr || !old->CIDRs().contains(cidr)) ipTree_.InsertKey(cidr, key);
  }
  if (old != nullptr) {
    for (const auto& cidr : old->CIDRs()) {
      if (!record->CIDRs().contains(cidr)) ipTree_.DeleteKey(cidr, key);
    }
  }
  // Replacing a set leaves the count as it was, so only a new one needs the gauge.
  if (isNew) SetGaugeLocked();
}

void NetworkSetLookupsCache::RemoveNetworkSet(const model::Key& key) {
  const auto& setKey = *key.Get<model::NetworkSetKey>();
  // Declared before the guard and so destroyed after it, which keeps the freeing of a large record
  // outside the lock.
  std::shared_ptr<const NetworkSetData> old;
  std::unique_lock guard(nsMutex_);
  auto it = networkSets_.find(setKey);
  if (it == networkSets_.end()) return;
  // Taking the pointer out of the map keeps the CIDR list alive for the trie clean-up and past the
  // erase.
  old = std::move(it->second);
  for (const auto& cidr : old->CIDRs()) ipTree_.DeleteKey(cidr, key);
  networkSets_.erase(it);
  SetGaugeLocked();
}

// The caller must hold nsMutex_, as the map's size is read here.
void NetworkSetLookupsCache::SetGaugeLocked() {
  if (gauge_ != nullptr) gauge_->Set(static_cast<double>(networkSets_.size()));
}

std::pair<EndpointDataPtr, bool> NetworkSetLookupsCache::GetNetworkSetFromIP(const IPBytes& addr) const {
  return GetNetworkSetFromIPWithNamespace(addr, "");
}

std::pair<EndpointDataPtr, bool> NetworkSetLookupsCache::GetNetworkSetFromIPWithNamespace(const IPBytes& addr,
                                                                                          std::string_view ns) const {
  auto ip = ip::FromNetIP(std::span<const uint8_t>(addr));
  if (!ip) return {nullptr, false};
  std::shared_lock guard(nsMutex_);
  // Readers may run this at the same time under the shared lock, so the trie walk must not modify
  // anything.
  auto [key, found] = ipTree_.GetLongestPrefixCidrWithNamespaceIsolation(*ip, ns);
  if (!found) return {nullptr, false};
  // Both dereferences rely on the trie lookup: it skips keys that are not network sets, and found
  // implies a key.
  auto it = networkSets_.find(*key->Get<model::NetworkSetKey>());
  if (it == networkSets_.end()) return {nullptr, false};
  // Returns a shared pointer, so the record stays valid after the lock is released, even if the
  // set is then replaced or removed.
  return {it->second, true};
}

std::string NetworkSetLookupsCache::DumpNetworksets() const {
  std::shared_lock guard(nsMutex_);
  // Lines above the dashes come from the trie and those below from the map, read under one lock so
  // that they can be compared.
  std::vector<std::string> lines = ipTree_.DumpCIDRKeys();
  lines.push_back("-------");
  for (const auto& [key, record] : networkSets_) {
    lines.push_back(key.name);
    std::vector<std::string> cidrs;
    for (const auto& c : record->CIDRs()) cidrs.push_back(c.String());
    lines.push_back("   cidrs: " + absl::StrJoin(cidrs, ","));
    lines.push_back(" domains: ");
  }
  return absl::StrJoin(lines, "\n");
}

}  // namespace nerova::tovak::calc
