/*
 * Keeps datastore values in memory, applies syncer batches to them, and lets template code read
 * values and wait for changes. Value reads block until the syncer, the route generator and the
 * local BGP peer watcher have all been reported ready through OnSyncChange. ProcessUpdates raises
 * the revision, KeyUpdated stamps it on matching prefixes, and WatchPrefix returns once a stamp
 * passes the caller's index, so SetPrefixes must register the prefixes first. One cache lock
 * guards the maps, revisions and readiness; methods ending in Locked expect it held, while
 * OnSyncChange takes it itself.
 */
#include "confd/pkg/cache/client.h"

#include "confd/pkg/cache/cache_internal.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/nodes.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <cassert>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace model = backend::model;
namespace bapi = backend::api;
namespace internalapi = apis::internalapi;

namespace internal {

void CopyByPrefixRange(const CacheMap& m, const std::vector<std::string>& prefixes,
                       std::map<std::string, std::string>& out) {
  for (const std::string& prefix : prefixes) {
    // Keys sharing a prefix lie side by side in the ordered map, so the walk starts at the first
    // key not less than the prefix and stops at the first mismatch. An empty prefix matches every
    // entry; overlapping prefixes only write the same entry again.
    for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) {
      out.insert_or_assign(it->first, it->second);
    }
  }
}

void CopyByPrefixScan(const CacheMap& m, const std::vector<std::string>& prefixes,
                      std::map<std::string, std::string>& out) {
  for (const auto& entry : m) {
    for (const std::string& prefix : prefixes) {
      if (entry.first.starts_with(prefix)) {
        out.insert_or_assign(entry.first, entry.second);
        // One matching prefix is enough; further ones would copy the same entry.
        break;
      }
    }
  }
}

namespace {

template <class Block>
std::vector<std::string> CIDRs(const std::optional<std::vector<Block>>& blocks) {
  std::vector<std::string> out;
  if (blocks) {
    for (const Block& b : *blocks) {
      out.push_back(b.cidr);
    }
  }
  return out;
}

}  // namespace

ServiceRanges ServiceRangesOf(const api::BGPConfiguration* config) {
  if (config == nullptr) {
    return {};
  }
  return {.cluster = CIDRs(config->spec.serviceClusterIPs),
          .external = CIDRs(config->spec.serviceExternalIPs),
          .loadBalancer = CIDRs(config->spec.serviceLoadBalancerIPs)};
}

}  // namespace internal

namespace {

Error ClientStopped() { return Error::New("client stopped"); }

}  // namespace

// Only zero wakes the waiters. Setting a non-zero count makes later Wait calls block again, which
// is how a lost sync pauses readers.
void Client::ReadinessWait::Set(int value) {
  std::lock_guard lock(mu_);
  count_ = value;
  if (count_ == 0) {
    cv_.notify_all();
  }
}

void Client::ReadinessWait::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

// Stopping wins over readiness: once stopped, this returns an error even if the count is zero, so
// callers must handle failure at any time.
Result<void> Client::ReadinessWait::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0 || stopped_; });
  if (stopped_) {
    return ClientStopped();
  }
  return Ok();
}

// The log key is built from options_, not from the moved-from parameter. The defaults go into the
// cache before the secret watcher is made, since that receives a reference to this client. A
// capacity of one on the recheck channel lets a single trigger wait there.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      nodeLogKey_("/nerova/bgp/v1/host/" + options_.nodeName + "/loglevel"),
      recheckC_(stdx::chans::Channel<std::monostate>::Make(1)),
      stopCh_(stdx::chans::Channel<std::monostate>::Make(0)) {
  nodeV1Processor_ = backend::syncersv1::updateprocessors::NewBGPNodeUpdateProcessor(options_.usePodCIDR);
  for (const auto& entry : internal::GlobalDefaults()) {
    cache_.emplace(entry.first, entry.second);
  }
  if (options_.newSecretWatcher) {
    secretWatcher_ = options_.newSecretWatcher(*this);
  }
}

Client::~Client() {
  Stop();
  // Their tasks call into the cache: they end before any other member goes.
  rg_.reset();
  secretWatcher_.reset();
}

// With no factory, or when making the generator fails, nothing would ever report this source ready
// and readers would wait for good, so it is reported ready here. That call comes after the lock's
// scope because OnSyncChange takes the lock itself.
void Client::StartRouteGenerator(std::string_view failureText) {
  bool started = false;
  {
    std::lock_guard lock(cacheLock_);
    started = rg_ != nullptr || (options_.newRouteGenerator && MakeRouteGeneratorLocked(failureText));
  }
  if (!started) {
    OnSyncChange(kSourceRouteGenerator, true);
  }
}

bool Client::HasRouteGenerator() {
  std::lock_guard lock(cacheLock_);
  return rg_ != nullptr;
}

// The caller holds the cache lock and has checked that a factory is set. On failure rg_ stays
// null, so a later service change in ProcessUpdates can try again.
bool Client::MakeRouteGeneratorLocked(std::string_view failureText) {
  auto made = options_.newRouteGenerator(*this);
  if (!made) {
    log::WithField("error", made.error()).Error(failureText);
    return false;
  }
  rg_ = std::move(*made);
  rg_->Start();  // it reports its own readiness once its watches are in sync
  return true;
}

uint64_t Client::GetCurrentRevision() {
  std::lock_guard lock(cacheLock_);
  log::Debugf("Current cache revision is %v", cacheRevision_);
  return cacheRevision_;
}

Result<std::map<std::string, std::string>> Client::GetValues(const std::vector<std::string>& keys) {
  // The wait comes before the cache lock: OnSyncChange needs that lock to signal readiness, so
  // waiting while holding it would block the very change awaited.
  NEROVA_CHECK(waitForSync_.Wait());
  log::Debugf("Requesting values for keys: %v", keys);
  std::map<std::string, std::string> values;
  {
    std::lock_guard lock(cacheLock_);
    internal::CopyByPrefixRange(cache_, keys, values);
    // Copied second, so a key present in both maps takes its value from the peering cache.
    internal::CopyByPrefixRange(peeringCache_, keys, values);
  }
  log::Debugf("Returning %d results", values.size());
  return values;
}

Result<void> Client::SetPrefixes(const std::vector<std::string>& keys) {
  std::lock_guard lock(cacheLock_);
  log::Debugf("Set prefixes called with: %v", keys);
  for (const std::string& k : keys) {
    // Revision 0 is never above a caller's index, so a new prefix wakes nobody until KeyUpdated
    // stamps it. Registering a prefix again resets its stamp.
    revisionsByPrefix_[k] = 0;
  }
  return Ok();
}

void Client::Stop() {
  {
    std::lock_guard lock(cacheLock_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    // Under the lock: a watcher between its check of stopped_ and its wait cannot miss this.
    watcherCond_.notify_all();
  }
  // The lock is released by now, so a ProcessUpdates call waiting for it can finish while the
  // syncer stops. The early return above makes a second Stop harmless, which the destructor relies
  // on.
  stopCh_.Close();
  waitForSync_.Stop();
  if (syncer_) {
    syncer_->Stop();
  }
}

Result<std::string> Client::WatchPrefix(std::string_view prefix, const std::vector<std::string>& keys,
                                        uint64_t waitIndex, const store::StopQueue& /*stop*/) {
  log::WithFields({{"prefix", prefix}, {"keys", log::Literal{stdx::gofmt::Sprintf("%v", keys)}}})
      .Debug("WatchPrefix entry");
  std::unique_lock lock(cacheLock_);
  // Index 0 means nothing has been rendered yet, so the caller is sent off at once with an empty
  // key.
  if (waitIndex == 0) {
    log::Debug("First watch call for template - exiting to render template");
    return std::string();
  }
  while (!stopped_) {
    log::Debugf("Checking for updated key revisions, watching from rev %d", waitIndex);
    // Stamps are checked before sleeping, under the lock, so a change made since the caller's last
    // render is not missed: with index 5 and a prefix at 6, the key is returned without waiting.
    for (const std::string& key : keys) {
      auto it = revisionsByPrefix_.find(key);
      if (it == revisionsByPrefix_.end()) {
        log::Fatalf("Watch prefix check for unknown prefix: %s", key);
        return Error::New("unknown prefix " + key);  // reached only where fatal does not exit
      }
      log::Debugf("Found key prefix %s at rev %d", key, it->second);
      if (it->second > waitIndex) {
        log::Debug("Exiting to render template");
        return key;
      }
    }
    log::Debug("No updated keys for this template - waiting for event notification");
    // The wait gives up the lock while asleep, and the loop checks everything again afterwards, so
    // a wake-up for another prefix or a spurious one does no harm.
    watcherCond_.wait(lock);
    log::WithFields({{"prefix", prefix}, {"keys", log::Literal{stdx::gofmt::Sprintf("%v", keys)}}})
        .Debug("WatchPrefix recheck");
  }
  return ClientStopped();
}

void Client::OnSyncChange(std::string_view source, bool ready) {
  assert(!cacheLock_.HeldByThisThread() && "OnSyncChange takes the cache lock itself");
  std::lock_guard lock(cacheLock_);
  // A source that has not reported yet counts as not ready, so a first report of false changes
  // nothing.
  auto it = sourceReady_.find(source);
  const bool was = it != sourceReady_.end() && it->second;
  if (was == ready) {
    log::Debugf("No change for source %v, ready %v", source, ready);
    return;
  }
  log::Infof("Source %v readiness changed, ready=%v", source, ready);
  auto allReady = [this] {
    for (const char* s : {kSourceSyncer, kSourceRouteGenerator, kSourceLocalBGPPeerWatcher}) {
      auto found = sourceReady_.find(s);
      if (found == sourceReady_.end() || !found->second) {
        return false;
      }
    }
    return true;
  };
  // The overall state is taken before and after the change, and only a flip has effects. With two
  // sources ready, the third turns it on; losing any one turns it off.
  const bool wasAllReady = allReady();
  sourceReady_[std::string(source)] = ready;
  const bool nowAllReady = allReady();
  if (wasAllReady == nowAllReady) {
    log::Debugf("No change to full sync status (%v)", nowAllReady);
    return;
  }
  if (nowAllReady) {
    // This is not cleared when sync is lost, so updates go on raising the revision and waking
    // watchers after the first full sync.
    syncedOnce_ = true;
    waitForSync_.Set(0);
    log::Info("Data is now syncd, can start rendering templates");
    UpdateLogLevel();
    return;
  }
  log::Info("Full sync lost");
  waitForSync_.Set(1);
}

void Client::RecheckPeerConfig(std::string_view trigger) {
  // If a trigger is already waiting in the channel the send fails, and that pending one serves for
  // this call too.
  if (recheckC_.TrySend(std::monostate{})) {
    log::WithField("trigger", trigger).Info("Triggered recheck of BGP peers.");
  }
}

Result<std::string> Client::GetValue(std::string_view key) {
  NEROVA_TRY(auto values, GetValues({std::string(key)}));
  // GetValues matches by prefix and may return longer keys as well, so the exact key is looked up
  // here.
  auto it = values.find(std::string(key));
  if (it == values.end()) {
    return Error::New(fmt::format("key not found: {}", key));
  }
  return it->second;
}

// The result may be a null pointer when there is no global configuration. Sharing ownership lets
// the caller read it after the lock is released.
Result<std::shared_ptr<const api::BGPConfiguration>> Client::GetBGPConfig() {
  NEROVA_CHECK(waitForSync_.Wait());
  std::lock_guard lock(cacheLock_);
  return globalBGPConfig_;
}

void Client::IncrementCacheRevision() {
  // Until the first full sync the revision stands still, so the initial load does not look like a
  // series of changes.
  if (!syncedOnce_) {
    return;
  }
  ++cacheRevision_;
  log::Debugf("Processing new updates, revision is now: %d", cacheRevision_);
}

void Client::KeyUpdated(const std::string& key) {
  const bool debug = log::DebugOn();
  for (auto& [prefix, revision] : revisionsByPrefix_) {
    if (debug) {
      log::Debugf("Prefix %s has rev %d", prefix, revision);
    }
    // A prefix already stamped in this batch needs no second stamp. Otherwise it takes the current
    // revision: with the cache at 8, a prefix at 5 that matches the key moves to 8.
    if (revision == cacheRevision_ || !key.starts_with(prefix)) {
      continue;
    }
    revision = cacheRevision_;
    log::Debugf("Updating prefix to rev %d", cacheRevision_);
    if (key.size() > 7 && key.ends_with("loglevel")) {
      log::WithField("key", key).Info("Potential log level configuration change on key");
      UpdateLogLevel();
    }
  }
}

void Client::OnNewUpdates() {
  if (!syncedOnce_) {
    return;
  }
  log::Debug("Notify watchers of new event data");
  watcherCond_.notify_all();
}

// Converts the Node into per-node key pairs, applies each, and keeps nodeIPs_ in step with the
// cached addresses; labels follow separately. The caller holds the cache lock, and a failed
// conversion leaves cache and labels untouched.
void Client::ProcessNodeUpdate(const model::ResourceKey& key, const bapi::Update& u, BatchMarks& marks) {
  const auto* node = u.value.Get<internalapi::Node>();
  log::Debugf("Node: %s", key.name);
  bapi::ProcessResult converted = nodeV1Processor_->Process(u);
  if (converted.error) {
    log::Errorf("Problem converting Node resource: %v", *converted.error);
    return;
  }
  const std::string base = "/nerova/bgp/v1/host/" + key.name + "/";
  for (const model::KVPair& kv : converted.pairs) {
    // Read before UpdateCache runs, since afterwards the former address is gone and could not be
    // removed from nodeIPs_.
    const std::string oldV4 = CachedValue(base + "ip_addr_v4");
    const std::string oldV6 = CachedValue(base + "ip_addr_v6");
    if (kv.value.HasValue()) {
      if (UpdateCache(u.updateType, kv)) {
        marks.recomputePeerings = true;
        marks.reasons.push_back(kv.key.String() + " updated");
      }
      const std::string newV4 = CachedValue(base + "ip_addr_v4");
      const std::string newV6 = CachedValue(base + "ip_addr_v6");
      for (auto [was, now] : {std::pair{&oldV4, &newV4}, std::pair{&oldV6, &newV6}}) {
        if (!was->empty() && *was != *now) {
          nodeIPs_.erase(*was);
        }
        if (!now->empty()) {
          nodeIPs_.insert(*now);
        }
      }
    } else {
      nodeIPs_.erase(oldV4);
      nodeIPs_.erase(oldV6);
      if (UpdateCache(bapi::UpdateType::kDeleted, kv)) {
        marks.recomputePeerings = true;
        marks.reasons.push_back(kv.key.String() + " deleted");
      }
    }
  }
  if (u.value.HasValue()) {
    if (node == nullptr) {
      log::Warning("Bad value for Node resource");
      return;
    }
    // A node without labels passes an unset value rather than an empty map.
    Labels labels;
    if (!node->metadata.labels.empty()) {
      labels.emplace();
      for (const auto& [k, v] : node->metadata.labels) {
        labels->emplace(std::string(k), std::string(v));
      }
    }
    if (nodeLabelManager_.SetLabels(key.name, std::move(labels))) {
      marks.recomputePeerings = true;
      marks.reasons.push_back(key.name + " updated");
      if (key.name == options_.nodeName && rg_) {
        marks.reevaluateServices = true;  // this node's exclusion label may have changed
      }
    }
  } else if (nodeLabelManager_.NodeExists(key.name)) {
    nodeLabelManager_.DeleteNode(key.name);
    marks.recomputePeerings = true;
    marks.reasons.push_back(key.name + " deleted");
  }
}

// Applies one batch under the cache lock and returns what it set off. Nodes, peers and filters are
// looked at first, then the BGP configuration and the cache, and only then are peerings and
// services recomputed, so they see the whole batch rather than half of it.
BatchMarks Client::ProcessUpdates(const std::vector<bapi::Update>& updates, bool recheck) {
  std::lock_guard lock(cacheLock_);
  BatchMarks marks;
  IncrementCacheRevision();
  if (recheck) {
    // Stamps the marker key so that templates watching it render again even when the batch is
    // empty.
    KeyUpdated(kBGPConfigMarkerKey);
    marks.recomputePeerings = true;
  }
  log::WithField("cacheRevision", cacheRevision_).Debug("Processing OnUpdates from syncer");
  for (const bapi::Update& u : updates) {
    const auto* rk = u.key.Get<model::ResourceKey>();
    if (rk == nullptr) {
      continue;
    }
    if (rk->kind == internalapi::kKindNode) {
      ProcessNodeUpdate(*rk, u, marks);
    } else if (rk->kind == model::kKindBGPPeer) {
      const auto* peer = u.value.Get<api::BGPPeer>();
      if (u.value.HasValue() && u.updateType != bapi::UpdateType::kDeleted) {
        if (peer == nullptr) {
          log::Warning("Bad value for BGPPeer resource");
          continue;
        }
        bgpPeers_.insert_or_assign(rk->name, *peer);
      } else {
        bgpPeers_.erase(rk->name);
      }
      marks.recomputePeerings = true;
      marks.reasons.emplace_back("BGP peer updated or deleted");
    } else if (rk->kind == model::kKindBGPFilter) {
      // Only the need to recompute is noted here; the filter itself goes through UpdateCache in
      // the second pass.
      marks.recomputePeerings = true;
      marks.reasons.emplace_back("BGPFilter updated or deleted");
    }
  }
  for (const bapi::Update& u : updates) {
    if (const auto* rk = u.key.Get<model::ResourceKey>(); rk != nullptr && rk->kind == model::kKindBGPConfiguration) {
      UpdateBGPConfigCache(rk->name, u.value.Shared<api::BGPConfiguration>(), marks);
    }
    UpdateCache(u.updateType, u);
  }
  if (marks.recomputePeerings) {
    // Mark, recompute, sweep must keep this order: secrets asked for again in between stay
    // watched, and those still stale at the end are let go.
    if (secretWatcher_) {
      secretWatcher_->MarkStale();
    }
    log::Infof("Recompute BGP peerings: %s", absl::StrJoin(marks.reasons, "; "));
    UpdatePeersV1();
    (void)GetNodeMeshPassword(globalBGPConfig_.get());  // keeps its secret watched
    if (secretWatcher_) {
      secretWatcher_->SweepStale();
    }
  }
  if (marks.reevaluateServices) {
    log::Info("Updates included service advertisement changes.");
    // The generator may not exist yet, either because it was not needed before or because an
    // earlier attempt failed, so a service change is the moment to try.
    if (!rg_ && options_.newRouteGenerator) {
      log::Info("Starting route generator due to service advertisement update");
      (void)MakeRouteGeneratorLocked("Failed to start route generator, unable to advertise node-specific service routes");
    }
    const internal::ServiceRanges ranges = internal::ServiceRangesOf(globalBGPConfig_.get());
    OnExternalIPsUpdateLocked(ranges.external);
    // A non-empty environment variable takes precedence: the cluster ranges of the configuration
    // are then not applied.
    if (options_.env->Lookup("NEROVA_ADVERTISE_CLUSTER_IPS").value_or("").empty()) {
      OnClusterIPsUpdateLocked(ranges.cluster);
    }
    OnLoadBalancerIPsUpdateLocked(ranges.loadBalancer);
    if (rg_) {
      rg_->TriggerResync();
    }
  }
  log::WithField("cacheRevision", cacheRevision_).Debug("Done processing OnUpdates from syncer, notify watchers");
  // Comes last, when caches and stamps are complete. Woken watchers still need the lock, so they
  // go on only after this function returns.
  OnNewUpdates();
  return marks;
}

}  // namespace nerova::confd::cache
