// The CNI plugin as the container runtime runs it: the executable (and the test plugin with
// recording handlers), each case its own process with its environment and standard input.

#include "cni-plugin/pkg/plugin/plugin.h"

#include "api/cluster_information.h"
#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/std/json/json.h"
#include "tests/support/etcd_server.h"
#include "tests/support/go_reference.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin {
namespace {

namespace fs = std::filesystem;

// The error object that a failed run prints on standard output. It is decoded by field name, so
// tests using it do not depend on the layout; those that care about the exact bytes compare the
// output itself.
struct ErrorObject {
  uint32_t code = 0;
  std::string msg;
  std::string details;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ErrorObject", json::Field("code", &ErrorObject::code), json::Field("msg", &ErrorObject::msg),
                        json::Field("details", &ErrorObject::details));
  }
};

using utils::CniEnv;

// The binary goes in front as argv[0], so args holds just the words after the program's name.
tests::ProcessResult RunPlugin(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                               std::string stdinText) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return utils::RunPlugin(std::move(argv), std::move(env), std::move(stdinText));
}

// Uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. Output that does not decode fails the test here and is shown in the message.
ErrorObject ErrorOf(const tests::ProcessResult& run) {
  auto decoded = stdx::json::Decode<ErrorObject>(run.out);
  EXPECT_TRUE(decoded) << run.out;
  // After a failed decode the caller gets code 0, which no caller expects, so its own comparison
  // fails as well and nothing reads an empty result.
  return decoded ? *decoded : ErrorObject{};
}

constexpr std::string_view kConf = R"({"cniVersion":"1.0.0","name":"net1","type":"nerova"})";

// One run of the plugin and its expected error. An empty msg means that the text is not checked,
// only the code.
struct DispatchCase {
  std::string name;
  std::vector<std::string> env;
  std::string stdinText;
  uint32_t code;
  std::string msg;
  std::string details = {};
  bool sameAsGo = true;  // the Go reference plugin answers the same bytes
};

// The table is shared by two tests: one compares with the values written here, the other with the
// Go plugin's output. The interface name abcdefghijklmnop has 16 characters, one more than the
// longest accepted. In the last case CNI_NETNS is empty and mtu has the wrong type: code 999 shows
// that DEL got as far as its handler, where a missing variable would have given code 4.
std::vector<DispatchCase> DispatchCases() {
  return {
      {"ADD without CNI_NETNS", CniEnv("ADD", {"CNI_NETNS="}), std::string(kConf), 4,
       "required env variables [CNI_NETNS] missing"},
      {"nothing but the command", {"CNI_COMMAND=ADD", "CNI_CONTAINERID=", "CNI_NETNS=", "CNI_IFNAME=", "CNI_PATH="},
       std::string(kConf), 4, "required env variables [CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH] missing"},
      {"container ID", CniEnv("ADD", {"CNI_CONTAINERID=c/1"}), std::string(kConf), 4,
       "invalid characters in containerID", "c/1"},
      {"long interface name", CniEnv("DEL", {"CNI_IFNAME=abcdefghijklmnop"}), std::string(kConf), 4,
       "interface name is too long", "interface name should be less than 16 characters"},
      {"dot-dot interface", CniEnv("ADD", {"CNI_IFNAME=.."}), std::string(kConf), 4, "interface name is . or .."},
      {"interface with a blank", CniEnv("ADD", {"CNI_IFNAME=a b"}), std::string(kConf), 4,
       "interface name contains / or : or whitespace characters"},
      {"unknown command", CniEnv("FROB"), std::string(kConf), 4, "unknown CNI_COMMAND: FROB"},
      {"not JSON", CniEnv("ADD"), "{", 6, "", "", true},
      {"no name", CniEnv("ADD"), R"({"cniVersion":"1.0.0"})", 7, "missing network name"},
      {"name starting with a dash", CniEnv("ADD"), R"({"cniVersion":"1.0.0","name":"-net"})", 7,
       "invalid characters found in network name", "-net"},
      {"version 1.1.0", CniEnv("ADD"), R"({"cniVersion":"1.1.0","name":"n"})", 1, "incompatible CNI versions",
       R"(config is "1.1.0", plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0"])"},
      {"version 1.0", CniEnv("DEL"), R"({"cniVersion":"1.0","name":"n"})", 1, "incompatible CNI versions",
       R"(config is "1.0", plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0"])"},
      {"CHECK at 0.3.1", CniEnv("CHECK"), R"({"cniVersion":"0.3.1","name":"n"})", 1,
       "config version does not allow CHECK"},
      {"CHECK unversioned", CniEnv("CHECK"), R"({"name":"n"})", 1, "config version does not allow CHECK"},
      // Debian's Go library predates GC and STATUS: it calls both unknown.
      {"GC", CniEnv("GC"), std::string(kConf), 1, "config version does not allow GC", "", false},
      {"STATUS", CniEnv("STATUS"), std::string(kConf), 1, "config version does not allow STATUS", "", false},
      // ADD and DEL run the handlers: their failures are code 999.
      {"ADD of an unknown device type", CniEnv("ADD"),
       R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","nodename_file_optional":true,"device_type":"tap"})",
       999, R"(unknown device_type "tap" in CNI config (supported: "veth", "netkit"))", "", false},
      {"DEL without CNI_NETNS is dispatched", CniEnv("DEL", {"CNI_NETNS="}),
       R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","mtu":"x"})", 999, "", "", false},
  };
}

// Each case must exit with 1 and print a decodable error object, whatever its code, so a case that
// succeeds does not belong in the table.
TEST(CniPlugin, DispatchAnswersEachCodeOfTheTable) {
  for (const DispatchCase& c : DispatchCases()) {
    SCOPED_TRACE(c.name);
    const tests::ProcessResult run = RunPlugin(NEROVA_WINDOWS_BINARY, {}, c.env, c.stdinText);
    EXPECT_EQ(run.exitCode, 1);
    const ErrorObject err = ErrorOf(run);
    EXPECT_EQ(err.code, c.code) << run.out;
    // "not JSON" and the DEL without CNI_NETNS leave msg empty, which skips the details too.
    if (!c.msg.empty()) {
      EXPECT_EQ(err.msg, c.msg);
      EXPECT_EQ(err.details, c.details);
    }
    EXPECT_FALSE(run.out.ends_with("\n")) << "an error object has no final line feed";
  }
}

// Runs each case through both programs with the same environment and input, and compares status
// and raw output. The msg and details of the table play no part here, so this also covers the text
// of "not JSON", which the table leaves open.
TEST(CniPlugin, DispatchAnswersTheGoReferencePluginsBytes) {
  NEROVA_REQUIRE_GO_CNI();
  auto reference = tests::BuildGoProgramFile("platform/cni/testdata/refplugin/main.go");
  ASSERT_TRUE(reference) << reference.error();
  std::vector<DispatchCase> cases = DispatchCases();
  // VERSION succeeds, so it is added to this copy only: the table's own test expects status 1. Its
  // code and msg are not read here.
  cases.push_back({"VERSION", CniEnv("VERSION"), "", 0, ""});
  for (const DispatchCase& c : cases) {
    // Leaves out the cases where the reference is known to answer otherwise, and those that reach
    // this plugin's own handlers.
    if (!c.sameAsGo) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const tests::ProcessResult want = RunPlugin(reference->string(), {}, c.env, c.stdinText);
    const tests::ProcessResult got = RunPlugin(NEROVA_WINDOWS_BINARY, {}, c.env, c.stdinText);
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(got.out, want.out);
  }
}

// The runs that end with status 0 without a handler for ADD or DEL. VERSION gets no configuration
// on standard input and still answers; its cniVersion, 1.1.0, is newer than the last version in
// its supported list.
TEST(CniPlugin, CheckVersionAndAboutText) {
  const tests::ProcessResult check = RunPlugin(NEROVA_WINDOWS_BINARY, {}, CniEnv("CHECK"), std::string(kConf));
  EXPECT_EQ(check.exitCode, 0);
  EXPECT_EQ(check.out, "OK\n");
  const tests::ProcessResult version = RunPlugin(NEROVA_WINDOWS_BINARY, {}, CniEnv("VERSION"), "");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out,
            "{\"cniVersion\":\"1.1.0\",\"supportedVersions\":[\"0.1.0\",\"0.2.0\",\"0.3.0\",\"0.3.1\",\"0.4.0\","
            "\"1.0.0\"]}\n");
  // No CNI_COMMAND is given, so the about text comes out, on standard error. The -v behind the
  // other words has no effect: it would have put the version on standard output, which must stay
  // empty.
  const tests::ProcessResult about = RunPlugin(NEROVA_WINDOWS_BINARY, {"component", "cni", "plugin", "-v", "-t"}, {}, "");
  EXPECT_EQ(about.exitCode, 0);
  EXPECT_EQ(about.out, "");
  EXPECT_TRUE(about.err.starts_with("Nerova CNI plugin ")) << about.err;
  EXPECT_TRUE(about.err.ends_with("\nCNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n"))
      << about.err;
}

TEST(CniPlugin, FlagsComeFirst) {
  // v before standard input is read (it is not JSON) and over t.
  const tests::ProcessResult v = RunPlugin(NEROVA_CNI_TEST_PLUGIN, {"-t", "-v"}, CniEnv("ADD"), "not json");
  // -t stands first on the command line, yet the version is printed: Main looks at its flags in a
  // fixed order, not in the order given.
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "v9.8.7-test\n");
  const tests::ProcessResult undefined = RunPlugin(NEROVA_CNI_TEST_PLUGIN, {"-x"}, CniEnv("ADD"), std::string(kConf));
  // A bad flag ends the process with 2, not with the 1 of a CNI error, and prints no error object.
  // The usage goes to standard error, since the runtime reads standard output as JSON.
  EXPECT_EQ(undefined.exitCode, 2);
  EXPECT_EQ(undefined.out, "");
  EXPECT_TRUE(undefined.err.starts_with("flag provided but not defined: -x\nUsage of Nerova:\n")) << undefined.err;
  EXPECT_NE(undefined.err.find("Test datastore connection"), std::string::npos) << undefined.err;
  const tests::ProcessResult help = RunPlugin(NEROVA_CNI_TEST_PLUGIN, {"-h"}, CniEnv("ADD"), std::string(kConf));
  // Asking for help is no failure, so the status is 0, but standard output stays empty here too.
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
}

// The test plugin's handlers write what they received as one line on standard error, with "|"
// between the parts, which keeps standard output free for the CNI result.
TEST(CniPlugin, HandlersSeeTheirArgumentsAndIgnoreUnknownInFront) {
  const tests::ProcessResult add =
      RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv("ADD", {"CNI_ARGS=K8S_POD_NAME=web;X=a=b"}), std::string(kConf));
  EXPECT_EQ(add.exitCode, 0) << add.err;
  // The pairs are expected twice: once as the handler's argument and once in the process
  // environment, which a delegated child inherits. IgnoreUnknown=1 goes in front and the caller's
  // pairs follow unchanged, including the second "=" in X=a=b.
  EXPECT_NE(add.err.find("add|c1|/var/run/netns/c1|eth0|IgnoreUnknown=1;K8S_POD_NAME=web;X=a=b|"
                         "CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=web;X=a=b\n"),
            std::string::npos)
      << add.err;
  auto result = stdx::json::Decode<std::map<std::string, stdx::json::RawJson, std::less<>>>(add.out);
  ASSERT_TRUE(result) << add.out;
  EXPECT_EQ(result->at("cniVersion").text, "\"1.0.0\"");
  EXPECT_TRUE(add.out.starts_with("{\n    \"cniVersion\"")) << add.out;
  // With no pairs from the caller, IgnoreUnknown=1 stands alone, without a semicolon after it.
  const tests::ProcessResult empty = RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv("DEL"), std::string(kConf));
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_NE(empty.err.find("del|c1|/var/run/netns/c1|eth0|IgnoreUnknown=1|CNI_ARGS=IgnoreUnknown=1\n"),
            std::string::npos)
      << empty.err;
  // A successful DEL has no result to print.
  EXPECT_EQ(empty.out, "");
}

// In delegate mode the test handler hands the work to the plugin named under "ipam". Which way it
// went shows on standard error: the script writes "child ...", the in-process operations write
// "ipam-add|..." or "ipam-del|...". The script reads its input to the end before it answers, so
// that the configuration written to it never meets a closed pipe.
TEST(CniPlugin, DelegationRunsOurIpamInProcessAndOthersAsChildren) {
  tests::TempDir dir;
  // A plugin on CNI_PATH that says what CNI_ARGS and CNI_COMMAND it saw.
  const fs::path child = dir.Write("bin/other-ipam",
                                   "#!/bin/sh\n"
                                   "echo \"child $CNI_COMMAND CNI_ARGS=$CNI_ARGS\" >&2\n"
                                   "cat >/dev/null\n"
                                   "echo '{\"cniVersion\":\"1.0.0\",\"ips\":[{\"address\":\"10.9.0.2/24\"}]}'\n");
  // The script must be executable to be started as a plugin.
  fs::permissions(child, fs::perms::owner_all);
  // CNI_PATH names only this directory, which holds other-ipam and nothing else. A search for
  // nerova-ipam there would fail, so the runs below can only succeed in process.
  const std::string binPath = "CNI_PATH=" + (dir / "bin").string();
  const std::string other =
      R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","ipam":{"type":"other-ipam"}})";
  const tests::ProcessResult viaChild = RunPlugin(NEROVA_CNI_TEST_PLUGIN, {},
                                            CniEnv("ADD", {binPath, "CNI_ARGS=K=v", "NEROVA_TEST_MODE=delegate"}), other);
  EXPECT_EQ(viaChild.exitCode, 0) << viaChild.err;
  // The child got its arguments through the environment, so this shows that CNI_ARGS had been
  // changed before the delegation.
  EXPECT_NE(viaChild.err.find("child ADD CNI_ARGS=IgnoreUnknown=1;K=v\n"), std::string::npos) << viaChild.err;
  EXPECT_NE(viaChild.out.find("10.9.0.2/24"), std::string::npos) << viaChild.out;

  // The name with .exe must be taken for our own address management as well.
  for (const char* name : {"nerova-ipam", "nerova-ipam.exe"}) {
    SCOPED_TRACE(name);
    const std::string ours =
        std::string(R"({"cniVersion":"0.3.1","name":"net1","type":"nerova","ipam":{"type":")") + name + R"("}})";
    const tests::ProcessResult inProcess =
        RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv("ADD", {binPath, "CNI_ARGS=K=v", "NEROVA_TEST_MODE=delegate"}), ours);
    EXPECT_EQ(inProcess.exitCode, 0) << inProcess.err;
    EXPECT_NE(inProcess.err.find("ipam-add|c1|/var/run/netns/c1|eth0|IgnoreUnknown=1;K=v|"), std::string::npos)
        << inProcess.err;
    // Without this, a run that did both, in process and as a child, would pass.
    EXPECT_EQ(inProcess.err.find("child"), std::string::npos) << inProcess.err;
    // The configuration asks for 0.3.1, and the result has to be printed at that version, not at
    // the newest one.
    EXPECT_NE(inProcess.out.find("\"cniVersion\": \"0.3.1\""), std::string::npos) << inProcess.out;
    const tests::ProcessResult del =
        RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv("DEL", {binPath, "NEROVA_TEST_MODE=delegate"}), ours);
    EXPECT_EQ(del.exitCode, 0) << del.err;
    EXPECT_NE(del.err.find("ipam-del|c1|"), std::string::npos) << del.err;
  }
}

// One way for the test handler to fail: mode selects it through NEROVA_TEST_MODE, what is the text
// expected after the command, and earlier says that an error was recorded before the fault.
struct GuardCase {
  std::string mode;
  std::string what;
  bool earlier;
};

// For "set-then-panic" under ADD the message must read "Nerova CNI panicked during ADD: kaboom",
// then the stack trace, then ": error=earlier". The stack differs from run to run, so only the
// start, the end and the length are checked.
TEST(CniPlugin, TheGuardTurnsEveryFaultIntoAnErrorWithItsStack) {
  // "throw-other" ends in the catch for unknown types, which has no text to take from the
  // exception and so reports a fixed one.
  for (const GuardCase& c : std::vector<GuardCase>{{"throw", "boom", false},
                                                   {"set-then-panic", "kaboom", true},
                                                   {"throw-other", "unknown exception", false}}) {
    // Main wraps the two handlers in separate Guard calls, each with its own command name, so both
    // are run.
    for (const char* command : {"ADD", "DEL"}) {
      SCOPED_TRACE(c.mode + " " + command);
      const tests::ProcessResult run =
          RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv(command, {"NEROVA_TEST_MODE=" + c.mode}), std::string(kConf));
      EXPECT_EQ(run.exitCode, 1);
      const ErrorObject err = ErrorOf(run);
      EXPECT_EQ(err.code, 999u);
      const std::string head = std::string("Nerova CNI panicked during ") + command + ": " + c.what +
                               "\nStack trace:\n";
      EXPECT_TRUE(err.msg.starts_with(head)) << err.msg;
      // 15 is the length of ": error=earlier" (8 for ": error=" and 7 for the word). Taking it off
      // makes sure that the extra length is stack text and not just that ending.
      EXPECT_GT(err.msg.size(), head.size() + (c.earlier ? 15 : 0)) << "a stack follows";
      EXPECT_EQ(err.msg.ends_with(": error=earlier"), c.earlier) << err.msg;
      EXPECT_EQ(err.details, "");
      EXPECT_NE(run.err.find(std::string("Final result of CNI ") + command + " was an error."), std::string::npos)
          << run.err;
    }
  }
  // A handler that returns an error in the ordinary way keeps its message as it is, with no
  // "panicked" text and no stack, but the final error is logged all the same.
  const tests::ProcessResult failed =
      RunPlugin(NEROVA_CNI_TEST_PLUGIN, {}, CniEnv("ADD", {"NEROVA_TEST_MODE=fail"}), std::string(kConf));
  EXPECT_EQ(ErrorOf(failed).msg, "handler failed");
  EXPECT_NE(failed.err.find("Final result of CNI ADD was an error. error=handler failed\n"), std::string::npos)
      << failed.err;
}

// A network configuration naming the etcd at endpoint (and a kubeconfig when given).
std::string EtcdConf(const std::string& endpoint, const std::string& kubeconfig = "") {
  // The object stays open until the return adds the last brace, so the kubeconfig part can be put
  // in between. The values go in without escaping: they must hold no quotes or backslashes.
  std::string conf = R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","datastore_type":"etcdv3",)"
                     R"("etcd_endpoints":")" + endpoint + "\"";
  if (!kubeconfig.empty()) {
    conf += R"(,"kubernetes":{"kubeconfig":")" + kubeconfig + "\"}";
  }
  return conf + "}";
}

// Sets the readiness flag of the cluster information named "default", creating the object the
// first time; nullopt leaves the flag out. A failed ASSERT leaves only this function, and the
// calling test goes on.
void WriteClusterInformation(const std::string& endpoint, std::optional<bool> ready) {
  // Creating a client exports the configuration's settings into the environment it is given; the
  // fake one keeps them out of the test process.
  platform::os::FakeEnv env;
  types::NetConf conf{.name = "net1", .datastoreType = "etcdv3", .etcdEndpoints = endpoint};
  auto client = utils::CreateClient(conf, env);
  ASSERT_TRUE(client) << client.error();
  api::ClusterInformation info;
  info.metadata.name = "default";
  info.spec.datastoreReady = ready;
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto existing = (*client)->ClusterInformation()->Get(ctx, "default", {});
  if (existing) {
    // The object just read is written back with only the flag changed, so the rest of what is
    // stored stays as it was.
    existing->spec.datastoreReady = ready;
    auto updated = (*client)->ClusterInformation()->Update(ctx, *existing, {});
    ASSERT_TRUE(updated) << *updated.error;
  } else {
    auto created = (*client)->ClusterInformation()->Create(ctx, info, {});
    ASSERT_TRUE(created) << *created.error;
  }
}

// The steps share one etcd and build on each other. The run without cluster information has to
// come first, since nothing deletes the object later, and the paused etcd comes last, since
// nothing resumes it.
TEST(CniPlugin, ConnectionTestAgainstARealEtcdAndTheTestApiServer) {
  NEROVA_REQUIRE_ETCD();
  auto etcd = tests::EtcdServer::Start();
  ASSERT_TRUE(etcd) << etcd.error();
  const std::string endpoint = (*etcd)->Endpoint();
  // With -t the plugin returns before the dispatch, so the ADD named here is not carried out.
  const std::vector<std::string> env = {"CNI_COMMAND=ADD"};

  // No cluster information yet.
  tests::ProcessResult absent = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint));
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_EQ(ErrorOf(absent).code, 100u);
  EXPECT_TRUE(ErrorOf(absent).details.starts_with("error getting ClusterInformation: ")) << absent.out;

  WriteClusterInformation(endpoint, std::nullopt);  // an absent flag counts as ready
  tests::ProcessResult unflagged = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint));
  EXPECT_EQ(unflagged.exitCode, 0) << unflagged.out << unflagged.err;
  EXPECT_EQ(unflagged.out, "");

  WriteClusterInformation(endpoint, false);
  tests::ProcessResult notReady = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint));
  EXPECT_EQ(notReady.exitCode, 1);
  // Compared as whole bytes, which also fixes the four-space indentation and the missing line feed
  // at the end.
  EXPECT_EQ(notReady.out, "{\n    \"code\": 100,\n    \"msg\": \"data store connection failed\",\n"
                          "    \"details\": \"Nerova is currently not ready to process requests\"\n}");
  EXPECT_NE(notReady.err.find("Upgrade may be in progress, ready flag is not set"), std::string::npos);

  // The flag stays true for the Kubernetes runs below: while it is false the test ends before the
  // kubeconfig is looked at.
  WriteClusterInformation(endpoint, true);
  tests::ProcessResult ready = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint));
  EXPECT_EQ(ready.exitCode, 0) << ready.out << ready.err;

  // A kubeconfig on the test API server: it is asked for its version.
  tests::TempDir dir;
  tests::k8s_apiserver::ApiServer api;
  auto url = api.StartHttp();
  ASSERT_TRUE(url) << url.error();
  tests::ProcessResult withK8s = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint, utils::WriteKubeconfig(dir, *url)));
  EXPECT_EQ(withK8s.exitCode, 0) << withK8s.out << withK8s.err;
  // Status 0 alone would not show that the kubeconfig was used, so the server's own record of
  // requests is searched.
  bool askedVersion = false;
  for (const auto& request : api.Requests()) {
    askedVersion = askedVersion || request.path == "/version";
  }
  EXPECT_TRUE(askedVersion);

  // A server that takes the connection and never answers: the 2 s limit ends the wait.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which lets the system choose a free one; getsockname reads it back further
  // down.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Nothing calls accept. The kernel completes the connection from the backlog, so the client
  // connects, sends its request and waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  tests::ProcessResult hung = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint, utils::WriteKubeconfig(dir, silent)));
  ::close(listener);
  EXPECT_EQ(hung.exitCode, 1);
  EXPECT_EQ(ErrorOf(hung).code, 100u);
  // This prefix shows that the datastore part had passed and that it was the version request that
  // ran out of time.
  EXPECT_TRUE(ErrorOf(hung).details.starts_with("unable to connect to K8s server: ")) << hung.out;

  // A paused etcd: the client is made without waiting for it, and the read's 2 s limit ends
  // the test.
  (*etcd)->Pause();
  tests::ProcessResult paused = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, env, EtcdConf(endpoint));
  EXPECT_EQ(paused.exitCode, 1);
  EXPECT_EQ(ErrorOf(paused).code, 100u);
  EXPECT_EQ(ErrorOf(paused).msg, "data store connection failed");
  EXPECT_TRUE(ErrorOf(paused).details.starts_with("error getting ClusterInformation: ")) << paused.out;
  // The deadline text tells a read that was cut off by the limit from one that failed at once.
  EXPECT_NE(ErrorOf(paused).details.find("context deadline exceeded"), std::string::npos) << paused.out;
}

// Neither run needs a datastore, as both fail earlier. A number as the name fails in the parsing
// and gets the "failed to load netconf" prefix. The name "a b" parses, and is refused when the
// client is created, so its error appears without a prefix.
TEST(CniPlugin, ConnectionTestRefusesWhatItCannotRead) {
  tests::ProcessResult bad = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, {"CNI_COMMAND=ADD"}, R"({"name":7})");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(ErrorOf(bad).details.starts_with("failed to load netconf: ")) << bad.out;
  tests::ProcessResult badName = RunPlugin(NEROVA_WINDOWS_BINARY, {"-t"}, {"CNI_COMMAND=ADD"}, R"({"name":"a b"})");
  EXPECT_EQ(ErrorOf(badName).details,
            "invalid characters detected in the given network name. Only letters a-z, numbers 0-9, and symbols _.- "
            "are supported");
}

// An environment that refuses the change of CNI_ARGS ends the plugin before the dispatch.
TEST(CniPlugin, AFailedCniArgsChangeIsCode100) {
  // Main is called in this process, because only so can it be given an environment that refuses
  // changes.
  platform::os::FakeEnv env({{"CNI_COMMAND", "ADD"}, {"CNI_ARGS", "K=v"}});
  env.FailChangesForTest(Error::New("environment is read-only"));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The default handlers are passed but not reached: the refused change makes Main return first.
  const int status = Main("v1", {}, DefaultHandlers(), env);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // The message on standard output starts in lower case, while the log line checked below starts
  // with a capital.
  EXPECT_EQ(out, "{\n    \"code\": 100,\n    \"msg\": \"failed to set IgnoreUnknown=1\",\n"
                 "    \"details\": \"environment is read-only\"\n}");
  EXPECT_NE(err.find("Failed to set IgnoreUnknown=1 error=environment is read-only"), std::string::npos) << err;
  // The refused change must leave the caller's value whole, with no IgnoreUnknown=1 in front.
  EXPECT_EQ(env.Get("CNI_ARGS"), "K=v");
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin
