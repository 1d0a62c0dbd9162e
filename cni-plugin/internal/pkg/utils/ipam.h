#pragma once
// cni-plugin/internal/pkg/utils/ipam.h: the IPAM plugin named by the network configuration,
// called as a delegated plugin, and the IP pools a configuration names.
//
//   AddIPAM              ADD to the IPAM plugin; its result in the current form
//   DeleteIPAM           DEL to it (host-local gets placeholder subnets, Azure its address)
//   ReleaseIPAllocation  DEL after a failed ADD, even when the ADD's context has ended
//   ResolvePools         pool names or CIDRs to the pools' networks
//
//   NEROVA_TRY(platform::cni::ResultCurrent result, AddIPAM(ctx, args, conf, logger));
//   if (!wired) { ReleaseIPAllocation(ctx, logger, args, conf); return wired.error(); }
//
// Every call runs through DelegationExec() with env's variables (the process's by default),
// CNI_COMMAND set to the command. Azure's records live under Paths().azureStateDir.

#include "cni-plugin/pkg/types/types.h"
#include "lib/clientv3/client.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {

/// ADD to the plugin of conf's IPAM type with args' configuration bytes (for Azure first set to
/// ask for the stored subnet, and the subnet and the endpoint's addresses stored after). The
/// plugin's error, the conversion's, or "IPAM plugin returned missing IP config".
Result<platform::cni::ResultCurrent> AddIPAM(const Context& ctx, platform::cni::CmdArgs& args,
                                             const types::NetConf& conf, const platform::log::Entry& logger,
                                             platform::os::Env& env = platform::os::ProcessEnv());

/// DEL to the plugin of conf's IPAM type. For host-local args' configuration bytes are first
/// rewritten with the placeholder subnets 0.0.0.0/24 and ::/120; for Azure they name the
/// stored address, nothing is released when the endpoint has none, and the endpoint record
/// goes after a successful DEL. The error of the delegated DEL (or of a rewrite).
Result<void> DeleteIPAM(const Context& ctx, platform::cni::CmdArgs& args, const types::NetConf& conf,
                        const platform::log::Entry& logger, platform::os::Env& env = platform::os::ProcessEnv());

/// DeleteIPAM with CNI_COMMAND=DEL in env, on a context that keeps ctx's values but never
/// ends; CNI_COMMAND is then set back to what it was ("" when it was unset). Failures are
/// only logged: the caller reports the ADD's own.
void ReleaseIPAllocation(const Context& ctx, const platform::log::Entry& logger, const platform::cni::CmdArgs& args,
                         const types::NetConf& conf, platform::os::Env& env = platform::os::ProcessEnv());

/// The network of each entry in order: a CIDR as written, or the CIDR of the pool of that
/// name. Errors: the pool listing's, "error parsing pool %q: %s", "failed to parse IP pool
/// cidr: %s", "%q isn't a IPv4 address", "%q isn't a IPv6 address". An empty list reads
/// nothing.
Result<std::vector<net::IPNet>> ResolvePools(const Context& ctx, clientv3::Interface& client,
                                             const std::vector<std::string>& pools, bool isv4);

}  // namespace nerova::cni_plugin::utils
