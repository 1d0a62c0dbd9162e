// Our schema validation judges a sample of objects as python3-jsonschema judges them against the
// embedded definitions' schemas (with int-or-string and nullable spelled as JSON Schema types).

#include "lib/validator/v3/crd_registry_internal.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace crd = platform::crd;

// The script reads tab-separated lines. A "schema:" line stores a validator for its kind, and any
// other line prints one verdict, in input order. spell rewrites what JSON Schema does not know: a
// nullable "array" becomes ["array", "null"]. The int-or-string step comes before the nullable
// one, so a node with both ends up as integer, string or null.
constexpr std::string_view kOracle = R"py(
import json, sys, jsonschema
def spell(node):
    if isinstance(node, dict):
        if node.get("x-kubernetes-int-or-string"):
            node["type"] = ["integer", "string"]
        pattern = node.get("pattern")
        if isinstance(pattern, str) and pattern.startswith("^(?i)"):
            node["pattern"] = "(?i)^" + pattern[len("^(?i)"):]  # Python wants its flags first
        if node.get("nullable") and "type" in node:
            node["type"] = [node["type"], "null"] if isinstance(node["type"], str) else node["type"] + ["null"]
        for value in node.values():
            spell(value)
    elif isinstance(node, list):
        for value in node:
            spell(value)
schemas = {}
for line in sys.stdin:
    kind, text = line.rstrip("\n").split("\t", 1)
    if kind.startswith("schema:"):
        schema = json.loads(text)
        spell(schema)
        schemas[kind[len("schema:"):]] = jsonschema.Draft7Validator(schema)
        continue
    print("ok" if schemas[kind].is_valid(json.loads(text)) else "err")
)py";

// The kind selects the schema on both sides. The object must be JSON on a single line, since a
// line break would split it into two requests to the script.
struct Sample {
  std::string_view kind;
  std::string_view object;
};

// No expected verdict is stored here, because the Python side supplies it. Several entries differ
// from a neighbour in one value, such as logSeverityScreen "debug" and "Verbose", so that a
// disagreement points at one constraint. A new entry must use a kind that has an embedded
// definition: both the script and the lookup in the test take the kind's schema for granted.
constexpr Sample kCorpus[] = {
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16"}})"},
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16","vxlanMode":"Sometimes"}})"},
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16","blockSize":129}})"},
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16","blockSize":"26"}})"},
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16","allowedUses":["Workload","Workload"]}})"},
    {"IPPool", R"({"metadata":{},"spec":{}})"},
    {"IPPool", R"({"spec":{"cidr":"10.0.0.0/16"}})"},
    {"IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16"},"status":{"conditions":[{"type":"Allocatable","status":"Maybe","reason":"","message":"","lastTransitionTime":null}]}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"logSeverityScreen":"debug"}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"logSeverityScreen":"Verbose"}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"communities":[{"name":"a","value":"100:200"}]}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"communities":[{"name":"a","value":"100-200"}]}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"asNumber":4294967296}})"},
    {"BGPConfiguration", R"({"metadata":{},"spec":{"listenPort":0}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"action":"Allow","protocol":6,"source":{"ports":[80,"443:445"]}}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"action":"Maybe"}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"protocol":"TCP"}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"egress":[{"action":"Deny","ipVersion":5}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"egress":[{"action":"Deny","icmp":{"type":255}}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"types":["Ingress","Ingress"]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"types":[]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"action":"Allow","protocol":true}]}})"},
    {"HostEndpoint", R"({"metadata":{},"spec":{"interfaceName":"eth0","ports":[{"name":"http","port":80,"protocol":"TCP"}]}})"},
    {"HostEndpoint", R"({"metadata":{},"spec":{"interfaceName":"a-very-long-interface"}})"},
    {"HostEndpoint", R"({"metadata":{},"spec":{"ports":[{"name":"http","protocol":"TCP"}]}})"},
    {"KubeControllersConfiguration", R"({"metadata":{},"spec":{"controllers":{},"debugProfileHost":"bad host"}})"},
    {"KubeControllersConfiguration", R"({"metadata":{},"spec":{"controllers":{},"prometheusMetricsPort":65536}})"},
    {"KubeControllersConfiguration", R"({"metadata":{},"spec":{}})"},
    {"IPAMBlock", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/26","allocations":[null,1],"unallocated":[],"attributes":[],"affinity":"host:node-1"}})"},
    {"IPAMBlock", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/26","allocations":null,"unallocated":[],"attributes":[],"affinity":"node-1"}})"},
    {"BlockAffinity", R"({"metadata":{},"spec":{"state":""}})"},
    {"BlockAffinity", R"({"metadata":{},"spec":{"state":"gone"}})"},
    {"NerovaNodeStatus", R"({"metadata":{},"spec":{"classes":["Agent","BGP"],"updatePeriodSeconds":86401}})"},
    {"Tier", R"({"metadata":{},"spec":{"order":1.5,"defaultAction":"Pass"}})"},
    {"Tier", R"({"metadata":{},"spec":{"defaultAction":"Allow"}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"exportV4":[{"action":"Accept","cidr":"10.0.0.0/8","matchOperator":"In"}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"exportV4":[{"action":"Accept","cidr":"100.100.100.100/032"}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"importV4":[{"cidr":"10.0.0.0/8"}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"importV6":[{"action":"Accept","communities":{"values":["65000:1","65000:2"]}}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"importV4":[{"action":"Accept","operations":[{"addCommunity":{"value":"65536:1"}}]}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"importV4":[{"action":"Accept","operations":[{"addCommunity":{"value":"4294967295:0:1"}}]}]}})"},
    {"BGPFilter", R"({"metadata":{},"spec":{"importV4":[{"action":"Accept","operations":[{"setPriority":{"value":5},"prependASPath":{"prefix":[65000]}}]}]}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"chainInsertMode":"append","iptablesBackend":"nft","routeRefreshInterval":"1m30s","bpfConntrackTimeouts":{"tcpFinsSeen":"Auto"},"goGCThreshold":-1}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"chainInsertMode":"Sideways"}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"metadataPort":65536}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"routeRefreshInterval":"5µs"}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"kubeNodePortRanges":[1,2,3,4,5,6,7,8]}})"},
    {"TovakConfiguration", R"({"metadata":{},"spec":{"bpfConntrackTimeouts":{"tcpFinsSeen":"Never"}}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"action":"Allow","source":{"serviceAccounts":{"names":["build-bot.ci"]}}}]}})"},
    {"GlobalNetworkPolicy", R"({"metadata":{},"spec":{"ingress":[{"action":"Allow","source":{"serviceAccounts":{"names":["Build_Bot"]}}}]}})"},
};

TEST(SchemaValidation, JudgesTheSampleAsJsonSchemaDoes) {
  const std::string python = tests::PythonWith({"jsonschema"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the jsonschema module", "python3-jsonschema");
  // The definitions arrive with their rule expressions already attached. Those do not affect this
  // comparison: JSON Schema ignores keywords it does not know, and the test calls ValidateSchema
  // alone, without the defaulting, list-type and rule steps that the registry adds around it.
  auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
  ASSERT_TRUE(crds) << crds.error().Message();
  std::map<std::string, std::shared_ptr<const crd::Schema>, std::less<>> schemas;
  std::string input;
  for (const crd::CustomResourceDefinition& d : *crds) {
    // One published schema feeds both judges, converted for ours and as JSON for the script, so a
    // differing verdict cannot come from different definitions.
    const crd::Value& published = *d.versions.front().openAPIV3Schema;
    auto schema = crd::ConvertSchema(published);
    ASSERT_TRUE(schema) << d.names.kind;
    schemas.emplace(d.names.kind, *schema);
    input += "schema:" + d.names.kind + "\t" + crd::ToJson(published) + "\n";
  }
  // Samples follow all the schema lines because the script looks up a kind's validator as soon as
  // it reads a sample of that kind.
  for (const Sample& sample : kCorpus) {
    input += std::string(sample.kind) + "\t" + std::string(sample.object) + "\n";
  }
  // The whole sample goes through one process, so the interpreter and the module are loaded once
  // and not per object.
  auto run = tests::RunProcess({python, "-c", std::string(kOracle)}, {.stdinText = input});
  ASSERT_TRUE(run) << run.error();
  // An exception in the script, for instance on a kind it has no schema for, ends it with a
  // nonzero code. Stopping here shows its error output instead of a long run of mismatched
  // verdicts.
  ASSERT_EQ(run->exitCode, 0) << run->err;
  std::istringstream lines(run->out);
  int refused = 0;
  // Verdicts carry no label and are matched to samples by position alone, so this loop must walk
  // the corpus in the order in which it was sent.
  for (const Sample& sample : kCorpus) {
    SCOPED_TRACE(sample.object);
    std::string verdict;
    // If the output runs short, verdict stays empty and equals neither "ok" nor "err", so the
    // comparison below fails for that sample.
    lines >> verdict;
    auto object = crd::ParseJson(sample.object);
    ASSERT_TRUE(object);
    const auto errors = crd::ValidateSchema(*schemas.find(sample.kind)->second, *object);
    // Only acceptance or refusal is compared, since the two validators word their errors
    // differently. Our first error is printed to explain a mismatch where we refuse and Python
    // accepts.
    EXPECT_EQ(errors.empty() ? "ok" : "err", verdict) << (errors.empty() ? "" : errors.front().Error());
    refused += verdict == "err";
  }
  // Agreement would prove little if both sides accepted everything, so at least 11 samples must be
  // refused by the Python side.
  EXPECT_GT(refused, 10) << "the sample should hold refusals";
}

}  // namespace
}  // namespace nerova::validator::v3
