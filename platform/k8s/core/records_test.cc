/*
 * Checks the JSON form of the core records against sample values built by hand. One builder for
 * each kind returns a fresh, filled-in record, and the tests feed these to the codecs, so no test
 * depends on what another did to a sample. The encoded text is compared with Go's output for the
 * same structures, with fixed strings for empty records, and with the sample itself after
 * decoding. The remaining tests cover how secret values travel and print, and that copying a pod
 * copies its nested members. Changing a builder therefore changes the input of several tests at
 * once, and some of them look for its literal values.
 */
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/k8s/core/config_map.h"
#include "platform/k8s/core/group_version.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/node.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/core/secret.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/core/service_account.h"
#include "platform/log/log.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::core {
namespace {

namespace json = stdx::json;
namespace log = platform::log;

// Times are fixed rather than taken from the clock, so the encoded text is the same on each run:
// 1700000000 is 2023-11-14T22:13:20Z, and the deletion time is 600 seconds later. The same
// metadata goes into every kind, so a sample node or namespace also carries the namespace "prod";
// these tests look at encoding, not at whether a server would accept the object.
meta::ObjectMeta FullMeta() {
  return {.name = "web-1",
          .namespaceName = "prod",
          .uid = "7d3c2a1e-0000-4000-8000-000000000001",
          .resourceVersion = "42",
          .creationTimestamp = meta::Time::FromUnix(1700000000),
          .deletionTimestamp = meta::Time::FromUnix(1700000600),
          .labels = {{"app", "web"}},
          .annotations = {{"nerova.dev/podIP", "10.0.0.5/32"}}};
}

meta::TypeMeta Type(std::string_view kind) {
  return {.kind = std::string(kind), .apiVersion = std::string(kGroupVersion)};
}

// The two ports cover both ends of omission: the first sets each member, while 9090 has only
// containerPort and is written without the others. The condition leaves lastProbeTime at zero,
// which must go out as null. Members are named in declaration order, as C++20 designated
// initializers require, so reordering a record's fields means reordering them here.
// CopiesShareNothing needs the engaged containers, the first port, the "app" label and a non-empty
// podIPs.
Pod FullPod() {
  return {
      .typeMeta = Type(kPodKind),
      .metadata = FullMeta(),
      .spec = {.initContainers = {{.name = "init", .image = "busybox"}},
               .containers = std::vector<Container>{{.name = "web",
                                                     .image = "nginx",
                                                     .ports = {{.name = "http",
                                                                .hostPort = 8080,
                                                                .containerPort = 80,
                                                                .protocol = std::string(kProtocolTCP),
                                                                .hostIP = "0.0.0.0"},
                                                               {.containerPort = 9090}}}},
               .serviceAccountName = "builder",
               .nodeName = "node-1",
               .hostNetwork = true},
      .status = {
          .phase = std::string(kPodRunning),
          .conditions = {{.type = "Ready", .status = "True", .lastTransitionTime = meta::Time::FromUnix(1700000100)}},
          .hostIP = "192.168.1.10",
          .podIP = "10.0.0.5",
          .podIPs = {{.ip = "10.0.0.5"}, {.ip = "fd00::5"}},
          .startTime = meta::Time::FromUnix(1700000050)}};
}

// A node built here has no served document behind it, so its JSON comes from the typed view alone;
// node_test.cc covers nodes that were decoded first.
Node FullNode() {
  return {.typeMeta = Type(kNodeKind),
          .metadata = FullMeta(),
          .spec = {.podCIDR = "10.0.1.0/24",
                   .podCIDRs = {"10.0.1.0/24", "fd00:1::/64"},
                   .providerID = "aws:///i-1",
                   .unschedulable = true},
          .status = {.conditions = {{.type = "Ready",
                                     .status = "True",
                                     .lastHeartbeatTime = meta::Time::FromUnix(1700000200),
                                     .reason = "KubeletReady",
                                     .message = "kubelet is posting ready status"}},
                     .addresses = {{.type = std::string(kNodeInternalIP), .address = "192.168.1.10"},
                                   {.type = std::string(kNodeHostName), .address = "node-1"}}}};
}

// The two ports exercise both forms of targetPort, the text "web" and the number 5353.
// allocateLoadBalancerNodePorts is set to false on purpose, to check that an explicit false
// survives the round trip.
Service FullService() {
  return {.typeMeta = Type(kServiceKind),
          .metadata = FullMeta(),
          .spec = {.ports = {{.name = "http",
                              .protocol = std::string(kProtocolTCP),
                              .appProtocol = "http",
                              .port = 80,
                              .targetPort = meta::IntOrString::FromString("web"),
                              .nodePort = 30080},
                             {.port = 53, .targetPort = meta::IntOrString::FromInt(5353)}},
                   .selector = {{"app", "web"}},
                   .clusterIP = "10.96.0.10",
                   .clusterIPs = {"10.96.0.10", "fd00:96::10"},
                   .type = std::string(kServiceTypeLoadBalancer),
                   .externalIPs = {"203.0.113.7"},
                   .sessionAffinity = "ClientIP",
                   .loadBalancerIP = "203.0.113.8",
                   .loadBalancerSourceRanges = {"198.51.100.0/24"},
                   .externalName = "web.example.com",
                   .externalTrafficPolicy = "Local",
                   .healthCheckNodePort = 31000,
                   .publishNotReadyAddresses = true,
                   .ipFamilies = {"IPv4", "IPv6"},
                   .ipFamilyPolicy = "PreferDualStack",
                   .allocateLoadBalancerNodePorts = false,
                   .loadBalancerClass = "example.com/lb",
                   .internalTrafficPolicy = "Cluster"},
          .status = {.loadBalancer = {.ingress = {{.ip = "203.0.113.9",
                                                   .hostname = "lb.example.com",
                                                   .ports = {{.port = 80, .protocol = "TCP", .error = "Pending"}}}}},
                     .conditions = {{.type = "LoadBalancerReady", .status = "True", .reason = "Ok", .message = "up"}}}};
}

Namespace FullNamespace() {
  return {.typeMeta = Type(kNamespaceKind),
          .metadata = FullMeta(),
          .spec = {.finalizers = {"kubernetes"}},
          .status = {.phase = std::string(kNamespaceTerminating)}};
}

// The entry in secrets fills all seven members of ObjectReference, while the one in
// imagePullSecrets sets only name, so the full and the sparse reference are both encoded.
ServiceAccount FullServiceAccount() {
  return {.typeMeta = Type(kServiceAccountKind),
          .metadata = FullMeta(),
          .secrets = {{.kind = "Secret",
                       .namespaceName = "prod",
                       .name = "builder-token",
                       .uid = "u1",
                       .apiVersion = "v1",
                       .resourceVersion = "7",
                       .fieldPath = "data"}},
          .imagePullSecrets = {{.name = "registry"}},
          .automountServiceAccountToken = false};
}

// The blob's length of 5 is passed explicitly because its first byte is zero: a string built from
// the literal alone would stop there and be empty. The "empty" entry checks that a key with no
// bytes keeps its place in the map.
ConfigMap FullConfigMap() {
  return {.typeMeta = Type(kConfigMapKind),
          .metadata = FullMeta(),
          .immutable = true,
          .data = {{"config.yaml", "a: 1\n"}},
          .binaryData = {{"blob", Bytes{.data = std::string("\x00\xff\x10<>", 5)}}, {"empty", Bytes{}}}};
}

// immutable holds false rather than nothing; if the codec dropped it as empty, it would read back
// as nullopt and the record would no longer compare equal. The values "s3cr3t" and "admin" are
// repeated in the secret tests below and must change together with them.
Secret FullSecret() {
  return {.typeMeta = Type(kSecretKind),
          .metadata = FullMeta(),
          .immutable = false,
          .data = {{"token", SecretBytes("s3cr3t")}, {"ca.crt", SecretBytes(std::string("\x01\x02\x03\x04", 4))}},
          .stringData = {{"user", WireSecretString("admin")}},
          .type = std::string(kSecretTypeServiceAccountToken)};
}

using tests::EncodeJsonOrFail;

// Works only for records with a typeMeta member, whose kind labels any failure. A list built
// without one is traced under an empty kind.
template <class T>
void ExpectReadsBack(const T& value) {
  SCOPED_TRACE(value.typeMeta.kind);
  tests::ExpectJsonReadsBack(value);
}

// Every kind and list, fully populated and empty, encodes exactly as Go encodes the same
// structures with the API server's tags.
TEST(CoreRecords, MatchGoEncoding) {
  NEROVA_REQUIRE_GO();
  // The text on the left names the Go structure to encode, and the right side is our own encoding.
  // Empty records show which members are written without a value, and full ones show names, order
  // and formats. Lists need both an absent and an empty items: NodeList{} gives null, while the
  // ServiceAccountList holding an empty vector gives [].
  const std::vector<tests::GoJsonCase> cases = {
      {"Pod", EncodeJsonOrFail(Pod{})},
      {"Pod", EncodeJsonOrFail(FullPod())},
      {"PodList", EncodeJsonOrFail(PodList{})},
      {"PodList", EncodeJsonOrFail(PodList{.metadata = {.resourceVersion = "9", .continueToken = "c"},
                                      .items = std::vector<Pod>{FullPod(), Pod{}}})},
      {"Node", EncodeJsonOrFail(Node{})},
      {"Node", EncodeJsonOrFail(FullNode())},
      {"NodeList", EncodeJsonOrFail(NodeList{})},
      {"NodeList", EncodeJsonOrFail(NodeList{.items = std::vector<Node>{FullNode()}})},
      {"Namespace", EncodeJsonOrFail(Namespace{})},
      {"Namespace", EncodeJsonOrFail(FullNamespace())},
      {"NamespaceList", EncodeJsonOrFail(NamespaceList{.items = std::vector<Namespace>{FullNamespace()}})},
      {"ServiceAccount", EncodeJsonOrFail(ServiceAccount{})},
      {"ServiceAccount", EncodeJsonOrFail(FullServiceAccount())},
      {"ServiceAccountList", EncodeJsonOrFail(ServiceAccountList{.items = std::vector<ServiceAccount>{}})},
      {"Service", EncodeJsonOrFail(Service{})},
      {"Service", EncodeJsonOrFail(FullService())},
      {"ServiceList", EncodeJsonOrFail(ServiceList{.items = std::vector<Service>{FullService()}})},
      {"ConfigMap", EncodeJsonOrFail(ConfigMap{})},
      {"ConfigMap", EncodeJsonOrFail(FullConfigMap())},
      {"ConfigMapList", EncodeJsonOrFail(ConfigMapList{})},
      {"Secret", EncodeJsonOrFail(Secret{})},
      {"Secret", EncodeJsonOrFail(FullSecret())},
      {"SecretList", EncodeJsonOrFail(SecretList{.items = std::vector<Secret>{FullSecret()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"platform/k8s/core/testdata/core_reference.go", "platform/k8s/meta/testdata/meta_types.go"}, cases);
}

// The empty forms pinned here too, so they are checked without Go.
TEST(CoreRecords, EmptyForms) {
  // spec and status appear although both are marked kOmitEmpty, because a nested record does not
  // count as empty, just as in Go. containers lacks that mark, so its nullopt is written as null.
  EXPECT_EQ(EncodeJsonOrFail(Pod{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"containers":null},"status":{}})");
  EXPECT_EQ(EncodeJsonOrFail(Service{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"loadBalancer":{}}})");
  // A default targetPort is the number 0, not an empty text.
  EXPECT_EQ(EncodeJsonOrFail(ServicePort{}), R"({"port":0,"targetPort":0})");
  EXPECT_EQ(EncodeJsonOrFail(Secret{}), R"({"metadata":{"creationTimestamp":null}})");
  // List metadata has no creation time to write, so it is {} here, unlike the metadata of a single
  // object.
  EXPECT_EQ(EncodeJsonOrFail(NodeList{}), R"({"metadata":{},"items":null})");
}

// Every populated record decodes back to itself.
TEST(CoreRecords, ReadBackEqual) {
  // Also covers zero times: the unset lastProbeTime goes out as null and must come back as zero
  // for the pods to be equal.
  ExpectReadsBack(FullPod());
  ExpectReadsBack(PodList{.items = std::vector<Pod>{FullPod()}});
  ExpectReadsBack(FullNamespace());
  ExpectReadsBack(FullServiceAccount());
  ExpectReadsBack(FullService());
  ExpectReadsBack(FullConfigMap());
  ExpectReadsBack(FullSecret());
  ExpectReadsBack(FullNode());  // equality leaves out the kept document
}

// Secret bytes are base64 on the wire; text that is not base64 fails naming the field.
TEST(CoreRecords, SecretDataIsBase64) {
  const std::string text = EncodeJsonOrFail(FullSecret());
  // The six bytes of "s3cr3t" make exactly eight base64 characters, so there is no padding.
  EXPECT_NE(text.find(R"("token":"czNjcjN0")"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << "the plain value never appears";

  auto bad = json::Decode<Secret>(R"({"data":{"token":"not base64!"}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("data"), std::string::npos) << bad.error().Message();

  // A null value keeps its key and decodes to empty bytes; had the entry been dropped, at() would
  // throw.
  auto null = json::Decode<Secret>(R"({"data":{"token":null}})");
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(null->data.at("token").Reveal(), "");
}

// A secret's values go to the wire as they are and back, yet print and log as "<redacted>".
TEST(CoreRecords, SecretValuesAreRedactedOutsideJson) {
  const Secret secret = FullSecret();
  const std::string text = EncodeJsonOrFail(secret);
  EXPECT_NE(text.find(R"("stringData":{"user":"admin"})"), std::string::npos) << text;
  NEROVA_ASSERT_OK_AND_ASSIGN(const Secret back, json::Decode<Secret>(text));
  EXPECT_EQ(back.data.at("token").Reveal(), "s3cr3t");
  EXPECT_EQ(back.stringData.at("user").Reveal(), "admin");
  // Encoding the decoded secret again must give the same text, which shows that redaction does not
  // leak into the wire form on either pass.
  EXPECT_EQ(EncodeJsonOrFail(back), text);

  // Maps print as in Go, with sorted keys, so ca.crt comes before token.
  EXPECT_EQ(stdx::gofmt::Sprintf("%v %v", secret.data, secret.stringData),
            "map[ca.crt:<redacted> token:<redacted>] map[user:<redacted>]");
  // The capture has to exist before the log call, or the line would not be collected.
  tests::LogCapture logs;
  log::WithFields({{"token", secret.data.at("token")}, {"user", secret.stringData.at("user")}}).Info("Read secret");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].fields, "token=<redacted> user=<redacted> ");
}

// Copies are independent: changing a copy's nested members leaves the source as it was.
TEST(CoreRecords, CopiesShareNothing) {
  const Pod source = FullPod();
  Pod copy = source;
  // The three changes reach different kinds of nesting: a vector inside an optional, a plain
  // vector and a map.
  copy.spec.containers->at(0).ports.at(0).containerPort = 81;
  copy.status.podIPs.pop_back();
  copy.metadata.labels["app"] = "db";
  // Compares with a newly built pod, which no change made through the copy can have reached.
  EXPECT_EQ(source, FullPod());
}

}  // namespace
}  // namespace nerova::platform::k8s::core
