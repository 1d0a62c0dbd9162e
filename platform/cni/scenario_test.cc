// The CNI plugin and the IPAM plugin as they will use this library, one scenario per caller
// step, written against the public headers only.
//
// What the plugin entries and handlers rely on:
//   - Dispatch does the whole standard treatment (environment table, about text, VERSION,
//     version acceptance, CHECK/GC/STATUS gates, codes 1/4/5/6/7, exit 0 or 1). It does not
//     catch exceptions: the ADD/DEL guard (fault text with stack trace) belongs to the handlers.
//   - PluginSupports({...}) answers VERSION with "1.1.0"; pass the supported list in order.
//   - A handler's error keeps its code when a CniError sits anywhere in its chain (the IPAM
//     code 101 through the in-process executor included); anything else prints as 999.
//   - AddIgnoreUnknownArgs takes the Env to change: pass os::ProcessEnv() in production.
//   - The plugin's own configuration record declares its own fields and is read with
//     DecodeConfig<T> (keys matched without regard to case, wrong types fail naming the member).
//     Do not inline NetConf into a record that has a "RuntimeConfig" member: NetConf's own
//     "runtimeConfig" would then take the runtime's key by exact match.
//   - Delegation goes through invoke::Exec. An in-process executor implements Decode,
//     ExecPlugin and FindInPath and keeps a DefaultExec for everything else; DelegateAdd and
//     DelegateDel set CNI_COMMAND in the list they pass, so the caller's environment needs no
//     change for that. The in-process ADD answers with EncodeResult() of a result already in the
//     configuration's version; DelegateAdd reads it back at the version it names.
//   - A generic JSON tree for rewriting the "ipam" section (host-local pod CIDRs) is not needed:
//     maps of json::RawJson decode a level, keep every other member's bytes and encode back
//     with sorted keys, as Go re-encodes a map; json::Document tells a member's kind.
//   - hostlocal::Store::Open creates a missing folder: test for the data folder's existence
//     before opening it. Name entries by the store's rule for "lock", but the migration's
//     "contains last" rule is the caller's own (EntryKind only knows "last_reserved_ip.").
//   - The file wait of the node name file is not part of this library; its error travels to
//     the runtime as a code 999 message.
//   - Delegation to a plugin on CNI_PATH is POSIX-only so far: the list splits at ":", only
//     folders starting with "/" are searched and no ".exe" name is tried. A Windows host needs
//     that ported with the process runner; the in-process executor's "file name of the path"
//     test must then also split at "\".

#include "lib/std/context/context.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/json.h"
#include "platform/cni/args/args.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/error.h"
#include "platform/cni/flags/flags.h"
#include "platform/cni/hostlocal/store.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/ip.h"
#include "platform/cni/netconf.h"
#include "platform/cni/result.h"
#include "platform/cni/version.h"
#include "platform/os/env.h"
#include "platform/os/process.h"
#include "tests/support/go_reference.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::platform::cni {
namespace {

namespace json = stdx::json;

constexpr const char* kHostLocal = "/usr/lib/cni/host-local";

const std::vector<std::string> kPluginVersions = {"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"};

// The error object as the runtime reads it back from standard output.
struct ErrorObject {
  uint32_t code = 0;
  std::string msg;
  std::string details;
  static constexpr auto JsonFields() {
    return json::Fields("ErrorObject", json::Field("code", &ErrorObject::code), json::Field("msg", &ErrorObject::msg),
                        json::Field("details", &ErrorObject::details));
  }
};

struct DispatchRun {
  int exit = -1;
  std::string out;
  std::string err;
};

DispatchRun RunDispatch(const os::FakeEnv& env, const std::string& stdinText, const PluginFuncs& funcs,
                std::string_view about) {
  std::istringstream in(stdinText);
  std::ostringstream out;
  std::ostringstream err;
  DispatchRun run;
  run.exit = Dispatch({.env = env, .in = in, .out = out, .err = err}, funcs, PluginSupports(kPluginVersions), about);
  run.out = out.str();
  run.err = err.str();
  return run;
}

os::FakeEnv CommandEnv(const std::string& command) {
  return os::FakeEnv{{"CNI_COMMAND", command}, {"CNI_CONTAINERID", "ctr1"}, {"CNI_NETNS", "/var/run/netns/x"},
                     {"CNI_IFNAME", "eth0"},   {"CNI_PATH", "/opt/cni/bin"}};
}

std::string ScenarioConf(const std::string& version) {
  return version.empty() ? R"({"name":"net1","type":"nerova"})"
                         : R"({"cniVersion":")" + version + R"(","name":"net1","type":"nerova"})";
}

bool HostLocalPresent() { return std::filesystem::exists(kHostLocal); }

#define REQUIRE_HOST_LOCAL() NEROVA_REQUIRE(HostLocalPresent(), kHostLocal, "containernetworking-plugins")

std::vector<std::string> HostLocalEnviron(const std::string& containerID) {
  return {"CNI_COMMAND=ADD", "CNI_CONTAINERID=" + containerID, "CNI_NETNS=/var/run/netns/test", "CNI_IFNAME=eth0",
          "CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=p",
          "CNI_PATH=" + std::filesystem::path(kHostLocal).parent_path().string()};
}

// CNI plugin entry: flags, CNI_ARGS preparation, and the dispatch as the runtime sees it.
TEST(Scenario, PluginEntryAndDispatch) {
  // The flags: parsing stops at the subcommand words; a bad flag is exit 2, -h exit 0.
  struct FlagCase {
    std::vector<std::string> arguments;
    flags::ParseOutcome outcome;
    bool v;
    bool t;
  };
  const FlagCase kFlagCases[] = {
      {{"component", "cni", "plugin", "-v"}, flags::ParseOutcome::kParsed, false, false},
      {{"-v", "-t"}, flags::ParseOutcome::kParsed, true, true},
      {{"-x"}, flags::ParseOutcome::kFailed, false, false},
      {{"-help"}, flags::ParseOutcome::kHelp, false, false},
  };
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(c.arguments.front());
    flags::FlagSet set("Nerova");
    const bool* v = set.Bool("v", false, "Display version");
    const bool* t = set.Bool("t", false, "Test datastore connection");
    std::ostringstream err;
    EXPECT_EQ(set.Parse(c.arguments, err), c.outcome);
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(*t, c.t);
    if (c.outcome == flags::ParseOutcome::kFailed) {
      EXPECT_EQ(flags::ExitCode(c.outcome), 2);
      EXPECT_NE(err.str().find("flag provided but not defined: -x\nUsage of Nerova:\n"), std::string::npos)
          << err.str();
    }
    if (c.outcome == flags::ParseOutcome::kHelp) {
      EXPECT_EQ(flags::ExitCode(c.outcome), 0);
    }
  }

  // CNI_ARGS preparation, and the code 100 answer when the environment refuses the change.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"", "IgnoreUnknown=1"}, {"K8S_POD_NAME=a;X=b=c", "IgnoreUnknown=1;K8S_POD_NAME=a;X=b=c"}}) {
    os::FakeEnv env{{"CNI_ARGS", before}};
    ASSERT_TRUE(args::AddIgnoreUnknownArgs(env));
    EXPECT_EQ(env.Get("CNI_ARGS"), after);
  }
  os::FakeEnv locked;
  locked.FailChangesForTest(Error::New("environment is read-only"));
  auto set = args::AddIgnoreUnknownArgs(locked);
  ASSERT_FALSE(set);
  std::ostringstream printed;
  ASSERT_TRUE(PrintError(CniError(kErrPluginSetup, "failed to set IgnoreUnknown=1", set.error().Message()), printed));
  EXPECT_EQ(printed.str(), "{\n    \"code\": 100,\n    \"msg\": \"failed to set IgnoreUnknown=1\",\n"
                           "    \"details\": \"environment is read-only\"\n}");

  // The dispatch: every answer the runtime can see from the CNI plugin.
  std::vector<std::string> called;
  const PluginFuncs funcs{
      .add = [&](const CmdArgs& a, std::ostream&) -> Result<void> {
        called.push_back("ADD " + a.containerID);
        return Ok();
      },
      .check = [&](const CmdArgs&, std::ostream& out) -> Result<void> {
        out << "OK\n";
        return Ok();
      },
      .del = [&](const CmdArgs& a, std::ostream&) -> Result<void> {
        called.push_back("DEL netns=" + a.netns);
        if (a.containerID == "fails") {
          return Error::WithCause("releasing", NewCniError(101, "address 10.0.0.1 was claimed"));
        }
        if (a.containerID == "plain") {
          return Error::New("Nerova is currently not ready to process requests");
        }
        return Ok();
      },
  };
  const std::string supported = R"(["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0"])";
  struct DispatchCase {
    std::string name;
    std::map<std::string, std::string> env;  // over CommandEnv(command); "" unsets
    std::string stdinText;
    int exit;
    std::string out;  // exact, when exit is 0
    ErrorObject error;  // when exit is 1
  };
  const std::vector<DispatchCase> kCases = {
      {"VERSION", {{"CNI_COMMAND", "VERSION"}}, "", 0,
       "{\"cniVersion\":\"1.1.0\","
       "\"supportedVersions\":[\"0.1.0\",\"0.2.0\",\"0.3.0\",\"0.3.1\",\"0.4.0\",\"1.0.0\"]}\n",
       {}},
      {"ADD without netns", {{"CNI_COMMAND", "ADD"}, {"CNI_NETNS", ""}}, ScenarioConf("1.0.0"), 1, "",
       {4, "required env variables [CNI_NETNS] missing", ""}},
      {"DEL without netns", {{"CNI_COMMAND", "DEL"}, {"CNI_NETNS", ""}}, ScenarioConf("1.0.0"), 0, "", {}},
      {"ADD bad container ID", {{"CNI_COMMAND", "ADD"}, {"CNI_CONTAINERID", "-c"}}, ScenarioConf("1.0.0"), 1, "",
       {4, "invalid characters in containerID", "-c"}},
      {"ADD long ifname", {{"CNI_COMMAND", "ADD"}, {"CNI_IFNAME", "0123456789abcdef"}}, ScenarioConf("1.0.0"), 1, "",
       {4, "interface name is too long", "interface name should be less than 16 characters"}},
      {"CHECK 1.0.0", {{"CNI_COMMAND", "CHECK"}}, ScenarioConf("1.0.0"), 0, "OK\n", {}},
      {"CHECK 0.3.1", {{"CNI_COMMAND", "CHECK"}}, ScenarioConf("0.3.1"), 1, "", {1, "config version does not allow CHECK", ""}},
      {"CHECK unversioned", {{"CNI_COMMAND", "CHECK"}}, ScenarioConf(""), 1, "",
       {1, "config version does not allow CHECK", ""}},
      {"GC 1.0.0", {{"CNI_COMMAND", "GC"}}, ScenarioConf("1.0.0"), 1, "", {1, "config version does not allow GC", ""}},
      {"STATUS 1.1.0", {{"CNI_COMMAND", "STATUS"}}, ScenarioConf("1.1.0"), 1, "",
       {1, "plugin version does not allow STATUS", ""}},
      {"ADD 1.1.0", {{"CNI_COMMAND", "ADD"}}, ScenarioConf("1.1.0"), 1, "",
       {1, "incompatible CNI versions", "config is \"1.1.0\", plugin supports " + supported}},
      {"unknown command", {{"CNI_COMMAND", "FOO"}}, ScenarioConf("1.0.0"), 1, "", {4, "unknown CNI_COMMAND: FOO", ""}},
      {"handler CNI error", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", "fails"}}, ScenarioConf("0.4.0"), 1, "",
       {101, "address 10.0.0.1 was claimed", ""}},
      {"handler plain error", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", "plain"}}, ScenarioConf("0.4.0"), 1, "",
       {999, "Nerova is currently not ready to process requests", ""}},
  };
  for (const DispatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    os::FakeEnv env = CommandEnv("");
    for (const auto& [name, value] : c.env) {
      ASSERT_TRUE(value.empty() ? env.Unset(name) : env.Set(name, value));
    }
    const DispatchRun run = RunDispatch(env, c.stdinText, funcs, "Nerova CNI plugin v3.0.1");
    EXPECT_EQ(run.exit, c.exit);
    EXPECT_EQ(run.err, "");
    if (c.exit == 0) {
      EXPECT_EQ(run.out, c.out);
      continue;
    }
    EXPECT_EQ(run.out.find("{\n    \"code\": "), 0u) << run.out;  // indented, no final line feed
    EXPECT_NE(run.out.back(), '\n');
    auto error = json::Decode<ErrorObject>(run.out);
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(error->code, c.error.code);
    EXPECT_EQ(error->msg, c.error.msg);
    EXPECT_EQ(error->details, c.error.details);
  }
  EXPECT_EQ(called,
            (std::vector<std::string>{"DEL netns=", "DEL netns=/var/run/netns/x", "DEL netns=/var/run/netns/x"}));

  // The handler guard is the caller's: a fault turned into an error of several lines still
  // prints as one valid error object with code 999.
  auto guarded = [](CmdFunc handler) -> CmdFunc {
    return [handler](const CmdArgs& a, std::ostream& out) -> Result<void> {
      try {
        return handler(a, out);
      } catch (const Panic& fault) {
        return stdx::gofmt::Errorf("Nerova CNI panicked during ADD: %s\nStack trace:\n%s", fault.Message(),
                                   fault.StackTrace() + "\tframe \"one\"\n");
      }
    };
  };
  const PluginFuncs faulty{.add = guarded([](const CmdArgs&, std::ostream&) -> Result<void> {
    throw Panic("index out of range [3] with length 1");
  })};
  const DispatchRun fault = RunDispatch(CommandEnv("ADD"), ScenarioConf("1.0.0"), faulty, "about");
  EXPECT_EQ(fault.exit, 1);
  auto faultError = json::Decode<ErrorObject>(fault.out);
  ASSERT_TRUE(faultError) << faultError.error() << "\n" << fault.out;
  EXPECT_EQ(faultError->code, 999u);
  EXPECT_EQ(faultError->msg.rfind(
                "Nerova CNI panicked during ADD: index out of range [3] with length 1\nStack trace:\n", 0),
            0u);
  EXPECT_NE(faultError->msg.find("\tframe \"one\"\n"), std::string::npos);

  // No CNI_COMMAND at all: the about text and the versions on standard error, exit 0.
  const DispatchRun about = RunDispatch(os::FakeEnv{}, "", funcs, "Nerova CNI plugin v3.0.1");
  EXPECT_EQ(about.exit, 0);
  EXPECT_EQ(about.out, "");
  EXPECT_EQ(about.err,
            "Nerova CNI plugin v3.0.1\nCNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n");
}

// The plugin's own configuration record, as the handlers will declare it.
struct RuntimeConfigDNS {
  std::vector<std::string> servers;
  std::string domain;
  static constexpr auto JsonFields() {
    return json::Fields("RuntimeConfigDNS", json::Field("servers", &RuntimeConfigDNS::servers, json::kOmitEmpty),
                        json::Field("domain", &RuntimeConfigDNS::domain, json::kOmitEmpty));
  }
};
struct RuntimeConfig {
  RuntimeConfigDNS dns;
  static constexpr auto JsonFields() { return json::Fields("RuntimeConfig", json::Field("DNS", &RuntimeConfig::dns)); }
};
struct PluginIpam {
  std::string name;
  std::string type;
  std::string subnet;
  std::optional<std::string> assignIpv4;
  std::vector<std::string> ipv4Pools;
  static constexpr auto JsonFields() {
    return json::Fields("IPAM", json::Field("Name", &PluginIpam::name), json::Field("type", &PluginIpam::type),
                        json::Field("subnet", &PluginIpam::subnet),
                        json::Field("assign_ipv4", &PluginIpam::assignIpv4),
                        json::Field("ipv4_pools", &PluginIpam::ipv4Pools, json::kOmitEmpty));
  }
};
struct PluginConf {
  std::string cniVersion;
  std::string name;
  std::string type;
  PluginIpam ipam;
  int64_t mtu = 0;
  uint64_t vxlanVni = 0;
  RuntimeConfig runtimeConfig;
  static constexpr auto JsonFields() {
    return json::Fields("NetConf", json::Field("cniVersion", &PluginConf::cniVersion, json::kOmitEmpty),
                        json::Field("name", &PluginConf::name), json::Field("type", &PluginConf::type),
                        json::Field("ipam", &PluginConf::ipam), json::Field("mtu", &PluginConf::mtu),
                        json::Field("vxlan_vni", &PluginConf::vxlanVni),
                        json::Field("RuntimeConfig", &PluginConf::runtimeConfig));
  }
};

// A record that inlines the base configuration beside a RuntimeConfig member of its own.
struct InlinedConf {
  NetConf netConf;
  RuntimeConfig runtimeConfig;
  static constexpr auto JsonFields() {
    return json::Fields("InlinedConf", json::Inline(&InlinedConf::netConf),
                        json::Field("RuntimeConfig", &InlinedConf::runtimeConfig));
  }
};

// The CNI_ARGS records of the identifiers.
struct K8sArgs {
  bool ignoreUnknown = false;
  std::optional<args::IP> ip;
  std::string podName;
  std::string podNamespace;
  std::string infraContainerID;
  static constexpr auto CniArgsFields() {
    return stdx::fields::Fields("K8sArgs", args::Field("IgnoreUnknown", &K8sArgs::ignoreUnknown),
                                args::Field("IP", &K8sArgs::ip), args::Field("K8S_POD_NAME", &K8sArgs::podName),
                                args::Field("K8S_POD_NAMESPACE", &K8sArgs::podNamespace),
                                args::Field("K8S_POD_INFRA_CONTAINER_ID", &K8sArgs::infraContainerID));
  }
};
struct CNITestArgs {
  bool ignoreUnknown = false;
  std::string namespaceName;
  static constexpr auto CniArgsFields() {
    return stdx::fields::Fields("CNITestArgs", args::Field("IgnoreUnknown", &CNITestArgs::ignoreUnknown),
                                args::Field("CNI_TEST_NAMESPACE", &CNITestArgs::namespaceName));
  }
};

// Network configuration and results: the plugin's record, CNI_ARGS, the printed forms.
TEST(Scenario, NetworkConfigurationAndResults) {
  // Keys in any letter case, the runtime's "runtimeConfig" in RuntimeConfig, unknown keys skipped.
  auto conf = DecodeConfig<PluginConf>(
      R"({"cniVersion":"0.3.1","name":"net1","type":"nerova","MTU":1400,"vxlan_vni":4096,"policies":[1],)"
      R"("runtimeConfig":{"dns":{"servers":["10.96.0.10"]}},"ipam":{"type":"nerova-ipam","name":"x",)"
      R"("assign_ipv4":"true","ipv4_pools":["default"],"ranges":[[{"subnet":"usePodCidr"}]]}})");
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_EQ(conf->mtu, 1400);
  EXPECT_EQ(conf->vxlanVni, 4096u);
  EXPECT_EQ(conf->runtimeConfig.dns.servers, std::vector<std::string>{"10.96.0.10"});
  EXPECT_EQ(conf->ipam.name, "x");
  EXPECT_EQ(conf->ipam.assignIpv4, "true");
  EXPECT_EQ(conf->ipam.ipv4Pools, std::vector<std::string>{"default"});
  // Inlining NetConf would hand the runtime's "runtimeConfig" to NetConf's own member.
  auto inlined = DecodeConfig<InlinedConf>(R"({"name":"n","runtimeConfig":{"dns":{"servers":["10.96.0.10"]}}})");
  ASSERT_TRUE(inlined) << inlined.error();
  EXPECT_NE(inlined->netConf.runtimeConfig.text, "");
  EXPECT_TRUE(inlined->runtimeConfig.dns.servers.empty());
  // A member of the wrong type fails and names it; a syntax fault gives Go's text.
  auto wrongType = DecodeConfig<PluginConf>(R"({"name":"net1","mtu":"1500"})");
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().Message().find("NetConf.mtu"), std::string::npos) << wrongType.error();
  auto truncated = DecodeConfig<PluginConf>(R"({"name":"net1")");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message(), "unexpected end of JSON input");

  // CNI_ARGS as the entry leaves it: the pod keys, IgnoreUnknown first, other keys skipped.
  K8sArgs k8s;
  ASSERT_TRUE(args::LoadArgs("IgnoreUnknown=1;K8S_POD_NAMESPACE=ns;K8S_POD_NAME=web-0;"
                             "K8S_POD_INFRA_CONTAINER_ID=abc;K8S_POD_UID=u-1;IP=10.0.0.7",
                             k8s));
  EXPECT_TRUE(k8s.ignoreUnknown);
  EXPECT_EQ(k8s.podName, "web-0");
  EXPECT_EQ(k8s.podNamespace, "ns");
  EXPECT_EQ(k8s.infraContainerID, "abc");
  ASSERT_TRUE(k8s.ip);
  EXPECT_EQ(k8s.ip->String(), "10.0.0.7");
  CNITestArgs testArgs;
  ASSERT_TRUE(args::LoadArgs("IgnoreUnknown=1;K8S_POD_NAME=web-0;CNI_TEST_NAMESPACE=test", testArgs));
  EXPECT_EQ(testArgs.namespaceName, "test");
  K8sArgs strict;
  auto unknown = args::LoadArgs("K8S_POD_NAME=web-0;K8S_POD_UID=u-1", strict);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(ARGS: unknown args ["K8S_POD_UID=u-1"])");

  // The result built in the 1.1.0 form and printed in the configuration's form.
  ResultCurrent result;
  result.cniVersion = std::string(kCurrentVersion);
  result.interfaces = {{.name = "nevo0123456789a"}, {.name = "eth0", .mac = "0e-2a-0a-00-00-05", .mtu = 1400,
                                                     .sandbox = "/var/run/netns/x"}};
  result.ips = {{.interfaceIndex = 1, .address = "10.0.0.5/32"}};
  struct PrintCase {
    std::string version;
    std::string want;
  };
  const PrintCase kPrintCases[] = {
      {"0.2.0", "{\n    \"cniVersion\": \"0.2.0\",\n    \"ip4\": {\n        \"ip\": \"10.0.0.5/32\"\n    },\n"
                "    \"dns\": {}\n}"},
      {"1.0.0", "{\n    \"cniVersion\": \"1.0.0\",\n    \"interfaces\": [\n        {\n"
                "            \"name\": \"nevo0123456789a\"\n        },\n        {\n"
                "            \"name\": \"eth0\",\n            \"mac\": \"0e-2a-0a-00-00-05\",\n"
                "            \"mtu\": 1400,\n            \"sandbox\": \"/var/run/netns/x\"\n        }\n    ],\n"
                "    \"ips\": [\n        {\n            \"interface\": 1,\n"
                "            \"address\": \"10.0.0.5/32\"\n        }\n    ],\n    \"dns\": {}\n}"},
  };
  for (const PrintCase& c : kPrintCases) {
    SCOPED_TRACE(c.version);
    std::ostringstream out;
    ASSERT_TRUE(PrintResult(result, c.version, out));
    EXPECT_EQ(out.str(), c.want);
  }

  // The dispatch's checks of the configuration: codes 1, 6 and 7.
  const PluginFuncs funcs{.add = [](const CmdArgs&, std::ostream&) -> Result<void> { return Ok(); }};
  struct ConfCase {
    std::string stdinText;
    ErrorObject want;
  };
  const ConfCase kConfCases[] = {
      {R"({"cniVersion":"1.0","name":"net1"})",
       {1, "incompatible CNI versions",
        R"(config is "1.0", plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0"])"}},
      {R"({"cniVersion":"1.0.0","name":"-net"})", {7, "invalid characters found in network name", "-net"}},
      {R"({"cniVersion":"1.0.0"})", {7, "missing network name", ""}},
      {R"([1])", {6, "", ""}},
  };
  for (const ConfCase& c : kConfCases) {
    SCOPED_TRACE(c.stdinText);
    const DispatchRun run = RunDispatch(CommandEnv("ADD"), c.stdinText, funcs, "about");
    EXPECT_EQ(run.exit, 1);
    auto error = json::Decode<ErrorObject>(run.out);
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(error->code, c.want.code);
    if (!c.want.msg.empty()) {
      EXPECT_EQ(error->msg, c.want.msg);
    }
    EXPECT_EQ(error->details, c.want.details);
  }
  EXPECT_EQ(RunDispatch(CommandEnv("ADD"), ScenarioConf(""), funcs, "about").exit, 0);  // unversioned is accepted
}

// ADD/DEL of a generic workload: delegation to a real IPAM plugin, the result reworked and
// printed, the release on a failed ADD, and a chained plugin's prevResult.
TEST(Scenario, AddAndDelDelegation) {
  REQUIRE_HOST_LOCAL();
  tests::TempDir dir;
  std::string childStderr;
  os::SubprocessRunner runner;
  invoke::DefaultExec exec(runner, [&](std::string_view chunk) { childStderr += chunk; });
  const std::vector<std::string> environ = HostLocalEnviron("ctr-generic");

  struct Case {
    std::string confVersion;   // "" is left out of the configuration
    std::string printVersion;  // what ADD prints in: "0.2.0" for an unversioned configuration
    std::string answerVersion;  // the version host-local's answer is read at
  };
  const Case kCases[] = {{"", "0.2.0", "0.1.0"}, {"0.3.1", "0.3.1", "0.3.1"}, {"1.0.0", "1.0.0", "1.0.0"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.confVersion);
    const std::string stdinText =
        (c.confVersion.empty() ? std::string("{") : R"({"cniVersion":")" + c.confVersion + R"(",)") +
        R"("name":"net1","type":"nerova","ipam":{"type":"host-local","subnet":"10.23.0.0/24","dataDir":")" +
        (dir / "data").string() + R"("}})";
    auto added = invoke::DelegateAdd(Context::Background(), "host-local", stdinText, exec, environ);
    ASSERT_TRUE(added) << added.error() << "\n" << childStderr;
    EXPECT_EQ(ResultVersion(*added), c.answerVersion);
    auto result = ToCurrentResult(*added);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->ips.size(), 1u);
    EXPECT_EQ(result->ips[0].address, "10.23.0.2/24");
    EXPECT_EQ(result->ips[0].gateway, "10.23.0.1");
    // The handler's own changes: interfaces appended, every address on index 1, no gateway.
    result->interfaces = {{.name = "nevoctr-generic"}, {.name = "eth0", .mac = "aa:bb:cc:dd:ee:ff", .mtu = 1450,
                                                          .sandbox = "/var/run/netns/test"}};
    for (IPConfig& ip : result->ips) {
      ip.interfaceIndex = 1;
      ip.gateway.clear();
    }
    std::ostringstream out;
    ASSERT_TRUE(PrintResult(*result, c.printVersion, out));
    auto printed = DecodeResult(c.printVersion, out.str());
    ASSERT_TRUE(printed) << printed.error() << "\n" << out.str();
    auto reread = ToCurrentResult(*printed);
    ASSERT_TRUE(reread) << reread.error();
    ASSERT_EQ(reread->ips.size(), 1u);
    EXPECT_EQ(reread->ips[0].address, "10.23.0.2/24");
    EXPECT_EQ(reread->ips[0].gateway, "");
    EXPECT_EQ(out.str().find("10.23.0.1"), std::string::npos) << out.str();
    if (c.printVersion != "0.2.0") {
      EXPECT_EQ(reread->ips[0].interfaceIndex, 1);
      EXPECT_EQ(reread->interfaces.size(), 2u);
    }

    // The release of a failed ADD: the list still says ADD, DelegateDel runs DEL on a context
    // that is not the ADD's.
    ASSERT_TRUE(std::filesystem::exists(dir / "data/net1/10.23.0.2"));
    auto released = invoke::DelegateDel(Context::Background(), "host-local", stdinText, exec, environ);
    ASSERT_TRUE(released) << released.error() << "\n" << childStderr;
    EXPECT_FALSE(std::filesystem::exists(dir / "data/net1/10.23.0.2"));
    std::filesystem::remove(dir / "data/net1/last_reserved_ip.0");  // the next ADD takes .2 again
  }

  // A chained plugin reads its prevResult at the configuration's version.
  auto chained = ParseNetConf(R"({"cniVersion":"0.4.0","name":"net1","type":"x","prevResult":)"
                              R"({"ips":[{"version":"4","address":"10.23.0.2/24"}]}})");
  ASSERT_TRUE(chained) << chained.error();
  auto prev = ParsePrevResult(*chained);
  ASSERT_TRUE(prev) << prev.error();
  ASSERT_TRUE(prev->has_value());
  EXPECT_EQ(ResultVersion(**prev), "0.4.0");
}

// The host-local migration's reading of a genuine store, under its lock.
TEST(Scenario, HostLocalMigrationRead) {
  REQUIRE_HOST_LOCAL();
  tests::TempDir dir;
  const std::filesystem::path dataDir = dir / "data/k8s-pod-network";
  EXPECT_FALSE(std::filesystem::exists(dataDir));  // step 1 tests this before opening the store
  const std::string stdinText = R"({"cniVersion":"0.4.0","name":"k8s-pod-network","type":"nerova",)"
                                R"("ipam":{"type":"host-local","subnet":"10.24.0.0/24","dataDir":")" +
                                (dir / "data").string() + R"("}})";
  os::SubprocessRunner runner;
  invoke::DefaultExec exec(runner, nullptr);
  for (const std::string id : {"ctr-running", "ctr-vanished"}) {
    auto added = invoke::DelegateAdd(Context::Background(), "host-local", stdinText, exec, HostLocalEnviron(id));
    ASSERT_TRUE(added) << added.error();
  }

  auto store = hostlocal::Store::Open(dataDir.string());
  ASSERT_TRUE(store) << store.error();
  auto lock = store->Lock();
  ASSERT_TRUE(lock) << lock.error();
  auto entries = store->Entries();
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> seen;
  for (const hostlocal::Entry& entry : *entries) {
    if (entry.name.find("last") != std::string::npos) {
      ASSERT_TRUE(store->Remove(entry.name));
      seen.push_back("removed " + entry.name);
      continue;
    }
    if (entry.name == hostlocal::kLockFileName) {
      seen.push_back("skipped lock");
      continue;
    }
    auto cidr = ParseCidr(entry.name + "/32");
    ASSERT_TRUE(cidr) << entry.name;
    auto allocation = store->ReadAllocation(entry.name);
    ASSERT_TRUE(allocation) << allocation.error();
    seen.push_back(cidr->address.String() + " " + allocation->containerID);
    ASSERT_TRUE(store->Remove(entry.name));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.24.0.2 ctr-running", "10.24.0.3 ctr-vanished",
                                            "removed last_reserved_ip.0", "skipped lock"}));
  // An IPv6 name is read the same way; a name that is no address is refused.
  EXPECT_TRUE(ParseCidr("fd00::2/32"));
  EXPECT_FALSE(ParseCidr("garbage/32"));
}

// The IPAM plugin's in-process executor, written as the CNI plugin will write it.
class InProcessExec final : public invoke::Exec {
 public:
  using AddFunc = std::function<Result<AnyResult>(const Context&, const CmdArgs&)>;
  using DelFunc = std::function<Result<void>(const Context&, const CmdArgs&)>;
  InProcessExec(AddFunc add, DelFunc del) : add_(std::move(add)), del_(std::move(del)) {}

  Result<PluginInfo> Decode(std::string_view jsonBytes) override { return inner_.Decode(jsonBytes); }

  Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath, std::string_view stdinData,
                                 const std::vector<std::string>& environ) override {
    if (!IsOwn(std::filesystem::path(pluginPath).filename().string())) {
      return inner_.ExecPlugin(ctx, pluginPath, stdinData, environ);
    }
    std::map<std::string, std::string> env;
    for (const std::string& entry : environ) {
      const size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    const CmdArgs args{.containerID = env["CNI_CONTAINERID"], .netns = env["CNI_NETNS"], .ifName = env["CNI_IFNAME"],
                       .args = env["CNI_ARGS"], .path = env["CNI_PATH"], .stdinData = std::string(stdinData)};
    const std::string command = env["CNI_COMMAND"];
    if (command == "ADD") {
      NEROVA_TRY(AnyResult result, add_(ctx, args));
      return EncodeResult(result);
    }
    if (command == "DEL") {
      NEROVA_CHECK(del_(ctx, args));
      return std::string();
    }
    return stdx::gofmt::Errorf("nerova-ipam does not support %s in-process", command);
  }

  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override {
    if (IsOwn(plugin)) {
      return std::string(plugin);
    }
    return inner_.FindInPath(plugin, paths);
  }

 private:
  static bool IsOwn(std::string_view name) { return name == "nerova-ipam" || name == "nerova-ipam.exe"; }

  invoke::DefaultExec inner_;
  AddFunc add_;
  DelFunc del_;
};

// IPAM plugin entry and in-process execution: delegation round trip, codes kept, refusals.
TEST(Scenario, IpamEntryAndInProcessExec) {
  static constexpr stdx::context::ValueKey<std::string> kLookups{"sandbox lookups"};
  std::vector<CmdArgs> seen;
  std::vector<std::string> lookups;  // what the in-process operations found in their context
  InProcessExec exec(
      [&](const Context& ctx, const CmdArgs& a) -> Result<AnyResult> {
        seen.push_back(a);
        lookups.push_back(ctx.Value(kLookups) != nullptr ? *ctx.Value(kLookups) : "none");
        if (a.containerID == "newer") {
          return stdx::gofmt::Errorf("claiming: %w", NewCniError(101, "address 10.0.0.9 was claimed by a newer "
                                                                      "sandbox of this pod after this ADD started"));
        }
        NEROVA_TRY(NetConf conf, ParseNetConf(a.stdinData));
        ResultCurrent result{.cniVersion = std::string(kCurrentVersion), .ips = {{.address = "10.0.0.9/26"}}};
        return ConvertResult(result, conf.cniVersion.empty() ? "0.2.0" : conf.cniVersion);
      },
      [&](const Context& ctx, const CmdArgs& a) -> Result<void> {
        seen.push_back(a);
        lookups.push_back(ctx.Value(kLookups) != nullptr ? *ctx.Value(kLookups) : "none");
        return Ok();
      });
  const Context addCtx = stdx::context::WithValue(Context::Background(), kLookups, std::string("client"));
  const std::vector<std::string> environ = {"CNI_COMMAND=ADD", "CNI_CONTAINERID=ctr1", "CNI_IFNAME=eth0",
                                            "CNI_NETNS=/ns", "CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=a=b", "CNI_PATH="};
  const std::string stdinText = R"({"cniVersion":"0.3.1","name":"net1","ipam":{"type":"nerova-ipam"}})";
  for (const std::string plugin : {"nerova-ipam", "nerova-ipam.exe"}) {
    SCOPED_TRACE(plugin);
    auto added = invoke::DelegateAdd(addCtx, plugin, stdinText, exec, environ);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(ResultVersion(*added), "0.3.1");
    auto current = ToCurrentResult(*added);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->ips.at(0).address, "10.0.0.9/26");
  }
  // A path whose file name is the plugin's also runs in process.
  auto byPath = invoke::ExecPluginWithResult(addCtx, "/opt/cni/bin/nerova-ipam.exe", stdinText, environ, exec);
  ASSERT_TRUE(byPath) << byPath.error();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().args, "IgnoreUnknown=1;K8S_POD_NAME=a=b");
  EXPECT_EQ(seen.back().netns, "/ns");
  EXPECT_EQ(seen.back().stdinData, stdinText);

  // The code 101 of the IPAM plugin reaches the runtime through the CNI plugin's dispatch.
  std::vector<std::string> newer = environ;
  newer[1] = "CNI_CONTAINERID=newer";
  auto refused = invoke::DelegateAdd(Context::Background(), "nerova-ipam", stdinText, exec, newer);
  ASSERT_FALSE(refused);
  const CniError* cni = FindCniError(refused.error());
  ASSERT_NE(cni, nullptr);
  EXPECT_EQ(cni->Code(), 101u);
  const PluginFuncs cniPlugin{.add = [&](const CmdArgs&, std::ostream&) -> Result<void> {
    return stdx::gofmt::Errorf("%w", refused.error());
  }};
  const DispatchRun run = RunDispatch(CommandEnv("ADD"), stdinText, cniPlugin, "about");
  EXPECT_EQ(run.exit, 1);
  auto printed = json::Decode<ErrorObject>(run.out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->code, 101u);

  // DEL runs in process; CHECK does not; other names go to the default executor.
  // The release runs on a context detached from the ADD's end, with its values.
  ASSERT_TRUE(invoke::DelegateDel(stdx::context::WithoutCancel(addCtx), "nerova-ipam", stdinText, exec, environ));
  EXPECT_EQ(seen.back().containerID, "ctr1");
  EXPECT_EQ(lookups, (std::vector<std::string>{"client", "client", "client", "none", "client"}));
  auto check = invoke::DelegateCheck(Context::Background(), "nerova-ipam", stdinText, exec, environ);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "nerova-ipam does not support CHECK in-process");
  auto other = invoke::DelegateAdd(Context::Background(), "Nerova-IPAM", stdinText, exec,
                                   {"CNI_PATH=" + std::filesystem::temp_directory_path().string()});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("failed to find plugin \"Nerova-IPAM\""), std::string::npos) << other.error();

  // The IPAM plugin's own entry: CHECK without a handler succeeds silently, GC is code 1.
  const PluginFuncs ipam{.add = [](const CmdArgs&, std::ostream&) -> Result<void> { return Ok(); },
                         .del = [](const CmdArgs&, std::ostream&) -> Result<void> { return Ok(); }};
  const DispatchRun checked = RunDispatch(CommandEnv("CHECK"), ScenarioConf("1.0.0"), ipam, "Nerova CNI IPAM v3");
  EXPECT_EQ(checked.exit, 0);
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(RunDispatch(CommandEnv("GC"), ScenarioConf("1.0.0"), ipam, "Nerova CNI IPAM v3").exit, 1);
  flags::FlagSet set("nerova-ipam");
  const bool* v = set.Bool("v", false, "Display version");
  const bool* upgrade = set.Bool("upgrade", false, "Upgrade from host-local");
  std::ostringstream err;
  EXPECT_EQ(set.Parse({"component", "ipam", "-upgrade"}, err), flags::ParseOutcome::kParsed);
  EXPECT_FALSE(*v || *upgrade);
}

// Plugin utilities: identifiers from the prepared CNI_ARGS, and DeleteIPAM's delegated DEL
// with the process environment of the moment.
TEST(Scenario, PluginUtilities) {
  os::FakeEnv env{{"CNI_COMMAND", "ADD"}, {"CNI_ARGS", "K8S_POD_NAME=web-0;K8S_POD_UID=u"},
                  {"CNI_CONTAINERID", "ctr1"}, {"CNI_PATH", "/nonexistent"}};
  ASSERT_TRUE(args::AddIgnoreUnknownArgs(env));
  K8sArgs k8s;
  ASSERT_TRUE(args::LoadArgs(env.Get("CNI_ARGS"), k8s));
  EXPECT_EQ(k8s.podName, "web-0");
  EXPECT_EQ(k8s.podNamespace, "");  // orchestrator "cni", namespace "default" for the caller

  // A recording executor stands in for the IPAM plugin found on CNI_PATH.
  struct Recorder final : invoke::Exec {
    std::vector<std::string> environ;
    std::string stdinData;
    Result<PluginInfo> Decode(std::string_view bytes) override { return invoke::DecodeVersionInfo(bytes); }
    Result<std::string> ExecPlugin(const Context&, const std::string&, std::string_view in,
                                   const std::vector<std::string>& e) override {
      environ = e;
      stdinData = std::string(in);
      return std::string();
    }
    Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override {
      EXPECT_EQ(paths, std::vector<std::string>{"/nonexistent"});
      return "/nonexistent/" + std::string(plugin);
    }
  } recorder;
  ASSERT_TRUE(env.Set("CNI_COMMAND", "DEL"));  // ReleaseIPAllocation's change, restored after
  const std::string stdinText = R"({"cniVersion":"1.0.0","name":"net1","ipam":{"type":"other-ipam"}})";
  ASSERT_TRUE(invoke::DelegateDel(Context::Background(), "other-ipam", stdinText, recorder, env.Environ()));
  EXPECT_EQ(recorder.stdinData, stdinText);
  const std::vector<std::string> want = {"CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=web-0;K8S_POD_UID=u",
                                         "CNI_COMMAND=DEL", "CNI_CONTAINERID=ctr1", "CNI_PATH=/nonexistent"};
  EXPECT_EQ(recorder.environ, want);
}

// Host-local pod-CIDR substitution: the ipam section rewritten through maps of raw members,
// then handed to the real plugin.
TEST(Scenario, HostLocalPodCidrSubstitution) {
  REQUIRE_HOST_LOCAL();
  tests::TempDir dir;
  const std::string stdinText = R"({"cniVersion":"0.3.1","name":"net1","type":"nerova","mtu":1450,)"
                                R"("ipam":{"type":"host-local","subnet":"USEPODCIDR","dataDir":")" +
                                (dir / "data").string() + R"(","routes":[{"dst":"0.0.0.0/0"}]}})";
  std::map<std::string, json::RawJson> top;
  ASSERT_TRUE(json::DecodeInto(stdinText, top));
  auto ipamDoc = json::Document::Parse(top["ipam"].text);
  ASSERT_TRUE(ipamDoc);
  ASSERT_EQ(ipamDoc->Root().GetKind(), json::Kind::kObject);  // else "was expecting a dict"
  std::map<std::string, json::RawJson> ipam;
  ASSERT_TRUE(json::DecodeInto(top["ipam"].text, ipam));
  auto subnet = json::Decode<std::string>(ipam["subnet"].text);
  ASSERT_TRUE(subnet);
  ASSERT_TRUE(stdx::ascii::EqualsIgnoreCase(*subnet, "usePodCidr"));
  // The pod CIDR 10.244.1.0/24, narrowed to .3 - .254 for the Windows bridge.
  auto podCidr = ParseCidr("10.244.1.77/24");
  ASSERT_TRUE(podCidr && podCidr->address.IsV4());
  ipam["subnet"] = {R"("10.244.1.0/24")"};
  ipam["rangeStart"] = {R"("10.244.1.3")"};
  ipam["rangeEnd"] = {R"("10.244.1.254")"};
  auto ipamText = json::Encode(ipam);
  ASSERT_TRUE(ipamText);
  top["ipam"] = {*ipamText};
  auto rewritten = json::Encode(top);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->find(R"("mtu":1450)"), std::string::npos) << *rewritten;
  EXPECT_NE(rewritten->find(R"("routes":[{"dst":"0.0.0.0/0"}])"), std::string::npos) << *rewritten;

  os::SubprocessRunner runner;
  invoke::DefaultExec exec(runner, nullptr);
  auto added = invoke::DelegateAdd(Context::Background(), "host-local", *rewritten, exec, HostLocalEnviron("c1"));
  ASSERT_TRUE(added) << added.error() << "\n" << *rewritten;
  auto current = ToCurrentResult(*added);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ips.at(0).address, "10.244.1.3/24");
}

// File wait: the node name file's time-out reaches the runtime as code 999 with the whole text.
TEST(Scenario, FileWaitErrorReachesRuntime) {
  const Error notFound = Error::New("file not found");
  const Error waited = stdx::gofmt::Errorf("timed out after %s waiting for file '%s': %w",
                                           stdx::gofmt::FormatDuration(std::chrono::seconds(30)),
                                           "/var/lib/nerova/nodename", notFound);
  const Error failed = stdx::gofmt::Errorf(
      "%s: check that the nerova/node container is running and has mounted /var/lib/nerova/", waited.Message());
  const PluginFuncs funcs{.add = [&](const CmdArgs&, std::ostream&) -> Result<void> { return failed; }};
  const DispatchRun run = RunDispatch(CommandEnv("ADD"), ScenarioConf("1.0.0"), funcs, "about");
  EXPECT_EQ(run.exit, 1);
  auto printed = json::Decode<ErrorObject>(run.out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->code, 999u);
  EXPECT_EQ(printed->msg,
            "timed out after 30s waiting for file '/var/lib/nerova/nodename': file not found: check that the "
            "nerova/node container is running and has mounted /var/lib/nerova/");
  EXPECT_EQ(printed->details, "");
  EXPECT_TRUE(errors::Is(waited, notFound));
}

}  // namespace
}  // namespace nerova::platform::cni
