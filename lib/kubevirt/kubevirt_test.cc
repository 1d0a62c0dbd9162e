// The launcher-pod look-up against the test Kubernetes API server.

#include "lib/kubevirt/kubevirt.h"

#include "lib/std/errors/errors.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nerova::kubevirt {
namespace {

using tests::k8s_apiserver::Json;
namespace kv = k8s::kubevirt;

// Both kinds are seeded under the group and version that Owner writes into its apiVersion, so
// owner references and stored objects belong to the same API.
const tests::k8s_apiserver::ResourceId kVMIs{"kubevirt.io", "v1", "virtualmachineinstances"};
const tests::k8s_apiserver::ResourceId kVMs{"kubevirt.io", "v1", "virtualmachines"};

// An unset controller leaves the key out altogether, which keeps the absent flag distinct from an
// explicit false.
Json Owner(std::string kind, std::string name, std::string uid, std::optional<bool> controller) {
  Json ref = {{"apiVersion", "kubevirt.io/v1"}, {"kind", kind}, {"name", name}, {"uid", uid}};
  if (controller) ref["controller"] = *controller;
  return ref;
}

// The pod exists only in memory and is not seeded into the server. Its fixed namespace and name
// reappear in the expected text of the missing-UID error, so they must change together.
k8s::core::Pod Pod(Json owners, std::map<std::string, std::string> labels = {}) {
  k8s::core::Pod pod;
  pod.metadata.name = "virt-launcher-vm1-abcde";
  pod.metadata.namespaceName = "ns1";
  for (const auto& [k, v] : labels) pod.metadata.labels[k] = v;
  // The controller key is tested with contains before it is read, because indexing a const JSON
  // object with a missing key is undefined. The other four keys are read unchecked, so owners has
  // to come from Owner.
  for (const Json& o : owners) {
    pod.metadata.ownerReferences.push_back({.apiVersion = o["apiVersion"], .kind = o["kind"], .name = o["name"],
                                            .uid = o["uid"],
                                            .controller = o.contains("controller")
                                                              ? std::optional<bool>(o["controller"].get<bool>())
                                                              : std::nullopt});
  }
  return pod;
}

class KubeVirtLookup : public ::testing::Test {
 protected:
  // The server starts first because the client's configuration needs its URL. A failed assertion
  // here keeps the test body from running with a null client_.
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    k8s::rest::RestConfig config;
    config.host = *url;
    auto client = NewVirtClient(config);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  // A failed assertion ends only this helper, not the calling test. Without owners the instance is
  // stored with an empty ownerReferences array.
  void SeedVMI(std::string name, std::string uid, Json owners = Json::array()) {
    Json vmi = {{"metadata", {{"name", name}, {"namespace", "ns1"}, {"uid", uid}, {"ownerReferences", owners}}},
                {"spec", Json::object()}};
    ASSERT_TRUE(server_.Seed(kVMIs, vmi));
  }
  void SeedVM(std::string name) {
    ASSERT_TRUE(server_.Seed(kVMs, {{"metadata", {{"name", name}, {"namespace", "ns1"}, {"uid", "vm-uid"}}}}));
  }

  // Declared before client_ so that it is destroyed after it: the client never outlives the server
  // it talks to.
  tests::k8s_apiserver::ApiServer server_;
  std::shared_ptr<VirtClientInterface> client_;
};

TEST_F(KubeVirtLookup, LauncherPodsAndTheirInstances) {
  SeedVM("vm1");
  SeedVMI("vm1", "vmi-uid", Json::array({Owner("VirtualMachine", "vm1", "vm-uid", true)}));
  SeedVMI("bare", "bare-uid");
  // No machine called "gone" is seeded, so the instance itself is found and only the look-up of
  // its owner can fail.
  SeedVMI("orphan", "orphan-uid", Json::array({Owner("VirtualMachine", "gone", "x", true)}));

  struct Case {
    std::string name;
    Json owners;
    // Empty both for a pod that is no launcher and for an instance without a machine; the launcher
    // flag tells the two apart.
    std::optional<std::string> vm;  // the instance's owner, when a launcher pod
    // When set, the look-up must fail with exactly this message, and vm and launcher are not
    // consulted.
    std::string error{};
    bool launcher = true;
  };
  const std::vector<Case> cases = {
      {"a launcher pod", Json::array({Owner("VirtualMachineInstance", "vm1", "vmi-uid", true)}), "vm1"},
      {"controller flag false", Json::array({Owner("VirtualMachineInstance", "vm1", "vmi-uid", false)}), {}, "", false},
      {"controller flag absent", Json::array({Owner("VirtualMachineInstance", "vm1", "vmi-uid", std::nullopt)}), {}, "",
       false},
      {"another kind", Json::array({Owner("VirtualMachine", "vm1", "vm-uid", true)}), {}, "", false},
      {"no owner", Json::array(), {}, "", false},
      {"an instance without a virtual machine", Json::array({Owner("VirtualMachineInstance", "bare", "bare-uid", true)}),
       std::nullopt},
      {"recreated under the same name", Json::array({Owner("VirtualMachineInstance", "vm1", "old-uid", true)}), {},
       "VMI UID mismatch: pod ownerReference has old-uid but VMI resource has vmi-uid"},
      {"no UID", Json::array({Owner("VirtualMachineInstance", "vm1", "", true)}), {},
       R"(pod ns1/virt-launcher-vm1-abcde has invalid VMI ownerReference: name="vm1" uid="")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pod carries the migration label, including those that are not launchers, so the label
    // alone must not yield an instance.
    const k8s::core::Pod pod = Pod(c.owners, {{std::string(kv::kLabelMigrationJobUID), "job-7"}});
    Result<std::optional<PodVMIInfo>> info = GetPodVMIInfo(&pod, *client_);
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->has_value(), c.launcher);
    // The optional is empty here, so the dereferences below would be undefined.
    if (!c.launcher) continue;
    EXPECT_EQ((*info)->migrationJobUID, "job-7");
    EXPECT_EQ((*info)->vmi->namespaceName, "ns1");
    EXPECT_EQ((*info)->vmi->vmOwner.has_value(), c.vm.has_value());
    if (c.vm) {
      EXPECT_EQ((*info)->vmi->vmOwner->metadata.name, *c.vm);
    }
  }

  EXPECT_EQ(GetPodVMIInfo(nullptr, *client_).value(), std::nullopt) << "no pod";

  // An instance whose virtual machine is gone: the not-found error, wrapped.
  const k8s::core::Pod orphan = Pod(Json::array({Owner("VirtualMachineInstance", "orphan", "orphan-uid", true)}));
  // The pod's "orphan-uid" equals the seeded UID, so a UID mismatch cannot be the cause of this
  // failure.
  Result<std::optional<PodVMIInfo>> failed = GetPodVMIInfo(&orphan, *client_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to query VMI resource ns1/orphan: ")) << failed.error();
  // The message prefix alone would not prove this: the wrapping has to keep the cause recognisable
  // to callers that treat not-found separately.
  EXPECT_TRUE(k8s::client::IsNotFound(failed.error())) << failed.error();
}

}  // namespace
}  // namespace nerova::kubevirt
