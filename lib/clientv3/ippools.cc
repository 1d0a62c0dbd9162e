// The IP pool client, the allocatable pool selection, and the engine the resource client's
// IPAM accessor builds over them.
//
// Every write of a pool first fills its defaults and checks it against the stored pools (its
// own stored record on updates, every other pool for overlaps on creates); a create also
// refuses a block size that conflicts with allocation blocks already stored inside the pool,
// and marks a new enabled pool "Allocatable" through a status write. Delete disables the pool,
// pauses so that assignments in flight see it disabled, and releases the block affinities
// inside it before it removes the pool. Reads give every pool its defaults again, so a pool
// stored without them looks complete; watches give pools as stored.

#include "lib/clientv3/ippools.h"

#include "api/ipreservation.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "platform/k8s/meta/condition.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

namespace log = nerova::platform::log;
using errors::ErroredField;
using errors::ErrorValidation;

// Writes run on a copy of the caller's pool: ValidateAndSetDefaults completes and checks it, the
// general validator follows, and the common path stores it. Updates, deletes and the overlap check
// read stored pools through the Get and List overrides, so they compare specs whose defaults are
// filled. DeletePool goes through Update to disable a pool, then builds its own allocation engine
// to release affinities. NewIPAM wires that engine to PoolAccessor and ReservationSource, which
// share the client record, and SelectAllocatablePools decides which of the listed pools the engine
// may allocate from.
constexpr std::string_view kKind = "IPPool";
constexpr std::string_view kFieldCIDR = "IPPool.Spec.CIDR";
constexpr std::string_view kFieldBlockSize = "IPPool.Spec.BlockSize";
constexpr std::string_view kFieldAllowedUses = "IPPool.Spec.AllowedUses";
// How long Delete waits between disabling a pool and releasing its affinities, so that
// assignments that read the pool before it was disabled finish first.
constexpr std::chrono::milliseconds kDisablePause{500};

// A deletion timestamp that is present but zero counts as not being deleted.
bool BeingDeleted(const api::IPPool& pool) {
  return pool.metadata.deletionTimestamp && !pool.metadata.deletionTimestamp->IsZero();
}

bool HasUse(const std::vector<api::IPPoolAllowedUse>& uses, std::string_view use) {
  return std::find(uses.begin(), uses.end(), use) != uses.end();
}

Error Invalid(std::vector<ErroredField> fields) { return Error::Make<ErrorValidation>(std::move(fields)); }

// Inside this class a bare Get, List, Update or Delete means the override with the pool rules; the
// qualified GenericClient:: form reaches the plain operation. Swapping one for the other changes
// whether defaults are filled, or makes a method call itself.
class IPPools final : public GenericClient<api::IPPool, IPPoolInterface> {
 public:
  using GenericClient::GenericClient;

  // The caller's object stays as it was, so filled defaults and the stored metadata have to be
  // read from the returned pool.
  ObjectResult<api::IPPool> Create(const Context& ctx, api::IPPool& object, const options::SetOptions& opts) override {
    api::IPPool pool = object;
    if (auto err = ValidateAndSetDefaults(ctx, pool, nullptr, false)) {
      return {std::nullopt, std::move(*err)};
    }
    // Runs after the defaults are filled, so the validator judges the completed pool and not the
    // fields the caller left out.
    if (auto valid = validator::v3::Validate(pool); !valid) {
      return {std::nullopt, valid.error()};
    }
    // Needs the defaulted block size: a size still at 0 would differ from that of the stored
    // blocks and be taken for a conflict.
    if (auto err = CheckBlockSize(ctx, pool)) {
      return {std::nullopt, std::move(*err)};
    }
    ObjectResult<api::IPPool> created = Common().Create(ctx, opts, kKind, pool);
    // A failed create and a pool created disabled both return here, so neither gets the
    // "Allocatable" condition.
    if (!created || !created.object || created->spec.disabled) {
      return created;
    }
    return {MarkAllocatable(ctx, *created.object, opts), std::nullopt};
  }

  // Still fills defaults and validates, but skips the overlap check, the block size check and the
  // "Allocatable" mark that Create adds.
  ObjectResult<api::IPPool> UnsafeCreate(const Context& ctx, api::IPPool& object,
                                         const options::SetOptions& opts) override {
    api::IPPool pool = object;
    if (auto err = ValidateAndSetDefaults(ctx, pool, nullptr, true)) {
      return {std::nullopt, std::move(*err)};
    }
    if (auto valid = validator::v3::Validate(pool); !valid) {
      return {std::nullopt, valid.error()};
    }
    return Common().Create(ctx, opts, kKind, pool);
  }

  ObjectResult<api::IPPool> Update(const Context& ctx, api::IPPool& object, const options::SetOptions& opts) override {
    // The stored pool is the reference for the fields that may not change. A pool that cannot be
    // read ends the update here with Get's error, before the new values are looked at.
    Result<api::IPPool> stored = Get(ctx, object.metadata.name, {});
    if (!stored) {
      return {std::nullopt, stored.error()};
    }
    api::IPPool pool = object;
    // A non-null stored pool already turns the overlap check off, so the last argument has no
    // further effect here.
    if (auto err = ValidateAndSetDefaults(ctx, pool, &*stored, true)) {
      return {std::nullopt, std::move(*err)};
    }
    if (auto valid = validator::v3::Validate(pool); !valid) {
      return {std::nullopt, valid.error()};
    }
    return Common().Update(ctx, opts, kKind, pool);
  }

  ObjectResult<api::IPPool> Delete(const Context& ctx, std::string_view name,
                                   const options::DeleteOptions& opts) override {
    return DeletePool(ctx, name, opts, true);
  }

  ObjectResult<api::IPPool> UnsafeDelete(const Context& ctx, std::string_view name,
                                         const options::DeleteOptions& opts) override {
    // Without release the pool is still disabled first, but the pause and the affinity release are
    // skipped.
    return DeletePool(ctx, name, opts, false);
  }

  Result<api::IPPool> Get(const Context& ctx, std::string_view name, const options::GetOptions& opts) override {
    NEROVA_TRY(api::IPPool pool, GenericClient::Get(ctx, name, opts));
    ConvertIpPoolFromStorage(pool);
    return pool;
  }

  Result<api::IPPoolList> List(const Context& ctx, const options::ListOptions& opts) override {
    NEROVA_TRY(api::IPPoolList list, GenericClient::List(ctx, opts));
    // Absent items stay absent; callers in this document treat that as an empty list.
    if (list.items) {
      for (api::IPPool& pool : *list.items) {
        ConvertIpPoolFromStorage(pool);
      }
    }
    return list;
  }

  ObjectResult<api::IPPool> UpdateStatus(const Context& ctx, api::IPPool& object,
                                         const options::SetOptions& opts) override {
    return GenericClient::UpdateStatus(ctx, object, opts);
  }

 private:
  // Fills pool's defaults and checks it; stored is the pool as stored (with read defaults) on
  // an update, null on a create. Defaults written before a failure stay in pool.
  std::optional<Error> ValidateAndSetDefaults(const Context& ctx, api::IPPool& pool, const api::IPPool* stored,
                                              bool skipOverlap) {
    api::IPPoolSpec& spec = pool.spec;
    // An empty or unparsable CIDR returns at once, because the remaining checks need the parsed
    // network.
    if (spec.cidr.empty()) {
      return Invalid({{.name = std::string(kFieldCIDR), .reason = "IPPool CIDR must be specified"}});
    }
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(spec.cidr);
    if (!parsed) {
      return Invalid({{.name = std::string(kFieldCIDR), .value = spec.cidr, .reason = "IPPool CIDR must be a valid subnet"}});
    }
    spec.cidr = parsed->net.String();
    if (spec.nodeSelector.empty()) {
      spec.nodeSelector = std::string(api::kSelectAll);
    }

    // Problems collected here are reported together in one error. The early returns below, for
    // allowed uses and for a failed listing, give their own error and drop what was collected.
    std::vector<ErroredField> fields;
    if (stored != nullptr && !CIDRChangeOK(stored->spec.cidr, spec.cidr)) {
      fields.push_back({.name = std::string(kFieldCIDR), .value = spec.cidr, .reason = "IPPool CIDR cannot be modified"});
    }
    // Zero means unset. On an update the default is filled in too and then compared with the
    // stored size, so leaving the size out for a pool stored with a non-default one is refused
    // below.
    if (spec.blockSize == 0) {
      spec.blockSize = parsed->ip.Version() == 4 ? api::kDefaultIPv4BlockSize : api::kDefaultIPv6BlockSize;
    }
    // Filled before the load balancer check, so an update that leaves the uses out of a load
    // balancer pool is read as Workload plus Tunnel and refused there.
    if (!spec.allowedUses || spec.allowedUses->empty()) {
      spec.allowedUses = std::vector<api::IPPoolAllowedUse>{std::string(api::kIPPoolAllowedUseWorkload),
                                                            std::string(api::kIPPoolAllowedUseTunnel)};
    }
    // Once the stored uses include LoadBalancer, the new ones may hold nothing else. A change in
    // the other direction passes this check.
    if (stored != nullptr && stored->spec.allowedUses &&
        HasUse(*stored->spec.allowedUses, api::kIPPoolAllowedUseLoadBalancer)) {
      const bool other = std::any_of(spec.allowedUses->begin(), spec.allowedUses->end(),
                                     [](const std::string& use) { return use != api::kIPPoolAllowedUseLoadBalancer; });
      if (other) {
        return Invalid({{.name = std::string(kFieldAllowedUses),
                         .value = *spec.allowedUses,
                         .reason = "IPPool allowed use cannot be changed from LoadBalacer to Workload or Tunnel"}});
      }
    }
    if (!spec.assignmentMode) {
      spec.assignmentMode = std::string(api::kAssignmentModeAutomatic);
    }
    // Must follow the default above, otherwise an update that omits the size would compare 0 with
    // the stored value.
    if (stored != nullptr && spec.blockSize != stored->spec.blockSize) {
      fields.push_back(
          {.name = std::string(kFieldBlockSize), .value = spec.blockSize, .reason = "IPPool BlockSize cannot be modified"});
    }
    // Runs for Create alone: updates pass a stored pool and UnsafeCreate sets skipOverlap.
    // Disabled pools are compared as well, since the list is not filtered.
    if (stored == nullptr && !skipOverlap) {
      Result<api::IPPoolList> pools = List(ctx, {});
      if (!pools) {
        return pools.error();
      }
      for (const api::IPPool& other : pools->items.value_or(std::vector<api::IPPool>{})) {
        // A stored pool of the same name is passed over, so creating a name that already exists is
        // not reported as a pool overlapping itself.
        if (other.metadata.name == pool.metadata.name) {
          continue;
        }
        // A stored pool with an unreadable CIDR is logged and skipped, so one bad record does not
        // block the creation of others.
        Result<net::ParsedCIDR> otherCIDR = net::ParseCIDR(other.spec.cidr);
        if (!otherCIDR) {
          log::WithFields({{"Name", other.metadata.name}, {"error", otherCIDR.error()}})
              .Error("IPPool is configured with an invalid CIDR");
          continue;
        }
        if (otherCIDR->net.IsNetOverlap(parsed->net)) {
          fields.push_back({.name = std::string(kFieldCIDR),
                            .value = spec.cidr,
                            .reason = stdx::gofmt::Sprintf("IPPool(%s) CIDR overlaps with IPPool(%s) CIDR %s",
                                                           pool.metadata.name, other.metadata.name, other.spec.cidr)});
        }
      }
    }
    if (spec.ipipMode.empty()) {
      spec.ipipMode = std::string(api::kEncapNever);
    }
    if (spec.vxlanMode.empty()) {
      spec.vxlanMode = std::string(api::kEncapNever);
    }
    if (!(parsed->ip == parsed->net.ip)) {
      fields.push_back(
          {.name = std::string(kFieldCIDR), .value = spec.cidr, .reason = "IPPool CIDR is not strictly masked"});
    }
    if (!fields.empty()) {
      return Invalid(std::move(fields));
    }
    return std::nullopt;
  }

  // Refuses a pool whose block size differs from that of a stored block overlapping it.
  std::optional<Error> CheckBlockSize(const Context& ctx, const api::IPPool& pool) {
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(pool.spec.cidr);
    if (!parsed) {
      return std::nullopt;  // the checks before have refused it already
    }
    // Lists the stored blocks of the pool's IP version, wherever they lie; the overlap test in the
    // loop narrows them to this pool.
    Result<model::KVPairList> blocks =
        Client().backend->List(ctx, model::BlockListOptions{.ipVersion = parsed->net.Version()}, "");
    if (!blocks) {
      // A backend that cannot list blocks skips the check and lets the create go on; any other
      // listing error stops it.
      if (errors::As<errors::ErrorOperationNotSupported>(blocks.error()) != nullptr) {
        return std::nullopt;
      }
      return blocks.error();
    }
    for (const auto& pair : blocks->kvPairs) {
      const model::AllocationBlock* block = pair->value.Get<model::AllocationBlock>();
      if (block == nullptr) {
        continue;
      }
      Result<net::ParsedCIDR> blockCIDR = net::ParseCIDR(block->cidr);
      if (!blockCIDR || blockCIDR->net.mask.PrefixSize().first == pool.spec.blockSize) {
        continue;
      }
      if (blockCIDR->net.IsNetOverlap(parsed->net)) {
        return Invalid({{.name = std::string(kFieldBlockSize),
                         .value = pool.spec.blockSize,
                         .reason = "IPPool blocksSize conflicts with existing allocations that use a different blockSize"}});
      }
    }
    return std::nullopt;
  }

  // The created pool with the "Allocatable" condition written through the status, or, when
  // that write fails, the created pool as it is.
  api::IPPool MarkAllocatable(const Context& ctx, const api::IPPool& created, const options::SetOptions& opts) {
    namespace meta = platform::k8s::meta;
    // Starts from the object the create returned, so the status write carries that object's
    // metadata. The original stays untouched as the fallback result.
    api::IPPool marked = created;
    // Both optionals must hold a value before they are dereferenced for the condition below.
    if (!marked.status) {
      marked.status = api::IPPoolStatus{};
    }
    if (!marked.status->conditions) {
      marked.status->conditions = std::vector<meta::Condition>{};
    }
    meta::SetStatusCondition(*marked.status->conditions,
                             meta::Condition{.type = std::string(api::kIPPoolConditionAllocatable),
                                             .status = std::string(meta::kConditionTrue),
                                             .reason = std::string(api::kIPPoolAllocatableReason),
                                             .message = std::string(api::kIPPoolAllocatableMessage)},
                             meta::Time::Now(ClockOf(Client())));
    // The pool is already stored at this point, so a failed mark is logged as a warning and Create
    // still reports success with the unmarked pool.
    ObjectResult<api::IPPool> written = UpdateStatus(ctx, marked, opts);
    if (!written || !written.object) {
      log::WithFields({{"error", written.error ? *written.error : Error::New("no pool returned")},
                       {"pool", created.metadata.name}})
          .Warn("Failed to mark new IPPool allocatable");
      return created;
    }
    return std::move(*written.object);
  }

  // The order is disable, pause, release, remove. A failure while releasing leaves the pool stored
  // but disabled, and a later call then skips the disabling step.
  ObjectResult<api::IPPool> DeletePool(const Context& ctx, std::string_view name, const options::DeleteOptions& opts,
                                       bool release) {
    // Read with defaults filled, so the disabling update below sends complete fields and matches
    // the stored pool in its unchanged-field checks.
    Result<api::IPPool> read = Get(ctx, name, {});
    if (!read) {
      return {std::nullopt, read.error()};
    }
    api::IPPool pool = std::move(*read);
    const log::Entry entry = log::WithFields({{"CIDR", pool.spec.cidr}, {"Name", pool.metadata.name}});
    options::DeleteOptions final = opts;
    if (!pool.spec.disabled) {
      entry.Debug("Disabling pool to release affinities");
      pool.spec.disabled = true;
      // The caller's version condition is applied to the first write, the disabling update, so a
      // mismatch is met before affinities are released.
      if (!opts.resourceVersion.empty()) {
        pool.metadata.resourceVersion = opts.resourceVersion;
      }
      ObjectResult<api::IPPool> disabled = Update(ctx, pool, {});
      if (!disabled) {
        return {std::nullopt, std::move(disabled.error)};
      }
      // The update has given the pool a new version, so the caller's would no longer match: a
      // condition on "7" is spent on the update, and a delete still asking for "7" would conflict.
      // A pool that was already disabled keeps the condition for the delete itself.
      final.resourceVersion.clear();
    }
    if (release) {
      // A CIDR that does not parse skips the pause and the release and goes straight to removal.
      // Only an already disabled pool can get here with one, as the update above refuses it.
      if (Result<net::ParsedCIDR> parsed = net::ParseCIDR(pool.spec.cidr)) {
        entry.Debug("Releasing pool affinities");
        // The pause is not cut short by the caller's context: assignments in flight must see
        // the pool disabled before its affinities go.
        (void)ClockOf(Client()).Sleep(Context::Background(), kDisablePause);
        ipam::InterfacePtr engine = internal::NewIPAM(Record());
        if (auto released = engine->ReleasePoolAffinities(ctx, parsed->net); !released) {
          // A backend without affinity support has nothing to release, so removal continues; any
          // other error keeps the pool stored.
          if (errors::As<errors::ErrorOperationNotSupported>(released.error()) == nullptr) {
            return {std::nullopt, released.error()};
          }
        }
      }
    }
    // The qualified call is required: a bare Delete would come back into DeletePool.
    return GenericClient::Delete(ctx, name, final);
  }
};

// The engine's source of pools: every call lists the pools afresh through the pool client.
class PoolAccessor final : public ipam::PoolAccessorInterface {
 public:
  explicit PoolAccessor(ClientRecordPtr client) : client_(std::move(client)) {}

  Result<std::vector<api::IPPool>> GetAllPools(const Context& ctx) override {
    // The pool client is a temporary that holds just the record pointer, and going through its
    // List gives the engine pools with defaults filled.
    NEROVA_TRY(api::IPPoolList list, IPPools(client_).List(ctx, {}));
    std::vector<api::IPPool> pools = std::move(list.items).value_or(std::vector<api::IPPool>{});
    // The level is checked first so that the names are not built when debug logging is off.
    if (log::StandardLogger().IsLevelEnabled(log::Level::kDebug)) {
      std::vector<std::string> names;
      for (const api::IPPool& pool : pools) {
        names.push_back(pool.metadata.name + "(" + pool.spec.cidr + ")");
      }
      log::Debugf("Got list of all IPPools: %v", names);
    }
    return pools;
  }

  // Stricter than the name suggests: besides disabled pools it leaves out those being deleted,
  // marked not allocatable, of another IP version, or overlapped as SelectAllocatablePools
  // describes.
  Result<std::vector<api::IPPool>> GetEnabledPools(const Context& ctx, int ipVersion) override {
    NEROVA_TRY(api::IPPoolList list, IPPools(client_).List(ctx, {}));
    return SelectAllocatablePools(list.items.value_or(std::vector<api::IPPool>{}), ipVersion);
  }

 private:
  ClientRecordPtr client_;
};

// The engine's source of reservations: the reservation client's List.
class ReservationSource final : public ipam::IPReservationInterface {
 public:
  explicit ReservationSource(ClientRecordPtr client) : client_(std::move(client)) {}

  Result<api::IPReservationList> List(const Context& ctx) override {
    return internal::NewIPReservationInterface(client_)->List(ctx, {});
  }

 private:
  ClientRecordPtr client_;
};

}  // namespace

// The order of the tests affects just which reason is logged. A pool that has no "Allocatable"
// condition yet is not refused for lacking it.
bool IsCandidate(const api::IPPool& pool) {
  if (BeingDeleted(pool)) {
    log::Debugf("Skipping deleting IP pool (%s)", pool.metadata.name);
    return false;
  }
  if (pool.spec.disabled) {
    log::Debugf("Skipping disabled IP pool (%s)", pool.metadata.name);
    return false;
  }
  if (api::IPPoolMarkedNotAllocatable(pool)) {
    log::Debugf("Skipping IP pool (%s) with condition Allocatable=false", pool.metadata.name);
    return false;
  }
  return true;
}

std::vector<api::IPPool> SelectAllocatablePools(const std::vector<api::IPPool>& pools, int ipVersion) {
  struct PoolCandidate {
    // Points into the caller's vector, which stays unchanged during the call; a pool is copied
    // only once it is selected.
    const api::IPPool* pool;
    net::IPNet cidr;
  };
  // The networks of the pools that keep unmarked pools out of use where they overlap. Few
  // pools shadow, and a candidate is compared with them only when it is not marked itself.
  std::vector<net::IPNet> shadowing;
  std::vector<PoolCandidate> candidates;
  for (const api::IPPool& pool : pools) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log::Warnf("Failed to parse the IPPool: %s. Ignoring that IPPool", pool.spec.cidr);
      continue;
    }
    if (cidr->net.Version() != ipVersion) {
      log::Debugf("Ignoring IPPool: %s. IP version is different.", pool.spec.cidr);
      continue;
    }
    // A pool being deleted shadows although it is no candidate itself, which keeps an unmarked
    // pool from taking over its range meanwhile. A disabled pool does not shadow, even when
    // marked.
    if (!pool.spec.disabled && (api::IPPoolMarkedAllocatable(pool) || BeingDeleted(pool))) {
      shadowing.push_back(cidr->net);
    }
    if (IsCandidate(pool)) {
      candidates.push_back({&pool, cidr->net});
    }
  }
  std::vector<api::IPPool> selected;
  selected.reserve(candidates.size());
  for (const PoolCandidate& candidate : candidates) {
    // Marked pools skip the comparison, so two marked pools that overlap are both selected. An
    // unmarked candidate is not in the shadowing list, so it cannot rule itself out.
    if (!api::IPPoolMarkedAllocatable(*candidate.pool) &&
        std::any_of(shadowing.begin(), shadowing.end(),
                    [&](const net::IPNet& other) { return other.IsNetOverlap(candidate.cidr); })) {
      log::Debugf("Skipping IP pool (%s) overlapped by an allocatable pool", candidate.pool->metadata.name);
      continue;
    }
    selected.push_back(*candidate.pool);
  }
  return selected;
}

bool CIDRChangeOK(std::string_view oldCIDR, std::string_view newCIDR) {
  if (oldCIDR == newCIDR) {
    return true;
  }
  Result<net::ParsedCIDR> before = net::ParseCIDR(oldCIDR);
  Result<net::ParsedCIDR> after = net::ParseCIDR(newCIDR);
  if (!before || !after) {
    return false;
  }
  if (!(before->net.ip == after->net.ip) || !(before->net.mask == after->net.mask)) {
    return false;
  }
  return newCIDR == after->net.String();
}

// Changes the pool in memory and writes nothing back, so the stored record keeps its gaps until a
// later write.
void ConvertIpPoolFromStorage(api::IPPool& pool) { api::SetIPPoolDefaults(pool.spec); }

std::unique_ptr<IPPoolInterface> internal::NewIPPoolInterface(ClientRecordPtr client) {
  return std::make_unique<IPPools>(std::move(client));
}

ipam::InterfacePtr internal::NewIPAM(ClientRecordPtr client) {
  // Both sources get their own copy of the record pointer, so they do not depend on the client
  // object that asked for the engine.
  ipam::IPAMClientOptions options{.client = client->backend,
                                  .pools = std::make_shared<PoolAccessor>(client),
                                  .reservations = std::make_shared<ReservationSource>(client),
                                  .clock = client->clock};
  // A maker set on the record replaces the standard engine and receives the same options.
  // DeletePool gets its engine here too, so the replacement also handles affinity release.
  if (client->newIPAM) {
    return client->newIPAM(std::move(options));
  }
  return ipam::NewIPAMClient(std::move(options));
}

}  // namespace nerova::clientv3
