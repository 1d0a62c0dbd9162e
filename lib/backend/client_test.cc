// The backend factory: which type builds which backend, and whose errors come back.

#include "lib/backend/client.h"

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/k8s/kube_client.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::backend {
namespace {

// Sets nothing but the type, so a test adds just the settings its backend needs.
apiconfig::NerovaAPIConfig Config(std::string type) {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::move(type);
  return config;
}

TEST(BackendFactory, KubernetesTypeBuildsTheKubernetesBackend) {
  tests::k8s_apiserver::ApiServer server;
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  tests::TempDir dir;
  // The current context x joins cluster c, which points at the test API server, with user u, who
  // has no credentials.
  const auto kubeconfig = dir.Write("kubeconfig", "apiVersion: v1\nkind: Config\n"
                                                  "clusters: [{name: c, cluster: {server: \"" + *url + "\"}}]\n"
                                                  "users: [{name: u, user: {}}]\n"
                                                  "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
                                                  "current-context: x\n");
  apiconfig::NerovaAPIConfig config = Config("kubernetes");
  config.spec.kubeConfig.kubeconfig = kubeconfig.string();
  auto backend = NewClient(config);
  ASSERT_TRUE(backend) << backend.error();
  // NewClient returns the common interface, so a cast to the concrete type is needed to tell which
  // backend was built.
  EXPECT_NE(dynamic_cast<k8s::KubeClient*>(backend->get()), nullptr);
}

TEST(BackendFactory, OtherTypesAreUnknown) {
  // Wrong case, the empty type and the near miss "etcd" must each fail: there is no folding and no
  // default.
  for (std::string type : {"Kubernetes", "", "etcd", "ETCDV3"}) {
    auto backend = NewClient(Config(type));
    ASSERT_FALSE(backend) << type;
    EXPECT_EQ(backend.error().Message(), "unknown datastore type: " + type);
  }
}

// The etcd constructor's own error, not the factory's, and no look-up or connection is made.
TEST(BackendFactory, EtcdConstructorErrorsPassThrough) {
  apiconfig::NerovaAPIConfig config = Config("etcdv3");
  // Setting both options trips the first check of NewEtcdV3Client, ahead of the endpoint split,
  // the look-up and the connection, so the test needs no server.
  config.spec.etcdConfig.etcdEndpoints = "http://127.0.0.1:1";
  config.spec.etcdConfig.etcdDiscoverySrv = "example.test";
  auto backend = NewClient(config);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().Message(),
            "multiple discovery or bootstrap options specified, use either \"etcdEndpoints\" or \"etcdDiscoverySrv\"");
}

}  // namespace
}  // namespace nerova::backend
