/*
 * Keeps two indexes under epMutex_: IP addresses to endpoint records, and node addresses to node
 * names. Local endpoints arrive through OnEndpointTierUpdate and remote ones through OnUpdate;
 * both go on to AddOrUpdateEndpoint, or to RemoveEndpointWithDelay when the value is empty. A
 * deletion only marks the key and queues a removal, which RunDueRemovals later carries out from
 * the alarm unless a store has cancelled it. Nodes come through OnResourceUpdate and change at
 * once, with no grace period. Functions ending in Locked expect their caller to hold epMutex_.
 */
#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

std::string AddrText(const IPBytes& addr) { return net::IP::FromArray(addr).String(); }

// Keeps the first occurrence of each address in its original order, so {a, b, a} gives {a, b}.
std::vector<IPBytes> Distinct(const std::vector<IPBytes>& ips) {
  std::vector<IPBytes> out;
  absl::flat_hash_set<IPBytes> seen;
  for (const auto& ip : ips) {
    if (seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

std::string KeyText(const EndpointKey& key) {
  if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&key)) {
    return fmt::format("WEP({}/{}/{}/{})", wep->hostname, wep->orchestratorID, wep->workloadID, wep->endpointID);
  }
  const auto& hep = std::get<model::HostEndpointKey>(key);
  return fmt::format("HEP({}/{})", hep.hostname, hep.endpointID);
}

// The node's IPv4 addresses, in their fixed order, as 16-byte values.
std::vector<IPBytes> NodeAddresses(const internalapi::NodeSpec& spec) {
  // These views borrow from spec and are used only within this call; the result holds parsed
  // copies. A text that does not parse is skipped, and two fields with the same address give it
  // twice.
  std::vector<std::string_view> texts;
  if (spec.bgp) {
    texts.push_back(spec.bgp->ipv4Address);
    texts.push_back(spec.bgp->ipv4IPIPTunnelAddr);
  }
  texts.push_back(spec.ipv4VXLANTunnelAddr);
  if (spec.wireguard) {
    texts.push_back(spec.wireguard->interfaceIPv4Address);
  }
  std::vector<IPBytes> out;
  for (auto text : texts) {
    if (auto addr = IPStringToArray(text)) out.push_back(*addr);
  }
  return out;
}

}  // namespace

std::unique_ptr<EndpointLookupsCache> NewEndpointLookupsCache(const EndpointLookupsCacheOptions& options) {
  return std::make_unique<EndpointLookupsCache>(options);
}

EndpointLookupsCache::EndpointLookupsCache(const EndpointLookupsCacheOptions& options)
    : deletionDelay_(options.deletionDelay),
      clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()),
      gauge_(options.endpointsGauge),
      alarmGuard_(std::make_shared<AlarmGuard>()) {
  // Set before the alarm exists. The alarm's function shares ownership of the guard, so a call
  // that comes after the cache is destroyed still finds a valid mutex and then a null cache.
  alarmGuard_->cache = this;
  // Armed for "never" until a deletion needs it.
  alarm_ = clock_->AfterFunc(stdx::clock::Duration::max(), [guard = alarmGuard_] {
    std::lock_guard alive(guard->mutex);
    if (guard->cache != nullptr) guard->cache->RunDueRemovals();
  });
}

EndpointLookupsCache::~EndpointLookupsCache() {
  {
    // Waits for an alarm function that is running; later ones find no cache.
    std::lock_guard guard(alarmGuard_->mutex);
    alarmGuard_->cache = nullptr;
  }
  alarm_.reset();
}

void EndpointLookupsCache::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdates = dispatchers.AllUpdates();
  dispatcher::Dispatcher& remoteEndpoints = dispatchers.RemoteEndpoints();
  auto onUpdate = [this](const backend::api::Update& u) { return OnUpdate(u); };
  remoteEndpoints.Register(model::WorkloadEndpointKey{}, onUpdate);
  remoteEndpoints.Register(model::HostEndpointKey{}, onUpdate);
  allUpdates.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
}

void EndpointLookupsCache::OnEndpointTierUpdate(const EndpointKey& key, const model::Value& endpoint,
                                                const std::vector<EndpointComputedDataPtr>&,
                                                const std::optional<EndpointBGPPeer>&,
                                                const std::vector<TierInfo>& tiers) {
  if (endpoint) {
    auto record = CreateLocalEndpointData(key, endpoint, tiers);
    log::Debugf("Updating endpoint cache with local endpoint data: %v", key.String());
    AddOrUpdateEndpoint(key, std::move(record));
  } else {
    log::Debugf("Queueing deletion of local endpoint data %v", key.String());
    RemoveEndpointWithDelay(key);
  }
}

bool EndpointLookupsCache::OnUpdate(const backend::api::Update& update) {
  auto key = EndpointKeyOf(update.key);
  if (!key) {
    log::Debugf("Ignoring unexpected update: %v %#v", update.key.String(), update.key.String());
    return false;
  }
  if (update.value) {
    AddOrUpdateEndpoint(*key, std::make_shared<const RemoteEndpointData>(CalculateCommonEndpointData(*key, update.value)));
  } else {
    RemoveEndpointWithDelay(*key);
  }
  log::Debugf("Updating endpoint cache with remote endpoint data %v", key->String());
  return false;
}

bool EndpointLookupsCache::OnResourceUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr) {
    log::Errorf("Ignoring unexpected update: %v %#v", update.key.String(), update.key.String());
    return false;
  }
  if (key->kind != internalapi::kKindNode) {
    log::Tracef("Ignoring update for resource: %s", key->String());
    return false;
  }
  if (update.value) {
    // A Node key whose value has another type changes nothing, so the addresses stored earlier for
    // that node stay mapped.
    if (const auto* node = update.value.Get<internalapi::Node>()) {
      AddOrUpdateNode(key->name, node->spec);
    }
  } else {
    RemoveNode(key->name);
  }
  return false;
}

// The pointer refers into a hash map, so it is good only under the lock and until that map is next
// changed. Callers that need the record for longer copy the shared pointer. A key found in the
// local map hides a remote one.
const EndpointLookupsCache::RecordPtr* EndpointLookupsCache::FindLocked(const EndpointKey& key) const {
  if (auto it = localEndpointData_.find(key); it != localEndpointData_.end()) return &it->second;
  if (auto it = remoteEndpointData_.find(key); it != remoteEndpointData_.end()) return &it->second;
  return nullptr;
}

void EndpointLookupsCache::AddOrUpdateEndpoint(const EndpointKey& key, RecordPtr record) {
  std::vector<IPBytes> newIPs = Distinct(record->AllIPs());
  RecordPtr replaced;  // released after the lock
  std::unique_lock guard(epMutex_);
  // Starts as the addresses of the present record and then loses those of the new one. Going from
  // {a, b} to {b, c} leaves {a}: b and c are pointed at the new record, and only a loses its entry
  // for this key.
  absl::flat_hash_set<IPBytes> stale;
  const RecordPtr* present = FindLocked(key);
  if (present != nullptr) {
    stale.insert((*present)->AllIPs().begin(), (*present)->AllIPs().end());
    replaced = *present;
  }
  for (const auto& ip : newIPs) stale.erase(ip);
  // Only the identity and the mark go; the entry in removals_ stays queued and does nothing when
  // it falls due, because RemoveEndpointLocked no longer finds its identity.
  if (present != nullptr && endpointDeletionTimers_.erase(key) > 0) {
    // The pending removal becomes stale: its identity is no longer the key's.
    markedForDeletion_.erase(key);
  }
  (record->IsLocal() ? localEndpointData_ : remoteEndpointData_).insert_or_assign(key, record);
  for (const auto& ip : newIPs) UpdateIPToEndpointMappingLocked(ip, record);
  for (const auto& ip : stale) RemoveEndpointDataIPMappingLocked(key, ip);
  SetGaugeLocked();
}

// Puts record in the address's list and drops entries of endpoints marked as deleted, so a new
// owner of a reused address displaces the old one before its grace period ends. Marked entries are
// swapped behind n and cut off at the end, which can change the order. For [A, B, C] with A marked
// and a new C, the swap gives [C, B, A] with n = 2, C is replaced in place, and [C, B] remains.
void EndpointLookupsCache::UpdateIPToEndpointMappingLocked(const IPBytes& addr, const RecordPtr& record) {
  auto [it, inserted] = ipToEndpoints_.try_emplace(addr);
  auto& list = it->second;
  if (inserted) {
    list.push_back(record);
    return;
  }
  bool replaced = false;
  size_t n = list.size();
  size_t p = 0;
  while (p < n) {
    const auto& entryKey = list[p]->GetEndpointKey();
    if (markedForDeletion_.contains(entryKey)) {
      std::swap(list[p], list[n - 1]);
      --n;
      // p stays put, since the entry just swapped into it has not been checked yet.
      continue;
    }
    if (entryKey == record->GetEndpointKey()) {
      list[p] = record;
      replaced = true;
    }
    ++p;
  }
  list.resize(n);
  if (!replaced) list.push_back(record);
}

// Finding no entry is normal: a new owner of the address may already have displaced this
// endpoint's record.
void EndpointLookupsCache::RemoveEndpointDataIPMappingLocked(const EndpointKey& key, const IPBytes& addr) {
  auto it = ipToEndpoints_.find(addr);
  if (it == ipToEndpoints_.end()) return;
  auto& list = it->second;
  std::erase_if(list, [&key](const RecordPtr& r) { return r->GetEndpointKey() == key; });
  if (list.empty()) ipToEndpoints_.erase(it);
}

// A key that is unknown or already waiting is left alone, so a repeated deletion does not extend
// the grace period. With a 10 s delay, deletions at 0 s and 3 s arm the alarm once, for 10 s;
// RunDueRemovals then re-arms it for the remaining 3 s.
void EndpointLookupsCache::RemoveEndpointWithDelay(const EndpointKey& key) {
  std::unique_lock guard(epMutex_);
  if (FindLocked(key) == nullptr || endpointDeletionTimers_.contains(key)) {
    return;
  }
  markedForDeletion_[key] = true;
  const uint64_t id = ++nextTimerID_;
  endpointDeletionTimers_[key] = id;
  removals_.push_back(PendingRemoval{.due = clock_->Monotonic() + deletionDelay_, .key = key, .timerID = id});
  if (alarmArmed_) {
    return;
  }
  // Set under the lock, so that a deletion arriving between the unlock and ArmAlarm only queues
  // its removal and does not arm the alarm again.
  alarmArmed_ = true;
  guard.unlock();
  ArmAlarm(deletionDelay_);
}

void EndpointLookupsCache::ArmAlarm(stdx::clock::Duration d) {
  // Never zero: a clock may run a due function at once, on this thread.
  alarm_->Reset(std::max(d, stdx::clock::Duration(1)));
}

void EndpointLookupsCache::RunDueRemovals() {
  // Declared before the lock, so it is destroyed after it: the last reference to a record, and the
  // freeing of its contents, never falls inside the critical section.
  std::vector<RecordPtr> dropped;  // released after the lock
  std::unique_lock guard(epMutex_);
  const auto now = clock_->Monotonic();
  while (!removals_.empty() && removals_.front().due <= now) {
    // Moved out before the pop because RemoveEndpointLocked takes the key by reference.
    PendingRemoval removal = std::move(removals_.front());
    removals_.pop_front();
    if (const RecordPtr* record = FindLocked(removal.key)) dropped.push_back(*record);
    RemoveEndpointLocked(removal.key, removal.timerID);
  }
  if (removals_.empty()) {
    alarmArmed_ = false;
    return;
  }
  const auto next = removals_.front().due - now;
  guard.unlock();
  ArmAlarm(next);
}

// Removes the endpoint only if timerID is still the key's current identity. Say a key is deleted
// at 0 s (identity 1), stored again at 2 s and deleted at 5 s (identity 2), with a 10 s delay: the
// removal due at 10 s finds 2 instead of 1 and returns, and the one due at 15 s removes the
// endpoint.
void EndpointLookupsCache::RemoveEndpointLocked(const EndpointKey& key, uint64_t timerID) {
  auto timer = endpointDeletionTimers_.find(key);
  if (timer == endpointDeletionTimers_.end() || timer->second != timerID || !markedForDeletion_.contains(key)) {
    return;  // stopped by a store, or another deletion's removal
  }
  const RecordPtr* record = FindLocked(key);
  if (record == nullptr) return;
  for (const auto& ip : Distinct((*record)->AllIPs())) RemoveEndpointDataIPMappingLocked(key, ip);
  localEndpointData_.erase(key);
  remoteEndpointData_.erase(key);
  endpointDeletionTimers_.erase(timer);
  markedForDeletion_.erase(key);
  SetGaugeLocked();
}

// Endpoints in their grace period still count, as they leave the maps only on removal.
void EndpointLookupsCache::SetGaugeLocked() {
  if (gauge_ != nullptr) gauge_->Set(static_cast<double>(localEndpointData_.size() + remoteEndpointData_.size()));
}

// Each name is listed once per address, even when several of the node's fields hold that address.
void EndpointLookupsCache::AddNodeMapLocked(const std::string& name, const IPBytes& addr) {
  auto& names = nodeIPToNames_[addr];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Nodes can share an address, so only this name goes; the address is dropped with its last name. A
// repeated call for the same pair finds nothing to do.
void EndpointLookupsCache::RemoveNodeMapLocked(const std::string& name, const IPBytes& addr) {
  auto it = nodeIPToNames_.find(addr);
  if (it == nodeIPToNames_.end()) return;
  auto& names = it->second;
  if (auto pos = std::find(names.begin(), names.end(), name); pos != names.end()) names.erase(pos);
  if (names.empty()) nodeIPToNames_.erase(it);
}

void EndpointLookupsCache::AddOrUpdateNode(const std::string& name, const internalapi::NodeSpec& spec) {
  std::unique_lock guard(epMutex_);
  auto it = nodes_.find(name);
  if (it != nodes_.end()) {
    if (it->second == spec) return;
    // The old addresses must go before the new ones are added: in the other order, an address
    // present in both specs would end up unmapped.
    for (const auto& addr : NodeAddresses(it->second)) RemoveNodeMapLocked(name, addr);
  }
  for (const auto& addr : NodeAddresses(spec)) AddNodeMapLocked(name, addr);
  nodes_.insert_or_assign(name, spec);
}

void EndpointLookupsCache::RemoveNode(const std::string& name) {
  std::unique_lock guard(epMutex_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  // The addresses are worked out again from the stored spec, so nodes_ must hold exactly the spec
  // whose addresses were mapped.
  for (const auto& addr : NodeAddresses(it->second)) RemoveNodeMapLocked(name, addr);
  nodes_.erase(it);
}

std::string EndpointLookupsCache::DumpEndpoints() const {
  std::shared_lock guard(epMutex_);
  std::vector<std::string> lines;
  for (const auto& [addr, list] : ipToEndpoints_) {
    std::vector<std::string> keys;
    for (const auto& record : list) keys.push_back(KeyText(record->GetEndpointKey()));
    lines.push_back(AddrText(addr) + ": " + fmt::format("{}", fmt::join(keys, ",")));
  }
  lines.push_back("-------");
  for (const auto* map : {&localEndpointData_, &remoteEndpointData_}) {
    for (const auto& [key, record] : *map) {
      // A marked endpoint is shown without addresses here, though the index above may still list
      // it under them.
      if (markedForDeletion_.contains(key)) {
        lines.push_back(KeyText(key) + ": deleted");
        continue;
      }
      std::vector<std::string> addrs;
      for (const auto& ip : Distinct(record->AllIPs())) addrs.push_back(AddrText(ip));
      lines.push_back(KeyText(key) + ": " + fmt::format("{}", fmt::join(addrs, ",")));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace nerova::tovak::calc
