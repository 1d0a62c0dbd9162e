/*
 * Builds the datastore client in two dependent steps, loading the configuration and then opening
 * the client with it, and ends the process at the first failure.
 */
#include "node/pkg/nerovaclient/nerovaclient.h"

#include "lib/apiconfig/load.h"
#include "node/pkg/state/state.h"
#include "platform/log/stream.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::node::nerovaclient {
namespace {

// The message on standard output, then the end of the process.
void Fail(std::string_view line) {
  (void)platform::log::StdoutWriter()->Write(line);
  // Nothing after this runs, so the line has to be written first.
  state::Exit(1);
}

}  // namespace

Client CreateClient(const platform::os::Env& env) {
  auto config = apiconfig::LoadClientConfig("", env);
  if (!config) {
    Fail(fmt::format("ERROR: Error loading datastore config: {}\n", config.error().Message()));
    return {};
  }
  auto client = clientv3::New(*config);
  if (!client) {
    Fail(fmt::format("ERROR: Error accessing the Nerova datastore: {}\n", client.error().Message()));
    return {};
  }
  // The configuration is moved out only now, after New has read it.
  return Client{.config = std::move(config).value(), .client = std::move(client).value()};
}

}  // namespace nerova::node::nerovaclient
