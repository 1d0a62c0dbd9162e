/*
 * Carries out the CNI add on Windows: from the IPAM result and the configuration it prepares the
 * HNS network, the pod's endpoint and a default-deny ACL. DoNetworking first does what needs no
 * lock (address, configuration, DNS, pools), then takes the named mutex and holds it while it
 * changes HNS. The other operations pass straight to free functions of this namespace. Host access
 * goes through a WindowsHost, either borrowed from the caller or owned by the dataplane;
 * OpenWindowsHost supplies a simulated one.
 */
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "cni-plugin/pkg/dataplane/windows/container.h"
#include "cni-plugin/pkg/dataplane/windows/datastore.h"
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"
#include "cni-plugin/pkg/dataplane/windows/vxlan.h"
#include "lib/std/json/json.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/forwarding_runner.h"
#include "platform/hns/simulator.h"
#include "platform/windows/powershell.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <utility>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace json = stdx::json;

namespace {

// The simulated host of machines without Windows, shared with every process of the same
// simulation root.
class SimulatedHost final : public WindowsHost {
 public:
  // Takes ownership of both parts. The HNS, HCN and interface views in networking_ all come from
  // the one simulator, so a change made through one can show in the others.
  SimulatedHost(std::unique_ptr<hns::SimulatedHns> sim, std::unique_ptr<platform::windows::NamedMutexes> mutexes)
      : sim_(std::move(sim)),
        mutexes_(std::move(mutexes)),
        powershell_(sim_->Host(), platform::windows::DefaultPowershellRunner()),
        networking_{sim_->GetHns(), sim_->GetHcn(), sim_->Host(), powershell_, stdx::clock::RealClock()} {}

  HostNetworking& Networking() override { return networking_; }
  platform::windows::NamedMutexes& Mutexes() override { return *mutexes_; }

 private:
  // Members are initialized in the order declared here, whatever the constructor's list says.
  // powershell_ uses sim_, and networking_ uses both, so moving either of these below its user
  // would read a member that is not yet built.
  std::unique_ptr<hns::SimulatedHns> sim_;
  std::unique_ptr<platform::windows::NamedMutexes> mutexes_;
  hns::SimulatedForwardingRunner powershell_;
  HostNetworking networking_;
};

// The HCN form of the default-deny ACL's settings.
struct AclSettings {
  // Empty members are left out of the JSON. The default deny sets protocols, action, direction,
  // rule type and priority, so its document names no addresses or ports and is not narrowed to
  // any.
  std::string protocols{};
  std::string action{};
  std::string direction{};
  std::string localAddresses{};
  std::string remoteAddresses{};
  std::string localPorts{};
  std::string remotePorts{};
  std::string ruleType{};
  uint16_t priority = 0;
  static constexpr auto JsonFields() {
    return json::Fields("AclSettings", json::Field("Protocols", &AclSettings::protocols, json::kOmitEmpty),
                        json::Field("Action", &AclSettings::action, json::kOmitEmpty),
                        json::Field("Direction", &AclSettings::direction, json::kOmitEmpty),
                        json::Field("LocalAddresses", &AclSettings::localAddresses, json::kOmitEmpty),
                        json::Field("RemoteAddresses", &AclSettings::remoteAddresses, json::kOmitEmpty),
                        json::Field("LocalPorts", &AclSettings::localPorts, json::kOmitEmpty),
                        json::Field("RemotePorts", &AclSettings::remotePorts, json::kOmitEmpty),
                        json::Field("RuleType", &AclSettings::ruleType, json::kOmitEmpty),
                        json::Field("Priority", &AclSettings::priority, json::kOmitEmpty));
  }
};

// Shared by both forms of the ACL, so the rule ranks the same whichever generation the endpoint
// belongs to.
constexpr uint16_t kDenyAllPriority = 65500;

// Blocks all traffic into the endpoint, in the endpoint's generation.
Result<void> ApplyDefaultDeny(HostNetworking& host, const ContainerEndpoint& endpoint,
                              const platform::log::Entry& log) {
  Result<void> applied = Ok();
  // An endpoint made through version 1 takes the rule as an ACL policy document with an ID, one
  // made through HCN as a policy request without one. Both block inbound traffic with the switch
  // rule type, so a change to one form belongs in the other too.
  if (endpoint.v1) {
    const hns::acl::HnsAclPolicy deny{.type = std::string(hns::acl::kAclType),
                                      .id = "CNIDefaultDenyAllPolicy",
                                      .protocol = hns::acl::kProtocolAny,
                                      .action = std::string(hns::acl::kActionBlock),
                                      .direction = std::string(hns::acl::kDirectionIn),
                                      .ruleType = std::string(hns::acl::kRuleTypeSwitch),
                                      .priority = kDenyAllPriority};
    applied = host.hns.AddEndpointPolicies(endpoint.Id(), {hns::acl::EncodeAclPolicy(deny)});
  } else {
    Result<std::string> settings = json::Encode(AclSettings{.protocols = "256",
                                                            .action = std::string(hns::acl::kActionBlock),
                                                            .direction = std::string(hns::acl::kDirectionIn),
                                                            .ruleType = std::string(hns::acl::kRuleTypeSwitch),
                                                            .priority = kDenyAllPriority});
    if (!settings) {
      log.WithError(settings.error()).Error("Failed to marshal ACL policy");
      return settings.error();
    }
    applied = host.hcn.ApplyEndpointPolicy(
        endpoint.Id(), "Update", hns::PolicyRequest{{hns::HcnPolicy{"ACL", json::RawJson{*std::move(settings)}}}});
  }
  // Errors of both forms meet here. They are returned as well as logged, so a pod whose deny rule
  // could not be set does not count as added.
  if (!applied) log.Error("Error applying ACL policy DenyAll");
  return applied;
}

// The pod's address and subnet from the result's first IP entry, which must be IPv4.
Result<net::ParsedCIDR> PodAddress(const platform::cni::ResultCurrent& result) {
  // Checked before front(), which is undefined on an empty vector.
  if (result.ips.empty()) {
    return Error::New("the IPAM result holds no IP address; an HNS endpoint needs an IPv4 one");
  }
  const std::string& first = result.ips.front().address;
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(first);
  if (!parsed) return Error::Wrap(parsed.error(), "the IPAM result's first address does not parse");
  // The later entries are not searched: an IPv6 address in first place fails the add even if an
  // IPv4 one follows.
  if (parsed->ip.To4().Version() != 4) {
    return Error::New(fmt::format("the IPAM result's first address {} is not IPv4; HNS endpoints are set up for IPv4 only",
                                  first));
  }
  return parsed;
}

}  // namespace

// Both parts are opened from the same environment, and the host is built once both have succeeded.
Result<WindowsHostPtr> OpenWindowsHost(const platform::os::Env& env) {
  NEROVA_TRY(std::unique_ptr<hns::SimulatedHns> sim, hns::SimulatedHns::OpenFromEnv(env));
  NEROVA_TRY(std::unique_ptr<platform::windows::SimulatedNamedMutexes> mutexes,
             platform::windows::SimulatedNamedMutexes::OpenFromEnv(env));
  return WindowsHostPtr(std::make_unique<SimulatedHost>(std::move(sim), std::move(mutexes)));
}

// Borrows the host, which must outlive the dataplane.
WindowsDataplane::WindowsDataplane(types::NetConf conf, platform::log::Entry logger, WindowsHost& host)
    : conf_(std::move(conf)), logger_(std::move(logger)), host_(host) {}

// host_ refers to the object owned_ holds, so the class must declare owned_ before host_;
// otherwise the reference would be bound through a pointer that is not yet set.
WindowsDataplane::WindowsDataplane(types::NetConf conf, platform::log::Entry logger, WindowsHostPtr host)
    : conf_(std::move(conf)), logger_(std::move(logger)), owned_(std::move(host)), host_(*owned_) {}

// Any failing step ends the add with its error, and the order matters: the endpoint needs the
// network, and the ACL needs the endpoint's ID. On the way result gets its DNS settings.
Result<Networked> WindowsDataplane::DoNetworking(const Context& ctx, clientv3::Interface& client,
                                                 const platform::cni::CmdArgs& args,
                                                 platform::cni::ResultCurrent& result,
                                                 const std::string& desiredHostIfName,
                                                 const std::vector<net::IPNet>& routes,
                                                 const apis::internalapi::WorkloadEndpoint& /*endpoint*/,
                                                 const std::map<std::string, std::string>& /*annotations*/,
                                                 bool /*skipHostRoutes*/) {
  HostNetworking& host = host_.Networking();
  if (!routes.empty()) {
    std::vector<std::string> shown;
    for (const net::IPNet& r : routes) shown.push_back(r.String());
    logger_.WithField("routes", "[" + absl::StrJoin(shown, " ") + "]")
        .Debug("Ignoring in-container routes; not supported on Windows.");
  }
  // Comes first among the steps that can fail, so a result without a usable IPv4 address is
  // refused before the datastore or HNS is touched.
  NEROVA_TRY(net::ParsedCIDR pod, PodAddress(result));
  const net::IPNet subnet = pod.net;

  // Reads the raw standard input again, for the HNS settings that are taken from there rather than
  // from conf_.
  Result<HnsNetConf> hnsConf = LoadNetConf(args.stdinData);
  if (!hnsConf) {
    logger_.Error("Error loading args");
    return hnsConf.error();
  }

  const types::RuntimeConfigDNS& runtime = conf_.runtimeConfig.dns;
  // Runtime DNS replaces the configured DNS as a whole and is not merged with it. The nameservers
  // decide: a runtime block with just a search list is ignored, and one with nameservers but no
  // search list gives an empty list, not the configured one.
  if (runtime.nameservers && !runtime.nameservers->empty()) {
    result.dns = {.nameservers = *runtime.nameservers,
                  .domain = runtime.domain,
                  .search = runtime.search.value_or(std::vector<std::string>{}),
                  .options = runtime.options.value_or(std::vector<std::string>{})};
  } else {
    result.dns = {.nameservers = hnsConf->dns.nameservers,
                  .domain = hnsConf->dns.domain,
                  .search = hnsConf->dns.search,
                  .options = hnsConf->dns.options};
  }

  // Done before the lock is taken, so a slow datastore does not keep other holders of the mutex
  // waiting.
  Result<IPAMPools> pools = LookupIPAMPools(ctx, pod.ip, client, logger_);
  if (!pools) {
    logger_.WithError(pools.error()).Error("Failed to look up IPAM pools");
    return pools.error();
  }

  // The releaser lives until this function returns, so network, endpoint and ACL are handled under
  // one hold. The set-up functions look objects up by name and then delete or create them; two
  // adds interleaving there could remove each other's work.
  Result<platform::windows::MutexReleaserPtr> lock = AcquireLock(host_.Mutexes(), logger_);
  if (!lock) {
    logger_.Error("Unable to acquire lock");
    return lock.error();
  }

  std::string networkName;
  // The plain configuration name is the same for each subnet. A pod from a second block would find
  // a network whose subnet does not match, and in vxlan mode that network would be deleted and
  // re-created, hence the limit to one block.
  if (conf_.windowsUseSingleNetwork) {
    networkName = conf_.name;
    logger_.WithField("name", networkName)
        .Info("Overriding network name, only a single IPAM block will be supported on this host");
  } else {
    // The subnet goes into the name so that blocks can have networks of their own side by side.
    networkName = CreateNetworkName(conf_.name, subnet);
  }

  // The match is exact: any mode other than "vxlan", an empty one included, gives an l2bridge
  // network.
  Result<hns::HnsNetwork> network = conf_.mode == "vxlan"
                                        ? SetupVxlanNetwork(host, networkName, subnet, conf_.vxlanVNI, logger_)
                                        : SetupL2bridgeNetwork(host, networkName, subnet, logger_);
  if (!network) {
    logger_.Errorf("Unable to create hns network %s", networkName);
    return network.error();
  }

  const ContainerRequest request{
      .args = args, .conf = conf_, .hnsConf = *hnsConf, .result = result, .pools = *pools};
  Result<ContainerEndpoint> endpoint = CreateAndAttachContainerEP(host, request, *network, subnet, pod.ip, logger_);
  if (!endpoint) {
    logger_.Errorf("Unable to create container hns endpoint %s",
                   EndpointName(args.containerID, args.netns, conf_.name));
    return endpoint.error();
  }

  // The setting is a negative one: unless it is switched on, inbound traffic is blocked. The rule
  // goes on before the add reports success, and a failure here fails the add.
  if (!conf_.windowsDisableDefaultDenyAllPolicy) NEROVA_CHECK(ApplyDefaultDeny(host, *endpoint, logger_));
  // The interface name is passed back just as the caller asked for it; the MAC is the one the
  // endpoint reports.
  return Networked{.hostIfName = desiredHostIfName, .containerMac = endpoint->MacAddress()};
}

Result<void> WindowsDataplane::CleanUpNamespace(const platform::cni::CmdArgs& args) {
  // The namespace must be spelled out: inside the class the plain name finds this method, which
  // hides the free function and takes other arguments. The same holds for the method below.
  return windows::CleanUpNamespace(host_.Networking(), args, logger_);
}

Result<void> WindowsDataplane::NetworkApplicationContainer(const platform::cni::CmdArgs& args) {
  return windows::NetworkApplicationContainer(host_.Networking(), args, logger_);
}

Result<std::unique_ptr<Dataplane>> NewWindowsDataplane(const types::NetConf& conf, const platform::log::Entry& logger) {
  // The host is moved into the dataplane, which then owns it, so the caller has just one object to
  // keep.
  NEROVA_TRY(WindowsHostPtr host, OpenWindowsHost(platform::os::ProcessEnv()));
  return std::unique_ptr<Dataplane>(std::make_unique<WindowsDataplane>(conf, logger, std::move(host)));
}

}  // namespace nerova::cni_plugin::dataplane::windows
