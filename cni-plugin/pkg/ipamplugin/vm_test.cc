// Launcher pods of KubeVirt virtual machines: detection, the persistence setting, the VM
// handle across restarts and migrations, and the DELs that clear and release it.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin::testing {
namespace {

using namespace std::chrono_literals;


// Launcher pods of the virtual machine "vm-a" (instance UID "vmi-a", machine UID "vm-uid-a").
class IpamVM : public IpamOps {
 protected:
  void SetUp() override {
    IpamOps::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedVM(false);
    ASSERT_TRUE(api_.Seed(kVMIs, {{"metadata",
                                   {{"name", "vm-a"},
                                    {"namespace", "ns1"},
                                    {"uid", "vmi-a"},
                                    {"ownerReferences", Json::array({Owner("VirtualMachine", "vm-a", "vm-uid-a")})}}},
                                  {"spec", Json::object()}}));
  }
  void SeedVM(bool deleting) {
    api_.Remove(kVMs, "ns1", "vm-a");
    Json meta = {{"name", "vm-a"}, {"namespace", "ns1"}, {"uid", "vm-uid-a"}};
    if (deleting) meta["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(api_.Seed(kVMs, {{"metadata", meta}, {"spec", Json::object()}}));
  }
  void SeedLauncher(const std::string& name, const std::string& migration = "") {
    Json labels = Json::object();
    if (!migration.empty()) labels["kubevirt.io/migrationJobUID"] = migration;
    SeedPod(name, Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), labels);
  }
  static constexpr std::string_view kHandle = "net1.vmi.ns1.vm-a";
};

// Only a pod whose name has the launcher prefix and whose controlling owner is an instance of
// the KubeVirt API counts; the others are ordinary, with no KubeVirt read.
TEST_F(IpamVM, DetectsOnlyControlledLauncherPods) {
  struct Case {
    std::string pod;
    Json owners;
    bool launcher;
  };
  const std::vector<Case> cases = {
      {"virt-launcher-a", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), true},
      {"virt-launcher-b", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", std::nullopt)}), false},
      {"virt-launcher-c", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", false)}), false},
      {"virt-launcher-d", Json::array({Owner("ReplicaSet", "vm-a", "vmi-a")}), false},
      {"virt-launcher-e", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", true, "other.io/v1")}), false},
      {"launcher-f", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), false},
  };
  auto conf = types::ParseNetConf(Conf());
  ASSERT_TRUE(conf) << conf.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pod);
    SeedPod(c.pod, c.owners);
    api_.ClearRequests();
    utils::WEPIdentifiers ids;
    ids.orchestrator = "k8s";
    ids.pod = c.pod;
    ids.namespaceName = "ns1";
    auto info = GetVMIInfoForPod(ctx_, ids, platform::log::WithFields({}), *conf);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->has_value(), c.launcher);
    bool readKubeVirt = false;
    for (const auto& r : api_.Requests()) readKubeVirt = readKubeVirt || r.path.find("kubevirt.io") != std::string::npos;
    EXPECT_EQ(readKubeVirt, c.launcher);
    if (c.launcher) {
      EXPECT_EQ((*info)->vmi->uid, "vmi-a");
      ASSERT_TRUE((*info)->vmi->vmOwner);
      EXPECT_EQ((*info)->vmi->vmOwner->metadata.uid, "vm-uid-a");
    }
  }
  // A launcher pod that is gone: the pod-not-found value itself.
  utils::WEPIdentifiers gone;
  gone.orchestrator = "k8s";
  gone.pod = "virt-launcher-gone";
  gone.namespaceName = "ns1";
  auto missing = GetVMIInfoForPod(ctx_, gone, platform::log::WithFields({}), *conf);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(PodNotFoundError()));
  auto pod = GetPod(ctx_, gone, platform::log::WithFields({}), *conf);
  ASSERT_FALSE(pod);
  EXPECT_TRUE(pod.error().SameAs(PodNotFoundError()));
}

// The setting is off only for the stored "Disabled".
TEST_F(IpamVM, PersistenceIsOffOnlyWhenDisabled) {
  EXPECT_TRUE(GetKubeVirtVMAddressPersistence(ctx_, *client_)) << "not set";
  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{
           {"Enabled", true}, {"disabled", true}, {"Disabled", false}, {"DISABLED", true}}) {
    SCOPED_TRACE(text);
    StoreIPAMConfig(true, text);
    EXPECT_EQ(GetKubeVirtVMAddressPersistence(ctx_, *client_), on);
  }
  ASSERT_FALSE(client_->IPAMConfiguration()->Delete(ctx_, "default", {}).error);
  EXPECT_TRUE(GetKubeVirtVMAddressPersistence(ctx_, *client_)) << "no configuration";
}

// A restart reuses the machine's addresses with routes and takes the active slot; a migration
// target gets them without routes in the alternate slot; DELs clear only their own slot, and
// the last DEL while the machine is being deleted releases the handle.
TEST_F(IpamVM, AddressesFollowTheMachineAcrossRestartAndMigration) {
  const std::string dual = R"({"type":"nerova-ipam","assign_ipv6":"true"})";
  SeedLauncher("virt-launcher-vm-a-1");
  auto first = AddOk(Args("c1", PodArgs("virt-launcher-vm-a-1"), Conf(dual)));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->ips.size(), 2u);
  const std::vector<std::string> held = ByHandle(std::string(kHandle));
  ASSERT_EQ(held.size(), 2u);
  const backend::model::AllocationAttribute a1 = Attr(held[0]);
  EXPECT_EQ(a1.activeOwnerAttrs->at("vmi-name"), "vm-a");
  EXPECT_EQ(a1.activeOwnerAttrs->at("vmi-uid"), "vmi-a");
  EXPECT_EQ(a1.activeOwnerAttrs->at("vm-uid"), "vm-uid-a");
  EXPECT_EQ(a1.activeOwnerAttrs->count("vmim-uid"), 0u);

  // Restart: a new launcher pod, the same addresses, with host routes.
  SeedLauncher("virt-launcher-vm-a-2");
  auto second = AddOk(Args("c2", PodArgs("virt-launcher-vm-a-2"), Conf(dual)));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->ips.size(), 2u);
  std::vector<std::string> reused;
  for (const auto& ip : second->ips) reused.push_back(ip.address.substr(0, ip.address.find('/')));
  EXPECT_EQ(reused, held);
  EXPECT_TRUE(second->ips[0].address.ends_with("/32") || second->ips[0].address.ends_with("/128"));
  ASSERT_EQ(second->routes.size(), 2u);
  EXPECT_EQ(second->routes[0].dst, second->ips[0].address);
  EXPECT_EQ(Attr(held[0]).activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");
  // The first pod's DEL owns no slot now: nothing changes.
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("virt-launcher-vm-a-1"), Conf(dual))));
  EXPECT_EQ(ByHandle(std::string(kHandle)), held);
  EXPECT_EQ(Attr(held[0]).activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");

  // Live migration: the target pod takes the alternate slot, without routes.
  SeedLauncher("virt-launcher-vm-a-3", "mig-1");
  auto target = AddOk(Args("c3", PodArgs("virt-launcher-vm-a-3"), Conf(dual)));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->ips.size(), 2u);
  EXPECT_TRUE(target->routes.empty());
  const backend::model::AllocationAttribute a3 = Attr(held[1]);
  ASSERT_TRUE(a3.alternateOwnerAttrs);
  EXPECT_EQ(a3.alternateOwnerAttrs->at("pod"), "virt-launcher-vm-a-3");
  EXPECT_EQ(a3.alternateOwnerAttrs->at("vmim-uid"), "mig-1");
  EXPECT_EQ(a3.activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");
  // The source's DEL clears the active slot; the addresses stay for the target.
  ASSERT_TRUE(Del(ctx_, Args("c2", PodArgs("virt-launcher-vm-a-2"), Conf(dual))));
  EXPECT_EQ(ByHandle(std::string(kHandle)), held);
  EXPECT_FALSE(Attr(held[0]).activeOwnerAttrs && !Attr(held[0]).activeOwnerAttrs->empty());
  EXPECT_EQ(Handles(), (std::set<std::string>{std::string(kHandle)}));

  // The machine is being deleted: the target's DEL, the last owner's, releases the handle.
  SeedVM(true);
  ASSERT_TRUE(Del(ctx_, Args("c3", PodArgs("virt-launcher-vm-a-3"), Conf(dual))));
  EXPECT_TRUE(ByHandle(std::string(kHandle)).empty());
  EXPECT_TRUE(Handles().empty());
}

// A migration target with persistence off is refused; a launcher pod with it off is an
// ordinary pod. A DEL whose VM handle never existed succeeds and also releases the sandbox's
// own handle, so an ADD made while persistence was off is not stranded.
TEST_F(IpamVM, PersistenceOffAndMissingHandles) {
  StoreIPAMConfig(true, "Disabled");
  SeedLauncher("virt-launcher-vm-a-t", "mig-2");
  auto refused = Add(ctx_, Args("t1", PodArgs("virt-launcher-vm-a-t")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "live migration target pod is not allowed when KubeVirtVMAddressPersistence is disabled");
  SeedLauncher("virt-launcher-vm-a-p");
  auto plain = AddOk(Args("p1", PodArgs("virt-launcher-vm-a-p")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(ByHandle("net1.p1").size(), 1u);
  EXPECT_EQ(Attr(ByHandle("net1.p1")[0]).activeOwnerAttrs->count("vmi-name"), 0u);

  // Persistence reads as on at DEL time: the VM handle does not exist, the DEL succeeds and
  // the sandbox handle goes too.
  StoreIPAMConfig(true);
  ASSERT_TRUE(Del(ctx_, Args("p1", PodArgs("virt-launcher-vm-a-p"))));
  EXPECT_TRUE(ByHandle("net1.p1").empty());
  ASSERT_TRUE(Del(ctx_, Args("p1", PodArgs("virt-launcher-vm-a-p")))) << "and again";
  EXPECT_TRUE(Handles().empty());

  // A launcher pod that is gone: DEL succeeds and releases nothing.
  ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.206.1"),
                                               .handleID = std::string("net1.g1"),
                                               .hostname = "node-1"}));
  ASSERT_TRUE(Del(ctx_, Args("g1", PodArgs("virt-launcher-vm-a-gone"))));
  EXPECT_EQ(ByHandle("net1.g1"), std::vector<std::string>{"10.65.206.1"});
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "net1.g1"));
}

// With the sandbox's lookups in the request, the pod and its namespace are not read again.
TEST_F(IpamVM, SandboxLookupsSpareThePodAndNamespaceReads) {
  SeedLauncher("virt-launcher-vm-a-l");
  auto pod = std::make_shared<platform::k8s::core::Pod>();
  pod->metadata.name = "virt-launcher-vm-a-l";
  pod->metadata.namespaceName = "ns1";
  pod->metadata.ownerReferences.push_back(
      {.apiVersion = "kubevirt.io/v1", .kind = "VirtualMachineInstance", .name = "vm-a", .uid = "vmi-a",
       .controller = true});
  auto ns = std::make_shared<platform::k8s::core::Namespace>();
  ns->metadata.name = "ns1";
  const Context withLookups =
      utils::WithSandboxLookups(ctx_, {.nerovaClient = client_, .pod = pod, .namespaceObject = ns});
  api_.ClearRequests();
  auto result = AddOk(Args("l1", PodArgs("virt-launcher-vm-a-l")), withLookups);
  ASSERT_TRUE(result) << result.error();
  for (const auto& r : api_.Requests()) {
    EXPECT_EQ(r.path.find("/pods/"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("/namespaces/ns1"), r.path.find("/namespaces/ns1/")) << r.path;
  }
  EXPECT_EQ(ByHandle(std::string(kHandle)).size(), 1u);
  SeedVM(true);
  ASSERT_TRUE(Del(ctx_, Args("l1", PodArgs("virt-launcher-vm-a-l"))));
  EXPECT_TRUE(Handles().empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin::testing
