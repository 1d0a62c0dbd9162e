// The small utilities: node name, MTU file, pool names in a real etcd, identifiers, handles,
// result and endpoint conversions, Mesos labels, endpoint writes.
#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/internal/pkg/utils/paths_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/internal/pkg/utils/workload.h"

#include "api/ippool.h"
#include "lib/apiconfig/config.h"
#include "platform/k8s/core/pod.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

namespace log = platform::log;
using apis::internalapi::WorkloadEndpoint;

TEST(DetermineNodename, TakesTheFirstSetSourceInOrder) {
  tests::TempDir dir;
  // The default file names resolve into the temporary folder from here on, so the "nodename" file
  // written below is the one DetermineNodename reads.
  PathsIn paths(dir.Path());
  const std::string otherFile = dir.Write("other", "from-other-file").string();
  // Blanks, capitals and a line break around the name let the last case show both the trimming and
  // the lower-casing.
  const platform::os::FakeHostName os(std::string(" Node-OS\n"));
  struct Case {
    const char* name;
    types::NetConf conf;
    const char* defaultFile;  // content of the default node name file; null: none
    const char* want;
  };
  // The first case also sets a hostname and a default file, so its result proves the precedence.
  // In the third, the default file exists too, yet the configured path is read in its place.
  const Case cases[] = {
      {"configuration first, as written", {.nodename = "Conf-Node", .hostname = "h"}, "file-node", "Conf-Node"},
      {"default file, untrimmed", {.hostname = "h"}, "file-node\n", "file-node\n"},
      {"the configured file", {.nodenameFile = otherFile}, "file-node", "from-other-file"},
      {"an empty file falls through to hostname", {.hostname = "Old-Host"}, "", "Old-Host"},
      {"hostname, as written", {.hostname = "Old-Host"}, nullptr, "Old-Host"},
      {"the OS name, trimmed and lower-cased", {}, nullptr, "node-os"},
  };
  for (const Case& c : cases) {
    // Removes what the previous case left, since a null defaultFile means that the file must not
    // exist. Removing a missing file is no error.
    std::filesystem::remove(dir / "nodename");
    if (c.defaultFile != nullptr) {
      dir.Write("nodename", c.defaultFile);
    }
    tests::LogCapture logs;
    EXPECT_EQ(DetermineNodename(c.conf, os), c.want) << c.name;
    // The message is expected only when the default file is really looked for: a configured node
    // name ends the search earlier, and a configured file replaces the default path.
    if (c.defaultFile == nullptr && c.conf.nodenameFile.empty() && c.conf.nodename.empty()) {
      EXPECT_TRUE(logs.Logged(log::Level::kInfo, "File " + (dir / "nodename").string() + " does not exist")) << c.name;
    }
    // Wrapped in std::string because comparing two char pointers would compare addresses, not
    // text. Both cases that end at "Old-Host" got there through the old option.
    if (std::string(c.want) == "Old-Host") {
      EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                              "Configuration option 'hostname' is deprecated, use 'nodename' instead"));
    }
  }
  // A node name file that cannot be read (a folder) logs an error and falls through.
  tests::LogCapture logs;
  // A folder exists but cannot be read as a file, which separates a failed read from a missing
  // file.
  EXPECT_EQ(DetermineNodename({.nodenameFile = dir.Path().string()}, os), "node-os");
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to read " + dir.Path().string()));
  // No OS name either: an empty name.
  EXPECT_EQ(DetermineNodename({}, platform::os::FakeHostName(Error::New("no name"))), "");
}

TEST(MTUFromFile, ReadsTheTrimmedNumberAndTreatsAMissingFileByTheSetting) {
  tests::TempDir dir;
  PathsIn paths(dir.Path());
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool require;
    int64_t want;
    const char* error;  // null: none
  };
  // 9223372036854775808 is one more than the largest signed 64-bit number, so its digits are valid
  // but the value is out of range; "abc" fails on syntax instead.
  const Case cases[] = {
      {"blanks and a line break around", "  1450 \n", false, 1450, nullptr},
      {"letters", "abc", false, 0, "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"past 64 bits", "9223372036854775808", false, 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"missing, optional", nullptr, false, 0, nullptr},
      {"missing, required", nullptr, true, 0, "open "},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "mtu");
    if (c.content != nullptr) {
      dir.Write("mtu", c.content);
    }
    tests::LogCapture logs;
    // The empty path selects the default file, "mtu" in the temporary folder.
    Result<int64_t> mtu = MTUFromFile("", {.requireMTUFile = c.require});
    if (c.error == nullptr) {
      ASSERT_TRUE(mtu) << c.name << ": " << mtu.error();
      EXPECT_EQ(*mtu, c.want) << c.name;
    } else {
      ASSERT_FALSE(mtu) << c.name;
      // Searching backwards from position 0 is a prefix test. The case that expects "open " thus
      // does not depend on the path and the system's own error text.
      EXPECT_EQ(mtu.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << mtu.error();
    }
    // A missing file is logged at error level in both cases, even where the call succeeds with 0;
    // only the message tells them apart.
    if (c.content == nullptr) {
      EXPECT_TRUE(logs.Logged(log::Level::kError, c.require ? "File does not exist"
                                                            : "File does not exist, skipping the error since "
                                                              "RequireMTUFile is false"))
          << c.name;
    }
  }
  // A path given wins over the default; one that cannot be read is an error either way.
  EXPECT_EQ(MTUFromFile(dir.Write("given", "9000").string(), {}).value_or(-1), 9000);
  tests::LogCapture logs;
  EXPECT_FALSE(MTUFromFile(dir.Path().string(), {}));
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to read " + dir.Path().string()));
}

TEST(GetIdentifiers, PodKeysGiveK8sElseCniWithTheTestNamespace) {
  struct Case {
    const char* cniArgs;
    const char* orchestrator;
    const char* pod;
    const char* namespaceName;
  };
  // The second and third cases each give one of the two pod keys: neither is enough, and the pod
  // must stay empty even when its name was given. Empty arguments are accepted as well.
  const Case cases[] = {
      {"IgnoreUnknown=1;K8S_POD_NAMESPACE=prod;K8S_POD_NAME=web-0", "k8s", "web-0", "prod"},
      {"IgnoreUnknown=1;K8S_POD_NAME=web-0", "cni", "", "default"},
      {"IgnoreUnknown=1;K8S_POD_NAMESPACE=prod", "cni", "", "default"},
      {"IgnoreUnknown=1;CNI_TEST_NAMESPACE=t1", "cni", "", "t1"},
      {"", "cni", "", "default"},
  };
  for (const Case& c : cases) {
    platform::cni::CmdArgs args{.containerID = "ctr1", .ifName = "eth0", .args = c.cniArgs};
    Result<WEPIdentifiers> ids = GetIdentifiers(args, "node-1");
    ASSERT_TRUE(ids) << c.cniArgs << ": " << ids.error();
    // The whole object is compared, the embedded identifiers included, so a field not set here,
    // such as wepName, must be empty in the result too.
    WEPIdentifiers want;
    want.node = "node-1";
    want.orchestrator = c.orchestrator;
    want.endpoint = "eth0";
    want.pod = c.pod;
    want.containerID = "ctr1";
    want.namespaceName = c.namespaceName;
    EXPECT_EQ(*ids, want) << c.cniArgs;
  }
  // The naming operations act on the embedded identifiers.
  WEPIdentifiers ids = *GetIdentifiers({.containerID = "c", .ifName = "eth0",
                                        .args = "K8S_POD_NAMESPACE=prod;K8S_POD_NAME=web-0"},
                                       "node-1");
  // Dashes inside a part are doubled and single ones separate the parts: "node-1", "k8s", "web-0"
  // and "eth0" give "node--1-k8s-web--0-eth0".
  EXPECT_EQ(ids.CalculateWorkloadEndpointName(false).value_or(""), "node--1-k8s-web--0-eth0");
  // A key CNI_ARGS does not know, without IgnoreUnknown, is the parse error.
  Result<WEPIdentifiers> bad = GetIdentifiers({.args = "K8S_POD_NAME=a;OTHER=b"}, "n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ARGS: unknown args [\"OTHER=b\"]");
}

TEST(GetHandleID, IsNetworkDotContainerAndLogsTheWorkload) {
  // Must exist before the call below, whose debug line it records.
  tests::LogCapture logs;
  EXPECT_EQ(GetHandleID("net1", "abc", "web-0"), "net1.abc");
  // Exactly one line is expected, with the workload as a quoted field; the handle itself does not
  // contain it.
  EXPECT_EQ(logs.Count(log::Level::kDebug, "Generated IPAM handle", "Workload=\"web-0\""), 1u);
}

TEST(EndpointConversions, ResultAndEndpointAddressesBothWays) {
  WorkloadEndpoint wep;
  // Both entries carry host bits, 5 in each family, which must be gone from the result below.
  wep.spec.ipNetworks = std::vector<std::string>{"10.0.0.5/24", "fd00::5/120"};
  Result<platform::cni::ResultCurrent> result = CreateResultFromEndpoint(wep);
  ASSERT_TRUE(result) << result.error();
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(result->ips.size(), 2u);
  EXPECT_EQ(result->ips[0], (platform::cni::IPConfig{.address = "10.0.0.0/24"}));
  EXPECT_EQ(result->ips[1], (platform::cni::IPConfig{.address = "fd00::/120"}));
  EXPECT_TRUE(result->routes.empty());
  // One bad entry fails the whole conversion, even though the entry before it is valid.
  wep.spec.ipNetworks = std::vector<std::string>{"10.0.0.5/24", "garbage"};
  EXPECT_FALSE(CreateResultFromEndpoint(wep));

  struct Case {
    const char* address;
    const char* want;
  };
  // The middle address is IPv4 written in its IPv6-mapped form and must come out as plain IPv4
  // with /32. The prefix lengths 24, 120 and 64 do not survive.
  const Case cases[] = {{"10.0.0.5/24", "10.0.0.5/32"},
                        {"::ffff:10.0.0.6/120", "10.0.0.6/32"},
                        {"fd00::7/64", "fd00::7/128"}};
  WorkloadEndpoint filled;
  filled.spec.ipNetworks = std::vector<std::string>{"192.168.0.1/32"};  // kept, then appended to
  platform::cni::ResultCurrent fromIPAM;
  // All addresses go into one result, so the single call below also checks that their order is
  // kept.
  for (const Case& c : cases) {
    fromIPAM.ips.push_back({.address = c.address});
  }
  ASSERT_TRUE(PopulateEndpointNets(filled, fromIPAM));
  EXPECT_EQ(*filled.spec.ipNetworks,
            (std::vector<std::string>{"192.168.0.1/32", cases[0].want, cases[1].want, cases[2].want}));
  // The endpoint already holds addresses here; the error depends on the result being empty, not on
  // the endpoint.
  Result<void> none = PopulateEndpointNets(filled, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "IPAM plugin did not return any IP addresses");
}

TEST(SanitizeMesosLabel, CleansValues) {
  // "a@#$b" gives one dash because the three characters form one run, while "a - b" gives three:
  // the dash in the middle is allowed, so it splits the blanks into two runs. "a -. b" first
  // becomes "a--.-b", whose run holds a dot and folds to "a.b". "/lead" turns into ".lead" and
  // then loses its first character.
  const std::pair<const char*, const char*> cases[] = {
      {"...", ""},         {"a--b", "a--b"},     {"a/b c", "a.b-c"},  {"-x..y-", "x.y"},
      {"a-.-b", "a.b"},    {"a@#$b", "a-b"},     {"ok_1.2", "ok_1.2"}, {"/lead", "lead"},
      {"a - b", "a---b"},   {"a -. b", "a.b"},    {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SanitizeMesosLabel(in), want) << in;
  }
}

TEST(DefaultRoutes, AreBothFamiliesWholeSpace) {
  // Stops the test on a wrong size, as the indexes below would otherwise run past the end.
  ASSERT_EQ(DefaultRoutes().size(), 2u);
  EXPECT_EQ(DefaultRoutes()[0].String(), "0.0.0.0/0");
  EXPECT_EQ(DefaultRoutes()[1].String(), "::/0");
}

TEST(SandboxLookups, TravelOnTheContextAndItsChildren) {
  EXPECT_EQ(SandboxLookupsOf(Context::Background()), nullptr);
  // Creating a Pod needs its full definition, hence the include of pod.h; workload.h only declares
  // the type.
  auto pod = std::make_shared<const platform::k8s::core::Pod>();
  const Context ctx = WithSandboxLookups(Context::Background(), {.pod = pod});
  // Two contexts are derived on top of each other, one cut off from its parent's cancellation and
  // one with its own, and the value has to be found through both.
  auto [child, cancel] = stdx::context::WithCancel(stdx::context::WithoutCancel(ctx));
  const SandboxLookups* found = SandboxLookupsOf(child);
  ASSERT_NE(found, nullptr);
  // Pointer equality shows that the very same pod is handed on, not a copy of it.
  EXPECT_EQ(found->pod, pod);
  // A member that was not given stays null, so a reader has to check each one before use.
  EXPECT_EQ(found->nerovaClient, nullptr);
  cancel();
}

// One etcd server serves all tests of the suite, while each test gets its own client. SetUp does
// not clear the datastore, so a new test should use names of its own and not count on an empty
// store.
class DatastoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use client_
    // without checking it.
    ASSERT_NE(etcd_.Get(), nullptr);
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = "etcdv3";
    config.spec.etcdConfig.etcdEndpoints = etcd_.Get()->Endpoint();
    auto client = clientv3::New(config);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  void AddPool(const std::string& name, const std::string& cidr) {
    api::IPPool pool{.metadata = {.name = name}, .spec = {.cidr = cidr}};
    auto created = client_->IPPools()->Create(Context::Background(), pool, {});
    // A fatal assertion in a helper leaves only the helper: the test is marked as failed but goes
    // on after AddPool. The error is dereferenced only when the creation failed.
    ASSERT_TRUE(created) << *created.error;
  }

  // Static because the suite-level set-up and tear-down are static functions and run outside any
  // test object.
  static tests::SuiteEtcdServer etcd_;
  clientv3::InterfacePtr client_;
};
// A static member that is not inline needs this one definition outside the class.
tests::SuiteEtcdServer DatastoreTest::etcd_;

TEST_F(DatastoreTest, ResolvePoolsNamesAndFamilies) {
  // Both pools must be stored before the table runs, as its cases refer to them by name.
  AddPool("pool-v4", "10.10.0.0/16");
  AddPool("pool-v6", "fd00:10::/64");
  const Context ctx = Context::Background();
  struct Case {
    std::vector<std::string> pools;
    bool isv4;
    std::vector<std::string> want;
    const char* error;  // null: none
  };
  const Case cases[] = {
      {{}, true, {}, nullptr},
      {{"pool-v4", "10.20.0.7/24"}, true, {"10.10.0.0/16", "10.20.0.0/24"}, nullptr},
      {{"pool-v6"}, false, {"fd00:10::/64"}, nullptr},
      {{"10.0.0.0/16"}, false, {}, "\"10.0.0.0\" isn't a IPv6 address"},
      {{"pool-v6"}, true, {}, "\"fd00:10::\" isn't a IPv4 address"},
      {{"pool-v4", "no-such-pool"}, true, {}, "error parsing pool \"no-such-pool\": invalid CIDR address: no-such-pool"},
  };
  for (const Case& c : cases) {
    tests::LogCapture logs;
    Result<std::vector<net::IPNet>> got = ResolvePools(ctx, *client_, c.pools, c.isv4);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
      // An expected failure has no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> texts;
    for (const net::IPNet& n : *got) {
      texts.push_back(n.String());
    }
    EXPECT_EQ(texts, c.want);
    // The emptiness test comes first because the table has a case without pools, for which
    // pools[0] would be out of range.
    if (!c.pools.empty() && c.pools[0] == "pool-v4") {
      EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Resolved pool name pool-v4 to cidr 10.10.0.0/16"));
    }
  }
}

TEST_F(DatastoreTest, CreateOrUpdateCreatesThenUpdates) {
  const Context ctx = Context::Background();
  WorkloadEndpoint wep;
  // The name agrees with the spec below: node, orchestrator, pod and endpoint joined by single
  // dashes, with the inner ones doubled.
  wep.metadata.name = "node--1-k8s-web--0-eth0";
  wep.metadata.namespaceName = "prod";
  wep.spec = {.orchestrator = "k8s", .node = "node-1", .pod = "web-0", .endpoint = "eth0",
              .ipNetworks = std::vector<std::string>{"10.10.0.5/32"}};
  wep.spec.interfaceName = "nerova0a1b2c";
  Result<WorkloadEndpoint> created = CreateOrUpdate(ctx, *client_, wep);
  ASSERT_TRUE(created) << created.error();
  // This version is what turns the later write into an update, so the test cannot go on without
  // it.
  ASSERT_FALSE(created->metadata.resourceVersion.empty());
  // Without a resource version a second write is a create, which the datastore refuses.
  EXPECT_FALSE(CreateOrUpdate(ctx, *client_, wep));

  // Starts from the returned endpoint, which carries the version; wep itself still has none, as
  // the refused second create shows.
  WorkloadEndpoint changed = *created;
  changed.spec.mac = "aa:bb:cc:dd:ee:ff";
  Result<WorkloadEndpoint> updated = CreateOrUpdate(ctx, *client_, changed);
  ASSERT_TRUE(updated) << updated.error();
  // The update must yield a new version, so a later write has to start from this result.
  EXPECT_NE(updated->metadata.resourceVersion, created->metadata.resourceVersion);
  // Reads the endpoint back from the datastore, so the check does not rest on the object that the
  // update returned.
  auto stored = client_->WorkloadEndpoints()->Get(ctx, "prod", wep.metadata.name, {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->spec.mac, "aa:bb:cc:dd:ee:ff");
}

}  // namespace
}  // namespace nerova::cni_plugin::utils
