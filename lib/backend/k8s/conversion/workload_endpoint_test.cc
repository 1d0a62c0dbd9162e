/*
 * Tests the pod conversion and the interface names against references kept outside the C++ code.
 * For the conversion, each row patches a base pod, Outcome runs the converter and writes the key,
 * endpoint or error and the warnings as text, and the joined text of the rows is compared with one
 * golden file. For the names, a Python process computes the digests, which are then combined with
 * the prefix expected for several values of the environment variable. Both tests change that
 * variable for the whole process, so each sets the state it needs before it converts anything.
 */
#include "lib/backend/k8s/conversion/workload_endpoint.h"

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/std/json/json.h"
#include "platform/os/env.h"
#include "tests/support/golden.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;
namespace log = platform::log;
using Json = nlohmann::ordered_json;

// Every fixture is this pod with the row's JSON merge patch applied (null removes a member).
constexpr std::string_view kBasePod = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {"name": "web-0", "generateName": "web-", "namespace": "shop",
               "uid": "0b7a2c3e-4d5f-4a6b-8c7d-9e0f1a2b3c4d", "resourceVersion": "42",
               "creationTimestamp": "2024-03-01T12:30:05Z", "labels": {"app": "web"}},
  "spec": {"nodeName": "node-1", "serviceAccountName": "web-sa",
           "containers": [{"name": "main", "ports": [{"name": "http", "containerPort": 8080}]}]},
  "status": {"phase": "Running", "podIP": "10.0.0.5", "podIPs": [{"ip": "10.0.0.5"}, {"ip": "fd00::5"}]}
})";

struct Row {
  // Written as the "== " heading of the row's block in the golden file and used in failure
  // messages, so renaming a row changes the expected text as well.
  std::string_view name;
  // In a merge patch, objects merge member by member but a list replaces the old one whole. A
  // patch of status.podIP alone would therefore leave the base pod's two podIPs in place, which is
  // why rows that need them gone set them to null.
  std::string_view patch;
};

// What each row shows is in its name; the expected endpoint, error or warning is in the golden
// file, in the same order.
constexpr Row kRows[] = {
    {"base: node--1-k8s-web--0-eth0, both profiles, labels, one named port", "{}"},
    {"unscheduled pod: the name has no node", R"({"spec": {"nodeName": null}})"},
    {"pod name ending in a dash", R"({"metadata": {"name": "web-"}})"},
    {"empty namespace: profiles kns. and ksa.default.sa",
     R"({"metadata": {"namespace": null}, "spec": {"serviceAccountName": "sa"}})"},
    {"no service account: one profile, no account label", R"({"spec": {"serviceAccountName": null}})"},
    {"63-character service account: its profile, no account label",
     R"({"spec": {"serviceAccountName": "a23456789012345678901234567890123456789012345678901234567890123"}})"},
    {"self-set system labels are not copied",
     R"({"metadata": {"labels": {"nerova.dev/serviceaccount": "admin", "nerova.dev/namespace": "kube-system",
                                 "nerova.dev/orchestrator": "cni"}},
         "spec": {"serviceAccountName": null}})"},
    {"ports: unnamed without host port and lower-case protocols skipped, init containers last",
     R"({"spec": {
          "initContainers": [{"name": "init", "ports": [{"name": "warmup", "containerPort": 7070}]}],
          "containers": [
            {"name": "main", "ports": [
              {"name": "web", "containerPort": 8080},
              {"containerPort": 9090},
              {"containerPort": 9091, "hostPort": 80, "protocol": "UDP", "hostIP": "192.168.1.1"},
              {"name": "lower", "containerPort": 9092, "protocol": "sctp"},
              {"name": "stream", "containerPort": 9093, "protocol": "SCTP"},
              {"name": "zero", "containerPort": 0, "hostPort": 81}]},
            {"name": "side", "ports": [{"name": "metrics", "containerPort": 9100, "protocol": "TCP"},
                                       {"name": "huge", "containerPort": 65616}]}]}})"},
    {"status podIPs win over status podIP",
     R"({"status": {"podIP": "10.0.0.9", "podIPs": [{"ip": "10.0.0.1"}, {"ip": "fd00::1"}]}})"},
    {"status podIP alone", R"({"status": {"podIP": "10.0.0.9", "podIPs": null}})"},
    {"CNI podIPs annotation wins over CNI podIP annotation",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIPs": "10.0.0.1/32,fd00::1/128",
                                      "cni.nerova.dev/podIP": "10.9.9.9"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"CNI podIP annotation, its CIDR's host bits cleared",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIP": "10.0.0.5/24"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"a blank after a comma fails on the second item",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIPs": "10.0.0.1, 10.0.0.2"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"empty items are skipped",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIPs": ",10.0.0.1,,10.0.0.2,"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"AWS pod-IPs annotation last",
     R"({"metadata": {"annotations": {"vpc.amazonaws.com/pod-ips": "10.1.0.1,10.1.0.2"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"no address anywhere", R"({"status": {"podIP": null, "podIPs": null}})"},
    {"succeeded pod: no networks, floating annotation not even decoded",
     R"({"metadata": {"annotations": {"cni.nerova.dev/floatingIPs": "not json"}}, "status": {"phase": "Succeeded"}})"},
    {"deleted pod whose CNI plugin released its addresses",
     R"({"metadata": {"deletionTimestamp": "2024-03-01T13:00:00Z", "annotations": {"cni.nerova.dev/podIP": ""}}})"},
    {"deleted pod that still holds its addresses",
     R"({"metadata": {"deletionTimestamp": "2024-03-01T13:00:00Z",
                      "annotations": {"cni.nerova.dev/podIP": "10.0.0.5/32"}}})"},
    {"failed pod with an address that does not parse still fails",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIP": "10.0.0.300"}},
         "status": {"phase": "Failed", "podIP": null, "podIPs": null}})"},
    {"floating addresses of a family the pod lacks are skipped",
     R"({"metadata": {"annotations": {"cni.nerova.dev/floatingIPs": "[\"1.2.3.4\", \"2001:db8::1\"]"}},
         "status": {"podIP": "10.0.0.1", "podIPs": [{"ip": "10.0.0.1"}]}})"},
    {"floating addresses pair with the last address of their family",
     R"({"metadata": {"annotations": {"cni.nerova.dev/floatingIPs": "[\"1.2.3.4\", \"2001:db8::1\", \"5.6.7.8\"]"}},
         "status": {"podIPs": [{"ip": "10.0.0.1"}, {"ip": "fd00::1"}, {"ip": "10.0.0.2"}]}})"},
    {"floating addresses on a /26 network fail",
     R"({"metadata": {"annotations": {"cni.nerova.dev/podIP": "10.0.0.5/26",
                                      "cni.nerova.dev/floatingIPs": "[\"1.2.3.4\"]"}},
         "status": {"podIP": null, "podIPs": null}})"},
    {"floating addresses that are not a JSON list fail",
     R"({"metadata": {"annotations": {"cni.nerova.dev/floatingIPs": "[\"1.2.3.4\""}}})"},
    {"allowed source prefixes, host bits cleared and duplicates kept",
     R"({"metadata": {"annotations":
          {"cni.nerova.dev/allowedSourcePrefixes": "[\"10.1.2.3/24\", \"10.1.2.0/24\", \"fd00:1::1/64\"]"}}})"},
    {"an allowed source prefix without a length fails",
     R"({"metadata": {"annotations": {"cni.nerova.dev/allowedSourcePrefixes": "[\"10.1.2.3\"]"}}})"},
    {"allowed source prefixes that are not JSON fail",
     R"({"metadata": {"annotations": {"cni.nerova.dev/allowedSourcePrefixes": "10.1.2.0/24"}}})"},
    {"empty allowed source prefixes give none",
     R"({"metadata": {"annotations": {"cni.nerova.dev/allowedSourcePrefixes": ""}}})"},
    {"QoS clamps, replaced Kubernetes bandwidth, unparsable and huge quantities, one joined warning",
     R"({"metadata": {"annotations": {
          "kubernetes.io/ingress-bandwidth": "1M", "qos.nerova.dev/ingressBandwidth": "500",
          "kubernetes.io/egress-bandwidth": "3M", "qos.nerova.dev/egressBandwidth": "fast",
          "qos.nerova.dev/ingressMaxConnections": "0", "qos.nerova.dev/egressMaxConnections": "5000000000",
          "qos.nerova.dev/ingressPacketRate": "99999E", "qos.nerova.dev/egressPacketRate": "-3"}}})"},
    {"QoS defaults: bursts 4Gi and packet bursts 5",
     R"({"metadata": {"annotations": {"kubernetes.io/ingress-bandwidth": "10M",
                                      "qos.nerova.dev/egressPacketRate": "100"}}})"},
    {"QoS cross-checks drop what lacks its partner",
     R"({"metadata": {"annotations": {
          "qos.nerova.dev/ingressBandwidth": "2M", "qos.nerova.dev/ingressPeakrate": "2M",
          "qos.nerova.dev/ingressMinburst": "10k", "qos.nerova.dev/egressBurst": "10k",
          "qos.nerova.dev/egressPeakrate": "5M", "qos.nerova.dev/egressMinburst": "2k",
          "qos.nerova.dev/ingressPacketBurst": "7"}}})"},
    {"QoS cross-checks alone leave no controls",
     R"({"metadata": {"annotations": {"qos.nerova.dev/ingressBurst": "1M"}}})"},
    {"QoS peak rate above its bandwidth with a minimum burst",
     R"({"metadata": {"annotations": {"qos.nerova.dev/egressBandwidth": "1M", "qos.nerova.dev/egressPeakrate": "2M",
                                      "qos.nerova.dev/egressMinburst": "2k", "qos.nerova.dev/egressBurst": "1M"}}})"},
    {"DSCP class name in lower case", R"({"metadata": {"annotations": {"qos.nerova.dev/dscp": "af11"}}})"},
    {"DSCP number stays a text", R"({"metadata": {"annotations": {"qos.nerova.dev/dscp": "46"}}})"},
    {"DSCP out of range", R"({"metadata": {"annotations": {"qos.nerova.dev/dscp": "64"}}})"},
    {"DSCP empty", R"({"metadata": {"annotations": {"qos.nerova.dev/dscp": ""}}})"},
    {"network-status annotation copied, container ID read, other annotations left behind",
     R"({"metadata": {"annotations": {
          "k8s.v1.cni.cncf.io/network-status": "[{\"name\":\"default\",\"ips\":[\"10.0.0.5\"]}]",
          "cni.nerova.dev/containerID": "abc123", "owner": "team-a"}}})"},
    {"empty network-status annotation copied too",
     R"({"metadata": {"annotations": {"k8s.v1.cni.cncf.io/network-status": ""}}})"},
};

// The row's outcome as the golden file holds it: the key and revision and the endpoint's JSON,
// or the error; then every warning logged.
std::string Outcome(const Row& row) {
  // Parsing throws on malformed JSON, so a broken base pod or patch ends the test instead of
  // passing as a conversion error.
  Json pod = Json::parse(kBasePod);
  pod.merge_patch(Json::parse(row.patch));
  // The patched document is turned back into text so that the pod is built by the library's own
  // decoder, not by the JSON library used for patching.
  auto decoded = stdx::json::Decode<core::Pod>(pod.dump());
  if (!decoded) {
    // ADD_FAILURE records the problem without stopping, so the remaining rows still run; this row
    // then adds nothing to the compared text.
    ADD_FAILURE() << row.name << ": fixture does not decode: " << decoded.error();
    return {};
  }
  // Created before the conversion so that the warnings logged during it can be read at the end of
  // this function.
  tests::LogCapture logs;
  auto pairs = DefaultWorkloadEndpointConverter().PodToWorkloadEndpoints(*decoded);
  std::string out = "== " + std::string(row.name) + "\n";
  // An error is an expected outcome for some rows, so it becomes text to compare and not a test
  // failure. Warnings are still appended after it.
  if (!pairs) {
    out += "error: " + pairs.error().Message() + "\n";
  } else if (pairs->size() != 1) {
    ADD_FAILURE() << row.name << ": " << pairs->size() << " pairs";
  } else {
    const model::KVPair& pair = pairs->front();
    // The pair holds its value without a static type, so the pointer has to be tested before the
    // endpoint is encoded below.
    const auto* wep = pair.value.Get<internalapi::WorkloadEndpoint>();
    if (wep == nullptr) {
      ADD_FAILURE() << row.name << ": the value is no WorkloadEndpoint";
      return out;
    }
    // The converter puts the pod's UID in the endpoint's metadata and names no uid for the pair
    // itself; if a pair gained one, the extra words would make the golden comparison fail.
    out += pair.key.String() + " revision " + pair.revision + (pair.uid ? " with a UID" : "") + "\n";
    auto json = stdx::json::Encode(*wep);
    // A failed encoding also ends up in the text, where it shows as a difference from the golden
    // file.
    out += (json ? *json : "encoding failed: " + json.error().Message()) + "\n";
  }
  // Only warnings are asked for. The debug lines for skipped ports are left out, so for those rows
  // the missing port in the endpoint is the evidence.
  for (const tests::LogCapture::Line& line : logs.LinesAt(log::Level::kWarning)) {
    out += "warning: " + line.message + " " + line.fields + "\n";
  }
  return out;
}

// Each pod fixture converts to the golden endpoint (or fails with the golden error), and QoS
// problems show as one warning whose error joins them in order.
TEST(PodToWorkloadEndpoints, ConvertsFixtures) {
  // The endpoints in the golden file contain interface names, so a prefix inherited from the
  // surrounding environment would change them.
  ASSERT_OK(platform::os::ProcessEnv().Unset(kInterfacePrefixVariable));
  std::string all;
  for (const Row& row : kRows) {
    // The blocks are joined in table order, so a new or moved row needs its block at the same
    // place in the golden file.
    all += Outcome(row);
  }
  EXPECT_GOLDEN("lib/backend/k8s/conversion/testdata/pod_to_workload_endpoints.golden", all);
}

// Reads "<namespace> <pod>" lines and prints the first 11 hex digits of SHA-1("<ns>.<pod>");
//   python3 -c "import hashlib;print(hashlib.sha1(b'default.nginx').hexdigest()[:11])"
// prints c440f455693.
constexpr std::string_view kPythonVethDigests = R"(
import hashlib, sys
for line in sys.stdin.read().splitlines():
    ns, pod = line.split(' ')
    print(hashlib.sha1((ns + '.' + pod).encode()).hexdigest()[:11])
)";

// The interface name is the prefix and the digits python's hashlib gives, with the default
// prefix, with the first item of TOVAK_INTERFACEPREFIX, and with an empty first item.
TEST(VethNameForWorkload, MatchesPythonDigests) {
  // The last two pairs have an empty half. They check that the dot is still hashed, as ".p" and
  // "ns.", and is not dropped along with the missing name.
  const std::vector<std::pair<std::string, std::string>> pods = {
      {"default", "nginx"}, {"kube-system", "coredns-7db6d8ff4d-x2xj9"}, {"", "p"}, {"ns", ""}};
  std::string input;
  for (const auto& [ns, pod] : pods) {
    // An empty namespace gives the line " p" and an empty pod name "ns ". Python's split(' ')
    // keeps empty parts, so both still unpack into two values; a name with a space in it would
    // break the script.
    input += ns + " " + pod + "\n";
  }
  auto run = tests::RunProcess({"python3", "-c", std::string(kPythonVethDigests)}, {.stdinText = input});
  // Two kinds of failure meet here: if the process ran, its error output is shown, otherwise the
  // reason it could not be run.
  ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
  std::vector<std::string> digests;
  // Relies on each line ending in a newline, which print writes. With 11 digits a line, the first
  // digest is at 0 to 10, its newline at 11, and the next search starts at 12.
  for (size_t at = 0; at < run->out.size();) {
    const size_t end = run->out.find('\n', at);
    digests.push_back(run->out.substr(at, end - at));
    at = end + 1;
  }
  // Must hold before the loops below, which index digests with positions taken from pods.
  ASSERT_EQ(digests.size(), pods.size());
  // Checks the Python side against a fixed value first, so that a mistake in the script is not
  // taken for one in the converter.
  EXPECT_EQ(digests[0], "c440f455693") << "the vector quoted above";

  struct Prefix {
    // No value means the variable is removed, while an empty text means it is set to nothing. The
    // two are different states of the environment, and both must lead to the default prefix.
    std::optional<std::string> variable;
    std::string prefix;
  };
  // The last row has the comma at position 0, so its prefix is empty and the name is the 11 digits
  // alone. "cali" has no comma and is taken whole.
  const Prefix prefixes[] = {
      {std::nullopt, "nevo"}, {"", "nevo"}, {"tap,nevo", "tap"}, {"cali", "cali"}, {",nevo", ""}};
  // One converter serves all the rows: the variable is read on each call, so a change made after
  // construction must still take effect.
  const DefaultWorkloadEndpointConverter converter;
  // This is the same process environment the converter reads, so what the loop sets stays set
  // until it is changed again.
  platform::os::Env& env = platform::os::ProcessEnv();
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.variable.value_or("(unset)"));
    if (p.variable) {
      ASSERT_OK(env.Set(kInterfacePrefixVariable, *p.variable));
    } else {
      // Also clears a value the test process may have inherited, which matters for the first row.
      ASSERT_OK(env.Unset(kInterfacePrefixVariable));
    }
    for (size_t i = 0; i < pods.size(); ++i) {
      // The digits do not depend on the prefix, so one run of the Python script is enough for the
      // whole table.
      EXPECT_EQ(converter.VethNameForWorkload(pods[i].first, pods[i].second), p.prefix + digests[i]);
    }
  }
  // The last row leaves the variable at ",nevo", which would make the name below 11 characters
  // long. Removing it brings back the default prefix, 4 + 11 = 15, and leaves no value behind for
  // other tests in the process.
  ASSERT_OK(env.Unset(kInterfacePrefixVariable));
  EXPECT_EQ(converter.VethNameForWorkload("default", "nginx").size(), 15u) << "15 characters with the default prefix";
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
