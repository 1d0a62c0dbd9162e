/*
 * Turns a comma-separated list of DNS servers into address and port pairs, looking up Kubernetes
 * services where an entry names one. ServerListParam::Parse splits the list and calls its
 * getKubernetesService member for service entries; RealGetKubernetesService is a lookup that asks
 * the cluster. A malformed address or port fails the whole list, while a service that cannot be
 * read or has no address is logged and left out.
 */
#include "tovak/config/list_params.h"

#include "lib/std/context/context.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/service.h"
#include "platform/log/log.h"
#include "tovak/config/list_params_internal.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using internal::ReadDecimal;
using internal::Split;

}  // namespace

// Tries the in-cluster configuration first, then the one described by environment variables.
// Configuration and client are built anew on each call, so a changed environment takes effect at
// the next lookup.
Result<platform::k8s::core::Service> RealGetKubernetesService(std::string_view namespaceName, std::string_view name,
                                                              const winutils::Host& host) {
  auto config = winutils::GetInClusterConfig(host);
  if (!config) {
    log::WithField("error", config.error())
        .Info("Unable to create in-cluster Kubernetes config, attemping environments instead");
    // In a HostProcess container KUBECONFIG is ignored, which leaves KUBERNETES_MASTER as the only
    // setting read from the environment here.
    const std::string kubeconfig = winutils::InHostProcessContainer(host) ? "" : host.env->Get("KUBECONFIG");
    config = winutils::BuildConfigFromFlags(host.env->Get("KUBERNETES_MASTER"), kubeconfig, host);
    if (!config) {
      log::WithField("error", config.error()).Error("Unable to create Kubernetes config.");
      return std::move(config).error();
    }
  }
  auto clients = platform::k8s::client::Clientset::New(*config);
  if (!clients) {
    log::WithField("error", clients.error()).Error("Unable to create Kubernetes client set.");
    return std::move(clients).error();
  }
  // The background context has no deadline and cannot be cancelled, so this call sets no time
  // limit of its own on the request.
  return (*clients)->Services(namespaceName).Get(Context::Background(), name);
}

Result<ParamValue> ServerListParam::Parse(std::string_view raw) const {
  constexpr std::string_view kServicePrefix = "k8s-service:";
  log::WithField("raw", raw).Info("ServerList");
  std::vector<ServerPort> servers;
  for (std::string_view piece : Split(raw, ",")) {
    const std::string_view entry = gofmt::TrimSpace(piece);
    // Blank pieces are skipped, so a trailing comma does no harm and blank input gives an empty
    // list.
    if (entry.empty()) {
      continue;
    }
    // The port is settled in three steps, later ones winning: 53, then the first port of a
    // service, then a port written in the entry.
    ServerPort server{.ip = {}, .port = 53};
    std::string_view portText;
    if (entry.starts_with(kServicePrefix)) {
      std::string_view name = entry.substr(kServicePrefix.size());
      std::string_view namespaceName = "kube-system";
      // The namespace is cut off before the port: "ns/svc:1053" gives "ns", then "svc" and "1053".
      // Without a slash, kube-system stays.
      if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
        namespaceName = name.substr(0, slash);
        name = name.substr(slash + 1);
      }
      if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        portText = name.substr(colon + 1);
        name = name.substr(0, colon);
      }
      auto service = getKubernetesService(namespaceName, name);
      // Skipping here also skips the port check below, so a bad port on an unreadable service is
      // not reported.
      if (!service) {
        log::Warnf("Couldn't get Kubernetes service '%v': %v", name, service.error());
        continue;
      }
      const std::string& clusterIP = service->spec.clusterIP;
      // A headless service has "None" for an address, which is no server either.
      if (clusterIP.empty() || clusterIP == platform::k8s::core::kClusterIPNone) {
        log::Warnf("Kubernetes service '%v' has no ClusterIP", name);
        continue;
      }
      server.ip = clusterIP;
      if (!service->spec.ports.empty()) {
        server.port = static_cast<uint16_t>(service->spec.ports.front().port);
      }
    } else {
      std::string_view address = entry;
      if (const size_t close = entry.find("]:"); close != std::string_view::npos) {
        // At 0, `close - 1` would wrap around to the largest size_t, so this case must return
        // before the substr call.
        if (close == 0) {
          return ParseFailed(piece, "malformed bracketed server address: \"]:\" without an address before it");
        }
        // The character before the address is taken to be the "[".
        address = entry.substr(1, close - 1);
        portText = entry.substr(close + 2);
      } else if (const size_t colon = entry.find(':');
                 colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon separates a port. With more, as in "fd00::10", the whole entry is
        // taken as an address.
        address = entry.substr(0, colon);
        portText = entry.substr(colon + 1);
      }
      if (!net::ParseIP(address)) {
        return ParseFailed(piece, "invalid server IP '" + std::string(address) + "'");
      }
      server.ip = std::string(address);
    }
    if (!portText.empty()) {
      auto port = ReadDecimal(portText);
      if (!port) {
        return ParseFailed(piece, "invalid port '" + std::string(portText) + "': " + port.error().Message());
      }
      // Must come before the narrowing cast, which would turn 99999 into 34463.
      if (*port < 0 || *port > 65535) {
        return ParseFailed(piece, gofmt::Sprintf("invalid port %d: should be between 0 and 65535", *port));
      }
      server.port = static_cast<uint16_t>(*port);
    }
    servers.push_back(std::move(server));
  }
  return ParamValue(std::move(servers));
}

std::string ServerListParam::SchemaDescription() const {
  return "Comma-delimited list of DNS servers. Each entry can be: `<IP address>`, an `<IP address>:<port>` (IPv6 "
         "addresses must be wrapped in square brackets), or, a Kubernetes service name "
         "`k8s-service:(namespace/)service-name`.";
}

}  // namespace nerova::tovak::config
