#pragma once
// node/pkg/startup/host.h: what node start-up reaches outside the datastore, each replaceable by
// a test.
//
//   Host host;                                  // the process's environment, clock, interfaces ...
//   host.env = &fakeEnv;                        // ... or a test's
//   startup::Run(host);
//
// Unset members mean the process's own: ProcessEnv, RealClock, getifaddrs, Clientset::New, the
// health checks' RunOutput and the CNI dataplane's tunnel-address step. The Kubernetes client
// factory gets the request timeout to use (0: none).

#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "node/pkg/autodetect/autodetect.h"
#include "node/pkg/health/health.h"
#include "platform/os/env.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::clientv3 {
class Interface;
}  // namespace nerova::clientv3

namespace nerova::platform::k8s::rest {
struct RestConfig;
}  // namespace nerova::platform::k8s::rest

namespace nerova::platform::k8s::client {
class Clientset;
}  // namespace nerova::platform::k8s::client

namespace nerova::node::startup {

/// Builds a Kubernetes client over config whose requests end after requestTimeout (0: never).
using ClientsetFactory = std::function<Result<std::shared_ptr<platform::k8s::client::Clientset>>(
    const platform::k8s::rest::RestConfig& config, std::chrono::milliseconds requestTimeout)>;

/// Writes the node's VXLAN tunnel address (the subnet's first host address) and MAC (the HNS
/// network's distributed-router MAC) when they differ from the stored ones.
using EnsureVXLANTunnelAddrFunc = std::function<Result<void>(
    const Context& ctx, cni_plugin::dataplane::windows::HostNetworking& networking, clientv3::Interface& client,
    std::string_view nodeName, const net::IPNet& subnet, std::string_view networkName)>;

/// Runs the readiness checks once.
using ReadinessFunc = std::function<Result<void>(const health::Checks& checks)>;

struct Host {
  platform::os::Env* env = nullptr;
  stdx::clock::Clock* clock = nullptr;
  autodetect::Enumeration enumeration{};
  ClientsetFactory newClientset{};
  EnsureVXLANTunnelAddrFunc ensureVXLANTunnelAddr{};
  ReadinessFunc readiness{};

  /// The members above with every unset one filled in.
  Host Resolved() const;
  /// The interface lister over enumeration.
  autodetect::InterfaceLister Lister() const { return autodetect::ListerOver(enumeration); }
};

/// The tunnel-address step this build carries.
Result<void> DefaultEnsureVXLANTunnelAddr(const Context& ctx, cni_plugin::dataplane::windows::HostNetworking& networking,
                                          clientv3::Interface& client, std::string_view nodeName,
                                          const net::IPNet& subnet, std::string_view networkName);

/// The error of a step that has already ended the process through node::state::Terminate
/// (which returns only under a test's exit hook): callers pass it up without logging it again.
class TerminatedError : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "terminated"; }
};

/// Calls node::state::Terminate and returns a TerminatedError.
Error Terminate();

/// Whether err is, or wraps, a TerminatedError.
bool IsTerminated(const Error& err);

}  // namespace nerova::node::startup
