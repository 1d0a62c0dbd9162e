#pragma once
// vunda/pkg/syncclientutils/syncclientutils.h: starting a fan-out cache client from the
// environment, for the components that otherwise run a local syncer.
//
//   VundaConfig config = ReadVundaConfig({"TOVAK_", "NEROVA_"});
//   if (!MustStartSyncerClientIfVundaConfigured(config, "tunnel-ip-allocation", version, nodeName,
//                                               "tunnel-ip-allocation " + version, consumer)) {
//     ... run the local watcher syncer ...
//   }
//
// Each setting is the variable <prefix>VUNDA<FIELD> of the first prefix whose value is neither
// empty nor "none". Once a client has been started the process lives on it: every later failure
// is logged at fatal level and ends the process.

#include "lib/backend/api/syncer.h"
#include "lib/winutils/winutils.h"
#include "platform/os/env.h"

#include <chrono>
#include <string>
#include <vector>

namespace nerova::vunda::syncclientutils {

struct VundaConfig {
  /// A fixed server address, host and port joined by a colon.
  std::string addr{};
  /// The fan-out cache service's name, for EndpointSlice discovery.
  std::string k8sServiceName{};
  /// Its namespace; "kube-system" when no variable sets it.
  std::string k8sNamespace{};
  /// Zero (also for a value that does not parse) leaves the client's default.
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  /// Paths, re-rooted into the sandbox of a HostProcess container.
  std::string keyFile{};
  std::string certFile{};
  std::string caFile{};
  /// Required server common name and URI subject alternative name.
  std::string cn{};
  std::string uriSAN{};
};

/// The settings under the prefixes, in priority order. A duration is a decimal number of
/// seconds, possibly fractional; one that does not parse, is not finite or does not fit in
/// signed 64-bit nanoseconds is logged as "Invalid float" and left at zero.
VundaConfig ReadVundaConfig(const std::vector<std::string>& prefixes, const winutils::Host& host = {});

/// False when neither an address nor a service name is configured (nothing is started and
/// Kubernetes is not asked). Otherwise starts a client behind a de-duplicating buffer (callbacks
/// themselves when they already are one) and returns true; discovery and connection failures,
/// then and later, end the process. callbacks must live as long as the process.
bool MustStartSyncerClientIfVundaConfigured(const VundaConfig& config, const std::string& syncerType,
                                            const std::string& myVersion, const std::string& myHostname,
                                            const std::string& myInfo, backend::api::SyncerCallbacks& callbacks);

}  // namespace nerova::vunda::syncclientutils
