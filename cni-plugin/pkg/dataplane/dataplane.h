#pragma once
// cni-plugin/pkg/dataplane/dataplane.h: what a pod's add and delete ask of the dataplane that
// wires the pod's network.
//
//   auto [ifName, mac] = dp.DoNetworking(ctx, client, args, result, "eth0", routes, wep, annotations, false);
//   NEROVA_CHECK(dp.CleanUpNamespace(args));

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"

#include <map>
#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane {

/// What DoNetworking hands back: the host interface name and the container's MAC text.
struct Networked {
  std::string hostIfName;
  std::string containerMac;
};

/// A pod network dataplane. Each call runs once in a short-lived plugin process.
class Dataplane {
 public:
  virtual ~Dataplane() = default;

  /// Sets up the pod's network for the CNI result (whose DNS part may be rewritten).
  virtual Result<Networked> DoNetworking(const Context& ctx, clientv3::Interface& client,
                                         const platform::cni::CmdArgs& args, platform::cni::ResultCurrent& result,
                                         const std::string& desiredHostIfName, const std::vector<net::IPNet>& routes,
                                         const apis::internalapi::WorkloadEndpoint& endpoint,
                                         const std::map<std::string, std::string>& annotations,
                                         bool skipHostRoutes) = 0;
  /// Removes what DoNetworking set up for the pod.
  virtual Result<void> CleanUpNamespace(const platform::cni::CmdArgs& args) = 0;
};

}  // namespace nerova::cni_plugin::dataplane
