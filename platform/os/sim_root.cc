/*
 * Reads the simulation root from an Env, rejecting an empty value and trimming slashes.
 */
#include "platform/os/sim_root.h"

namespace nerova::platform::os {

Result<std::string> SimulationRoot(const Env& env) {
  std::string root = env.Get(kSimulationRootVariable);
  if (root.empty()) {
    return Error::New(std::string(kSimulationRootVariable) +
                      " is not set: it must name the folder holding the simulated host's state");
  }
  // Stopping at one character keeps the root: "//" becomes "/", not "".
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

}  // namespace nerova::platform::os
