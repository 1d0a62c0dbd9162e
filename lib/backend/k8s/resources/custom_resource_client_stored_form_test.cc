// The custom-resource clients against the test API server's HTTP face, through curl: the stored
// form as kubectl reads it, and the controllers configuration's sync labels.

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/resources/custom_resource_client_testing.h"
#include "lib/backend/k8s/resources/groups_testing.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace v3 = ::nerova::api;
using tests::k8s_apiserver::Json;
using namespace testing;
namespace meta = platform::k8s::meta;

// The object at path as kubectl reads it, or nullopt when kubectl fails.
std::optional<Json> KubectlGetRaw(const std::string& url, const std::string& path) {
  // HOME, the cache directory and an emptied KUBECONFIG keep the user's own kubectl settings and
  // cached discovery data out of the run, so the server is the one named in url.
  tests::TempDir home;
  auto run = tests::RunProcess({"kubectl", "--server=" + url, "--cache-dir=" + (home / "cache").string(), "get",
                                "--raw", path},
                               {.env = {"HOME=" + home.Path().string(), "KUBECONFIG="}, .timeout = 60s});
  // The message comes from kubectl's stderr when it ran and failed, and from the result's own
  // error when there was no run to report. ADD_FAILURE does not leave the function, so the caller
  // still has to check the returned optional before using it.
  if (!run || run->exitCode != 0) {
    ADD_FAILURE() << "kubectl get --raw " << path << ": " << (run ? run->err : run.error().Message());
    return std::nullopt;
  }
  return Json::parse(run->out);
}

bool HaveKubectl() {
  // With --client kubectl prints its own version without asking a server, so this only shows that
  // the binary is there and starts.
  auto version = tests::RunProcess({"kubectl", "version", "--client"});
  return version && version->exitCode == 0;
}

// What the CRD group stores, read by kubectl: own labels only, the converted UID, the metadata
// JSON byte for byte; the client reads the resource back as it was written.
TEST_F(CustomResourceClientCalls, StoredFormReadByKubectl) {
  NEROVA_REQUIRE(HaveKubectl(), "kubectl", "kubernetes-client");
  K8sResourceClientPtr policies = NewNetworkPolicyClient(Rest(kV1), kV1.backing);
  // The metadata mixes what the CRD group keeps natively with what it does not: "app" and "note"
  // have foreign keys, the other labels and annotations use the project's domains. Of the two
  // owners, one is a v3 resource whose reference has to be rewritten and one is a core object that
  // must pass through unchanged.
  v3::NetworkPolicy policy = Record<v3::NetworkPolicy>(
      "NetworkPolicy",
      {.name = "allow",
       .namespaceName = "ns1",
       .labels = {{"app", "web"}, {"nerova.dev/tier", "gold"}, {"cni.nerova.dev/x", "1"}},
       .annotations = {{"note", "n"}, {"installer.nerova.io/rev", "3"}},
       .ownerReferences = {{.apiVersion = "nerova.dev/v3", .kind = "Tier", .name = "t", .uid = std::string(kUID)},
                           {.apiVersion = "v1", .kind = "Namespace", .name = "ns1", .uid = "abc"}}});
  policy.spec.tier = "default";
  model::KVPair kv = Pair("NetworkPolicy", policy);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, policies->Create(ctx_, kv));

  const auto raw = KubectlGetRaw(url_, "/apis/crd.nerova.dev/v1/namespaces/ns1/networkpolicies/allow");
  ASSERT_TRUE(raw);
  const Json& metadata = (*raw)["metadata"];
  EXPECT_EQ(metadata["labels"], (Json{{"cni.nerova.dev/x", "1"}, {"nerova.dev/tier", "gold"}}));
  // The same function turns the UID the client reports back into the stored one; ExerciseKind
  // applies it the other way, from stored to reported.
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string storedUID, conversion::ConvertUID(created.value.Get<v3::NetworkPolicy>()->metadata.uid));
  EXPECT_EQ(metadata["uid"], storedUID);
  EXPECT_FALSE(metadata.contains("ownerReferences"));
  // The two are the installer annotation and the JSON one. "note" must not appear here, since it
  // is kept only inside the JSON.
  ASSERT_EQ(metadata["annotations"].size(), 2u) << metadata.dump();
  EXPECT_EQ(metadata["annotations"]["installer.nerova.io/rev"], "3");
  // The JSON holds the full label and annotation sets with their keys sorted, but no namespace,
  // UID or revision. The Tier owner moves to crd.nerova.dev/v1 and its UID 01020304-... becomes
  // 8040c020-..., while the Namespace owner keeps "abc".
  EXPECT_EQ(metadata["annotations"]["nerova.dev/metadata"],
            R"({"name":"allow","creationTimestamp":null,)"
            R"("labels":{"app":"web","cni.nerova.dev/x":"1","nerova.dev/tier":"gold"},)"
            R"("annotations":{"installer.nerova.io/rev":"3","note":"n"},)"
            R"("ownerReferences":[{"apiVersion":"crd.nerova.dev/v1","kind":"Tier","name":"t",)"
            R"("uid":"8040c020-a060-4710-8950-d030b070f008"},)"
            R"({"apiVersion":"v1","kind":"Namespace","name":"ns1","uid":"abc"}]})");
  EXPECT_EQ((*raw)["apiVersion"], "crd.nerova.dev/v1");

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, policies->Get(ctx_, kv.key, ""));
  const v3::NetworkPolicy& back = *read.value.Get<v3::NetworkPolicy>();
  // Only the three fields the server assigns are taken from the object read back. All the rest,
  // including the foreign label and the Tier owner's original version and UID, must equal what the
  // test wrote.
  meta::ObjectMeta want = policy.metadata;
  want.uid = back.metadata.uid;
  want.resourceVersion = read.revision;
  want.creationTimestamp = back.metadata.creationTimestamp;
  EXPECT_FALSE(want.creationTimestamp.IsZero()) << "the stored time fills in the JSON's null";
  EXPECT_EQ(back.metadata, want);
  EXPECT_EQ(back.spec, policy.spec);
}

// Node label syncing cannot be turned off on this datastore: refused before any request.
TEST_F(CustomResourceClientCalls, KubeControllersConfigurationSyncLabels) {
  K8sResourceClientPtr configs = NewKubeControllersConfigClient(Rest(kV1), kV1.backing);
  // An absent value leaves the node controller unset instead of setting an empty string. The name
  // follows the value, giving "with-Enabled" and "without", so the two creates below do not
  // collide.
  auto config = [](std::optional<std::string> syncLabels) {
    v3::KubeControllersConfiguration kcc = Record<v3::KubeControllersConfiguration>(
        "KubeControllersConfiguration", {.name = syncLabels ? "with-" + *syncLabels : "without"});
    if (syncLabels) {
      kcc.spec.controllers.node = v3::NodeControllerConfig{.syncLabels = *syncLabels};
    }
    return Pair("KubeControllersConfiguration", kcc);
  };
  for (std::optional<std::string> allowed : {std::optional<std::string>("Enabled"), std::optional<std::string>()}) {
    model::KVPair kv = config(allowed);
    EXPECT_OK(configs->Create(ctx_, kv));
  }
  // Drops the two successful creates from the log, so that the empty log at the end speaks for the
  // refused writes alone.
  server_.ClearRequests();
  model::KVPair disabled = config("Disabled");
  // Both writes get the same pair, and no object named "with-Disabled" exists. Update must still
  // answer with the validation message and not with a missing resource, which shows that the check
  // comes before any lookup.
  for (auto write : {&K8sResourceClient::Create, &K8sResourceClient::Update}) {
    auto refused = (configs.get()->*write)(ctx_, disabled);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid SyncLabels value");
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
