/*
 * Fills the unset members of a Host with the process's own services, and turns the end of the
 * process into an error that callers can recognise and pass up.
 */
#include "node/pkg/startup/host.h"

#include "node/pkg/state/state.h"
#include "platform/k8s/client/clientset.h"

namespace nerova::node::startup {

// Works on a copy and keeps what is set, so resolving a resolved Host changes nothing and each
// entry point may do it.
Host Host::Resolved() const {
  Host out = *this;
  if (out.env == nullptr) {
    out.env = &platform::os::ProcessEnv();
  }
  if (out.clock == nullptr) {
    out.clock = &stdx::clock::RealClock();
  }
  if (!out.enumeration) {
    out.enumeration = autodetect::HostEnumeration();
  }
  if (!out.newClientset) {
    out.newClientset = [](const platform::k8s::rest::RestConfig& config, std::chrono::milliseconds requestTimeout) {
      return platform::k8s::client::Clientset::New(config, {.curl = {.requestTimeout = requestTimeout}});
    };
  }
  if (!out.ensureVXLANTunnelAddr) {
    out.ensureVXLANTunnelAddr = DefaultEnsureVXLANTunnelAddr;
  }
  if (!out.readiness) {
    out.readiness = [](const health::Checks& checks) { return health::RunOutput(checks); };
  }
  return out;
}

Error Terminate() {
  state::Terminate();
  return Error::Make<TerminatedError>();
}

bool IsTerminated(const Error& err) { return errors::As<TerminatedError>(err) != nullptr; }

}  // namespace nerova::node::startup
