// The IPAM configuration, the host a request acts for, and the affinity check after a release.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/block.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/names/names.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;


// Turns the stored IPAM settings into the engine's form and back, guards their reads and writes,
// picks the host name for a request, and drops a block's affinity once its pool stops selecting
// the node. Reads fall back to the default when nothing is stored, and a write starts with such a
// read, so both depend on the same Windows check. The affinity check takes its configuration from
// the caller and goes from block to host, node and pool before it releases.
IPAMConfig FromStored(const model::IPAMConfig& stored) {
  return {.strictAffinity = stored.strictAffinity,
          .autoAllocateBlocks = stored.autoAllocateBlocks,
          .maxBlocksPerHost = stored.maxBlocksPerHost,
          .kubeVirtVMAddressPersistence = stored.kubeVirtVMAddressPersistence,
          .ipCooldownSeconds = stored.ipCooldownSeconds};
}

// Must stay the mirror of FromStored: a field left out here would be written with the model's
// initial value, whatever the caller asked for.
model::IPAMConfig ToStored(const IPAMConfig& config) {
  model::IPAMConfig stored;
  stored.strictAffinity = config.strictAffinity;
  stored.autoAllocateBlocks = config.autoAllocateBlocks;
  stored.maxBlocksPerHost = config.maxBlocksPerHost;
  stored.kubeVirtVMAddressPersistence = config.kubeVirtVMAddressPersistence;
  stored.ipCooldownSeconds = config.ipCooldownSeconds;
  return stored;
}

// The check that guards the engine on Windows hosts, where addresses come from a host's own
// blocks only.
Result<void> CheckWindowsStrictAffinity(const Context& ctx, const IPAMConfig& config) {
  // A context without the key counts as Windows, so the stricter rule holds unless the caller
  // names another system. With strictAffinity false, a plain Background context is refused and one
  // carrying "linux" passes.
  const std::string* os = ctx.Value(kWindowsHostKey);
  if ((os == nullptr || *os == kWindowsOS) && !config.strictAffinity) {
    Error err = Error::New("global strict affinity should not be false for Windows node");
    log::WithField("error", err).Error("Error validating ipam config");
    return err;
  }
  return {};
}

}  // namespace

Result<IPAMConfig> IPAMClient::GetIPAMConfig(const Context& ctx) {
  IPAMConfig config;
  Result<model::KVPair> stored = client_->Get(ctx, model::IPAMConfigKey{}, "");
  if (!stored) {
    if (!errors::IsResourceDoesNotExist(stored.error())) {
      log::WithField("error", stored.error()).Error("Error getting IPAM config");
      return std::move(stored).error();
    }
    // A missing entry is no failure, but the default still has to pass the check below like a
    // stored configuration.
    config = DefaultIPAMConfig();
  } else {
    // Get yields null when the value holds another type, and an empty value has no type to name,
    // hence the "<nil>" in the message.
    const auto* value = stored->value.Get<model::IPAMConfig>();
    if (value == nullptr) {
      const std::string_view type = stored->value.HasValue() ? stored->value.TypeName() : "<nil>";
      return Error::New(fmt::format("unexpected value type {} for IPAM config", type));
    }
    config = FromStored(*value);
  }
  NEROVA_CHECK(CheckWindowsStrictAffinity(ctx, config));
  return config;
}

// The configuration in force must pass the Windows check before the request is even looked at, so
// a context that counts as Windows cannot replace one with strictAffinity false.
Result<void> IPAMClient::SetIPAMConfig(const Context& ctx, const IPAMConfig& config) {
  NEROVA_TRY(IPAMConfig current, GetIPAMConfig(ctx));
  // An equal request succeeds without a write and before the rules below. When nothing is stored,
  // asking for the default therefore leaves nothing stored.
  if (config == current) {
    return {};
  }
  // Comes before the limit rule, so a request with both flags off and maxBlocksPerHost 3 gets this
  // message and not the next one.
  if (!config.strictAffinity && !config.autoAllocateBlocks) {
    return Error::New("Cannot disable 'StrictAffinity' and 'AutoAllocateBlocks' at the same time");
  }
  if (config.maxBlocksPerHost > 0 && !config.strictAffinity) {
    return Error::New("MaxBlocksPerHost requires StrictAffinity to be enabled");
  }
  // Written, such a configuration would fail every later GetIPAMConfig, this operation's too.
  NEROVA_CHECK(CheckWindowsStrictAffinity(ctx, config));

  model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(ToStored(config))};
  // GetIPAMConfig returns no revision, so the entry is read again to carry its revision into the
  // write. If none exists, kv keeps its initial revision and is applied as a first entry.
  Result<model::KVPair> stored = client_->Get(ctx, model::IPAMConfigKey{}, "");
  if (stored) {
    kv.revision = stored->revision;
  } else if (!errors::IsResourceDoesNotExist(stored.error())) {
    log::Errorf("Error querying IPAMConfig %v", stored.error());
    return std::move(stored).error();
  }
  if (Result<model::KVPair> applied = client_->Apply(ctx, kv); !applied) {
    log::Errorf("Error applying IPAMConfig: %v", applied.error());
    return std::move(applied).error();
  }
  return {};
}

// A given name is returned unchanged, so "Other-Node" keeps its capitals. Only an empty request
// goes through names::Hostname, which turns a machine name of "Node-A \n" into "node-a".
Result<std::string> IPAMClient::DecideHostname(std::string_view requested) const {
  std::string hostname(requested);
  if (hostname.empty()) {
    Result<std::string> own = names::Hostname(*hostNames_);
    if (!own) {
      return Error::WithCause(fmt::format("Failed to acquire hostname: {}", own.error().Message()), own.error());
    }
    hostname = *std::move(own);
  }
  log::Debugf("Using hostname=%s", hostname);
  return hostname;
}

// Succeeds both when the affinity is released and when there is a reason to leave it; errors are
// kept for lookups, parsing or a release that truly failed.
Result<void> IPAMClient::EnsureConsistentAffinity(const Context& ctx, const IPAMConfig& config,
                                                  const model::AllocationBlock& block) const {
  NEROVA_TRY(AffinityConfig affinity, GetAffinityConfig(block));
  log::Entry logger = log::WithFields({{"cidr", stdx::gofmt::Excerpt(block.cidr)}, {"host", affinity.host}});
  if (affinity.host.empty()) {
    logger.Debug("Block already has no affinity");
    return {};
  }

  logger.Debug("Looking up node labels for host affinity");
  const model::ResourceKey nodeKey{.name = affinity.host, .namespaceName = "",
                                   .kind = std::string(apis::internalapi::kKindNode)};
  Result<model::KVPair> nodePair = client_->Get(ctx, nodeKey, "");
  if (!nodePair) {
    // Without a node there are no labels to hold against the selector, so the affinity stays as it
    // is.
    if (errors::IsResourceDoesNotExist(nodePair.error())) {
      logger.Debug("Node doesn't exist, no need to check its affinity");
      return {};
    }
    logger.WithFields({{"error", nodePair.error()}, {"node", affinity.host}}).Error("Failed to get node for host");
    return std::move(nodePair).error();
  }
  const auto* node = nodePair->value.Get<apis::internalapi::Node>();
  if (node == nullptr) {
    return Error::New("Datastore returned malformed node object");
  }

  NEROVA_TRY(std::optional<api::IPPool> pool, blockReaderWriter_.GetPoolForIP(ctx, block.OrdinalToIP(0), nullptr));
  if (!pool) {
    logger.Debug("No pools own this block");
    return {};
  }
  // A node labelled zone=east keeps its block under the selector zone == 'east' and goes on to the
  // release under zone == 'west'.
  Result<bool> selects = SelectsNode(*pool, *node);
  if (!selects) {
    logger.WithFields({{"selector", pool->spec.nodeSelector}, {"error", selects.error()}})
        .Error("Failed to determine node selection");
    return std::move(selects).error();
  }
  if (*selects) {
    logger.Debug("Pool selects node, no change");
    return {};
  }

  logger.WithField("selector", pool->spec.nodeSelector).Debug("Pool no longer selects node, releasing block affinity");
  NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(block.cidr));
  Result<void> released =
      blockReaderWriter_.ReleaseBlockAffinity(ctx, config, true, std::nullopt, affinity, cidr.net);
  // These three outcomes count as success: the claim conflicts, the block still holds addresses,
  // or the entry is already gone. A block with ordinal 7 in use thus keeps its affinity and its
  // address, and the caller sees no error.
  if (!released && errors::As<ErrBlockClaimConflict>(released.error()) == nullptr &&
      errors::As<ErrBlockNotEmpty>(released.error()) == nullptr && !errors::IsResourceDoesNotExist(released.error())) {
    return released;
  }
  return {};
}

}  // namespace nerova::ipam
