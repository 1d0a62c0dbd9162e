/*
 * Derives a workload's identifiers and IPAM handle from a CNI request, moves addresses between CNI
 * results and endpoints, and writes endpoints to the datastore. The two address conversions are
 * not exact inverses: reading an endpoint gives masked networks, while filling one gives
 * single-host prefixes. Apart from a constant route list no state is kept here; lookups made
 * earlier travel on the Context and are reached through a pair of accessors.
 */
#include "cni-plugin/internal/pkg/utils/workload.h"

#include "cni-plugin/pkg/types/types.h"
#include "platform/cni/args/args.h"
#include "platform/log/log.h"

#include <utility>

namespace nerova::cni_plugin::utils {
namespace {

namespace log = platform::log;

// The key object is not visible outside this file, so other code goes through WithSandboxLookups
// and SandboxLookupsOf.
constexpr stdx::context::ValueKey<SandboxLookups> kSandboxLookupsKey{"sandboxLookupsKey"};

// Spelled-out ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
// character fall outside them.
bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Both are label characters too, so they pass the first step of SanitizeMesosLabel and are dealt
// with in its later steps.
bool DotOrDash(char c) { return c == '.' || c == '-'; }

}  // namespace

Result<WEPIdentifiers> GetIdentifiers(const platform::cni::CmdArgs& args, std::string_view nodename) {
  types::K8sArgs k8s;
  NEROVA_CHECK(platform::cni::args::LoadArgs(args.args, k8s));
  log::Debugf("Getting WEP identifiers with arguments: %s, for node %s", args.args, nodename);
  log::Debugf("Loaded k8s arguments: %v", stdx::gofmt::Sprintf("{IgnoreUnknown:%t K8S_POD_NAME:%s K8S_POD_NAMESPACE:%s "
                                                               "K8S_POD_INFRA_CONTAINER_ID:%s}",
                                                               k8s.ignoreUnknown, k8s.k8sPodName, k8s.k8sPodNamespace,
                                                               k8s.k8sPodInfraContainerID));
  WEPIdentifiers ids;
  ids.containerID = args.containerID;
  ids.node = std::string(nodename);
  ids.endpoint = args.ifName;
  // Both keys are needed. With only a pod name the request counts as "cni", and the pod field
  // stays empty although a name was given.
  if (!k8s.k8sPodNamespace.empty() && !k8s.k8sPodName.empty()) {
    ids.orchestrator = "k8s";
    ids.pod = k8s.k8sPodName;
    ids.namespaceName = k8s.k8sPodNamespace;
    return ids;
  }
  ids.orchestrator = "cni";
  ids.namespaceName = "default";
  types::CNITestArgs testArgs;
  // The same text is read again into another set of keys. A failure here is not returned: it
  // leaves the namespace at "default", as an empty value does.
  if (platform::cni::args::LoadArgs(args.args, testArgs) && !testArgs.cniTestNamespace.empty()) {
    ids.namespaceName = testArgs.cniTestNamespace;
  }
  return ids;
}

// The handle depends on network and container alone, so calls that differ only in the workload
// give the same one.
std::string GetHandleID(std::string_view netName, std::string_view containerID, std::string_view workload) {
  std::string handle = std::string(netName) + "." + std::string(containerID);
  log::WithFields({{"HandleID", handle},
                   {"Network", std::string(netName)},
                   {"Workload", std::string(workload)},
                   {"ContainerID", std::string(containerID)}})
      .Debug("Generated IPAM handle");
  return handle;
}

Result<platform::cni::ResultCurrent> CreateResultFromEndpoint(const apis::internalapi::WorkloadEndpoint& endpoint) {
  platform::cni::ResultCurrent result;
  // An endpoint without a network list gives a result without addresses, not an error.
  for (const std::string& cidr : endpoint.spec.ipNetworks.value_or(std::vector<std::string>{})) {
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(cidr));
    result.ips.push_back({.address = parsed.net.String()});
  }
  return result;
}

Result<void> PopulateEndpointNets(apis::internalapi::WorkloadEndpoint& endpoint,
                                  const platform::cni::ResultCurrent& result) {
  if (result.ips.empty()) {
    return Error::New("IPAM plugin did not return any IP addresses");
  }
  // The list is built in a copy and stored only at the end, so an address that does not parse
  // leaves the endpoint unchanged. Entries already present stay first, and duplicates are not
  // removed.
  std::vector<std::string> nets = endpoint.spec.ipNetworks.value_or(std::vector<std::string>{});
  for (const platform::cni::IPConfig& ip : result.ips) {
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(ip.address));
    const net::IP v4 = parsed.ip.To4();
    nets.push_back(v4.IsEmpty() ? parsed.ip.String() + "/128" : v4.String() + "/32");
  }
  endpoint.spec.ipNetworks = std::move(nets);
  return Ok();
}

Result<apis::internalapi::WorkloadEndpoint> CreateOrUpdate(const Context& ctx, clientv3::Interface& client,
                                                           apis::internalapi::WorkloadEndpoint& endpoint) {
  auto weps = client.WorkloadEndpoints();
  // The resource version alone decides. Callers that want to write again should go on with the
  // returned endpoint, since one without a version leads to another create.
  clientv3::ObjectResult<apis::internalapi::WorkloadEndpoint> stored =
      endpoint.metadata.resourceVersion.empty() ? weps->Create(ctx, endpoint, {}) : weps->Update(ctx, endpoint, {});
  if (stored.error) {
    return *stored.error;
  }
  return std::move(*stored.object);
}

std::string SanitizeMesosLabel(std::string_view value) {
  // "/" as "." and each run of characters a label does not allow as one "-".
  std::string cleaned;
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '/') {
      cleaned += '.';
      ++i;
    } else if (LabelChar(value[i])) {
      cleaned += value[i++];
    } else {
      cleaned += '-';
      // A "/" ends the run although it is no label character, because it has its own replacement:
      // "a@/b" becomes "a-.b" here and "a.b" after folding.
      while (i < value.size() && value[i] != '/' && !LabelChar(value[i])) {
        ++i;
      }
    }
  }
  // Each run of "." and "-" that holds a "." as one ".".
  std::string folded;
  for (size_t i = 0; i < cleaned.size();) {
    if (!DotOrDash(cleaned[i])) {
      folded += cleaned[i++];
      continue;
    }
    const size_t start = i;
    while (i < cleaned.size() && DotOrDash(cleaned[i])) {
      ++i;
    }
    const std::string_view run = std::string_view(cleaned).substr(start, i - start);
    // A run of dashes alone is kept as it is, so "a--b" survives, while "a--.-b" becomes "a.b".
    folded += run.find('.') != std::string_view::npos ? std::string_view(".") : run;
  }
  const size_t first = folded.find_first_not_of(".-");
  // Nothing but dots and dashes is left, as for "...", which folds to "." first. Past this check
  // the search from the end must find a character too.
  if (first == std::string::npos) {
    return {};
  }
  return folded.substr(first, folded.find_last_not_of(".-") - first + 1);
}

const std::vector<net::IPNet>& DefaultRoutes() {
  // Built on the first call, which the language makes thread-safe, and then shared read-only by
  // all callers.
  static const std::vector<net::IPNet> routes = {net::MustParseCIDR("0.0.0.0/0"), net::MustParseCIDR("::/0")};
  return routes;
}

Context WithSandboxLookups(const Context& ctx, SandboxLookups lookups) {
  return stdx::context::WithValue(ctx, kSandboxLookupsKey, std::move(lookups));
}

// The caller does not own the result and must check for null, which is what a context without
// lookups gives.
const SandboxLookups* SandboxLookupsOf(const Context& ctx) { return ctx.Value(kSandboxLookupsKey); }

}  // namespace nerova::cni_plugin::utils
