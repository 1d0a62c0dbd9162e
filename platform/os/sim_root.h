#pragma once
// platform/os/sim_root.h: the folder under which every simulated host facility (HNS, the
// registry, named mutexes) keeps its files, so that separate processes on one test host see
// one shared state.
//
//   NEROVA_TRY(const std::string root, SimulationRoot(ProcessEnv()));
//   const std::string locks = root + "/locks";

#include "platform/os/env.h"

#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>

namespace nerova::platform::os {

/// The environment variable naming the simulation root folder.
inline constexpr std::string_view kSimulationRootVariable = "NEROVA_SIM_ROOT";

/// The simulation root folder named by NEROVA_SIM_ROOT in env, without trailing slashes.
/// An error naming the variable when it is unset or empty. The folder is not checked or
/// created here.
Result<std::string> SimulationRoot(const Env& env);

}  // namespace nerova::platform::os
