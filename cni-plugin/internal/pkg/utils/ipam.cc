/*
 * Runs the delegated IPAM plugin for ADD and DEL, and turns configured pool entries into networks.
 * The bytes in args.stdinData are what the plugin reads, so every rewrite of them comes before the
 * delegated call and stays visible to the caller. For Azure, an ADD leaves network and endpoint
 * records on disk, and a later ADD or DEL builds its configuration from them. The cleanup after a
 * failed ADD goes through the same DEL path, with CNI_COMMAND switched around it.
 */
#include "cni-plugin/internal/pkg/utils/ipam.h"

#include "api/ippool.h"
#include "cni-plugin/internal/pkg/azure/azure.h"
#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "cni-plugin/internal/pkg/utils/hostlocal.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "lib/std/gofmt/format.h"
#include "platform/cni/invoke/invoke.h"

#include <optional>
#include <utility>

namespace nerova::cni_plugin::utils {
namespace {

namespace invoke = platform::cni::invoke;
using stdx::gofmt::Errorf;

constexpr std::string_view kAzureIPAM = "azure-vnet-ipam";
constexpr std::string_view kHostLocalIPAM = "host-local";
// The release works although these differ from the subnet the address came from: host-local finds
// a reservation by container ID and interface, not by subnet.
constexpr std::string_view kPlaceholderV4 = "0.0.0.0/24";
constexpr std::string_view kPlaceholderV6 = "::/120";

}  // namespace

Result<platform::cni::ResultCurrent> AddIPAM(const Context& ctx, platform::cni::CmdArgs& args,
                                             const types::NetConf& conf, const platform::log::Entry& logger,
                                             platform::os::Env& env) {
  const bool azure = conf.ipam.type == kAzureIPAM;
  azure::AzureNetwork network{.name = conf.name};
  azure::AzureEndpoint endpoint{.network = conf.name, .containerID = args.containerID, .interfaceName = args.ifName};
  if (azure) {
    logger.Info("Configured to use Azure IPAM, check for subnet");
    // The names are checked before any Load or Write, because they become parts of paths under the
    // state folder.
    NEROVA_CHECK(azure::CheckEndpointNames(endpoint));
    NEROVA_CHECK(network.Load(Paths().azureStateDir));
    // Works on args.stdinData, so it must run after the Load and before DelegateAdd. With no
    // subnet stored yet the bytes stay as they are.
    NEROVA_CHECK(azure::MutateConfigAdd(args, network));
  }

  logger.Debugf("Calling IPAM plugin %s", conf.ipam.type);
  NEROVA_TRY(platform::cni::AnyResult raw,
             invoke::DelegateAdd(ctx, conf.ipam.type, args.stdinData, DelegationExec(), env.Environ()));
  logger.Debugf("IPAM plugin returned: %+v", platform::cni::EncodeResult(raw).value_or("<unencodable>"));
  NEROVA_TRY(platform::cni::ResultCurrent result, platform::cni::ToCurrentResult(raw));
  // Stops here before front() is used below, and before an Azure record is written for an ADD that
  // gave no address.
  if (result.ips.empty()) {
    return Error::New("IPAM plugin returned missing IP config");
  }

  if (azure) {
    NEROVA_TRY(net::ParsedCIDR first, net::ParseCIDR(result.ips.front().address));
    network.subnets = {first.net.String()};
    NEROVA_CHECK(network.Write(Paths().azureStateDir));
    logger.Infof("Stored azure subnet on disk: %s", network.subnets.front());
    for (const platform::cni::IPConfig& ip : result.ips) {
      NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(ip.address));
      endpoint.addresses.push_back(parsed.ip.String());
    }
    NEROVA_CHECK(endpoint.Write(Paths().azureStateDir));
  }
  return result;
}

Result<void> DeleteIPAM(const Context& ctx, platform::cni::CmdArgs& args, const types::NetConf& conf,
                        const platform::log::Entry& logger, platform::os::Env& env) {
  logger.Info("Nerova CNI releasing IP address");
  logger.WithFields({{"paths", env.Lookup("CNI_PATH").value_or("")}, {"type", conf.ipam.type}})
      .Debug("Looking for IPAM plugin in paths");

  if (conf.ipam.type == kHostLocalIPAM) {
    NEROVA_TRY(rawconf::Object stdinConf, rawconf::ParseObject(args.stdinData));
    logger.WithFields({{"podCidrv4", std::string(kPlaceholderV4)}, {"podCidrv6", std::string(kPlaceholderV6)}})
        .Info("Using dummy podCidrs to release the IPs");
    // The rewrite takes its subnets from a callable; this one returns constants, so a DEL needs no
    // lookup of the node's real subnets.
    const PodCIDRSource placeholders = [] {
      return Result<PodCIDRs>(PodCIDRs{.v4 = std::string(kPlaceholderV4), .v6 = std::string(kPlaceholderV6)});
    };
    NEROVA_CHECK(ReplaceHostLocalIPAMPodCIDRs(logger, stdinConf, placeholders));
    NEROVA_TRY(args.stdinData, rawconf::EncodeObject(stdinConf));
    logger.Debug("Updated stdin data for Delete Cmd");
  }

  // Stays empty for other IPAM types and so also tells the code after the DEL whether there is a
  // record to remove.
  std::optional<azure::AzureEndpoint> azureEndpoint;
  if (conf.ipam.type == kAzureIPAM) {
    logger.Info("Configured to use Azure IPAM, load network and endpoint");
    azure::AzureNetwork network{.name = conf.name};
    azure::AzureEndpoint endpoint{.network = conf.name, .containerID = args.containerID, .interfaceName = args.ifName};
    NEROVA_CHECK(azure::CheckEndpointNames(endpoint));
    NEROVA_CHECK(network.Load(Paths().azureStateDir));
    NEROVA_CHECK(endpoint.Load(Paths().azureStateDir));
    // An endpoint without a record also ends here, which lets a repeated DEL succeed without
    // calling the plugin.
    if (endpoint.addresses.empty()) {
      logger.WithField("AzureEndpoint", endpoint.containerID + "-" + endpoint.interfaceName)
          .Info("No endpoint addresses, skip IPAM release");
      return Ok();
    }
    NEROVA_CHECK(azure::MutateConfigDel(args, network, endpoint));
    azureEndpoint = std::move(endpoint);
  }

  Result<void> released = invoke::DelegateDel(ctx, conf.ipam.type, args.stdinData, DelegationExec(), env.Environ());
  if (!released) {
    logger.Error(released.error().Message());
  } else if (azureEndpoint) {
    // The record goes only after the plugin has succeeded; after a failed DEL it still holds the
    // addresses a retry needs. Failing to remove it is logged and does not change the returned
    // result.
    if (Result<void> gone = azureEndpoint->Delete(Paths().azureStateDir); !gone) {
      logger.WithField("error", gone.error()).Error("Error deleting Azure endpoint");
    }
  }
  return released;
}

void ReleaseIPAllocation(const Context& ctx, const platform::log::Entry& logger, const platform::cni::CmdArgs& args,
                         const types::NetConf& conf, platform::os::Env& env) {
  logger.Info("Cleaning up IP allocations for failed ADD");
  const std::string previous = env.Lookup("CNI_COMMAND").value_or("");
  if (Result<void> set = env.Set("CNI_COMMAND", "DEL"); !set) {
    logger.WithField("error", set.error()).Warning("Failed to set CNI_COMMAND=DEL");
  } else {
    // DeleteIPAM may rewrite the configuration bytes, so it gets a copy and the caller's args stay
    // untouched.
    platform::cni::CmdArgs release = args;
    if (Result<void> deleted = DeleteIPAM(stdx::context::WithoutCancel(ctx), release, conf, logger, env); !deleted) {
      logger.WithField("error", deleted.error()).Warning("Failed to clean up IP allocations for failed ADD");
    }
  }
  // Also reached when setting DEL failed, so one broken environment can log both warnings.
  if (Result<void> restored = env.Set("CNI_COMMAND", previous); !restored) {
    logger.WithField("error", restored.error()).Warning("Failed to restore CNI_COMMAND");
  }
}

Result<std::vector<net::IPNet>> ResolvePools(const Context& ctx, clientv3::Interface& client,
                                             const std::vector<std::string>& pools, bool isv4) {
  std::vector<net::IPNet> resolved;
  if (pools.empty()) {
    return resolved;
  }
  // One listing serves all entries, and it is made even when each of them turns out to be a CIDR.
  NEROVA_TRY(api::IPPoolList all, client.IPPools()->List(ctx, {}));
  const std::vector<api::IPPool> stored = all.items.value_or(std::vector<api::IPPool>{});
  for (const std::string& entry : pools) {
    // CIDR syntax is tried first; an entry is looked up as a pool name only when it does not
    // parse.
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(entry);
    if (!cidr) {
      const api::IPPool* named = nullptr;
      for (const api::IPPool& pool : stored) {
        if (pool.metadata.name == entry) {
          named = &pool;
          break;
        }
      }
      if (named == nullptr) {
        return Errorf("error parsing pool %q: %s", entry, cidr.error());
      }
      Result<net::ParsedCIDR> poolCidr = net::ParseCIDR(named->spec.cidr);
      if (!poolCidr) {
        return Errorf("failed to parse IP pool cidr: %s", poolCidr.error());
      }
      platform::log::Infof("Resolved pool name %s to cidr %s", entry, poolCidr->net.String());
      // From here a named pool and a literal CIDR are handled alike, so the family check covers
      // both.
      cidr = std::move(poolCidr);
    }
    const net::IPNet& network = cidr->net;
    const bool hasV4 = !network.ip.To4().IsEmpty();
    if (isv4 && !hasV4) {
      return Errorf("%q isn't a IPv4 address", network.ip.String());
    }
    if (!isv4 && hasV4) {
      return Errorf("%q isn't a IPv6 address", network.ip.String());
    }
    resolved.push_back(network);
  }
  return resolved;
}

}  // namespace nerova::cni_plugin::utils
