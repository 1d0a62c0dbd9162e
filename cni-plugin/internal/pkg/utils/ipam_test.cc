// The delegated IPAM calls: the real host-local plugin, and a stand-in Azure IPAM plugin on
// CNI_PATH that records what it was given.
#include "cni-plugin/internal/pkg/utils/ipam.h"

#include "cni-plugin/internal/pkg/azure/azure.h"
#include "cni-plugin/internal/pkg/utils/hostlocal.h"
#include "cni-plugin/internal/pkg/utils/paths_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "lib/std/json/json.h"
#include "platform/cni/hostlocal/store.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

namespace log = platform::log;
using platform::cni::CmdArgs;

// Serves both as the place where the plugin binary is looked for and as the CNI_PATH given to the
// delegated call.
constexpr const char* kHostLocalDir = "/usr/lib/cni";

std::unique_ptr<platform::os::FakeEnv> CniEnv(const std::string& cniPath, const std::string& containerID) {
  return std::make_unique<platform::os::FakeEnv>(std::initializer_list<std::pair<const std::string, std::string>>{{"CNI_CONTAINERID", containerID}, {"CNI_NETNS", "/var/run/netns/test"},
                               {"CNI_IFNAME", "eth0"},          {"CNI_ARGS", "IgnoreUnknown=1"},
                               {"CNI_PATH", cniPath},           {"PATH", "/usr/bin:/bin"}});
}

// Runs the installed host-local binary with its dataDir inside a temporary folder, so each test
// starts with an empty store and can inspect what the plugin left in it.
class HostLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE(std::filesystem::exists(std::string(kHostLocalDir) + "/host-local"), "host-local",
                   "containernetworking-plugins");
    // For host-local the code under test takes only the plugin type from conf_. The store's folder
    // follows the "name" in the JSON bytes, which is why the helpers below look in
    // k8s-pod-network.
    conf_.name = "k8s-pod-network";
    conf_.ipam.type = "host-local";
  }
  // An ADD configuration whose subnet came from "usePodCidr", as the pod add rewrites it.
  CmdArgs AddArgs(const std::string& containerID) {
    rawconf::Object object = *rawconf::ParseObject(
        R"({"cniVersion":"1.0.0","name":"k8s-pod-network","type":"nerova","ipam":{"type":"host-local","subnet":"usePodCidr","dataDir":")" +
        dir_.Path().string() + R"("}})");
    const PodCIDRSource pod = [] { return Result<PodCIDRs>(PodCIDRs{.v4 = "10.244.7.0/24"}); };
    EXPECT_TRUE(ReplaceHostLocalIPAMPodCIDRs(log::WithField("t", 1), object, pod));
    return {.containerID = containerID, .netns = "/var/run/netns/test", .ifName = "eth0",
            .stdinData = *rawconf::EncodeObject(object)};
  }
  // Returns the reserved addresses by entry name. Filtering on the kind leaves out the plugin's
  // own bookkeeping files, so an empty list means no reservation even though the folder is not
  // empty.
  std::vector<std::string> Allocations() {
    auto store = platform::cni::hostlocal::Store::Open((dir_ / "k8s-pod-network").string());
    EXPECT_TRUE(store) << store.error();
    std::vector<std::string> names;
    for (const auto& entry : store->Entries().value_or(std::vector<platform::cni::hostlocal::Entry>{})) {
      if (entry.kind == platform::cni::hostlocal::EntryKind::kAllocation) {
        names.push_back(entry.name);
      }
    }
    return names;
  }
  // Tests for a leading match, since rfind with position 0 can only match at the start. That finds
  // last_reserved_ip. whatever suffix follows it.
  bool StoreHas(const std::string& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "k8s-pod-network")) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  tests::TempDir dir_;
  types::NetConf conf_;
  tests::LogCapture logs_;
};

TEST_F(HostLocalTest, AddThenDeleteWithPlaceholderSubnets) {
  auto env = CniEnv(kHostLocalDir, "ctr-a");
  CmdArgs args = AddArgs("ctr-a");
  Result<platform::cni::ResultCurrent> added = AddIPAM(Context::Background(), args, conf_, log::WithField("t", 1), *env);
  ASSERT_TRUE(added) << added.error();
  // The configuration asks for 1.0.0; the newer version here comes from the conversion to the
  // current result form in AddIPAM.
  EXPECT_EQ(added->cniVersion, "1.1.0");
  ASSERT_EQ(added->ips.size(), 1u);
  auto address = net::ParseCIDR(added->ips[0].address);
  ASSERT_TRUE(address);
  const uint8_t last = address->ip.To4().Bytes()[3];
  EXPECT_TRUE(address->net.String() == "10.244.7.0/24" && last >= 3 && last <= 254) << added->ips[0].address;
  ASSERT_EQ(Allocations(), std::vector<std::string>{address->ip.String()});

  // DEL: the configuration as the runtime sends it, still holding the keyword.
  CmdArgs del = {.containerID = "ctr-a", .netns = "/var/run/netns/test", .ifName = "eth0",
                 .stdinData = R"({"cniVersion":"1.0.0","name":"k8s-pod-network","type":"nerova","ipam":{"type":"host-local","subnet":"usePodCidr","dataDir":")" +
                              dir_.Path().string() + R"("}})"};
  ASSERT_TRUE(DeleteIPAM(Context::Background(), del, conf_, log::WithField("t", 1), *env));
  EXPECT_NE(del.stdinData.find(R"("subnet":"0.0.0.0/24")"), std::string::npos) << "the caller sees the rewrite";
  EXPECT_NE(del.stdinData.find(R"("rangeStart":"0.0.0.3")"), std::string::npos) << del.stdinData;
  EXPECT_TRUE(Allocations().empty());
  // Only the reservation is removed; the lock and the last reserved address stay for later ADDs.
  EXPECT_TRUE(StoreHas("lock"));
  EXPECT_TRUE(StoreHas("last_reserved_ip."));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Using dummy podCidrs to release the IPs"));
}

TEST_F(HostLocalTest, ReleaseAfterACancelledAddStillReleasesAndRestoresTheCommand) {
  // The empty string leaves CNI_COMMAND unset and the second round starts from ADD, covering both
  // states that have to be put back.
  for (const char* before : {"", "ADD"}) {
    auto env = CniEnv(kHostLocalDir, "ctr-r");
    if (*before != '\0') {
      ASSERT_TRUE(env->Set("CNI_COMMAND", before));
    }
    CmdArgs args = AddArgs("ctr-r");
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    ASSERT_TRUE(AddIPAM(ctx, args, conf_, log::WithField("t", 1), *env));
    ASSERT_EQ(Allocations().size(), 1u);
    cancel();  // the ADD failed later and its context ended
    // The context passed in is already cancelled, so an empty store afterwards proves that the DEL
    // ran on one detached from it.
    ReleaseIPAllocation(ctx, log::WithField("t", 1), args, conf_, *env);
    EXPECT_TRUE(Allocations().empty()) << before;
    EXPECT_EQ(env->Lookup("CNI_COMMAND"), std::optional<std::string>(before)) << "set back, empty when it was unset";
    EXPECT_FALSE(logs_.Logged(log::Level::kWarning, "Failed to clean up IP allocations for failed ADD"));
  }
  // When the command cannot be set nothing is released.
  auto env = CniEnv(kHostLocalDir, "ctr-r");
  // The same container ID can be used again because both rounds above released theirs; the count
  // of 1 below is this ADD's reservation alone.
  CmdArgs args = AddArgs("ctr-r");
  ASSERT_TRUE(AddIPAM(Context::Background(), args, conf_, log::WithField("t", 1), *env));
  // From here each Set on this environment fails. ReleaseIPAllocation then skips the DEL, which
  // keeps the reservation, but still tries to restore the command, hence both warnings.
  env->FailChangesForTest(Error::New("read-only"));
  ReleaseIPAllocation(Context::Background(), log::WithField("t", 1), args, conf_, *env);
  EXPECT_EQ(Allocations().size(), 1u);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Failed to set CNI_COMMAND=DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Failed to restore CNI_COMMAND"));
}

// A stand-in for Azure's IPAM plugin: keeps each standard input as <dir>/<command>-<n>.json and
// answers an ADD with <dir>/reply.
class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script numbers its files by counting those already there for the same command, so the
    // first ADD is ADD-0.json and the first DEL is DEL-0.json. A DEL prints nothing and exits with
    // success.
    const std::filesystem::path script = dir_.Write(
        "bin/azure-vnet-ipam",
        "#!/bin/sh\n"
        "n=$(ls \"$FAKE_DIR\" | grep -c \"^$CNI_COMMAND-\")\n"
        "cat > \"$FAKE_DIR/$CNI_COMMAND-$n.json\"\n"
        "if [ \"$CNI_COMMAND\" = ADD ]; then cat \"$FAKE_DIR/reply\"; fi\n");
    ::chmod(script.c_str(), 0755);
    std::filesystem::create_directories(dir_ / "calls");
    Reply(R"({"cniVersion":"1.0.0","ips":[{"address":"10.0.0.5/24"},{"address":"fd00::5/64"}]})");
    conf_.name = "azure-net";
    conf_.ipam.type = "azure-vnet-ipam";
  }
  void Reply(const std::string& text) { dir_.Write("calls/reply", text); }
  std::unique_ptr<platform::os::FakeEnv> Env(const std::string& containerID) {
    std::unique_ptr<platform::os::FakeEnv> env = CniEnv((dir_ / "bin").string(), containerID);
    // The script learns its folder only from this variable, so it also relies on the delegated
    // call passing on the whole environment.
    EXPECT_TRUE(env->Set("FAKE_DIR", (dir_ / "calls").string()));
    return env;
  }
  CmdArgs Args(const std::string& containerID) {
    return {.containerID = containerID, .ifName = "eth0", .stdinData = kConf};
  }
  // The "ipam" member of the n-th call of command, or "" when there was none.
  std::string IPAMOfCall(const std::string& command, int n) {
    // Reading a call also appends its full text to sent_, so a test must call this before it looks
    // at sent_. A call that never happened returns "" and leaves sent_ alone.
    std::ifstream in(dir_ / "calls" / (command + "-" + std::to_string(n) + ".json"));
    if (!in) {
      return "";
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sent_.push_back(text);
    // Gives the member's raw JSON text, so comparisons see key order and number digits exactly as
    // they were sent.
    return (*rawconf::ParseObject(text))["ipam"].text;
  }
  // Must match the azureStateDir that PathsIn sets, since the tests read the records back from
  // here.
  std::filesystem::path State() const { return dir_ / "azure/networks/"; }

  // The number n is above the int64 range and has no exact double, so it survives only if the
  // rewrite carries members over as raw text. The mtu member shows that keys outside "ipam" are
  // kept too.
  static constexpr const char* kConf =
      R"({"cniVersion":"1.0.0","name":"azure-net","type":"nerova","mtu":1500,"ipam":{"type":"azure-vnet-ipam","n":12345678901234567890}})";
  tests::TempDir dir_;
  // Declared after dir_, whose path it needs. Destruction runs in reverse, so the fixed paths are
  // put back before the folder goes away.
  PathsIn paths_{dir_.Path()};
  types::NetConf conf_;
  std::vector<std::string> sent_;
  tests::LogCapture logs_;
};

// Follows the records through their life: the first ADD creates them, the second ADD reads the
// subnet, the DEL uses subnet and address, and a repeated DEL finds no endpoint left.
TEST_F(AzureTest, AddStoresTheSubnetTheNextAddAsksForItAndDelReleasesTheAddress) {
  auto env = Env("ctr-1");
  CmdArgs first = Args("ctr-1");
  Result<platform::cni::ResultCurrent> added = AddIPAM(Context::Background(), first, conf_, log::WithField("t", 1), *env);
  ASSERT_TRUE(added) << added.error();
  ASSERT_FALSE(IPAMOfCall("ADD", 0).empty());
  EXPECT_EQ(sent_.back(), kConf) << "the first add leaves the configuration as it is";
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "No Azure subnets defined - don't mutate config (add)"));

  azure::AzureNetwork network{.name = "azure-net"};
  ASSERT_TRUE(network.Load(State()));
  EXPECT_EQ(network.subnets, std::vector<std::string>{"10.0.0.0/24"});
  azure::AzureEndpoint endpoint{.network = "azure-net", .containerID = "ctr-1", .interfaceName = "eth0"};
  ASSERT_TRUE(endpoint.Load(State()));
  EXPECT_EQ(endpoint.addresses, (std::vector<std::string>{"10.0.0.5", "fd00::5"}));

  auto env2 = Env("ctr-2");
  CmdArgs second = Args("ctr-2");
  // A different container on the same network: the network record is shared, so the subnet stored
  // by the first ADD is now written into this configuration.
  ASSERT_TRUE(AddIPAM(Context::Background(), second, conf_, log::WithField("t", 1), *env2));
  EXPECT_EQ(IPAMOfCall("ADD", 1), R"({"n":12345678901234567890,"subnet":"10.0.0.0/24","type":"azure-vnet-ipam"})");
  EXPECT_EQ(second.stdinData, sent_.back()) << "the caller sees the bytes the plugin got";

  // Starts again from the plain configuration, so the subnet and ipAddress expected below can only
  // come from the records on disk.
  CmdArgs del = Args("ctr-1");
  ASSERT_TRUE(DeleteIPAM(Context::Background(), del, conf_, log::WithField("t", 1), *env));
  EXPECT_EQ(IPAMOfCall("DEL", 0),
            R"({"ipAddress":"10.0.0.5","n":12345678901234567890,"subnet":"10.0.0.0/24","type":"azure-vnet-ipam"})");
  EXPECT_NE(sent_.back().find(R"("mtu":1500)"), std::string::npos);
  // Each endpoint has its own record named by container ID and interface, so releasing ctr-1
  // leaves that of ctr-2 in place.
  EXPECT_FALSE(std::filesystem::exists(State() / "azure-net/ctr-1-eth0"));
  EXPECT_TRUE(std::filesystem::exists(State() / "azure-net/ctr-2-eth0"));

  // No endpoint record (already released): nothing is released and DEL succeeds.
  CmdArgs again = Args("ctr-1");
  ASSERT_TRUE(DeleteIPAM(Context::Background(), again, conf_, log::WithField("t", 1), *env));
  EXPECT_EQ(IPAMOfCall("DEL", 1), "");
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "No endpoint addresses, skip IPAM release"));
  EXPECT_EQ(again.stdinData, kConf);
}

// Any other IPAM type gets the configuration as the caller passes it, and no Azure record.
TEST_F(AzureTest, AnotherIPAMTypeGetsTheBytesAsTheyAre) {
  // The same script under a second file name: the plugin is found on CNI_PATH by its type, so this
  // type runs it without matching the Azure name.
  std::filesystem::create_symlink(dir_ / "bin/azure-vnet-ipam", dir_ / "bin/other-ipam");
  // The JSON bytes still say azure-vnet-ipam; the plugin and the Azure handling are chosen by
  // conf_, not by those bytes.
  conf_.ipam.type = "other-ipam";
  auto env = Env("ctr-1");
  CmdArgs args = Args("ctr-1");
  ASSERT_TRUE(AddIPAM(Context::Background(), args, conf_, log::WithField("t", 1), *env));
  ASSERT_TRUE(DeleteIPAM(Context::Background(), args, conf_, log::WithField("t", 1), *env));
  ASSERT_FALSE(IPAMOfCall("ADD", 0).empty());
  ASSERT_FALSE(IPAMOfCall("DEL", 0).empty());
  // The two reads above filled sent_ in the order ADD, DEL. Both texts equal kConf, so neither
  // call changed the shared args.
  EXPECT_EQ(sent_, (std::vector<std::string>{kConf, kConf}));
  EXPECT_EQ(args.stdinData, kConf);
  EXPECT_FALSE(std::filesystem::exists(State()));
}

TEST_F(AzureTest, AResultWithoutAddressesFailsAndStoresNothing) {
  // A valid reply without "ips": the plugin call and the conversion succeed, and the failure comes
  // from the check for an empty address list.
  Reply(R"({"cniVersion":"1.0.0"})");
  auto env = Env("ctr-1");
  CmdArgs args = Args("ctr-1");
  Result<platform::cni::ResultCurrent> added = AddIPAM(Context::Background(), args, conf_, log::WithField("t", 1), *env);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "IPAM plugin returned missing IP config");
  EXPECT_FALSE(std::filesystem::exists(State()));
}

// Each row has one bad part: a network name that is ".." or holds a slash, a container ID that
// climbs up or is empty, an interface name with a backslash or a lone dot. ADD and DEL must both
// refuse it.
TEST_F(AzureTest, UnsafeNamesAreRefusedBeforeTheStateFolderIsTouched) {
  struct Case {
    const char* network;
    const char* containerID;
    const char* ifName;
  };
  const Case cases[] = {{"..", "ctr-1", "eth0"},  {"a/b", "ctr-1", "eth0"}, {"net", "../x", "eth0"},
                        {"net", "ctr-1", "a\\b"}, {"net", "", "eth0"},      {"net", "ctr-1", "."}};
  for (const Case& c : cases) {
    types::NetConf conf = conf_;
    conf.name = c.network;
    auto env = Env(c.containerID);
    CmdArgs args{.containerID = c.containerID, .ifName = c.ifName, .stdinData = kConf};
    Result<platform::cni::ResultCurrent> added = AddIPAM(Context::Background(), args, conf, log::WithField("t", 1), *env);
    ASSERT_FALSE(added) << c.network << " " << c.containerID << " " << c.ifName;
    EXPECT_NE(added.error().Message().find("invalid Azure state"), std::string::npos) << added.error();
    CmdArgs del{.containerID = c.containerID, .ifName = c.ifName, .stdinData = kConf};
    EXPECT_FALSE(DeleteIPAM(Context::Background(), del, conf, log::WithField("t", 1), *env));
    // Looks at the parent azure folder rather than State(), so it would also notice something
    // created one level above the networks folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "azure")) << c.network << " " << c.containerID << " " << c.ifName;
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::utils
