/*
 * Keeps the member counts of active service IP sets in step with endpoint slices and reports
 * members that enter or leave. Slices arrive through OnUpdate and sets through UpdateIPSet and
 * DeleteIPSet, in either order: slices are stored even when no set wants them, and a new set is
 * filled from those stored. MembersFromEndpointSlice turns a slice into members, which Add and
 * Release count. Slices and sets are each held in two maps, one by their own key and one by
 * service, and the paths that change one map must change the other.
 */
#include "tovak/serviceindex/service_index.h"

#include "lib/backend/model/resource.h"
#include "platform/log/log.h"
#include "tovak/ip/addr.h"

#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>

#include <cassert>
#include <chrono>
#include <utility>

namespace nerova::tovak::serviceindex {
namespace {

namespace log = platform::log;
namespace model = backend::model;
using labelindex::ipsetmember::MakeCIDROrIPOnly;
using labelindex::ipsetmember::MakeIPPortProto;
using labelindex::ipsetmember::Protocol;

// The shortest gap between two OnAlive calls.
constexpr auto kLiveReportInterval = std::chrono::milliseconds(100);

// The members as a list prints them: "[m1 m2]".
std::string MembersText(const std::vector<IPSetMember>& members) {
  std::string out = "[";
  for (size_t i = 0; i < members.size(); ++i) {
    absl::StrAppend(&out, i == 0 ? "" : " ", members[i].String());
  }
  out += "]";
  return out;
}

// The match is exact, so a missing protocol or a lower-case "udp" counts as TCP.
Protocol ProtocolOfEntry(const std::optional<std::string>& protocol) {
  if (protocol == "UDP") {
    return Protocol::kUDP;
  }
  if (protocol == "SCTP") {
    return Protocol::kSCTP;
  }
  return Protocol::kTCP;
}

// Serves for slice keys and service names alike: "prod" and "web" give "prod/web".
std::string SliceKey(std::string_view namespaceName, std::string_view name) {
  std::string key;
  key.reserve(namespaceName.size() + 1 + name.size());
  key.append(namespaceName).append("/").append(name);
  return key;
}

}  // namespace

// The set's kind is read from its ID alone: "svcnoport:Xa9..." gives false, "svc:Hb4..." gives
// true.
bool IPSetData::IncludePorts() const { return !absl::StartsWith(id, "svcnoport"); }

std::string ServiceNameOf(const EndpointSlice& slice) {
  const auto& labels = slice.metadata.labels;
  auto it = labels.find(platform::k8s::discovery::kLabelServiceName);
  // Slices without the label are still stored, grouped under a name such as "prod/".
  return SliceKey(slice.metadata.namespaceName, it != labels.end() ? std::string_view(it->second) : "");
}

// The result depends on nothing but the slice and the flag. Callers rely on this: they recompute
// the old members from the stored slice to release exactly what was counted before, so a change to
// these rules must hold for both directions. Repeats are kept for the same reason. Two endpoints
// with two addresses each and ports 80 and 443 give 2 * 2 * 2 = 8 members.
std::vector<IPSetMember> MembersFromEndpointSlice(const EndpointSlice* slice, bool includePorts) {
  std::vector<IPSetMember> members;
  if (slice == nullptr || !slice->endpoints) {
    return members;
  }
  std::vector<ip::Addr> addrs;  // one endpoint's addresses, parsed once for all its ports
  for (const auto& endpoint : *slice->endpoints) {
    if (!endpoint.addresses) {
      continue;
    }
    if (includePorts) {
      // A set with ports gets nothing from a slice that lists none, whereas a set of addresses
      // still takes its endpoints.
      if (!slice->ports || slice->ports->empty()) {
        continue;
      }
      // The vector is shared by the endpoints to reuse its storage, so the previous endpoint's
      // addresses must go first.
      addrs.clear();
      for (const std::string& address : *endpoint.addresses) {
        if (std::optional<ip::Addr> addr = ip::FromString(address)) {
          addrs.push_back(*addr);
        } else {
          log::Debug("Skipping non-IP endpoint address.");
        }
      }
      for (const auto& port : *slice->ports) {
        // The API server accepts only 16-bit ports; a number outside them is skipped rather
        // than cut to some other port.
        if (!port.port || *port.port < 0 || *port.port > 65535) {
          continue;
        }
        const Protocol protocol = ProtocolOfEntry(port.protocol);
        for (const ip::Addr& addr : addrs) {
          members.push_back(MakeIPPortProto(addr, static_cast<uint16_t>(*port.port), protocol));
        }
      }
    } else {
      for (const std::string& address : *endpoint.addresses) {
        Result<ip::CIDR> cidr = ip::ParseCIDROrIP(address);
        if (!cidr) {
          if (log::DebugOn()) {
            log::WithField("error", cidr.error()).Debug("Skipping non-IP endpoint address.");
          }
          continue;
        }
        members.push_back(MakeCIDROrIPOnly(*cidr));
      }
    }
  }
  return members;
}

ServiceIndex::ServiceIndex(ServiceIndexOptions options)
    : clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()) {}

void ServiceIndex::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  // The handler captures this, so the index must outlive any dispatch that can reach it.
  root.Register(model::ResourceKey{}, [this](const backend::api::Update& update) { return OnUpdate(update); });
}

bool ServiceIndex::OnUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != model::kKindKubernetesEndpointSlice) {
    return false;
  }
  // An update without a value stands for a deletion, for which the key alone is enough.
  if (update.value) {
    if (log::DebugOn()) {
      log::Debugf("Updating ServiceIndex with EndpointSlice %v", key->String());
    }
    std::shared_ptr<const EndpointSlice> slice = update.value.Shared<EndpointSlice>();
    // A value of another type under this kind of key is an internal fault, not bad input to skip.
    if (slice == nullptr) {
      log::WithField("key", key->String())
          .Panicf("EndpointSlice update holds a %s, not an EndpointSlice", update.value.TypeName());
    }
    UpdateEndpointSlice(std::move(slice));
  } else {
    if (log::DebugOn()) {
      log::Debugf("Deleting EndpointSlice %v from ServiceIndex", key->String());
    }
    DeleteEndpointSlice(key->name, key->namespaceName, key->kind);
  }
  return false;
}

// Works in three steps: detach the slice from a former service if its label changed, adjust the
// active sets of its service, then store the new version. Storing comes last because the old
// version is needed to work out what to release.
void ServiceIndex::UpdateEndpointSlice(std::shared_ptr<const EndpointSlice> slice) {
  const bool debug = log::DebugOn();
  std::string serviceName = ServiceNameOf(*slice);
  std::string sliceKey = SliceKey(slice->metadata.namespaceName, slice->metadata.name);
  if (debug) {
    log::Debugf("Endpoint slice %s belongs to service %s", slice->metadata.name, serviceName);
  }

  auto stored = endpointSlices_.find(sliceKey);
  if (stored != endpointSlices_.end() && stored->second.serviceName != serviceName) {
    // The slice was relabelled onto another service. Its old members were counted in the old
    // service's sets, so they are released there, as for a deletion, and the slice then joins
    // its new service as a new one.
    if (debug) {
      log::WithFields({{"slice", sliceKey}, {"svc", serviceName}, {"oldSvc", stored->second.serviceName}})
          .Debug("EndpointSlice moved to another service");
    }
    RemoveStoredSlice(stored);
    // The call above erased the entry, so the iterator is no longer valid; end() makes the rest
    // treat the slice as new.
    stored = endpointSlices_.end();
  }
  // This bare pointer is kept alive by the stored entry, which is not replaced until after the
  // loop.
  const EndpointSlice* old = stored != endpointSlices_.end() ? stored->second.slice.get() : nullptr;

  auto sets = activeIPSetsByService_.find(serviceName);
  if (sets != activeIPSetsByService_.end()) {
    if (debug) {
      log::WithFields({{"slice", sliceKey}, {"svc", serviceName}}).Debug("EndpointSlice belongs to an active service");
    }
    // The two lists are built afresh for each set, since sets of one service can differ in whether
    // they include ports.
    for (auto& [id, set] : sets->second) {
      MaybeReportLive();
      std::vector<IPSetMember> added = MembersFromEndpointSlice(slice.get(), set->IncludePorts());
      std::vector<IPSetMember> released = MembersFromEndpointSlice(old, set->IncludePorts());
      if (debug) {
        log::WithFields({{"slice", sliceKey}, {"svc", serviceName}})
            .Debugf("EndpointSlice Update contributed members: %s", MembersText(added));
      }
      // New before old: a member both versions give never leaves the set.
      for (const IPSetMember& member : added) {
        Add(*set, member);
      }
      // A member in both versions goes from a count of 1 to 2 and back to 1, with no event.
      // Releasing first would report it as removed and then added again.
      for (const IPSetMember& member : released) {
        Release(*set, member);
      }
    }
  } else if (debug) {
    log::WithFields({{"slice", sliceKey}, {"svc", serviceName}})
        .Debug("EndpointSlice doesn't belong to an active service, simply cache it.");
  }

  // Runs for inactive services too, so that a later UpdateIPSet finds the slice. This copies the
  // shared pointer; the branches below may then move slice, sliceKey and serviceName away.
  endpointSlicesByService_[serviceName][sliceKey] = slice;
  if (stored != endpointSlices_.end()) {
    // The service name needs no update here, as an entry with a different one was removed above.
    stored->second.slice = std::move(slice);
  } else {
    endpointSlices_.emplace(std::move(sliceKey), StoredSlice{std::move(slice), std::move(serviceName)});
  }
}

void ServiceIndex::DeleteEndpointSlice(std::string_view name, std::string_view namespaceName, std::string_view) {
  auto stored = endpointSlices_.find(SliceKey(namespaceName, name));
  if (stored == endpointSlices_.end()) {
    return;
  }
  RemoveStoredSlice(stored);
}

// The iterator must point to an entry. sliceKey and serviceName are references into that entry, so
// its erasure has to be the last step.
void ServiceIndex::RemoveStoredSlice(absl::flat_hash_map<std::string, StoredSlice>::iterator stored) {
  const std::string& sliceKey = stored->first;
  const std::string& serviceName = stored->second.serviceName;
  if (auto sets = activeIPSetsByService_.find(serviceName); sets != activeIPSetsByService_.end()) {
    for (auto& [id, set] : sets->second) {
      MaybeReportLive();
      std::vector<IPSetMember> released = MembersFromEndpointSlice(stored->second.slice.get(), set->IncludePorts());
      if (log::DebugOn()) {
        log::WithFields({{"slice", sliceKey}, {"svc", serviceName}})
            .Debugf("EndpointSlice Delete contributed members: %s", MembersText(released));
      }
      for (const IPSetMember& member : released) {
        Release(*set, member);
      }
    }
  }
  if (auto slices = endpointSlicesByService_.find(serviceName); slices != endpointSlicesByService_.end()) {
    slices->second.erase(sliceKey);
    // Dropping the empty map keeps NumServicesWithSlices to services that really have slices.
    if (slices->second.empty()) {
      endpointSlicesByService_.erase(slices);
    }
  }
  endpointSlices_.erase(stored);
}

void ServiceIndex::UpdateIPSet(const std::string& id, const std::string& serviceName) {
  const bool debug = log::DebugOn();
  if (auto known = activeIPSetsByID_.find(id); known != activeIPSetsByID_.end()) {
    // Filling a known set again would double its counts, and its members would then stay after
    // their slices had gone.
    if (known->second.serviceName == serviceName) {
      if (debug) {
        log::WithFields({{"id", id}, {"service", serviceName}}).Debug("Known IP set, nothing to do");
      }
      return;
    }
    log::WithFields({{"id", id}, {"service", serviceName}})
        .Panicf("BUG: Same ID generated for two service names: %s and %s", known->second.serviceName, serviceName);
  }
  if (debug) {
    log::WithFields({{"id", id}, {"service", serviceName}}).Debug("New IP set");
  }
  // The node map keeps this element at a fixed address, so the pointer stored on the next line
  // survives later insertions.
  IPSetData& set = activeIPSetsByID_.try_emplace(id, IPSetData{.serviceName = serviceName, .id = id, .memberToRefCount = {}}).first->second;
  activeIPSetsByService_[serviceName][id] = &set;
  if (debug) {
    log::WithFields({{"id", id}, {"service", serviceName}}).Debug("Active service IP set");
  }

  auto slices = endpointSlicesByService_.find(serviceName);
  // The set stays active but empty; UpdateEndpointSlice fills it once a slice of the service
  // arrives.
  if (slices == endpointSlicesByService_.end()) {
    return;
  }
  for (const auto& [sliceKey, slice] : slices->second) {
    std::vector<IPSetMember> added = MembersFromEndpointSlice(slice.get(), set.IncludePorts());
    if (debug) {
      log::WithFields({{"id", id}, {"service", serviceName}})
          .Debugf("New active service IP set, EndpointSlices contributed members: %s", MembersText(added));
    }
    // A member that two slices give ends with a count of 2 but is reported once.
    for (const IPSetMember& member : added) {
      MaybeReportLive();
      Add(set, member);
    }
  }
}

void ServiceIndex::DeleteIPSet(const std::string& id) {
  auto found = activeIPSetsByID_.find(id);
  if (found == activeIPSetsByID_.end()) {
    log::WithField("id", id).Warning("Delete of unknown IP set, ignoring");
    return;
  }
  IPSetData& set = found->second;
  const bool debug = log::DebugOn();
  if (debug) {
    log::Debugf("Deleting service IP set: %s: %s", id, set.serviceName);
  }
  // Each distinct member is reported once whatever its count, since the whole set goes. The
  // callback must not change the index while this loop walks the map.
  for (const auto& [member, count] : set.memberToRefCount) {
    if (debug) {
      log::WithField("member", member.String()).Debug("Emitting deletion event.");
    }
    OnMemberRemoved(id, member);
  }
  // The per-service map holds a pointer to the set, so it is removed there before the set itself
  // is destroyed below.
  if (auto sets = activeIPSetsByService_.find(set.serviceName); sets != activeIPSetsByService_.end()) {
    sets->second.erase(id);
    if (sets->second.empty()) {
      activeIPSetsByService_.erase(sets);
    }
  }
  activeIPSetsByID_.erase(found);
}

const IPSetData* ServiceIndex::ActiveIPSet(const std::string& id) const {
  auto found = activeIPSetsByID_.find(id);
  // The pointer stays valid until DeleteIPSet removes this set.
  return found != activeIPSetsByID_.end() ? &found->second : nullptr;
}

void ServiceIndex::Add(IPSetData& set, const IPSetMember& member) {
  // A member not yet in the map starts at zero, which marks it as new. The reference would dangle
  // if the callback caused an insertion into this map.
  uint64_t& count = set.memberToRefCount[member];
  if (count == 0) {
    OnMemberAdded(set.id, member);
  }
  ++count;
}

void ServiceIndex::Release(IPSetData& set, const IPSetMember& member) {
  auto count = set.memberToRefCount.find(member);
  assert(count != set.memberToRefCount.end() && "release of a service member that was never counted");
  if (count == set.memberToRefCount.end()) {
    return;
  }
  if (count->second == 1) {
    // Erased before the callback and not left at zero, so the map holds just the current members.
    // The member argument comes from the caller's own list and outlives the erasure.
    set.memberToRefCount.erase(count);
    OnMemberRemoved(set.id, member);
  } else {
    --count->second;
  }
}

void ServiceIndex::MaybeReportLive() {
  const stdx::clock::MonoTime now = clock_->Monotonic();
  // The first call finds no earlier report and signals at once. After a report at 0 ms, a call at
  // 99 ms is silent and one at 100 ms reports.
  if (lastLiveReport_ && now - *lastLiveReport_ < kLiveReportInterval) {
    return;
  }
  lastLiveReport_ = now;
  OnAlive();
}

}  // namespace nerova::tovak::serviceindex
