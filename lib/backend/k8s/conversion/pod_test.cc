/*
 * Checks how pods are classified and how their addresses are read, using pods written as JSON. A
 * table drives the predicates for valid, ready and finished pods, with each row run through all of
 * them. The remaining tests feed GetPodIPs one bad address, from an annotation and from the
 * status, and look at the text carried by the resulting parse error.
 */
#include "lib/backend/k8s/conversion/pod.h"

#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;

// A decoding failure is recorded without stopping the test, and an empty pod is returned so that
// the caller can go on. The fatal ASSERT macros cannot be used here, as they need a function
// returning void.
core::Pod PodOf(std::string_view json) {
  auto pod = stdx::json::Decode<core::Pod>(json);
  EXPECT_TRUE(pod) << pod.error();
  return pod ? *pod : core::Pod{};
}

// Which pods get an endpoint, which have their first address, and which have let their
// addresses go, by the fields each predicate reads.
TEST(PodPredicates, ValidReadyAndFinished) {
  // Readiness has no column of its own, because the loop derives it from valid and hasIP.
  struct Row {
    std::string_view name;
    std::string_view pod;
    bool valid, hasIP, finished;
  };
  // Many rows differ from a neighbour in one respect. An emptied address annotation makes a pod
  // finished only together with a deletionTimestamp, and a deletionTimestamp alone does not while
  // the pod is running. An address in status.podIP counts for hasIP, but one given only in
  // status.podIPs does not.
  const Row rows[] = {
      {"scheduled with status podIP", R"({"spec": {"nodeName": "n"}, "status": {"podIP": "10.0.0.1"}})", true, true,
       false},
      {"host-networked, even when scheduled",
       R"({"spec": {"nodeName": "n", "hostNetwork": true}, "status": {"podIP": "10.0.0.1"}})", false, true, false},
      {"not scheduled", R"({"status": {"podIP": "10.0.0.1"}})", false, true, false},
      {"only status podIPs: not ready", R"({"spec": {"nodeName": "n"}, "status": {"podIPs": [{"ip": "10.0.0.1"}]}})",
       true, false, false},
      {"only the CNI podIPs annotation: not ready",
       R"({"metadata": {"annotations": {"cni.nerova.dev/podIPs": "10.0.0.1"}}, "spec": {"nodeName": "n"}})", true,
       false, false},
      {"CNI podIP annotation without status: ready",
       R"({"metadata": {"annotations": {"cni.nerova.dev/podIP": "10.0.0.1/32"}}, "spec": {"nodeName": "n"}})", true,
       true, false},
      {"AWS annotation: ready",
       R"({"metadata": {"annotations": {"vpc.amazonaws.com/pod-ips": "10.0.0.1"}}, "spec": {"nodeName": "n"}})", true,
       true, false},
      {"deleting, CNI podIP annotation emptied",
       R"({"metadata": {"deletionTimestamp": "2024-01-01T00:00:00Z", "annotations": {"cni.nerova.dev/podIP": ""}},
           "spec": {"nodeName": "n"}, "status": {"phase": "Running"}})",
       true, false, true},
      {"deleting, AWS annotation emptied",
       R"({"metadata": {"deletionTimestamp": "2024-01-01T00:00:00Z", "annotations": {"vpc.amazonaws.com/pod-ips": ""}},
           "spec": {"nodeName": "n"}})",
       true, false, true},
      {"deleting without the annotation, running",
       R"({"metadata": {"deletionTimestamp": "2024-01-01T00:00:00Z"}, "spec": {"nodeName": "n"},
           "status": {"phase": "Running", "podIP": "10.0.0.1"}})",
       true, true, false},
      {"emptied annotation without deletion",
       R"({"metadata": {"annotations": {"cni.nerova.dev/podIP": ""}}, "spec": {"nodeName": "n"}})", true, false, false},
      {"succeeded", R"({"spec": {"nodeName": "n"}, "status": {"phase": "Succeeded"}})", true, false, true},
      {"failed", R"({"spec": {"nodeName": "n"}, "status": {"phase": "Failed"}})", true, false, true},
      {"completed", R"({"spec": {"nodeName": "n"}, "status": {"phase": "Completed"}})", true, false, true},
      {"failed in lower case is not recognised", R"({"spec": {"nodeName": "n"}, "status": {"phase": "failed"}})", true,
       false, false},
      {"no annotations at all", R"({})", false, false, false},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, since the expectations themselves look the same
    // for every row.
    SCOPED_TRACE(row.name);
    const core::Pod pod = PodOf(row.pod);
    EXPECT_EQ(IsValidNerovaWorkloadEndpoint(pod), row.valid);
    EXPECT_EQ(IsScheduled(pod), !pod.spec.nodeName.empty());
    EXPECT_EQ(IsHostNetworked(pod), pod.spec.hostNetwork);
    EXPECT_EQ(HasIPAddress(pod), row.hasIP);
    // The host-networked and unscheduled rows make this matter: they have an address and must
    // still not be ready.
    EXPECT_EQ(IsReadyNerovaPod(pod), row.valid && row.hasIP);
    EXPECT_EQ(IsFinished(pod), row.finished);
  }
}

// The failing text of a comma-separated annotation keeps its leading blank, and the parser's
// error comes back unchanged.
TEST(GetPodIPs, ParseErrorIsTheParsers) {
  // The first address is good, so this also shows that one bad entry fails the whole list rather
  // than being skipped.
  const core::Pod pod = PodOf(R"({"metadata": {"annotations": {"cni.nerova.dev/podIPs": "10.0.0.1, 10.0.0.2"}}})");
  auto nets = GetPodIPs(pod);
  // Fatal, because asking for the error below makes sense only when the call failed.
  ASSERT_FALSE(nets);
  const auto* parse = errors::As<net::ParseError>(nets.error());
  // Stops the test before the null pointer would be dereferenced on the next line.
  ASSERT_NE(parse, nullptr) << nets.error();
  EXPECT_EQ(parse->Text(), " 10.0.0.2");
}

// An empty entry of the status address list is refused, never read as a network without an
// address.
TEST(GetPodIPs, EmptyStatusEntryIsRefused) {
  // Without annotations the addresses come from the status list, whose good first entry does not
  // rescue the empty second one.
  const core::Pod pod = PodOf(R"({"status": {"podIPs": [{"ip": "10.0.0.1"}, {"ip": ""}]}})");
  auto nets = GetPodIPs(pod);
  ASSERT_FALSE(nets);
  const auto* parse = errors::As<net::ParseError>(nets.error());
  ASSERT_NE(parse, nullptr) << nets.error();
  // The empty text identifies the second entry as the one refused.
  EXPECT_EQ(parse->Text(), "");
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
