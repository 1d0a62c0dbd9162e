// The IPAM plugin's executor in process, and its entry as the runtime runs it.

#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin {
namespace {

namespace cni = platform::cni;
namespace fs = std::filesystem;

// An executor that only records what reaches it.
class RecordingExec final : public cni::invoke::Exec {
 public:
  // Keeps a reference to the caller's vector, so the calls can still be read after the executor
  // has moved into InProcessExec. The vector must outlive the executor.
  explicit RecordingExec(std::vector<std::string>& calls) : calls_(calls) {}
  Result<cni::PluginInfo> Decode(std::string_view) override { return cni::PluginSupports({"1.0.0"}); }
  Result<std::string> ExecPlugin(const Context&, const std::string& path, std::string_view,
                                 const std::vector<std::string>&) override {
    calls_.push_back("exec " + path);
    return std::string("{}");
  }
  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>&) override {
    calls_.push_back("find " + std::string(plugin));
    return "/found/" + std::string(plugin);
  }

 private:
  std::vector<std::string>& calls_;
};

// Marks the context a test passes in. Finding its value inside add or del shows that ExecPlugin
// hands on the caller's context and not a fresh one.
const stdx::context::ValueKey<std::string> kLookupsKey{};

// The two vectors stand before exec because its fallback refers to one and its callbacks write to
// the other: members are built in this order and destroyed in reverse. The callbacks also capture
// this, so a Fixture must stay where it was made.
struct Fixture {
  std::vector<std::string> fallback;
  std::vector<std::string> ran;
  InProcessExec exec{Operations{
                         .add = [this](const Context& ctx, const cni::CmdArgs& a) -> Result<cni::AnyResult> {
                           const std::string* seen = ctx.Value(kLookupsKey);
                           // All six CmdArgs fields go into one string, so a single comparison
                           // catches a field that is swapped, dropped or filled from the wrong
                           // variable. A context without the key shows as "ctx=-".
                           ran.push_back("add " + a.containerID + " " + a.netns + " " + a.ifName + " " + a.args + " " +
                                         a.path + " " + a.stdinData + " ctx=" + (seen ? *seen : "-"));
                           return cni::AnyResult(cni::ResultCurrent{.cniVersion = "1.0.0",
                                                                   .ips = {{.address = "10.0.0.5/26"}}});
                         },
                         .del = [this](const Context& ctx, const cni::CmdArgs& a) -> Result<void> {
                           const std::string* seen = ctx.Value(kLookupsKey);
                           ran.push_back("del " + a.containerID + " ctx=" + (seen ? *seen : "-"));
                           return Ok();
                         },
                         .migrate = nullptr,
                     },
                     std::make_unique<RecordingExec>(fallback)};
};

// Both file names count as ours, bare or behind either kind of separator. The directory plays no
// part, and no file needs to exist at the path.
TEST(InProcessExec, RunsOurPluginInProcessAndPassesOthersOn) {
  for (const char* path : {"nerova-ipam", "nerova-ipam.exe", "/opt/cni/bin/nerova-ipam", "C:\\k\\nerova-ipam.exe"}) {
    SCOPED_TRACE(path);
    Fixture f;
    const Context ctx = stdx::context::WithValue(Context::Background(), kLookupsKey, std::string("lookups"));
    // The CNI_ARGS entry holds three more equals signs after the first one. The value must arrive
    // whole, as "IgnoreUnknown=1;K8S_POD_NAME=a=b", which fails if the entry is split anywhere but
    // at its first "=".
    auto out = f.exec.ExecPlugin(ctx, path, R"({"name":"n"})",
                                 {"CNI_COMMAND=ADD", "CNI_CONTAINERID=c1", "CNI_NETNS=/ns", "CNI_IFNAME=eth0",
                                  "CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=a=b", "CNI_PATH=/opt/cni/bin"});
    ASSERT_TRUE(out) << out.error();
    // In process the JSON is compact, unlike the indented text the plugin process prints.
    EXPECT_EQ(*out, R"({"cniVersion":"1.0.0","ips":[{"address":"10.0.0.5/26"}],"dns":{}})");
    EXPECT_EQ(f.ran, std::vector<std::string>{"add c1 /ns eth0 IgnoreUnknown=1;K8S_POD_NAME=a=b /opt/cni/bin "
                                              "{\"name\":\"n\"} ctx=lookups"});
    EXPECT_TRUE(f.fallback.empty());
    // Only the command and the container ID are set: the absent variables do not make DEL fail.
    auto del = f.exec.ExecPlugin(ctx, path, "{}", {"CNI_COMMAND=DEL", "CNI_CONTAINERID=c2"});
    ASSERT_TRUE(del) << del.error();
    EXPECT_EQ(*del, "");
    EXPECT_EQ(f.ran.back(), "del c2 ctx=lookups");
  }
  // Near misses go to the fallback with the path untouched: a capital letter, a longer name, an
  // extra extension, and another plugin altogether. This pins the match as exact and
  // case-sensitive.
  for (const char* path : {"Nerova-ipam", "nerova-ipam2", "/x/nerova-ipam.exe.old", "host-local"}) {
    SCOPED_TRACE(path);
    Fixture f;
    ASSERT_TRUE(f.exec.ExecPlugin(Context::Background(), path, "{}", {"CNI_COMMAND=ADD"}));
    EXPECT_EQ(f.fallback, std::vector<std::string>{std::string("exec ") + path});
    EXPECT_TRUE(f.ran.empty());
  }
}

TEST(InProcessExec, RefusesOtherCommandsInProcess) {
  // Refused commands reach neither the operations nor the fallback, so a CHECK for our plugin does
  // not start a child process instead.
  for (const char* command : {"CHECK", "VERSION", "GC", "STATUS", ""}) {
    SCOPED_TRACE(command);
    Fixture f;
    auto out = f.exec.ExecPlugin(Context::Background(), "nerova-ipam", "{}",
                                 {std::string("CNI_COMMAND=") + command});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), std::string("nerova-ipam does not support ") + command + " in-process");
    EXPECT_TRUE(f.ran.empty());
    EXPECT_TRUE(f.fallback.empty());
  }
  Fixture f;
  // A missing CNI_COMMAND reads as an empty one, hence the two spaces in the message where the
  // command's name would stand.
  auto unset = f.exec.ExecPlugin(Context::Background(), "nerova-ipam", "{}", {});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "nerova-ipam does not support  in-process");
}

TEST(InProcessExec, FindsOurPluginByNameAlone) {
  Fixture f;
  // An empty search list still succeeds, since our own name is answered without looking at any
  // folder.
  EXPECT_EQ(*f.exec.FindInPath("nerova-ipam", {}), "nerova-ipam");
  EXPECT_EQ(*f.exec.FindInPath("nerova-ipam.exe", {"/a"}), "nerova-ipam.exe");
  EXPECT_TRUE(f.fallback.empty());
  EXPECT_EQ(*f.exec.FindInPath("host-local", {"/a"}), "/found/host-local");
  EXPECT_EQ(f.fallback, std::vector<std::string>{"find host-local"});
}

TEST(EnvMap, SplitsAtTheFirstEqualsAndLaterEntriesWin) {
  // Five entries make four names, because "A" comes twice and keeps its last value. "C" without an
  // equals sign and "D=" with nothing after it both end up empty.
  const auto env = EnvMap({"A=1", "B=x=y=z", "C", "A=2", "D="});
  EXPECT_EQ(env.at("A"), "2");
  EXPECT_EQ(env.at("B"), "x=y=z");
  EXPECT_EQ(env.at("C"), "");
  EXPECT_EQ(env.at("D"), "");
  EXPECT_EQ(env.size(), 4u);
}

// The default executor behind ours runs the real host-local plugin found on CNI_PATH.
TEST(InProcessExec, HostLocalRunsAsARealChild) {
  const std::string hostLocal = "/usr/lib/cni/host-local";
  NEROVA_REQUIRE(fs::exists(hostLocal), "the host-local plugin", "containernetworking-plugins");
  tests::TempDir dir;
  // Built with the real operations and the default executor. The name "host-local" is not ours, so
  // the calls below go to the child and not to Add or Del.
  InProcessExec exec;
  // The data folder lies in the test's temporary directory, so the child's reservations stay out
  // of the host's own state.
  const std::string conf = R"({"cniVersion":"1.0.0","name":"net1","ipam":{"type":"host-local","dataDir":")" +
                           (dir / "data").string() + R"(","ranges":[[{"subnet":"10.22.0.0/24"}]]}})";
  // CNI_COMMAND is left out because the same list serves both calls; DelegateAdd and DelegateDel
  // each supply their own command.
  const std::vector<std::string> environ = {"CNI_CONTAINERID=c1", "CNI_NETNS=/var/run/netns/x", "CNI_IFNAME=eth0",
                                            "CNI_PATH=/usr/lib/cni", "PATH=/usr/bin:/bin"};
  auto added = cni::invoke::DelegateAdd(Context::Background(), "host-local", conf, exec, environ);
  ASSERT_TRUE(added) << added.error();
  auto current = cni::ToCurrentResult(*added);
  ASSERT_TRUE(current) << current.error();
  ASSERT_EQ(current->ips.size(), 1u);
  EXPECT_EQ(current->ips[0].address, "10.22.0.2/24");
  // host-local records a reservation as a file named after the address, in a folder named after
  // the network. DEL must remove that file again.
  EXPECT_TRUE(fs::exists(dir / "data" / "net1" / "10.22.0.2"));
  ASSERT_TRUE(cni::invoke::DelegateDel(Context::Background(), "host-local", conf, exec, environ));
  EXPECT_FALSE(fs::exists(dir / "data" / "net1" / "10.22.0.2"));
}

using utils::CniEnv;
using utils::RunPlugin;

TEST(IpamPlugin, EntryAsTheRuntimeRunsIt) {
  const std::string plugin = NEROVA_IPAM_TEST_PLUGIN;
  const std::string conf = R"({"cniVersion":"0.3.1","name":"net1","type":"nerova","ipam":{"type":"nerova-ipam"}})";
  tests::ProcessResult add = RunPlugin({plugin}, CniEnv("ADD", {"CNI_ARGS=K8S_POD_NAME=p"}), conf);
  EXPECT_EQ(add.exitCode, 0) << add.err;
  // The test plugin's add reports its arguments on standard error, which leaves standard output to
  // the result alone, as the runtime parses it.
  EXPECT_NE(add.err.find("add|c1|/var/run/netns/c1|eth0|K8S_POD_NAME=p|/opt/cni/bin|"), std::string::npos) << add.err;
  // The result follows the configuration's version, 0.3.1, and is indented by four spaces with no
  // newline at its end.
  EXPECT_TRUE(add.out.starts_with("{\n    \"cniVersion\": \"0.3.1\",\n")) << add.out;
  EXPECT_FALSE(add.out.ends_with("\n"));

  // Without a cniVersion the answer takes the old shape, with an "ip4" object in place of the
  // "ips" list.
  tests::ProcessResult unversioned = RunPlugin({plugin}, CniEnv("ADD"), R"({"name":"net1"})");
  EXPECT_EQ(unversioned.exitCode, 0) << unversioned.err;
  EXPECT_NE(unversioned.out.find("\"ip4\""), std::string::npos) << "the 0.2.0 form: " << unversioned.out;

  // Main hands the dispatch only add and del, yet CHECK as a process ends with status 0 and prints
  // nothing. In process the same command is an error.
  tests::ProcessResult check = RunPlugin({plugin}, CniEnv("CHECK"), R"({"cniVersion":"1.0.0","name":"net1"})");
  EXPECT_EQ(check.exitCode, 0);
  EXPECT_EQ(check.out, "");

  // An error that carries a code keeps it, here 101, while the DEL below fails without one and is
  // reported as 999. Both go to standard output as JSON, with exit status 1.
  tests::ProcessResult claimed =
      RunPlugin({plugin}, CniEnv("ADD", {"NEROVA_TEST_FAIL=claimed by a newer sandbox", "NEROVA_TEST_FAIL_CODE=101"}),
                conf);
  EXPECT_EQ(claimed.exitCode, 1);
  EXPECT_EQ(claimed.out, "{\n    \"code\": 101,\n    \"msg\": \"claimed by a newer sandbox\"\n}");
  tests::ProcessResult failed = RunPlugin({plugin}, CniEnv("DEL", {"NEROVA_TEST_FAIL=gone wrong"}), conf);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "{\n    \"code\": 999,\n    \"msg\": \"gone wrong\"\n}");

  // The version flag wins over the upgrade flag and returns before the dispatch, so the input,
  // which is not even JSON, does no harm.
  tests::ProcessResult version = RunPlugin({plugin, "-v", "-upgrade"}, CniEnv("ADD"), "not read");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "v9.8.7-test\n");
  // A bad flag ends the process with status 2 before the dispatch starts. The usage goes to
  // standard error, so standard output stays empty.
  tests::ProcessResult undefined = RunPlugin({plugin, "-t"}, CniEnv("ADD"), conf);
  EXPECT_EQ(undefined.exitCode, 2);
  EXPECT_EQ(undefined.out, "");
  EXPECT_TRUE(undefined.err.starts_with("flag provided but not defined: -t\nUsage of nerova-ipam:\n")) << undefined.err;

  // With an empty CNI_COMMAND the dispatch prints the about text on standard error and succeeds;
  // this is what someone sees who starts the plugin by hand.
  tests::ProcessResult about = RunPlugin({plugin}, {"CNI_COMMAND="}, "");
  EXPECT_EQ(about.exitCode, 0);
  EXPECT_EQ(about.err, "Nerova CNI IPAM v9.8.7-test\n"
                       "CNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n");
}

TEST(IpamPlugin, UpgradeNeedsTheNodeNameBeforeAnyRequest) {
  tests::TempDir dir;
  tests::k8s_apiserver::ApiServer api;
  auto url = api.StartHttp();
  ASSERT_TRUE(url) << url.error();
  const std::string kubeconfig = utils::WriteKubeconfig(dir, *url);
  // A node name that is set but empty counts as missing. The kubeconfig points at a working
  // server, so the empty request list below shows that the refusal came before any request, not
  // that the server was out of reach.
  tests::ProcessResult refused = RunPlugin({NEROVA_IPAM_TEST_PLUGIN, "-upgrade"},
                                           {"KUBERNETES_NODE_NAME=", "KUBECONFIG=" + kubeconfig}, "");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("KUBERNETES_NODE_NAME not specified, refusing to migrate..."), std::string::npos)
      << refused.err;
  EXPECT_TRUE(api.Requests().empty());

  tests::ProcessResult migrated = RunPlugin({NEROVA_IPAM_TEST_PLUGIN, "-upgrade"},
                                            {"KUBERNETES_NODE_NAME=node1", "KUBECONFIG=" + kubeconfig}, "");
  EXPECT_EQ(migrated.exitCode, 0) << migrated.err;
  EXPECT_NE(migrated.err.find("migrate|node1\n"), std::string::npos) << migrated.err;
  EXPECT_NE(migrated.err.find("migration from host-local to nerova-ipam complete"), std::string::npos)
      << migrated.err;
}

// ADD and DEL log as the configuration says: the level in any letter case (anything else is
// info), standard error and the log file, whose folder is made.
TEST(IpamPlugin, LogsAsTheConfigurationSays) {
  // The flag debug says whether the debug line is expected; whether the info line is expected
  // follows from the level itself.
  struct Case {
    std::string level;
    bool debug;
  };
  // "DEBUG" lets both lines through, "warning" and the empty level let only the info line through,
  // and "Error" lets neither through.
  for (const Case& c : std::vector<Case>{{"DEBUG", true}, {"warning", false}, {"", false}, {"Error", false}}) {
    SCOPED_TRACE(c.level);
    tests::TempDir dir;
    // Neither "logs" nor "cni" exists yet, so logging has to make both folders.
    const fs::path file = dir / "logs" / "cni" / "cni.log";
    const std::string conf = R"({"cniVersion":"1.0.0","name":"n","log_level":")" + c.level +
                             R"(","log_file_path":")" + file.string() + R"("})";
    const tests::ProcessResult run = RunPlugin({NEROVA_IPAM_TEST_PLUGIN}, CniEnv("ADD"), conf);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string logged = tests::ReadFileOrEmpty(file);
    const bool info = c.level != "Error";
    EXPECT_EQ(logged.find("add recorded at debug level") != std::string::npos, c.debug) << logged;
    EXPECT_EQ(logged.find("add recorded at info level") != std::string::npos, info) << logged;
    EXPECT_EQ(run.err.find("add recorded at info level") != std::string::npos, info) << run.err;
    // The file is begun by its first line.
    EXPECT_EQ(fs::exists(file), info);
    // At level Error nothing is logged and there is no file whose mode could be read. The folder
    // is checked in every case, as it is made even when no line is written.
    if (info) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
}

// A result printed at each version the plugin supports, and with no version at all, is what
// the Go CNI library prints for it.
TEST(IpamPlugin, PrintsResultsAsTheGoLibraryDoes) {
  NEROVA_REQUIRE_GO_CNI();
  auto reference = tests::BuildGoProgramFile("platform/cni/testdata/refplugin/main.go");
  ASSERT_TRUE(reference) << reference.error();
  // The result the reference plugin answers every ADD with.
  const std::string result =
      R"({"cniVersion":"1.0.0","interfaces":[{"name":"eth0","mac":"0a:58:0a:f4:00:05",)"
      R"("sandbox":"/var/run/netns/test"},{"name":"veth1","mac":"0a:58:0a:f4:00:06"}],)"
      R"("ips":[{"interface":0,"address":"10.244.0.5/24","gateway":"10.244.0.1"},)"
      R"({"interface":0,"address":"fd00:10:244::5/64","gateway":"fd00:10:244::1"},{"address":"10.245.0.7/16"}],)"
      R"("routes":[{"dst":"0.0.0.0/0","gw":"10.244.0.1"},{"dst":"::/0"},{"dst":"192.168.0.0/16"}],)"
      R"("dns":{"nameservers":["10.96.0.10"],"domain":"cluster.local","search":["svc.cluster.local"],)"
      R"("options":["ndots:5"]}})";
  for (const char* version : {"", "0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"}) {
    SCOPED_TRACE(version);
    // The object is left open so that the name can close it: an empty version gives {"name":"n"},
    // and "0.3.1" gives {"cniVersion":"0.3.1","name":"n"}.
    const std::string head =
        *version == '\0' ? std::string("{") : std::string(R"({"cniVersion":")") + version + R"(",)";
    // Our plugin is given the result through its environment, always in the 1.0.0 form, so each
    // older version exercises a conversion. The reference plugin already holds the same result.
    const tests::ProcessResult ours =
        RunPlugin({NEROVA_IPAM_TEST_PLUGIN}, CniEnv("ADD", {"NEROVA_TEST_RESULT=" + result}), head + R"("name":"n"})");
    const tests::ProcessResult go =
        RunPlugin({reference->string()}, CniEnv("ADD"), head + R"("name":"n"})");
    EXPECT_EQ(ours.exitCode, 0) << ours.out << ours.err;
    // Compared as raw text, so key order, indentation and the ending must match too, not only the
    // values.
    EXPECT_EQ(ours.out, go.out);
  }
}

// The Go CNI library reads both entries' version answers.
TEST(IpamPlugin, TheGoLibraryReadsBothVersionAnswers) {
  NEROVA_REQUIRE_GO_CNI();
  tests::TempDir dir;
  const fs::path ipam = dir / "nerova-ipam";
  // The link gives the same binary a second path whose file name is nerova-ipam. The reader is
  // given both paths and prints one line for each, and the two lists of versions must be equal.
  fs::create_symlink(NEROVA_WINDOWS_BINARY, ipam);
  auto reader = tests::BuildGoProgramFile("cni-plugin/pkg/ipamplugin/testdata/versioninfo.go");
  ASSERT_TRUE(reader) << reader.error();
  auto run = tests::RunProcess({reader->string(), NEROVA_WINDOWS_BINARY, ipam.string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "[0.1.0 0.2.0 0.3.0 0.3.1 0.4.0 1.0.0]\n[0.1.0 0.2.0 0.3.0 0.3.1 0.4.0 1.0.0]\n") << run->err;
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin
