// The pod's address operations against the scripted IPAM plugin, and the Kubernetes client
// configuration.
#include "cni-plugin/pkg/k8s/k8s.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/rest/config.h"
#include "cni-plugin/pkg/k8s/k8s_testing.h"
#include "lib/std/json/json.h"
#include "platform/cni/error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::cni_plugin::k8s {
namespace {

namespace cni = platform::cni;
namespace log = platform::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the pod's address calls against a scripted IPAM plugin, then checks the reading of address
// annotations and the building of Kubernetes client access. Tests on the fixture queue answers in
// adds, make a call, then look at the calls the plugin recorded, the environment and the log. An
// ADD takes the next queued answer, and with none queued it succeeds. The environment is shared
// state: the calls change it for the plugin and have to put it back, so a test can make several
// calls in a row.
const Context kBackground = Context::Background();
const log::Entry kLog = log::WithField("test", "addresses");

// The default type is the one PriorSandboxIPs accepts; passing another, such as host-local, stands
// for a foreign IPAM plugin.
types::NetConf Conf(std::string ipamType = "nerova-ipam") {
  types::NetConf conf;
  conf.name = "k8s-pod-network";
  conf.ipam.type = std::move(ipamType);
  return conf;
}

// Turns addresses into text, in the same order, so that matchers can compare them with plain
// strings.
std::vector<std::string> Texts(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const net::IP& ip : ips)
    out.push_back(ip.String());
  return out;
}

// The same request is held twice, in env_ as the plugin's environment and in args_ as the parsed
// form. Both start out with equal values, so a test that changes the arguments has to decide
// whether to change one or both.
class Addresses : public ::testing::Test {
 protected:
  // A new install for each test starts with no queued answers and no recorded calls. The fixture
  // keeps a plain pointer and does not delete it.
  void SetUp() override { ipam_ = ScriptedIpam::Install(); }

  ScriptedIpam* ipam_ = nullptr;
  platform::os::FakeEnv env_{{"CNI_ARGS", "IgnoreUnknown=1;K8S_POD_NAME=web"},
                             {"CNI_PATH", "/usr/lib/cni"},
                             {"CNI_COMMAND", "ADD"},
                             {"CNI_CONTAINERID", "c1"}};
  // The name and IPAM type inside stdinData match what Conf() returns, so both forms of the
  // configuration agree.
  cni::CmdArgs args_{.containerID = "c1",
                     .netns = "/var/run/netns/c1",
                     .ifName = "eth0",
                     .args = "IgnoreUnknown=1;K8S_POD_NAME=web",
                     .stdinData = R"({"cniVersion":"1.0.0","name":"k8s-pod-network","ipam":{"type":"nerova-ipam"}})"};
  tests::LogCapture logs_;
};

TEST_F(Addresses, CallIPAMWithIPAppendsTheAddressForTheCallOnlyOnEveryPath) {
  // Success: the plugin saw the address appended, and CNI_ARGS is the request's again.
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent got,
                              CallIPAMWithIP(kBackground, *net::ParseIP("10.244.1.9"), args_, kLog, Conf(), env_));
  // The request carries a bare address; the /26 comes from the plugin's answer.
  EXPECT_EQ(got.ips.at(0).address, "10.244.1.9/26");
  ASSERT_EQ(ipam_->calls.size(), 1u);
  // The new pair goes behind the request's own arguments, separated by a semicolon.
  EXPECT_EQ(ipam_->calls[0].cniArgs, "IgnoreUnknown=1;K8S_POD_NAME=web;IP=10.244.1.9");
  EXPECT_EQ(env_.Lookup("CNI_ARGS"), "IgnoreUnknown=1;K8S_POD_NAME=web");

  // The plugin's failure comes back unchanged and CNI_ARGS is still restored.
  ipam_->adds.push_back(ScriptedIpam::Fails(7, "pool exhausted"));
  // This call uses up the queued failure, so the next answer pushed is the one the third call
  // gets.
  Result<cni::ResultCurrent> failed = CallIPAMWithIP(kBackground, *net::ParseIP("fd00::9"), args_, kLog, Conf(), env_);
  ASSERT_FALSE(failed);
  // The lookup gives null when the error holds no CNI error, so this has to stop the test before
  // the code is read through the pointer.
  ASSERT_NE(cni::FindCniError(failed.error()), nullptr);
  EXPECT_EQ(cni::FindCniError(failed.error())->Code(), 7u);
  EXPECT_EQ(ipam_->calls.back().cniArgs, "IgnoreUnknown=1;K8S_POD_NAME=web;IP=fd00::9");
  EXPECT_EQ(env_.Lookup("CNI_ARGS"), "IgnoreUnknown=1;K8S_POD_NAME=web");

  // A result without an address is refused, after the restore.
  ipam_->adds.push_back([](const IpamCall&) { return Result<std::string>(R"({"cniVersion":"1.0.0"})"); });
  // The plugin itself succeeds here and its JSON is well formed, so the error comes from the check
  // on the result.
  Result<cni::ResultCurrent> empty = CallIPAMWithIP(kBackground, *net::ParseIP("10.244.1.9"), args_, kLog, Conf(), env_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "IPAM plugin returned missing IP config");
  EXPECT_EQ(env_.Lookup("CNI_ARGS"), "IgnoreUnknown=1;K8S_POD_NAME=web");
}

TEST_F(Addresses, CallIPAMWithIPWhenTheRequestAlreadyNamesAnIP) {
  args_.args = "IgnoreUnknown=1;IP=10.0.0.1";
  // The environment has to follow args_, because the expected CNI_ARGS below is built on this
  // value.
  ASSERT_OK(env_.Set("CNI_ARGS", args_.args));
  // An IP already present is logged as an error but does not fail the call.
  ASSERT_OK(CallIPAMWithIP(kBackground, *net::ParseIP("10.244.1.9"), args_, kLog, Conf(), env_));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "'IP' variable already set in CNI_ARGS environment variable."));
  // The request's own pair is kept and the new one comes last, so the plugin receives IP twice.
  EXPECT_EQ(ipam_->calls.at(0).cniArgs, "IgnoreUnknown=1;IP=10.0.0.1;IP=10.244.1.9");

  args_.args = "K8S_POD_NAME=web";  // no IgnoreUnknown: the request's own arguments do not load
  // CNI_ARGS still has IgnoreUnknown from the step before, so the refusal shows that args_.args is
  // what gets loaded.
  Result<cni::ResultCurrent> refused = CallIPAMWithIP(kBackground, *net::ParseIP("10.244.1.9"), args_, kLog, Conf(), env_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("unknown args"));
  // The count is still that of the first call: the refusal came before the plugin was run.
  EXPECT_EQ(ipam_->calls.size(), 1u);
}

TEST_F(Addresses, AssignRequestedIPsJoinsAddressesAndRoutesAndKeepsWhatItTookOnFailure) {
  ipam_->adds.push_back([](const IpamCall&) {
    return Result<std::string>(
        R"({"cniVersion":"1.0.0","ips":[{"address":"10.244.1.9/26"},{"address":"10.244.1.10/26"}],"routes":[{"dst":"10.0.0.0/8"}]})");
  });
  ipam_->adds.push_back(ScriptedIpam::Gives("fd00::9/122"));
  NEROVA_ASSERT_OK_AND_ASSIGN(
      cni::ResultCurrent got,
      AssignRequestedIPs(kBackground, {*net::ParseIP("10.244.1.9"), *net::ParseIP("fd00::9")}, args_, kLog, Conf(), env_));
  // The joined result has its own version, although the first answer said 1.0.0.
  EXPECT_EQ(got.cniVersion, "1.1.0");
  ASSERT_EQ(got.ips.size(), 2u);  // the first address of each call
  EXPECT_EQ(got.ips[0].address, "10.244.1.9/26");
  EXPECT_EQ(got.ips[1].address, "fd00::9/122");
  ASSERT_EQ(got.routes.size(), 1u);
  EXPECT_EQ(got.routes[0].dst, "10.0.0.0/8");

  // The second address fails: the error names the cause and the first stays assigned (no DEL).
  ipam_->calls.clear();
  // With a single failure queued, it meets the first address, 10.244.1.9. The call ends there and
  // fd00::9 is not asked for, which gives the count of one below.
  ipam_->adds.push_back(ScriptedIpam::Fails(7, "taken"));
  Result<cni::ResultCurrent> failed =
      AssignRequestedIPs(kBackground, {*net::ParseIP("10.244.1.9"), *net::ParseIP("fd00::9")}, args_, kLog, Conf(), env_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ipam_->calls.size(), 1u);
  ipam_->adds.clear();
  ipam_->adds.push_back(ScriptedIpam::Gives("10.244.1.9/26"));
  ipam_->adds.push_back(ScriptedIpam::Fails(7, "taken"));
  failed = AssignRequestedIPs(kBackground, {*net::ParseIP("10.244.1.9"), *net::ParseIP("fd00::9")}, args_, kLog, Conf(), env_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error getting IP from IPAM: taken");
  // The record was not cleared between the two failing runs, so this covers both of them.
  EXPECT_TRUE(ipam_->CallsOf("DEL").empty());
}

// Builds an endpoint as read from the datastore, with nothing set but its networks, which are kept
// as CIDR text.
apis::internalapi::WorkloadEndpoint Stored(std::vector<std::string> networks) {
  apis::internalapi::WorkloadEndpoint wep;
  wep.spec.ipNetworks = std::move(networks);
  return wep;
}

// The first check is the accepted case. The later ones change one condition at a time, so an empty
// list can be put down to that condition.
TEST_F(Addresses, PriorSandboxIPsOnlyForOurIpamAndNoLauncherPod) {
  utils::WEPIdentifiers ids;
  ids.pod = "web";
  const auto both = Stored({"10.244.1.7/32", "fd00::7/128"});
  EXPECT_THAT(Texts(PriorSandboxIPs(&both, kLog, Conf(), ids)), ElementsAre("10.244.1.7", "fd00::7"));
  EXPECT_TRUE(PriorSandboxIPs(nullptr, kLog, Conf(), ids).empty());
  EXPECT_TRUE(PriorSandboxIPs(&both, kLog, Conf("host-local"), ids).empty());
  const auto bad = Stored({"10.244.1.7/32", "not-a-cidr"});
  EXPECT_TRUE(PriorSandboxIPs(&bad, kLog, Conf(), ids).empty());
  EXPECT_TRUE(
      logs_.Logged(log::Level::kWarning, "Endpoint records an address we cannot parse, not reusing any of them"));
  // This comes last because it changes ids for whatever follows. The same endpoint was accepted
  // under the name web, so the pod name alone makes the difference.
  ids.pod = "virt-launcher-vm1-abcde";
  EXPECT_TRUE(PriorSandboxIPs(&both, kLog, Conf(), ids).empty());
}

TEST_F(Addresses, AssignPodIPsReusesReleasesOrFails) {
  utils::WEPIdentifiers ids;
  ids.pod = "web";
  const auto stored = Stored({"10.244.1.7/32"});
  struct Case {
    std::string name;
    std::vector<ScriptedIpam::Answer> answers;
    std::vector<std::string> expected;  // each call: command and requested address
    bool reused;
    // When set, the call must fail with this CNI code and the reused field of the row is not
    // looked at.
    std::optional<uint32_t> failCode;
  };
  // In the last row the first ADD takes the queued code 3, the DEL releases, and the second ADD
  // finds the queue empty and so succeeds. With code 101 there is no second ADD.
  const Case cases[] = {
      {"the stored address is asked for again", {}, {"ADD 10.244.1.7"}, true, std::nullopt},
      {"code 101 fails the add after the release",
       {ScriptedIpam::Fails(101, "claimed by a newer sandbox")},
       {"ADD 10.244.1.7", "DEL "},
       false,
       101},
      {"another error releases and assigns anew",
       {ScriptedIpam::Fails(3, "no such block")},
       {"ADD 10.244.1.7", "DEL ", "ADD "},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs afresh so that calls and unused answers of one row do not leak into the next.
    ipam_ = ScriptedIpam::Install();
    for (const auto& answer : c.answers)
      ipam_->adds.push_back(answer);
    Result<Assigned> got = AssignPodIPs(kBackground, args_, &stored, kLog, Conf(), ids, env_);
    // A call without a requested address leaves the space at the end, which is why the table has
    // "DEL " and "ADD ".
    std::vector<std::string> seen;
    for (const IpamCall& call : ipam_->calls)
      seen.push_back(call.command + " " + call.requestedIP);
    EXPECT_EQ(seen, c.expected);
    if (c.failCode) {
      ASSERT_FALSE(got);
      ASSERT_NE(cni::FindCniError(got.error()), nullptr);
      EXPECT_EQ(cni::FindCniError(got.error())->Code(), *c.failCode);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->reused, c.reused);
    }
    // Checked for success and failure alike: CNI plugins choose their action from this variable,
    // so a DEL left behind by the release would misdirect the next call.
    EXPECT_EQ(env_.Lookup("CNI_COMMAND"), "ADD");
  }
}

// The annotation is a JSON list of address strings with at most one per family. The key appears in
// the messages for count, empty and parse errors, but not in the one for an invalid address.
TEST(AddressAnnotations, ValidateAndExtractIPs) {
  const std::string key = "cni.nerova.dev/ipAddrs";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"(["10.0.0.1","fd00::1"])", ""},
      {R"(["10.0.0.1","10.0.0.2"])",
       R"(cannot have more than one IPv4 address for "cni.nerova.dev/ipAddrs" annotation)"},
      {R"(["fd00::1","fd00::2"])", R"(cannot have more than one IPv6 address for "cni.nerova.dev/ipAddrs" annotation)"},
      {"[]", R"(annotation "cni.nerova.dev/ipAddrs" specified but empty)"},
      {R"(["10.0.0.300"])", "invalid IP format: 10.0.0.300"},
      {"10.0.0.1",
       R"(failed to parse IPs 10.0.0.1 for annotation "cni.nerova.dev/ipAddrs": failed to parse '10.0.0.1' as JSON: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<net::IP>> got = ValidateAndExtractIPs(c.text, key, kLog);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The expected list is fixed to the one accepted row; another accepted row would need its
      // own expectation.
      EXPECT_THAT(Texts(*got), ElementsAre("10.0.0.1", "fd00::1"));
    } else {
      ASSERT_FALSE(got);
      // Compares the beginning only, because the JSON parser's own text follows the last colon of
      // the parse error.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(AddressAnnotations, OverrideIPAMResultGivesHostPrefixesWithoutRoutes) {
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent got, OverrideIPAMResult(R"(["fd00::5","10.1.2.3"])", kLog));
  // The whole JSON text is compared, so a routes field would fail the test. Each address gets its
  // family's full length, /128 or /32, in the annotation's order.
  EXPECT_EQ(stdx::json::Encode(got).value_or(""),
            R"({"cniVersion":"1.1.0","ips":[{"address":"fd00::5/128"},{"address":"10.1.2.3/32"}],"dns":{}})");
}

// At most one range per family is accepted. A family that is not listed stays empty, and an empty
// list is no error.
TEST(AddressAnnotations, GetIPsByFamily) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string v4, v6, error;
  };
  const Case cases[] = {
      {{"10.244.1.0/24"}, "10.244.1.0/24", "", ""},
      {{"fd00:1::/64"}, "", "fd00:1::/64", ""},
      {{"10.244.1.0/24", "fd00:1::/64"}, "10.244.1.0/24", "fd00:1::/64", ""},
      {{"10.244.1.0/24", "10.244.2.0/24"}, "", "", "ClusterCIDR contains two ranges of the same type"},
      {{"fd00:1::/64", "fd00:2::/64"}, "", "", "ClusterCIDR contains two ranges of the same type"},
      {{"10.244.1.0"}, "", "", "invalid CIDR address: 10.244.1.0"},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cidrs));
    Result<CIDRsByFamily> got = GetIPsByFamily(c.cidrs);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed result has no ranges to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->v4, c.v4);
    EXPECT_EQ(got->v6, c.v6);
  }
}

// The configuration grows over three steps, each adding a setting that must win over the earlier
// ones: kubeconfig, then the policy section, then the kubernetes section.
TEST(K8sClientConfig, OverridesOfThePolicyAndKubernetesSections) {
  tests::TempDir dir;
  platform::os::FakeEnv env;
  // The current context x leads to cluster c, whose server is the first expected host, and to user
  // u, who has no credentials. The token found later must therefore come from the overrides.
  const std::string kubeconfig = dir.Write("kubeconfig",
                                           "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                                           "    server: https://from-kubeconfig:6443\ncontexts:\n- name: x\n"
                                           "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n"
                                           "  user: {}\ncurrent-context: x\n")
                                     .string();
  types::NetConf conf;
  conf.kubernetes.kubeconfig = kubeconfig;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto plain, GetK8sRestConfig(conf, env));
  EXPECT_EQ(plain.host, "https://from-kubeconfig:6443");

  conf.policy.k8sAPIRoot = "https://policy-root:6443/api/v1";
  // The path from /api/ onwards is cut off, leaving scheme, host and port.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto cut, GetK8sRestConfig(conf, env));
  EXPECT_EQ(cut.host, "https://policy-root:6443");

  conf.policy.k8sAuthToken = "s3cret";
  // The files can be empty because only their paths are compared.
  conf.policy.k8sClientCertificate = dir.Write("client.crt", "").string();
  conf.policy.k8sClientKey = dir.Write("client.key", "").string();
  conf.policy.k8sCertificateAuthority = dir.Write("ca.crt", "").string();
  conf.kubernetes.k8sAPIRoot = "https://kubernetes-root:6443";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto all, GetK8sRestConfig(conf, env));
  // Both API roots are set by now, and the one of the kubernetes section wins.
  EXPECT_EQ(all.host, "https://kubernetes-root:6443");
  EXPECT_EQ(all.bearerToken.Reveal(), "s3cret");
  EXPECT_EQ(all.tlsClientConfig.certFile, conf.policy.k8sClientCertificate);
  EXPECT_EQ(all.tlsClientConfig.keyFile, conf.policy.k8sClientKey);
  EXPECT_EQ(all.tlsClientConfig.caFile, conf.policy.k8sCertificateAuthority);
}

TEST(K8sClientConfig, TheTokenReachesTheServer) {
  tests::k8s_apiserver::ApiServer api({.bearerToken = "t0ken"});
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, api.StartHttp());
  types::NetConf conf;
  conf.kubernetes.k8sAPIRoot = url;
  platform::os::FakeEnv env;
  // Building a client without the token succeeds; the refusal shows up with the first request.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto refused, NewK8sClient(conf, env));
  EXPECT_FALSE(GetK8sNamespace(kBackground, *refused, "default"));
  // Nothing but the token changes between the two clients, so it alone explains the different
  // outcome.
  conf.policy.k8sAuthToken = "t0ken";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto client, NewK8sClient(conf, env));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto ns, GetK8sNamespace(kBackground, *client, "default"));
  EXPECT_EQ(ns.metadata.name, "default");
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s
