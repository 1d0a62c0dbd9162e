#pragma once
// tovak/config/config_testing.h: records for this folder's tests.
//
//   Config config = testing::NewTestConfig();   // defaults, on a host named "node-1"

#include "platform/os/env.h"
#include "platform/os/hostname.h"
#include "tovak/config/config.h"

#include <string>

namespace nerova::tovak::config::testing {

/// A record at its defaults whose host reports the name " Node-1\n".
inline Config NewTestConfig() {
  static const platform::os::FakeHostName host(std::string(" Node-1\n"));
  static const platform::os::FakeEnv env;
  return New({.hostName = &host, .env = &env});
}

}  // namespace nerova::tovak::config::testing
