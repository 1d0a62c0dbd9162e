// node/pkg/nerovaclient/create_client_child_testing.cc: a process that builds the node commands'
// datastore client from its environment, for the tests that run CreateClient as users meet it.
// On success it prints the datastore type and ends with 0.

#include "node/pkg/nerovaclient/nerovaclient.h"

#include <cstdio>

int main() {
  auto built = nerova::node::nerovaclient::CreateClient();
  std::printf("datastore %s\n", built.config.spec.datastoreType.c_str());
  return built.client != nullptr ? 0 : 2;
}
