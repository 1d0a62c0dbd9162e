#pragma once
// platform/hns/forwarding_runner.h: PowerShell's forwarding command carried out on a simulated
// host.
//
//   SimulatedForwardingRunner runner(sim->Host(), windows::DefaultPowershellRunner());
//   // "Set-NetIPInterface -ifIndex 12 -AddressFamily IPv4 -Forwarding Enabled" now marks
//   // interface 12 of the simulated host; every other script goes to the wrapped runner.

#include "platform/hns/api.h"
#include "platform/os/process.h"

#include <string>
#include <vector>

namespace nerova::platform::hns {

/// A PowerShell runner that enables IPv4 forwarding on host's interfaces for the one script
/// that asks for it, and passes every other run to next. Both must outlive it.
class SimulatedForwardingRunner final : public os::ProcessRunner {
 public:
  SimulatedForwardingRunner(HostInterfaces& host, os::ProcessRunner& next) : host_(host), next_(next) {}

  // os::ProcessRunner
  /// The script is the arguments after "-NoProfile" and "-NonInteractive", joined by blanks.
  /// "Set-NetIPInterface -ifIndex <n> -AddressFamily IPv4 -Forwarding Enabled" (names and
  /// values in any letter case) exits 0 once the interface is marked, or 1 with the reason on
  /// standard error, as PowerShell reports a failed cmdlet.
  Result<os::ProcessResult> Run(const Context& ctx, const std::string& absPath,
                                const std::vector<std::string>& args) override;

 private:
  HostInterfaces& host_;
  os::ProcessRunner& next_;
};

}  // namespace nerova::platform::hns
