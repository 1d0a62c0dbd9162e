#pragma once
// node/pkg/nerovaclient/nerovaclient.h: the datastore client every node command builds.
//
//   auto [config, client] = CreateClient();   // does not return when either cannot be built

#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "platform/os/env.h"

namespace nerova::node::nerovaclient {

/// The datastore client configuration and the resource client built from it.
struct Client {
  apiconfig::NerovaAPIConfig config;
  clientv3::InterfacePtr client;
};

/// The configuration from the environment (LoadClientConfig with no file) and the resource
/// client over it. When either fails, writes "ERROR: Error loading datastore config: %s\n" or
/// "ERROR: Error accessing the Nerova datastore: %s\n" to standard output and ends the process
/// with 1 (through node::state::Exit); it never returns then.
Client CreateClient(const platform::os::Env& env = platform::os::ProcessEnv());

}  // namespace nerova::node::nerovaclient
