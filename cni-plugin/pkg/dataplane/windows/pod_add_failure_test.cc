/*
 * Drives pod adds that fail, or that meet leftovers of earlier ones, against a simulated HNS host,
 * and checks what remains on it afterwards. The tests go through the PodAdd fixture: Add runs one
 * DoNetworking call, then the endpoints, request bodies, log counts and mutex records of the
 * simulator are read back. Faults are planted in the simulator just before the add they should
 * hit. Several tests run their scenario with netns "none", which goes through the version 1 calls,
 * and again with an HCN namespace for version 2. The host is reset between rounds, so a new round
 * has to begin with its own reset.
 */
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "cni-plugin/pkg/dataplane/windows/pod_add_testing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
namespace acl = platform::hns::acl;
using ::testing::HasSubstr;

// The refusals fall into two groups. A bad MAC prefix is found after the mutex has been taken,
// while an unusable IPAM address is found before the mutex and before any HNS call.
TEST_F(PodAdd, RefusedBeforeAnyEndpoint) {
  struct Case {
    std::string name;
    PodRequest request;
    // Empty means that the add must fail but its wording is not compared.
    std::string error;
    // Also decides whether the simulator may have seen calls: false demands a call count of zero.
    bool mutexTaken;
  };
  const Case cases[] = {
      {"four-character MAC prefix", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2",)"},
       "endpointMacPrefix [0E-2] is invalid, value must be of the format xx-xx", true},
      {"six-character MAC prefix", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2B-",)"},
       "endpointMacPrefix [0E-2B-] is invalid, value must be of the format xx-xx", true},
      {"MAC prefix without a dash third", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E:2B",)"},
       "endpointMacPrefix [0E:2B] is invalid, value must be of the format xx-xx", true},
      {"a result whose first address is IPv6", {.address = "fd00::5/120"},
       "the IPAM result's first address fd00::5/120 is not IPv4; HNS endpoints are set up for IPv4 only", false},
      {"a result address that does not parse", {.address = "10.244.1.5"}, "", false},
  };
  for (const Case& c : cases) {
    NEROVA_RESET_HOST();
    // The mutex log is compared with its length from here, so records of earlier cases don't
    // count.
    const size_t mutexRecords = MutexLog().size();
    Result<Networked> out = Add(c.request);
    ASSERT_FALSE(out) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().Message(), c.error) << c.name;
    }
    EXPECT_TRUE(EndpointsHolding(kPodIp).empty()) << c.name;
    EXPECT_EQ(MutexLog().size() > mutexRecords, c.mutexTaken) << c.name;
    if (!c.mutexTaken) {
      EXPECT_EQ(sim_->Count("*"), 0) << c.name;
    }
  }

  // Add puts one address in the result in every case, so the result without addresses has to be
  // passed to DoNetworking directly.
  NEROVA_RESET_HOST();
  platform::cni::ResultCurrent empty;
  args_ = {.containerID = "c1", .netns = "none", .stdinData = Conf({})};
  Result<Networked> out = NewDataplane()->DoNetworking(kCtx, *client_, args_, empty, "eth0", {}, {}, {}, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "the IPAM result holds no IP address; an HNS endpoint needs an IPv4 one");
}

// Checks the retry budget: at most four create attempts, one second apart, with a cleanup by IP
// and one by name after each failed attempt. With 4 planted failures there are 4 attempts, 3
// retries and 4 cleanups of each kind, and the add fails. With 2 there are 3 attempts, 2 retries
// and 2 cleanups of each kind, and the third attempt succeeds.
TEST_F(PodAdd, FourAttemptsWithBothCleanUpsAfterEach) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    const bool v1 = netns == "none";
    const std::string_view create = v1 ? hns::kOpCreateEndpoint : hns::kOpHcnCreateEndpoint;
    for (const int failures : {4, 2}) {
      NEROVA_RESET_HOST();
      // A network and an endpoint of another name that holds the pod's address.
      ASSERT_OK(Add({.netns = netns, .containerId = "old"}));
      // The body filter ties the planted failures to the pod's own endpoint, so that no create
      // request for another endpoint uses one up.
      ASSERT_OK(sim_->FailNext({.operation = create, .bodyContains = "c1_nerova", .message = "no room"}, failures));
      // The log may already hold these messages from the add for "old" or from earlier rounds, so
      // the checks below use differences from these counts.
      const size_t retries = logs_.Count(platform::log::Level::kInfo, "Retrying...");
      const size_t byIp = logs_.Count(platform::log::Level::kInfo, "Cleanup (by IP) succeeded.");
      const size_t byName = logs_.Count(platform::log::Level::kInfo, "Cleanup (by name) succeeded.");
      const auto start = clock_.Now();
      Result<Networked> out = Add({.netns = netns});
      const std::string what = netns + fmt::format(", {} failures", failures);
      // The last failure is not followed by a wait, hence 3 seconds rather than 4 when all four
      // attempts fail.
      EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(std::min(failures, 3))) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Retrying...") - retries, size_t(std::min(failures, 3))) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Cleanup (by IP) succeeded.") - byIp, size_t(failures)) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Cleanup (by name) succeeded.") - byName, size_t(failures))
          << what;
      std::vector<std::string> attempts = Bodies(create);
      // Bodies covers the calls since the reset, including the create for "old", so requests that
      // don't name c1_nerova are dropped before counting.
      std::erase_if(attempts, [](const std::string& b) { return b.find("c1_nerova") == std::string::npos; });
      EXPECT_EQ(attempts.size(), size_t(std::min(failures + 1, 4))) << what;
      EXPECT_TRUE(logs_.Logged(platform::log::Level::kError, v1 ? "Found preexisting conflicting endpoint."
                                                                : "Found preexisting conflicting host compute endpoint."))
          << what;
      if (failures == 4) {
        ASSERT_FALSE(out) << what;
        EXPECT_THAT(out.error().Message(), HasSubstr("no room")) << what;
        // The conflicting endpoint of "old" is gone as well: it is removed even when the add
        // itself ends in failure.
        EXPECT_TRUE(EndpointsHolding(kPodIp).empty()) << what;
      } else {
        ASSERT_TRUE(out) << what << ": " << out.error();
        EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << what;
      }
    }
  }
}

// Both adds are for the same container, so the endpoint name matches and the address alone tells a
// stale endpoint from a reusable one.
TEST_F(PodAdd, LeftoverEndpointWithAnotherAddressIsReplaced) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    NEROVA_RESET_HOST();
    ASSERT_OK(Add({.netns = netns, .address = "10.244.1.9/26"}));
    ASSERT_OK(Add({.netns = netns}));
    EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << netns;
    EXPECT_TRUE(EndpointsHolding("10.244.1.9").empty()) << netns;
    // An equal one is kept.
    const std::string id = Endpoint("c1_nerova").endpoint.id;
    ASSERT_OK(Add({.netns = netns}));
    EXPECT_EQ(Endpoint("c1_nerova").endpoint.id, id) << netns;
  }
}

// An error after the endpoint exists does not roll it back. A refused ACL fails the add, yet
// c1_nerova keeps the address and the mutex is still released.
TEST_F(PodAdd, FailuresAfterTheNetworkLeaveWhatWasMade) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    NEROVA_RESET_HOST();
    const bool v1 = netns == "none";
    ASSERT_OK(sim_->FailNext({.operation = v1 ? hns::kOpAddEndpointPolicies : hns::kOpHcnApplyEndpointPolicy,
                              .message = "ACL refused"}));
    Result<Networked> out = Add({.netns = netns});
    ASSERT_FALSE(out) << netns;
    EXPECT_THAT(out.error().Message(), HasSubstr("ACL refused"));
    EXPECT_TRUE(logs_.Logged(platform::log::Level::kError, "Error applying ACL policy DenyAll"));
    EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << netns;
    EXPECT_EQ(MutexLog().back().operation, "release") << netns;
  }

  // An Overlay network that kept its subnet but lost its management address.
  NEROVA_RESET_HOST();
  ASSERT_OK(Add({.mode = "vxlan"}));
  // The edit is made to the stored network between two adds, so the second add finds an existing
  // network instead of creating a complete one.
  ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.networks[0].managementIp.clear(); }));
  Result<Networked> out = Add({.mode = "vxlan", .containerId = "c2", .address = "10.244.1.6/26"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "HNS network lost its management IP");
  // The management address is missed before the endpoint for c2 is made, so nothing holds
  // 10.244.1.6.
  EXPECT_TRUE(EndpointsHolding("10.244.1.6").empty());
}

TEST_F(PodAdd, MutexHeldAroundTheNetworkWorkOnly) {
  std::vector<std::string> seen;
  // At each of the three watched operations the hook notes the latest mutex record. "acquire"
  // there means the mutex is held at that moment, and "none" that it was never taken.
  sim_->SetCallHookForTest([&](std::string_view operation) {
    if (operation == hns::kOpGetNetworkByName || operation == hns::kOpCreateEndpoint ||
        operation == hns::kOpAddEndpointPolicies) {
      auto log = MutexLog();
      seen.push_back(std::string(operation) + " " + (log.empty() ? "none" : log.back().operation));
    }
  });
  ASSERT_OK(Add({}));
  sim_->SetCallHookForTest(nullptr);
  EXPECT_THAT(seen, ::testing::Each(::testing::EndsWith(" acquire")));
  // Each also passes on an empty list, so this line proves that the hook ran, and that the ACL
  // request too is sent under the mutex.
  EXPECT_THAT(seen, ::testing::Contains(std::string(hns::kOpAddEndpointPolicies) + " acquire"));
  const auto records = MutexLog();
  // One acquire and one release: the whole add is a single critical section.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "HarnelNerovaCNINetworkMutex");
  EXPECT_EQ(records[1].operation, "release");

  // The delete takes none.
  ASSERT_OK(NewDataplane()->CleanUpNamespace(args_));
  EXPECT_EQ(MutexLog().size(), 2u);
  EXPECT_TRUE(EndpointsHolding(kPodIp).empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
