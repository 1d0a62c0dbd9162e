/*
 * Checks how network configurations and CNI argument strings are decoded. One table of JSON inputs
 * drives two tests: the first runs each row's own check or looks for the expected error text, and
 * the second hands the same inputs to a Go program along with our re-encoded output or error. A
 * row added to the table is therefore held to both. The last test stands apart and loads
 * semicolon-separated argument strings into two argument records.
 */
#include "cni-plugin/pkg/types/types.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::cni_plugin::types {
namespace {

// One row of the table. A set check runs on the decoded record; with a null check the row
// describes a refusal, and errorHolds gives text that the error message must contain.
struct DecodeCase {
  std::string name;
  std::string input;
  std::function<void(const NetConf&)> check = nullptr;  // null: the decoding must fail
  // Read only when check is null, so rows that decode leave it out.
  std::string errorHolds = {};
};

// The table is a function-local static, built on the first call and shared by both tests, so the
// returned reference stays valid for the rest of the run.
const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"mtu in lower case", R"({"name":"n","mtu":1500})", [](const NetConf& c) { EXPECT_EQ(c.mtu, 1500); }},
      {"MTU in upper case", R"({"name":"n","MTU":1400})", [](const NetConf& c) { EXPECT_EQ(c.mtu, 1400); }},
      {"Mtu mixed case", R"({"name":"n","Mtu":1300})", [](const NetConf& c) { EXPECT_EQ(c.mtu, 1300); }},
      {"mtu as text", R"({"name":"n","mtu":"1500"})", nullptr, "mtu"},
      {"name as a number", R"({"name":5})", nullptr, "name"},
      {"unknown keys ignored", R"({"name":"n","frobnicate":{"a":[1,2]},"dns":{"nameservers":["1.1.1.1"]}})",
       [](const NetConf& c) { EXPECT_EQ(c.name, "n"); }},
      {"runtimeConfig fills RuntimeConfig",
       R"({"name":"n","runtimeConfig":{"dns":{"servers":["10.0.0.10"],"searches":["a.svc"]}}})",
       [](const NetConf& c) {
         // ASSERT_TRUE keeps the dereference below from running on an unset optional. Inside a
         // lambda it returns from the lambda alone, so the table loop still goes on to its next
         // row.
         ASSERT_TRUE(c.runtimeConfig.dns.nameservers);
         EXPECT_EQ(*c.runtimeConfig.dns.nameservers, std::vector<std::string>{"10.0.0.10"});
         ASSERT_TRUE(c.runtimeConfig.dns.search);
         EXPECT_EQ(*c.runtimeConfig.dns.search, std::vector<std::string>{"a.svc"});
       }},
      {"RUNTIMECONFIG in upper case", R"({"name":"n","RUNTIMECONFIG":{"DNS":{"domain":"cluster.local"}}})",
       [](const NetConf& c) { EXPECT_EQ(c.runtimeConfig.dns.domain, "cluster.local"); }},
      {"sub-records and their keys",
       R"({"cniVersion":"1.0.0","name":"k8s-pod-network","type":"nerova","mode":"vxlan","vxlan_vni":4097,)"
       R"("ipam":{"type":"nerova-ipam","subnet":"usePodCidr","assign_ipv4":"true","ipv4_pools":["p1"]},)"
       R"("qps":7,"burst":9,"policy":{"type":"k8s","k8s_auth_token":"t"},)"
       R"("kubernetes":{"kubeconfig":"/k","k8s_api_root":"https://x"},"feature_control":{"floating_ips":true},)"
       R"("container_settings":{"allow_ip_forwarding":true},"readiness_gates":["http://127.0.0.1:1/r"],)"
       R"("args":{"org.apache.mesos":{"network_info":{"name":"m","labels":{"labels":[{"key":"a","value":"b"}]}}}},)"
       R"("nodename_file_optional":true,"windows_use_single_network":true,"nerova_api_group":"nerova.dev/v3"})",
       [](const NetConf& c) {
         EXPECT_EQ(c.vxlanVNI, 4097u);
         EXPECT_EQ(c.ipam.type, "nerova-ipam");
         // assign_ipv4 is text in the JSON, not a boolean, and the field is optional: a missing
         // key, as assign_ipv6 is here, stays unset rather than becoming "false".
         EXPECT_EQ(c.ipam.assignIPv4, std::optional<std::string>("true"));
         EXPECT_FALSE(c.ipam.assignIPv6);
         EXPECT_EQ(c.qps, 7);
         EXPECT_EQ(c.policy.policyType, "k8s");
         EXPECT_EQ(c.kubernetes.kubeconfig, "/k");
         EXPECT_TRUE(c.featureControl.floatingIPs);
         EXPECT_TRUE(c.containerSettings.allowIPForwarding);
         ASSERT_TRUE(c.args.mesos.networkInfo.labels.labels);
         EXPECT_EQ(c.args.mesos.networkInfo.labels.labels->at(0).value, "b");
         EXPECT_TRUE(c.nodenameFileOptional);
       }},
      {"dataplane options kept raw",
       R"({"name":"n","dataplane_options":{"type":"grpc","socket":"unix:///s","n":1.50,"o":{"a":null}}})",
       [](const NetConf& c) {
         ASSERT_TRUE(c.dataplaneOptions);
         EXPECT_EQ(c.dataplaneOptions->at("type").text, R"("grpc")");
         // Raw values keep their spelling: 1.50 read as a number and written again could lose its
         // last zero, and the string above keeps its quotes.
         EXPECT_EQ(c.dataplaneOptions->at("n").text, "1.50");
         EXPECT_EQ(c.dataplaneOptions->at("o").text, R"({"a":null})");
       }},
      {"omitted when empty on write", R"({"name":"n"})",
       [](const NetConf& c) {
         auto text = stdx::json::Encode(c);
         ASSERT_TRUE(text) << text.error();
         for (const char* key : {"cniVersion", "qps", "burst", "include_default_routes", "dataplane_options",
                                 "device_type", "windows_pod_deletion_timestamp_timeout", "windows_use_single_network",
                                 "windows_loopback_DSR", "policy_setup_timeout_seconds", "endpoint_status_dir",
                                 "require_mtu_file", "nerova_api_group", "ipv4_pools"}) {
           // The quotes around the key make this match a whole JSON string, not part of a longer
           // key. The search covers the full text, so ipv4_pools would be caught inside the ipam
           // object too.
           EXPECT_EQ(text->find(std::string("\"") + key + "\""), std::string::npos) << key << " in " << *text;
         }
         // These two are written even when the input lacks them: the list as null, the flag as
         // false.
         EXPECT_NE(text->find(R"("readiness_gates":null)"), std::string::npos) << *text;
         EXPECT_NE(text->find(R"("windows_disable_default_deny_all_policy":false)"), std::string::npos) << *text;
       }},
      {"negative vni refused", R"({"name":"n","vxlan_vni":-1})", nullptr, "vxlan_vni"},
      {"not an object", R"([1])", nullptr, ""},
  };
  return cases;
}

TEST(NetConf, DecodesEachKeyAsTheTableSays) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    Result<NetConf> conf = ParseNetConf(c.input);
    if (c.check == nullptr) {
      // This assertion sits in the test body, so an input that wrongly decodes ends the whole
      // loop, and conf.error() is not read on a success.
      ASSERT_FALSE(conf) << c.input;
      EXPECT_NE(conf.error().Message().find(c.errorHolds), std::string::npos) << conf.error();
      continue;
    }
    ASSERT_TRUE(conf) << conf.error();
    c.check(*conf);
  }
}

// Go's encoding/json reads every row into a mirror of the record: it writes back what we write,
// and refuses what we refuse with the same text.
TEST(NetConf, GoReadsEachRowAsWeDo) {
  NEROVA_REQUIRE_GO();
  std::vector<tests::GoJsonCase> cases;
  for (const DecodeCase& c : DecodeCases()) {
    Result<NetConf> conf = ParseNetConf(c.input);
    std::string want;
    if (conf) {
      auto text = stdx::json::Encode(*conf);
      ASSERT_TRUE(text) << text.error();
      want = *text;
    } else {
      // A refused input has no JSON to compare, so the expected output is the error text behind a
      // fixed prefix.
      want = "error: " + conf.error().Message();
    }
    cases.push_back({.type = "", .json = c.input, .want = want, .name = c.name});
  }
  tests::ExpectGoWritesSameJson({"cni-plugin/pkg/types/testdata/netconf_reference.go"}, cases);
}

TEST(CniArgs, PodAndTestKeysLoadBesideUnknownOnes) {
  K8sArgs k8s;
  // IgnoreUnknown=1 is what lets OTHER=x pass; the strict case at the end has the same pair
  // without the flag and must be refused.
  ASSERT_TRUE(platform::cni::args::LoadArgs(
      "IgnoreUnknown=1;K8S_POD_NAME=web;K8S_POD_NAMESPACE=ns;IP=10.0.0.5;OTHER=x", k8s));
  EXPECT_EQ(k8s.k8sPodName, "web");
  EXPECT_EQ(k8s.k8sPodNamespace, "ns");
  ASSERT_TRUE(k8s.ip);
  EXPECT_EQ(k8s.ip->String(), "10.0.0.5");
  CNITestArgs test;
  ASSERT_TRUE(platform::cni::args::LoadArgs("IgnoreUnknown=1;K8S_POD_NAME=web;CNI_TEST_NAMESPACE=t", test));
  EXPECT_EQ(test.cniTestNamespace, "t");
  K8sArgs strict;
  EXPECT_FALSE(platform::cni::args::LoadArgs("OTHER=x", strict));
}

}  // namespace
}  // namespace nerova::cni_plugin::types
