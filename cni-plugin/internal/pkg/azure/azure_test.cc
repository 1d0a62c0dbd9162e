/*
 * Tests the Azure records against a temporary folder and the configuration rewrites against
 * in-memory CNI arguments. The record tests go through a full write, load and delete cycle, then
 * check that bad names are refused before any folder appears. The configuration test compares
 * whole output strings, so key order and number digits count as well as the values set.
 */
#include "cni-plugin/internal/pkg/azure/azure.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nerova::cni_plugin::azure {
namespace {

TEST(AzureRecords, WriteLoadAndDelete) {
  tests::TempDir dir;
  tests::LogCapture logs;
  // None of these folders exist yet, so the first Write also has to create the parents.
  const std::filesystem::path state = dir / "state/networks/";
  AzureNetwork network{.name = "net1", .subnets = {"10.0.0.0/24", "10.1.0.0/24"}};
  ASSERT_TRUE(network.Write(state));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo,
                          R"(Stored AzureNetwork: azure.AzureNetwork{Name:"net1", Subnets:[]string{"10.0.0.0/24", "10.1.0.0/24"}})"));
  // Just the name is set, as it locates the file; the equality check below shows that the subnets
  // came from disk.
  AzureNetwork loaded{.name = "net1"};
  ASSERT_TRUE(loaded.Load(state));
  EXPECT_EQ(loaded, network);

  // Members are read in any letter case; every member is always written.
  dir.Write("state/networks/net1/ctr-eth0", R"({"network":"net1","CONTAINERID":"ctr","interface":"eth0","addresses":["10.0.0.5/24"]})");
  // These three names make up the path of the file written by hand above, net1/ctr-eth0.
  AzureEndpoint endpoint{.network = "net1", .containerID = "ctr", .interfaceName = "eth0"};
  ASSERT_TRUE(endpoint.Load(state));
  EXPECT_EQ(endpoint.addresses, std::vector<std::string>{"10.0.0.5/24"});
  AzureEndpoint empty{.network = "net1", .containerID = "other", .interfaceName = "eth0"};
  ASSERT_TRUE(empty.Write(state));
  // Starts with a stale address to show that an empty list is stored explicitly and replaces it on
  // load. If the member were left out of the file, "x" could survive.
  AzureEndpoint reread{.network = "net1", .containerID = "other", .interfaceName = "eth0", .addresses = {"x"}};
  ASSERT_TRUE(reread.Load(state));
  EXPECT_TRUE(reread.addresses.empty());

  // A missing file leaves the record as it was; one that does not parse is an error.
  AzureNetwork absent{.name = "net2", .subnets = {"kept"}};
  ASSERT_TRUE(absent.Load(state));
  EXPECT_EQ(absent.subnets, std::vector<std::string>{"kept"});
  // Overwrites the good record from the start of the test, so this Load can read the file but not
  // parse it.
  dir.Write("state/networks/net1/network.json", "{not json");
  EXPECT_FALSE(loaded.Load(state));

  ASSERT_TRUE(endpoint.Delete(state));
  EXPECT_FALSE(std::filesystem::exists(state / "net1/ctr-eth0"));
  // The file is already gone, so the second Delete must pass on the system's error text.
  Result<void> again = endpoint.Delete(state);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("no such file or directory"), std::string::npos) << again.error();
  // Nothing but the records was left in the folder (no temporary files).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state / "net1")) {
    ++entries;
  }
  // The two left are network.json and other-eth0, since ctr-eth0 was deleted above.
  EXPECT_EQ(entries, 2u);
}

TEST(AzureRecords, NamesThatLeaveTheirFolderAreRefused) {
  tests::TempDir dir;
  const std::filesystem::path state = dir / "state";
  // Covers the empty name, both dot names, each separator and an absolute path.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "/abs"}) {
    EXPECT_FALSE(AzureNetwork{.name = bad}.Write(state)) << bad;
    AzureNetwork network{.name = bad};
    EXPECT_FALSE(network.Load(state)) << bad;
    // Puts the bad name in one position at a time with the other two valid, so each of the three
    // checks has to catch it alone.
    const AzureEndpoint endpoints[] = {{.network = bad, .containerID = "c", .interfaceName = "eth0"},
                                       {.network = "n", .containerID = bad, .interfaceName = "eth0"},
                                       {.network = "n", .containerID = "c", .interfaceName = bad}};
    for (AzureEndpoint e : endpoints) {
      Result<void> written = e.Write(state);
      ASSERT_FALSE(written) << bad;
      // rfind with position 0 matches only at the start, which makes this a prefix test.
      EXPECT_EQ(written.error().Message().rfind("invalid Azure state ", 0), 0u) << written.error();
      EXPECT_FALSE(e.Load(state));
      EXPECT_FALSE(e.Delete(state));
    }
  }
  // The state folder was never created, which shows that names are checked before
  // create_directories runs.
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(CheckEndpointNames({.network = "n..x", .containerID = "c.1", .interfaceName = "eth0"}));
}

TEST(AzureConfig, RewritesKeepOtherMembers) {
  tests::LogCapture logs;
  // The value of "big" is 2^64, one more than an unsigned 64-bit integer holds, so it keeps its
  // digits only if numbers are carried as raw text.
  const std::string conf = R"({"name":"n","z":[1,2],"ipam":{"type":"azure-vnet-ipam","big":18446744073709551616}})";
  platform::cni::CmdArgs args{.stdinData = conf};
  ASSERT_TRUE(MutateConfigAdd(args, {.name = "n"}));
  // With no subnets the text stays byte for byte the same, with its keys still in their first
  // order.
  EXPECT_EQ(args.stdinData, conf);
  ASSERT_TRUE(MutateConfigAdd(args, {.name = "n", .subnets = {"10.0.0.0/24", "10.9.0.0/24"}}));
  // A rewrite sorts the keys of both levels, so "ipam" moves ahead of "name", while the untouched
  // array is copied as it was.
  EXPECT_EQ(args.stdinData,
            R"({"ipam":{"big":18446744073709551616,"subnet":"10.0.0.0/24","type":"azure-vnet-ipam"},"name":"n","z":[1,2]})");

  platform::cni::CmdArgs del{.stdinData = conf};
  const AzureNetwork network{.name = "n", .subnets = {"10.0.0.0/24"}};
  // One call lacks an address and the next lacks a subnet; either gap alone must stop the rewrite.
  ASSERT_TRUE(MutateConfigDel(del, network, {.addresses = {}}));
  ASSERT_TRUE(MutateConfigDel(del, {.name = "n"}, {.addresses = {"10.0.0.5/24"}}));
  EXPECT_EQ(del.stdinData, conf);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "No addresses defined - don't mutate config (delete)"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "No Azure subnets defined - don't mutate config (delete)"));
  ASSERT_TRUE(MutateConfigDel(del, network, {.addresses = {"10.0.0.5/24", "10.0.0.6"}}));
  EXPECT_EQ(del.stdinData,
            R"({"ipam":{"big":18446744073709551616,"ipAddress":"10.0.0.5","subnet":"10.0.0.0/24","type":"azure-vnet-ipam"},"name":"n","z":[1,2]})");

  // Valid JSON but not an object, so parsing fails and the input must survive.
  platform::cni::CmdArgs broken{.stdinData = "[1]"};
  EXPECT_FALSE(MutateConfigAdd(broken, network));
  EXPECT_EQ(broken.stdinData, "[1]");
}

}  // namespace
}  // namespace nerova::cni_plugin::azure
