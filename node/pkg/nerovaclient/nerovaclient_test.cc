#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::node::nerovaclient {
namespace {

using tests::ProcessResult;

ProcessResult CreateClientWith(std::vector<std::string> env) {
  // Nothing of the test's own environment chooses the datastore: the settings the test does not
  // give are set empty under their NEROVA_ names, which take precedence over the plain ones.
  for (const char* name : {"NEROVA_DATASTORE_TYPE", "NEROVA_KUBECONFIG", "NEROVA_ETCD_ENDPOINTS",
                           "NEROVA_K8S_API_ENDPOINT"}) {
    bool given = false;
    for (const std::string& entry : env) {
      given = given || entry.starts_with(std::string(name) + "=");
    }
    if (!given) {
      env.push_back(std::string(name) + "=");
    }
  }
  auto run = tests::RunProcess({NEROVA_CREATE_CLIENT_CHILD}, {.env = env});
  EXPECT_TRUE(run) << run.error();
  return run ? *run : ProcessResult{};
}

// A configuration that does not load, and one whose datastore cannot be reached, each end the
// process with 1 after their "ERROR: " line on standard output; a good one gives the client.
TEST(CreateClient, FailuresEndTheProcessWithTheirLine) {
  tests::TempDir dir;
  ProcessResult badValue = CreateClientWith({"NEROVA_K8S_INSECURE_SKIP_TLS_VERIFY=maybe"});
  EXPECT_EQ(badValue.exitCode, 1);
  EXPECT_TRUE(badValue.out.starts_with("ERROR: Error loading datastore config: ")) << badValue.out;
  EXPECT_NE(badValue.out.find("K8S_INSECURE_SKIP_TLS_VERIFY"), std::string::npos) << badValue.out;
  EXPECT_TRUE(badValue.out.ends_with("\n")) << badValue.out;
  EXPECT_EQ(std::count(badValue.out.begin(), badValue.out.end(), '\n'), 1) << badValue.out;

  ProcessResult unreachable =
      CreateClientWith({"NEROVA_DATASTORE_TYPE=kubernetes", "NEROVA_KUBECONFIG=" + (dir / "no-such-kubeconfig").string()});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_TRUE(unreachable.out.starts_with("ERROR: Error accessing the Nerova datastore: ")) << unreachable.out;
  EXPECT_TRUE(unreachable.out.ends_with("\n")) << unreachable.out;

  tests::k8s_apiserver::ApiServer server;
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  const std::string kubeconfig = dir.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url)).string();
  ProcessResult good = CreateClientWith({"NEROVA_DATASTORE_TYPE=kubernetes", "NEROVA_KUBECONFIG=" + kubeconfig});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_EQ(good.out, "datastore kubernetes\n");
}

}  // namespace
}  // namespace nerova::node::nerovaclient
