// The backend contract on the IPAM keys, run on the Kubernetes backend over the test API server's
// HTTP face in both backing groups.

#include "lib/backend/k8s/kube_client.h"

#include "lib/backend/api/client.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/backend/ipam_conformance.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s {
namespace {

namespace client = platform::k8s::client;
using tests::backend::IPAMBackendConformance;
using tests::backend::IPAMConformanceBackend;
using tests::k8s_apiserver::ApiServer;

// A backend over a test API server of its own, which lives as long as the backend.
struct ServedBackend {
  ApiServer server;
  std::unique_ptr<KubeClient> backend;
};

Result<api::ClientSharedPtr> NewServedBackend(BackingAPIGroup group, std::string apiGroup, std::string version) {
  auto served = std::make_shared<ServedBackend>();
  NEROVA_TRY(std::string url, served->server.StartHttp());
  platform::k8s::rest::RestConfig config;
  config.host = url;
  NEROVA_TRY(std::shared_ptr<client::Clientset> clients, client::Clientset::New(config, {.qps = 0}));
  NEROVA_TRY(served->backend, NewWithOptions(clients, clients->RestFor(apiGroup, version), group, false));
  api::Client* backend = served->backend.get();
  return api::ClientSharedPtr(std::move(served), backend);
}

INSTANTIATE_TEST_SUITE_P(
    Kubernetes, IPAMBackendConformance,
    ::testing::Values(
        IPAMConformanceBackend{.name = "kubernetes_crd_group",
                               .datastore = tests::backend::Datastore::kKubernetes,
                               .make = [] { return NewServedBackend(BackingAPIGroup::V1(), "crd.nerova.dev", "v1"); }},
        IPAMConformanceBackend{.name = "kubernetes_primary_group",
                               .datastore = tests::backend::Datastore::kKubernetes,
                               .make = [] { return NewServedBackend(BackingAPIGroup::V3(), "nerova.dev", "v3"); }}),
    tests::backend::ConformanceName);

}  // namespace
}  // namespace nerova::backend::k8s
