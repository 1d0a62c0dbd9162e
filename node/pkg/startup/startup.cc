/*
 * Brings a node up in a fixed order: IPAM upgrade, node resource, default pool, default
 * configurations, and last the host's network. RunWithClient drives the steps; the Kubernetes maps
 * and node it reads early feed the later ones. A step that fails stops the run, and each Terminate
 * is followed by a return because it comes back under a test's exit hook. Separately,
 * ManageNodeCondition waits for the health checks, has MarkNetworkAvailable clear the node's
 * NetworkUnavailable condition, and then holds until its context ends.
 */
#include "node/pkg/startup/startup.h"

#include "api/numorstring/asnumber.h"
#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "cni-plugin/pkg/dataplane/windows/vxlan.h"
#include "lib/clientv3/client.h"
#include "lib/errors/errors.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/records.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/winutils/winutils.h"
#include "node/pkg/nerovaclient/nerovaclient.h"
#include "node/pkg/startup/defaults.h"
#include "node/pkg/state/condition.h"
#include "node/pkg/state/state.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/hns/forwarding_runner.h"
#include "platform/hns/simulator.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clientcmd/loader.h"
#include "platform/k8s/core/config_map.h"
#include "platform/k8s/core/node.h"
#include "platform/log/log.h"
#include "platform/windows/powershell.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace nerova::node::startup {
namespace {

namespace log = platform::log;
namespace k8s = platform::k8s;
namespace dataplane = cni_plugin::dataplane::windows;

constexpr std::chrono::seconds kUpgradeTimeout{90};
// Applies to each request by itself, so the two map reads and the node read have two seconds each.
constexpr std::chrono::milliseconds kKubernetesRequestTimeout{2000};
constexpr std::chrono::seconds kConditionTimeout{30};
constexpr std::chrono::seconds kReadinessThreshold{300};
// Shared by the three retry loops: datastore connection, tunnel address and readiness.
constexpr std::chrono::seconds kRetryPause{1};
constexpr int kTunnelAddrAttempts = 3;

// The Kubernetes node may go by another name than the datastore's node. Start-up reads the node
// and MarkNetworkAvailable sets its condition through this one function, so both reach the same
// object.
std::string KubernetesNodeName(const platform::os::Env& env, const std::string& nodeName) {
  std::string ref = env.Get("NEROVA_K8S_NODE_REF");
  return ref.empty() ? nodeName : ref;
}

// The Kubernetes client configuration from KUBECONFIG, as every node command builds it.
Result<k8s::rest::RestConfig> KubernetesConfig(const Host& host) {
  // Handing over host.env makes the loader see a test's environment too. The pointer is
  // dereferenced here, so host must come from Resolved.
  winutils::Host winHost;
  winHost.env = host.env;
  return winutils::BuildConfigFromFlags("", host.env->Get("KUBECONFIG"), winHost);
}

// Whether err says that no Kubernetes configuration exists at all: the loader's empty
// configuration error, alone or as the one member of an invalid-configuration error.
bool IsEmptyConfig(const Error& err) {
  if (dynamic_cast<const k8s::clientcmd::EmptyConfigError*>(&err.Info()) != nullptr) {
    return true;
  }
  // Descends only through single causes. An invalid-configuration error holding just the empty one
  // gives true; if it holds a second cause, something else is wrong as well and the answer is
  // false. An error without causes ends the recursion with false.
  const auto causes = err.Unwrap();
  return causes.size() == 1 && IsEmptyConfig(causes[0]);
}

// The three optional Kubernetes inputs of one start-up.
struct KubernetesInputs {
  std::optional<k8s::core::ConfigMap> kubeadm;
  std::optional<k8s::core::ConfigMap> rancher;
  std::optional<k8s::core::Node> node;
};

// A configuration map of kube-system: absent when not found, unauthorised or forbidden (with
// the line unauthorised says), the read's error otherwise.
Result<std::optional<k8s::core::ConfigMap>> ReadConfigMap(const Context& ctx, const k8s::client::Clientset& clients,
                                                          std::string_view name, std::string_view unauthorised) {
  // The result has three outcomes: a map, a success without a map, and an error.
  auto got = clients.ConfigMaps("kube-system").Get(ctx, name);
  if (got) {
    return std::optional<k8s::core::ConfigMap>(std::move(got).value());
  }
  if (k8s::client::IsNotFound(got.error())) {
    return std::optional<k8s::core::ConfigMap>();
  }
  if (k8s::client::IsUnauthorized(got.error()) || k8s::client::IsForbidden(got.error())) {
    log::Info(unauthorised);
    return std::optional<k8s::core::ConfigMap>();
  }
  // A timeout, for example, must not pass as "no such map": the pod subnet would be lost and the
  // default pool would get the built-in CIDR instead of the cluster's.
  return got.error();
}

// The network step's simulated host networking service and PowerShell.
struct OpenedNetworking {
  std::unique_ptr<platform::hns::SimulatedHns> sim;
  std::unique_ptr<platform::hns::SimulatedForwardingRunner> powershell;
};

}  // namespace

namespace internal {

Result<void> WaitForConnection(const Context& ctx, clientv3::Interface& client, const Host& host) {
  log::Info("Checking datastore connection");
  while (true) {
    // The node "foo" need not exist. The request only has to draw an answer, and "not found" is
    // one.
    auto got = client.Nodes()->Get(ctx, "foo", {});
    if (got) {
      break;
    }
    // Tested before the general datastore error, because repeating the request with the same
    // credentials would not help.
    if (errors::As<errors::ErrorConnectionUnauthorized>(got.error())) {
      log::Warning("Connection to the datastore is unauthorized");
      return Terminate();
    }
    // An error of another kind came from a datastore that could be reached, so the connection is
    // proved.
    if (!errors::As<errors::ErrorDatastoreError>(got.error())) {
      break;
    }
    log::WithError(got.error()).Info("Hit error connecting to datastore - retry");
    // The loop has no limit of its own; only the end of ctx, reported by Sleep, stops it.
    // RunWithClient passes the background context, so there it retries until the datastore
    // answers.
    NEROVA_CHECK(host.clock->Sleep(ctx, kRetryPause));
  }
  log::Info("Datastore connection verified");
  return Ok();
}

// Replaces the whole list of references and reports a change whenever the variable is set, even if
// the node already held the same reference, so such a node is written on each start.
bool ConfigureNodeRef(Node& node, const platform::os::Env& env) {
  const std::string ref = env.Get("NEROVA_K8S_NODE_REF");
  if (ref.empty()) {
    return false;
  }
  node.spec.orchRefs = std::vector<apis::internalapi::OrchRef>{{.nodeName = ref, .orchestrator = "k8s"}};
  return true;
}

// Returns whether the node was edited and has to be saved. With the backend "none" the AS variable
// is not even parsed, so a malformed value does no harm there.
Result<bool> ConfigureASNumber(Node& node, const platform::os::Env& env) {
  if (env.Get("NEROVA_NETWORKING_BACKEND") == "none") {
    return false;
  }
  const std::string as = env.Get("AS");
  if (!as.empty()) {
    auto parsed = api::numorstring::ASNumberFromString(as);
    if (!parsed) {
      log::WithError(parsed.error()).Errorf("The AS number specified in the environment (AS=%s) is not valid", as);
      return Terminate();
    }
    log::Infof("Using AS number specified in environment (AS=%s)", as);
    // The BGP part is optional and must exist before its AS number can be assigned.
    if (!node.spec.bgp) {
      node.spec.bgp = apis::internalapi::NodeBGPSpec{};
    }
    node.spec.bgp->asNumber = *parsed;
    return true;
  }
  // Only the log differs between these branches; the node stays as it is, and no save is asked
  // for.
  if (node.spec.bgp && node.spec.bgp->asNumber) {
    log::Infof("Using AS number %s configured in node resource", node.spec.bgp->asNumber->String());
  } else {
    log::Info("No AS number configured on node resource, using global value");
  }
  return false;
}

// Ensures an address block for the host and builds the HNS network on that block's subnet. An
// error is returned without ending the process here; RunWithClient logs it and does that.
Result<void> EnsureNetworkForOS(const Context& ctx, clientv3::Interface& client, std::string_view nodeName,
                                const Host& host) {
  const std::string backend = host.env->Get("NEROVA_NETWORKING_BACKEND");
  if (backend == "none") {
    log::Info("Backend networking is none, no network setup needed.");
    log::Info("Ensure network is done.");
    return Ok();
  }
  // Rejected before EnsureBlock, so a mistyped backend does not claim a block for the host.
  if (backend != "vxlan" && backend != "windows-bgp") {
    log::WithField("backend", backend).Error("Invalid backend networking type");
    return Error::New("invalid backend configuration");
  }
  NEROVA_TRY(auto blocks, client.IPAM()->EnsureBlock(ctx, {.hostname = std::string(nodeName),
                                                           .ipv4Pools = {},
                                                           .ipv6Pools = {},
                                                           .hostReservedAttrIPv4s = ipam::WindowsHostReservedAttr(),
                                                           .hostReservedAttrIPv6s = std::nullopt}));
  // The call can succeed without an IPv4 block, and both network types below need an IPv4 subnet.
  if (!blocks.v4) {
    return Error::New("no IPv4 block was ensured for the host");
  }
  const net::IPNet subnet = *blocks.v4;
  const log::Entry logger = log::WithField("subnet", subnet.String());

  OpenedNetworking opened;
  // Must come before the runner and the networking references below, which are all taken from the
  // opened service.
  NEROVA_TRY(opened.sim, platform::hns::SimulatedHns::OpenFromEnv(*host.env, *host.clock));
  opened.powershell = std::make_unique<platform::hns::SimulatedForwardingRunner>(
      opened.sim->Host(), platform::windows::DefaultPowershellRunner());
  dataplane::HostNetworking networking{opened.sim->GetHns(), opened.sim->GetHcn(), opened.sim->Host(),
                                       *opened.powershell, *host.clock};

  if (backend == "vxlan") {
    log::Info("Backend networking is vxlan, ensure vxlan network.");
    // Parsed as signed so that "-1" is recognised and refused below, before the cast to unsigned.
    NEROVA_TRY(int64_t vni, stdx::gofmt::ParseInt(host.env->Get("VXLAN_VNI"), 10, 64));
    if (vni < 0) {
      // HNS takes the identifier unsigned: a negative one would reach it as a huge number.
      return Error::New(fmt::format("VXLAN_VNI {} is negative", vni));
    }
    // The network has to exist first: the tunnel step stores the distributed-router MAC, which
    // belongs to this network.
    NEROVA_CHECK(dataplane::SetupVxlanNetwork(networking, kNetworkName, subnet, static_cast<uint64_t>(vni), logger));
    for (int attempt = 1;; ++attempt) {
      auto ensured = host.ensureVXLANTunnelAddr(ctx, networking, client, nodeName, subnet, kNetworkName);
      if (ensured) {
        break;
      }
      // Checked before the pause, so the last failure returns at once. Three failing attempts mean
      // three calls, two warnings and two pauses of one second, then the error.
      if (attempt == kTunnelAddrAttempts) {
        log::WithError(ensured.error())
            .Error("Failed to set node's VXLAN tunnel IP after retries, node may not receive traffic.");
        return ensured.error();
      }
      log::WithError(ensured.error()).Warning("Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry...");
      NEROVA_CHECK(host.clock->Sleep(ctx, kRetryPause));
    }
  } else {
    log::Info("Backend networking is windows-bgp, ensure l2bridge network.");
    NEROVA_CHECK(dataplane::SetupL2bridgeNetwork(networking, kNetworkName, subnet, logger));
  }
  log::Info("Ensure network is done.");
  return Ok();
}

// Polls the readiness checks until they pass, the timeout fires or ctx ends. Which checks apply is
// settled once, before the loop.
Result<void> WaitForReady(const Context& ctx, std::chrono::nanoseconds timeout, const Host& host) {
  const std::string serviceDir = state::Paths().serviceDir;
  std::error_code ec;
  health::Checks checks;
  // With an error code given, exists returns false instead of throwing when the path can't be
  // examined. The directory is joined without a separator, so serviceDir has to end in one.
  checks.birdReady = std::filesystem::exists(serviceDir + "bird/run", ec);
  checks.bird6Ready = std::filesystem::exists(serviceDir + "bird6/run", ec);
  // Only the exact text "true" turns this check on.
  checks.tovakReady = host.env->Get("TOVAK_HEALTHENABLED") == "true";
  checks.thresholdTime = kReadinessThreshold;

  log::Info("Waiting for Nerova to become ready before continuing...");
  const stdx::clock::TimerPtr timer = host.clock->NewTimer(timeout);
  while (true) {
    // The timer is looked at between rounds, so a running check is not cut short. With a timeout
    // of 2.5 seconds and quick failing checks, rounds run at 0, 1 and 2 seconds and the error
    // comes at 3.
    if (timer->C().TryRecv()) {
      return Error::New("timed out waiting for Nerova to become ready");
    }
    if (ctx.Done()) {
      return *ctx.Err();
    }
    auto ready = host.readiness(checks);
    if (ready) {
      return Ok();
    }
    log::WithField("reason", ready.error().Message()).Warning("Nerova is not ready yet, waiting...");
    NEROVA_CHECK(host.clock->Sleep(ctx, kRetryPause));
  }
}

}  // namespace internal

// Returns nothing, so a caller learns of a failure only through the end of the process or a test's
// exit hook.
void RunWithClient(const apiconfig::NerovaAPIConfig& config, clientv3::Interface& client, const Host& given) {
  const Host host = given.Resolved();
  const platform::os::Env& env = *host.env;
  const std::string nodeName = state::DetermineNodeName(env);
  log::Infof("Starting node %s with version %s", nodeName, pkg::buildinfo::Version());
  const Context background = Context::Background();

  if (env.Get("WAIT_FOR_DATASTORE") == "true") {
    if (!internal::WaitForConnection(background, client, host)) {
      return;
    }
    log::Info("Datastore is ready");
  } else {
    log::Info("Skipping datastore connection test");
  }

  {
    auto upgrade = host.clock->WithTimeout(background, kUpgradeTimeout);
    auto upgraded = client.IPAM()->UpgradeHost(upgrade.ctx, nodeName);
    // Released as soon as the upgrade is over and before its result is examined, so both outcomes
    // do it. The limit does not reach the later steps, which use the background context.
    upgrade.cancel();
    if (!upgraded) {
      log::WithError(upgraded.error()).Error("Unable to upgrade host's IPAM resources.");
      state::Terminate();
      return;
    }
  }

  auto got = GetNode(background, client, nodeName);
  if (!got) {
    return;
  }
  Node node = std::move(got).value();

  KubernetesInputs inputs;
  // When the configuration can't be built, for whatever reason, start-up goes on without
  // Kubernetes. MarkNetworkAvailable is stricter and accepts only an empty one.
  if (auto k8sConfig = KubernetesConfig(host)) {
    auto clients = host.newClientset(*k8sConfig, kKubernetesRequestTimeout);
    if (!clients) {
      // Ends the process rather than returning: a start-up that skipped its remaining steps
      // must not be taken for a finished one (the complete-startup flag would mark the node
      // available).
      log::WithError(clients.error()).Error("Failed to create clientset");
      state::Terminate();
      return;
    }
    auto kubeadm = ReadConfigMap(background, **clients, "kubeadm-config",
                                 "Unauthorized to query kubeadm configmap, assuming not on kubeadm. CIDR detection "
                                 "will not occur.");
    if (!kubeadm) {
      log::WithError(kubeadm.error()).Error("failed to query kubeadm's config map");
      state::Terminate();
      return;
    }
    inputs.kubeadm = std::move(kubeadm).value();
    auto rancher = ReadConfigMap(background, **clients, "full-cluster-state",
                                 "Unauthorized to query rancher configmap, assuming not on rancher. CIDR detection "
                                 "will not occur.");
    if (!rancher) {
      log::WithError(rancher.error()).Error("failed to query Rancher's cluster state config map");
      state::Terminate();
      return;
    }
    inputs.rancher = std::move(rancher).value();
    // Unlike the two maps, the node is required here: not found or forbidden ends the process as
    // well.
    auto k8sNode = (*clients)->Nodes().Get(background, KubernetesNodeName(env, nodeName));
    if (!k8sNode) {
      log::WithError(k8sNode.error()).Error("Failed to read Node from datastore");
      state::Terminate();
      return;
    }
    inputs.node = std::move(k8sNode).value();
  }

  auto addressesChanged =
      ConfigureAndCheckIPAddressSubnets(background, client, node, inputs.node ? &*inputs.node : nullptr, host);
  if (!addressesChanged) {
    return;
  }
  auto asChanged = internal::ConfigureASNumber(node, env);
  if (!asChanged) {
    return;
  }
  const bool refChanged = internal::ConfigureNodeRef(node, env);
  // One write covers the address, AS number and reference steps, and none happens if all three
  // report no change.
  if (*addressesChanged || *asChanged || refChanged) {
    if (auto saved = CreateOrUpdate(background, client, node); !saved) {
      log::WithError(saved.error()).Error("Unable to set node resource configuration");
      state::Terminate();
      return;
    } else {
      // Later steps get the node as the save returned it, not the locally edited copy.
      node = std::move(saved).value();
    }
  }

  log::Debug("ensureFilesystemAsExpected called on Windows; nothing to do.");

  // Null stands for a map that is absent or may not be read. The pointers lead into inputs, which
  // must not be changed from here on.
  const k8s::core::ConfigMap* kubeadm = inputs.kubeadm ? &*inputs.kubeadm : nullptr;
  const k8s::core::ConfigMap* rancher = inputs.rancher ? &*inputs.rancher : nullptr;
  if (!ConfigureIPPools(background, client, kubeadm, env)) {
    return;
  }
  if (auto ensured = EnsureDefaultConfig(background, config, client, node, "win", kubeadm, rancher, env); !ensured) {
    // A step that already called Terminate must not do so twice: under a test's hook that would
    // record a second exit.
    if (!IsTerminated(ensured.error())) {
      log::WithError(ensured.error()).Error("Unable to set global default configuration");
      state::Terminate();
    }
    return;
  }

  // Comes after the datastore steps, so a node whose defaults could not be set leaves here
  // unwritten, but before the network step, whose failure does not undo it.
  state::WriteNodeConfig(nodeName, env);
  log::Infof("Using node name: %s", nodeName);

  // Last because the block it ensures is taken from an IP pool, which ConfigureIPPools may only
  // just have created.
  if (auto ensured = internal::EnsureNetworkForOS(background, client, nodeName, host); !ensured) {
    log::WithError(ensured.error()).Error("Unable to ensure network for os");
    state::Terminate();
    return;
  }
}

// Logging is set up before the client is created, so messages from that step already follow the
// configured settings. The client object stays alive here for the whole run.
void Run(const Host& given) {
  const Host host = given.Resolved();
  state::ConfigureLogging(*host.env);
  nerovaclient::Client client = nerovaclient::CreateClient(*host.env);
  RunWithClient(client.config, *client.client, host);
}

Result<void> MarkNetworkAvailable(const Host& given) {
  const Host host = given.Resolved();
  const platform::os::Env& env = *host.env;
  // Leaves before the shutdown timestamp file is touched, so with this backend the file stays.
  if (env.Get("NEROVA_NETWORKING_BACKEND") == "none") {
    log::Info("Nerova is not managing networking, skipping NetworkUnavailable condition update");
    return Ok();
  }
  const std::string nodeName = state::DetermineNodeName(env);
  const std::string k8sNodeName = KubernetesNodeName(env, nodeName);

  auto k8sConfig = KubernetesConfig(host);
  // No configuration at all is fine when the datastore is not Kubernetes: the condition is skipped
  // and the file below is still removed. With DATASTORE_TYPE "kubernetes" the same empty
  // configuration is an error, and so is a broken one with either datastore.
  if (!k8sConfig && IsEmptyConfig(k8sConfig.error()) && env.Get("DATASTORE_TYPE") != "kubernetes") {
    log::Info("Kubernetes configuration not detected; skipping NetworkUnavailable condition update");
  } else if (!k8sConfig) {
    log::WithError(k8sConfig.error()).Error("Failed to build Kubernetes config");
    return k8sConfig.error();
  } else {
    auto clients = host.newClientset(*k8sConfig, kKubernetesRequestTimeout);
    if (!clients) {
      log::WithError(clients.error()).Error("Failed to create clientset");
      return clients.error();
    }
    // The condition is a negative one: false means that the network is available.
    if (auto set = state::SetNodeNetworkUnavailableCondition(**clients, k8sNodeName, false, kConditionTimeout,
                                                             *host.clock);
        !set) {
      log::WithError(set.error()).Error("Unable to set NetworkUnavailable to False");
      return set.error();
    }
  }
  // Reached only if the condition was set or skipped, so a failure above keeps the file.
  if (auto removed = state::RemoveShutdownTimestampFile(env); !removed) {
    log::WithError(removed.error()).Error("Unable to remove shutdown timestamp file");
    return removed.error();
  }
  log::Info("Nerova started successfully");
  return Ok();
}

Result<void> ManageNodeCondition(const Context& ctx, std::chrono::nanoseconds timeout, const Host& given) {
  const Host host = given.Resolved();
  if (auto ready = internal::WaitForReady(ctx, timeout, host); !ready) {
    // A context that ended while waiting is an ordinary stop: success is returned and the
    // condition stays untouched. A timeout is only logged, and the node is marked available all
    // the same.
    if (ctx.Done()) {
      return Ok();
    }
    log::WithError(ready.error()).Error("Nerova failed to become ready, continuing anyway");
  }
  NEROVA_CHECK(MarkNetworkAvailable(host));
  // Blocks the caller until ctx ends, since it is the only case in the select. A failure to mark
  // the node returns earlier and never gets here.
  stdx::chans::Select().Done(ctx, [] {}).Wait();
  return Ok();
}

}  // namespace nerova::node::startup
