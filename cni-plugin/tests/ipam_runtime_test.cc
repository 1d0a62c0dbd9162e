// The IPAM plugin as a runtime and a delegating plugin run it, through the Go CNI library:
// its VERSION answer, its ADD results read with the library's result types at each version,
// its DEL repeated.

#include "cni-plugin/tests/cluster_testing.h"

#include "tests/support/results.h"

#include <gmock/gmock.h>

namespace nerova::cni_plugin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

class IpamRuntime : public Cluster {};

TEST_P(IpamRuntime, AtEachVersionTheLibraryReadsTheAddResultAndDeletesTwice) {
  for (size_t i = 0; i < Versions().size(); ++i) {
    const std::string& version = Versions()[i];
    SCOPED_TRACE("cniVersion " + version);
    const std::string container = "ipam-" + std::to_string(i);
    const std::string pod = "web-" + std::to_string(i);
    SeedPod(pod);
    const CniRuntimeArgs rt = PodRuntime(container, pod);

    NEROVA_ASSERT_OK_AND_ASSIGN(
        std::vector<CniStep> validated,
        runtime_.RunList(Conflist(version, PluginConf(nullptr, json::object(), "nerova-ipam")), rt, {"validate"}));
    ASSERT_THAT(validated, SizeIs(1));
    EXPECT_EQ(validated[0].error, "");

    json conf = PluginConf(nullptr, json::object(), "nerova-ipam");
    conf["cniVersion"] = version;
    conf["name"] = "net1";
    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> add, runtime_.RunPlugin("nerova-ipam", conf, rt, {"exec-add"}));
    ASSERT_THAT(add, SizeIs(1));
    const CniStep& added = add[0];
    ASSERT_EQ(added.error, "");
    EXPECT_EQ(added.cniVersion, version);
    // Encoded again by the library at the configuration's version: the old form before 0.3.0.
    EXPECT_EQ(added.result.contains("ip4"), version < "0.3.0") << added.result.dump();
    EXPECT_EQ(added.result.contains("ips"), version >= "0.3.0") << added.result.dump();
    const std::vector<std::string> addresses = ResultAddresses(added.current);
    ASSERT_THAT(addresses, SizeIs(1)) << added.current.dump();
    EXPECT_THAT(addresses[0], StartsWith("10.70."));
    EXPECT_EQ(addresses, ByHandle("net1." + container));

    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> del,
                                runtime_.RunPlugin("nerova-ipam", conf, rt, {"exec-del", "exec-del"}));
    ASSERT_THAT(del, SizeIs(2));
    EXPECT_EQ(del[0].error, "");
    EXPECT_EQ(del[1].error, "") << "a second DEL of a released sandbox";
    EXPECT_THAT(ByHandle("net1." + container), IsEmpty());
  }
  EXPECT_THAT(Handles(), IsEmpty());
}

// The VERSION answer lists every version the library knows; a version the plugin does not
// support is refused by the library's check.
TEST_P(IpamRuntime, ValidateRefusesAVersionThePluginDoesNotSupport) {
  NEROVA_ASSERT_OK_AND_ASSIGN(
      std::vector<CniStep> steps,
      runtime_.RunList(Conflist("0.9.9", PluginConf(nullptr, json::object(), "nerova-ipam")), PodRuntime("c1", "p"),
                       {"validate"}));
  ASSERT_THAT(steps, SizeIs(1));
  EXPECT_EQ(steps[0].error, R"([plugin nerova-ipam does not support config version "0.9.9"])");
}

INSTANTIATE_TEST_SUITE_P(Stores, IpamRuntime, kBothStores, StoreName);

// The runtime's folder links the real host-local, which the plugin delegates to: its ADD at
// each version leaves the address in its store, its DEL removes it.
TEST(HostLocalRuntime, AddsAndDeletesAtEachVersion) {
  NEROVA_REQUIRE_CNI_RUNTIME();
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::CniRuntime runtime, tests::CniRuntime::Make(dir / "cni", NEROVA_WINDOWS_BINARY));
  for (const std::string& version : Versions()) {
    SCOPED_TRACE("cniVersion " + version);
    const json conf = {{"cniVersion", version},
                       {"name", "net1"},
                       {"type", "nerova"},
                       {"ipam",
                        {{"type", "host-local"}, {"subnet", "10.80.0.0/24"}, {"dataDir", (dir / "host-local").string()}}}};
    const CniRuntimeArgs rt{.containerID = "h-" + version};
    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> add, runtime.RunPlugin("host-local", conf, rt, {"exec-add"}));
    ASSERT_THAT(add, SizeIs(1));
    ASSERT_EQ(add[0].error, "");
    EXPECT_EQ(add[0].cniVersion, version);
    const std::vector<std::string> addresses = ResultAddresses(add[0].current);
    ASSERT_THAT(addresses, SizeIs(1));
    EXPECT_TRUE(std::filesystem::exists(dir / "host-local" / "net1" / addresses[0]));
    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> del,
                                runtime.RunPlugin("host-local", conf, rt, {"exec-del", "exec-del"}));
    ASSERT_THAT(del, SizeIs(2));
    EXPECT_EQ(del[0].error, "");
    EXPECT_EQ(del[1].error, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "host-local" / "net1" / addresses[0]));
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::testing
