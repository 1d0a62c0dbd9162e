// The clean-up's passes of a Kubernetes datastore, against the test API server's HTTP face: a
// failed deletion retried in the next pass, the IPAM passes refused with the pods' CIDRs, and
// an exhausted budget.

#include "lib/backend/k8s/clean_testing.h"

#include "api/network_set.h"
#include "lib/backend/k8s/kube_client.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace nerova::backend::k8s {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using testing::Crd;
using testing::KubeClean;
using testing::Pair;

// A deletion that fails puts its kind into the next pass, which deletes what it then finds; one
// processor is enough.
TEST_F(KubeClean, RetriesAFailedDeletionOnOneProcessor) {
  auto kube = Backend();
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "a"));
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "b"));
  server_.FailNext({.verb = "delete", .resource = "globalnetworksets"},
                   {.code = 500, .reason = "InternalError", .message = "busy"});
  server_.ClearRequests();
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean(CleanOptions{.processors = 1}));
  EXPECT_TRUE(server_.StoredAll(Crd("globalnetworksets")).empty());
  EXPECT_EQ(ListFailures(logs, "GlobalNetworkSet"), 0);
  int deleteFailures = 0;
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    deleteFailures += line.message == "Failed to delete entry from KDD";
  }
  EXPECT_EQ(deleteFailures, 1);
  EXPECT_EQ(server_.RequestCount("/apis/crd.nerova.dev/v1/globalnetworksets"), 2) << "listed in two passes";
}

// With the pods' CIDRs instead of the system's IPAM, the IPAM lists and the configuration are
// refused in every pass, and reported.
TEST_F(KubeClean, UsePodCIDRRefusesTheIPAMPasses) {
  auto kube = Backend(/*usePodCIDR=*/true);
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean());
  bool reported = false;
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    if (line.message == "Failed to delete all resources of these list interfaces") {
      reported = true;
      // The retry set keeps no order of its own: the names come sorted.
      EXPECT_NE(line.fields.find("listInterfaces=\"[model.BlockAffinityListOptions model.BlockListOptions "
                                 "model.IPAMHandleListOptions]\""),
                std::string::npos)
          << line.fields;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to delete global IPAM Config from KDD"));
}

// When the budget runs out every call fails at once: the passes end, what is left is reported,
// and Clean still succeeds.
TEST_F(KubeClean, AnExhaustedBudgetReportsTheLeftovers) {
  auto kube = Backend();
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "a"));
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean(CleanOptions{.budget = 0ms}));
  EXPECT_EQ(server_.StoredAll(Crd("globalnetworksets")).size(), 1u);
  EXPECT_EQ(ListFailures(logs, "GlobalNetworkSet"), 20);
  bool reported = false;
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    if (line.message == "Failed to delete all resources of these kinds") {
      reported = line.fields.find("GlobalNetworkSet") != std::string::npos;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to delete global IPAM Config from KDD"));
}

}  // namespace
}  // namespace nerova::backend::k8s
