#pragma once
// cni-plugin/pkg/dataplane/windows/windows_dataplane.h: the HNS dataplane, the default
// Dataplane of the CNI plugin: the pod's network set up in HNS on the host itself.
//
//   WindowsHost          what the dataplane reaches on the host, and what owns it
//   OpenWindowsHost      the host of this build, found through the process's environment
//   NewWindowsDataplane  the dataplane of one request's configuration and logger
//
//   NEROVA_TRY(std::unique_ptr<dataplane::Dataplane> dp, windows::NewWindowsDataplane(conf, logger));
//   NEROVA_TRY(dataplane::Networked out, dp->DoNetworking(ctx, client, args, result, "eth0", routes, wep, {}, false));
//
// The pod add takes the host-wide CNI network mutex while it sets up the network and the
// endpoint; the pod delete and the application-container attach take none.

#include "cni-plugin/pkg/dataplane/dataplane.h"
#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "platform/windows/named_mutex.h"

#include <memory>

namespace nerova::cni_plugin::dataplane::windows {

/// The host's services as the dataplane uses them, kept alive by this object.
class WindowsHost {
 public:
  virtual ~WindowsHost() = default;
  /// HNS, HCN, the host's interfaces, PowerShell and the clock of every wait.
  virtual HostNetworking& Networking() = 0;
  /// The host's named mutexes (the CNI network mutex among them).
  virtual platform::windows::NamedMutexes& Mutexes() = 0;
};
using WindowsHostPtr = std::unique_ptr<WindowsHost>;

/// The host of this build: on machines without Windows, the simulated HNS, named mutexes and
/// PowerShell forwarding under the simulation root the environment names (NEROVA_SIM_ROOT); an
/// error when it names none. The one place a Windows build replaces.
Result<WindowsHostPtr> OpenWindowsHost(const platform::os::Env& env);

/// The HNS dataplane. Holds the request's configuration and logger, and nothing between calls.
class WindowsDataplane final : public Dataplane {
 public:
  /// Over host, which must outlive the dataplane.
  WindowsDataplane(types::NetConf conf, platform::log::Entry logger, WindowsHost& host);
  /// Over host, which the dataplane keeps.
  WindowsDataplane(types::NetConf conf, platform::log::Entry logger, WindowsHostPtr host);

  /// The pod's HNS network and host endpoint, its container endpoint with its policies, and
  /// (unless switched off) the default-deny ACL on it; answers the desired host interface name
  /// and the endpoint's MAC, and rewrites the result's DNS part.
  Result<Networked> DoNetworking(const Context& ctx, clientv3::Interface& client, const platform::cni::CmdArgs& args,
                                 platform::cni::ResultCurrent& result, const std::string& desiredHostIfName,
                                 const std::vector<net::IPNet>& routes,
                                 const apis::internalapi::WorkloadEndpoint& endpoint,
                                 const std::map<std::string, std::string>& annotations, bool skipHostRoutes) override;
  /// Removes the pod's container endpoint (a missing one is fine); the network stays.
  Result<void> CleanUpNamespace(const platform::cni::CmdArgs& args) override;
  /// Attaches an application container to its sandbox's endpoint.
  Result<void> NetworkApplicationContainer(const platform::cni::CmdArgs& args);

 private:
  types::NetConf conf_;
  platform::log::Entry logger_;
  WindowsHostPtr owned_;
  WindowsHost& host_;
};

/// The HNS dataplane of the request's configuration and logger, over the host of the process's
/// environment (OpenWindowsHost), whose error comes back.
Result<std::unique_ptr<Dataplane>> NewWindowsDataplane(const types::NetConf& conf, const platform::log::Entry& logger);

}  // namespace nerova::cni_plugin::dataplane::windows
