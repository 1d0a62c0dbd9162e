#pragma once
// node/pkg/health/health.h: the node's liveness and readiness checks, run once.
//
//   Addresses     the policy agent's health addresses, from TOVAK_HEALTHHOST and
//                 TOVAK_HEALTHPORT, computed once (the command entry asks at process start)
//   RunOutput     runs the selected checks side by side; the first failure, or nothing
//   Run           RunOutput, then the failure line on standard output and exit 1, or exit 0
//
//   auto done = RunOutput({.birdReady = true, .tovakLive = true, .thresholdTime = 30s});
//
// The checks: the agent's "/liveness" and "/readiness" over HTTP (bounded by the threshold
// through one context), "sv status" of the confd and bird services with "birdcl show status"
// (each unbounded), and the BGP sessions and graceful restart of a daemon through its control
// socket, judged by the age of the fixed node name file. Paths come from the node's fixed
// paths (node/pkg/state).

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/os/process.h"

#include <chrono>
#include <string>

namespace nerova::node::health {

/// Which checks run, in the health command's order.
struct Checks {
  bool birdReady = false;
  bool bird6Ready = false;
  bool tovakReady = false;
  bool tovakLive = false;
  bool birdLive = false;
  bool bird6Live = false;
  std::chrono::nanoseconds thresholdTime = std::chrono::seconds(30);
};

/// The agent's plain-HTTP health addresses.
struct HealthAddresses {
  std::string readiness;
  std::string liveness;
};

/// The addresses from env: host TOVAK_HEALTHHOST (else "localhost", in brackets when it holds
/// ":"), port TOVAK_HEALTHPORT (else "9099"); a port that is not a decimal integer is the
/// error "Failed to parse value for port %q".
Result<HealthAddresses> ReadHealthAddresses(const platform::os::Env& env);
/// The process's addresses, read from its environment on the first call; a bad port there
/// logs the error at fatal level, ending the process with 1.
const HealthAddresses& Addresses();

/// Runs the selected checks and returns the first failure recorded, or nothing.
Result<void> RunOutput(const Checks& checks);
/// RunOutput with the addresses and a process runner of the caller's.
Result<void> RunOutput(const Checks& checks, const HealthAddresses& addresses, platform::os::ProcessRunner& runner);
/// Runs the checks and ends the process: 0 on success, else 1 after the failure and "\n" on
/// standard output.
[[noreturn]] void Run(const Checks& checks);

/// One GET of address under ctx: statuses 200 to 399 pass, others fail with
/// "<probe> probe reporting <status>".
Result<void> CheckTovakHealth(const Context& ctx, const std::string& address, const std::string& probe);

}  // namespace nerova::node::health
