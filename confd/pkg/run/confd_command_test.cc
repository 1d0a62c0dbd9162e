// The confd command as its users run it: "nerova-windows component confd" as a process over a
// real etcd, with the powershell shim first on PATH and, for the project's IPv4 resource, BIRD
// itself checking every candidate file.

#include "confd/etc/render_testing.h"
#include "confd/pkg/cache/etcd_cluster_testing.h"
#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "lib/apis/internalapi/node.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/powershell_shim.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace nerova::confd::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file; empty when it cannot be read.
std::string Slurp(const fs::path& p) { return confd::testing::ReadFile(p); }

// Hidden files beside dest: stage files a render left.
std::vector<std::string> StageFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) {
      names.push_back(e.path().filename().string());
    }
  }
  return names;
}

class ConfdCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    cluster_.Start();
    if (HasFatalFailure()) {
      return;
    }
    fs::create_directories(root_ / "conf.d");
    fs::create_directories(root_ / "templates");
    fs::create_directories(out_);
  }

  // A resource reading /nerova/bgp/v1/host into out/name.
  void WriteHostResource(const std::string& name, const std::string& extra = "") {
    root_.Write("templates/" + name + ".tmpl",
                "{{range gets \"/bgp/v1/host/*/ip_addr_v4\"}}{{.Key}} {{.Value}}\n{{end}}");
    root_.Write("conf.d/" + name + ".toml", "[template]\nsrc = \"" + name + ".tmpl\"\ndest = \"" +
                                                (out_ / name).string() +
                                                "\"\nprefix = \"/nerova\"\nkeys = [\"/bgp/v1/host\"]\n" + extra);
  }

  std::vector<std::string> Argv(std::vector<std::string> flags) const {
    std::vector<std::string> argv = {NEROVA_WINDOWS_BINARY, "component", "confd", "--confdir=" + root_.Path().string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }
  tests::ProcessOptions Options() const {
    const char* path = std::getenv("PATH");
    return {.env = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + cluster_.etcd->Endpoint(), "NODENAME=node-a",
                    "BGP_LOGSEVERITYSCREEN=debug", "KUBECONFIG=" + (root_ / kubeconfig_).string(),
                    "PATH=" + shell_.PathFirst(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin")},
            .timeout = 120s};
  }
  Result<tests::ProcessResult> RunOnce() { return tests::RunProcess(Argv({"--run-once"}), Options()); }
  std::unique_ptr<tests::StartedProcess> StartContinuous(std::vector<std::string> flags = {}) {
    auto started = tests::StartedProcess::Start(Argv(std::move(flags)), Options());
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(started).value() : nullptr;
  }
  // Waits until done() holds; false (with a failure) when the daemon ended first.
  bool WaitUntil(tests::StartedProcess& daemon, const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (daemon.Exited() || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never: " << what << "\n" << daemon.Err();
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  void AddNode(const std::string& name, const std::string& v4, const std::string& v6 = "") {
    apis::internalapi::Node node;
    node.metadata.name = name;
    node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = v4, .ipv6Address = v6};
    auto created = cluster_.resources->Nodes()->Create(Context::Background(), node, {});
    ASSERT_TRUE(created) << (created.error ? created.error->Message() : "");
  }

  cache::testing::EtcdCluster cluster_;
  tests::TempDir root_;
  // The kubeconfig the command is given, under root_; absent unless a test writes it.
  std::string kubeconfig_ = "no-kubeconfig";
  fs::path out_ = root_ / "out";
  tests::PowershellShim shell_;
};

// One-time mode: no resources renders nothing and exits 0; a failing resource does not keep
// the next from rendering, and the process then exits 1; a resource without src fails the
// start before anything renders.
TEST_F(ConfdCommandTest, OneTimeMode) {
  {
    auto ran = RunOnce();
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 0) << ran->err;
    EXPECT_NE(ran->err.find("Found no templates"), std::string::npos) << ran->err;
  }
  {
    root_.Write("conf.d/a.toml", "[template]\nsrc = \"missing.tmpl\"\ndest = \"" + (out_ / "a").string() + "\"\n");
    WriteHostResource("b");
    auto ran = RunOnce();
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 1) << ran->err;
    EXPECT_NE(ran->err.find("processing templates: Missing template: " + (root_ / "templates/missing.tmpl").string()),
              std::string::npos)
        << ran->err;
    EXPECT_EQ(Slurp(out_ / "b"),
              "/bgp/v1/host/node-a/ip_addr_v4 10.0.0.5\n/bgp/v1/host/node-b/ip_addr_v4 10.0.0.9\n"
              "/bgp/v1/host/node-c/ip_addr_v4 10.0.0.10\n");
    EXPECT_FALSE(fs::exists(out_ / "a"));
  }
  {
    fs::remove(out_ / "b");
    root_.Write("conf.d/a.toml", "[template]\ndest = \"" + (out_ / "a").string() + "\"\n");
    auto ran = RunOnce();
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 1) << ran->err;
    EXPECT_NE(ran->err.find("empty src template"), std::string::npos) << ran->err;
    EXPECT_FALSE(fs::exists(out_ / "b")) << "nothing renders when a resource fails to load";
  }
}

// The project's resource of one IP version, its daemon and what a new node adds to it.
struct BirdCase {
  int ipVersion;
  std::string resource;  // "bird" or "bird6"
  std::string existingPeer;
  std::string newPeer;
};

class ConfdBirdTest : public ConfdCommandTest, public ::testing::WithParamInterface<BirdCase> {};

// Continuous mode with the project's resource: BIRD checks each candidate on its stage path;
// the reload, failing while no daemon runs, is retried until the daemon started on the
// rendered file takes it; a node added in the datastore then shows as a new mesh peering of the
// running daemon; SIGTERM exits 0.
TEST_P(ConfdBirdTest, ContinuousModeReloadsTheDaemon) {
  NEROVA_REQUIRE_BIRD_DAEMONS();
  const BirdCase& c = GetParam();
  const fs::path etc = NEROVA_CONFD_ETC_DIR;
  const fs::path birdDir = root_ / "bird";
  fs::create_directories(birdDir);
  fs::copy(etc / "templates", root_ / "templates", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string resource = Slurp(etc / "conf.d" / (c.resource + ".toml"));
  resource = std::regex_replace(resource, std::regex("dest = \"[^\"]*\""),
                                "dest = \"" + (out_ / (c.resource + ".cfg")).string() + "\"");
  resource = std::regex_replace(resource, std::regex("reload_cmd = \"birdc6? -s [^ ]* configure\""),
                                std::string("reload_cmd = \"") + (c.ipVersion == 6 ? "birdc6" : "birdc") + " -s " +
                                    (birdDir / "bird.ctl").string() + " configure\"");
  ASSERT_NE(resource.find(birdDir.string()), std::string::npos) << resource;
  root_.Write("conf.d/" + c.resource + ".toml", resource);
  const fs::path dest = out_ / (c.resource + ".cfg");

  auto daemon = StartContinuous();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return shell_.Calls().size() >= 3; }, "a failed reload retried"));
  const std::string first = Slurp(dest);
  EXPECT_NE(first.find(c.existingPeer), std::string::npos) << first;
  EXPECT_EQ(first.find(c.newPeer), std::string::npos);
  auto calls = shell_.Calls();
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_TRUE(std::regex_match(calls[0][1], std::regex(c.resource + " -p -c " + out_.string() + "/\\." + c.resource + "\\.cfg[0-9]+")))
      << calls[0][1];
  EXPECT_EQ(calls[1][1], (c.ipVersion == 6 ? "birdc6 -s " : "birdc -s ") + (birdDir / "bird.ctl").string() + " configure");
  EXPECT_EQ(calls[2], calls[1]) << "the owed reload again, without a check: the file is in sync";

  auto bird = tests::BirdDaemon::Start(birdDir, dest, c.ipVersion);
  ASSERT_TRUE(bird) << bird.error().Message();
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return daemon->Err().find("Reconfiguration in progress") != std::string::npos ||
                                              daemon->Err().find("Reconfigured") != std::string::npos; },
                        "the owed reload taken by the daemon"));

  AddNode("node-d", "10.0.0.77/24", "fd00::77/64");
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return Slurp(dest).find(c.newPeer) != std::string::npos; }, "new peer"));
  ASSERT_TRUE(WaitUntil(*daemon, [&] {
    auto shown = tests::QueryBird((*bird)->Socket(), "show protocols");
    return shown && shown->find(c.newPeer) != std::string::npos;
  }, "the running daemon lists the new peering"));
  EXPECT_TRUE(StageFiles(out_).empty());

  daemon->Signal(SIGTERM);
  auto ended = daemon->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->exitCode, 0) << ended->err;
  EXPECT_NE(ended->err.find("Context cancelled, shutting down"), std::string::npos);
  EXPECT_NE(ended->err.find("Target config " + dest.string() + " has been updated due to change in key: "),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IPVersions, ConfdBirdTest,
                         ::testing::Values(BirdCase{4, "bird", "Mesh_10_0_0_9", "Mesh_10_0_0_77"},
                                           BirdCase{6, "bird6", "Mesh_fd00__10", "Mesh_fd00__77"}),
                         [](const auto& info) { return info.param.resource; });

// SIGTERM exits 0 whether the tasks wait for changes or one keeps failing.
// With a Kubernetes client, a BGP peer's password comes from its secret on the API server into
// the rendered file, which is made 0600 (the resource names no mode) while no log line, at
// debug level, shows the password.
TEST_F(ConfdCommandTest, PasswordFromASecretStaysInTheFile) {
  tests::k8s_apiserver::ApiServer api;
  auto url = api.StartHttp();
  ASSERT_TRUE(url) << url.error().Message();
  root_.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url));
  kubeconfig_ = "kubeconfig";
  const std::string password = "s3cret-Pa55";
  ASSERT_TRUE(api.Seed({.version = "v1", .resource = "secrets"},
                       {{"metadata", {{"name", "bgp"}, {"namespace", "kube-system"}}},
                        {"data", {{"tor", stdx::hash::Base64Encode(password)}}}}));
  api::BGPPeer peer;
  peer.metadata.name = "tor";
  peer.spec.peerIP = "192.0.2.1";
  peer.spec.password = api::BGPPassword{.secretKeyRef = platform::k8s::meta::SecretKeySelector{}};
  peer.spec.password->secretKeyRef->localObjectReference.name = "bgp";
  peer.spec.password->secretKeyRef->key = "tor";
  ASSERT_TRUE(cluster_.resources->BGPPeers()->Create(Context::Background(), peer, {}));
  root_.Write("templates/peer.tmpl", "{{getv \"/bgp/v1/global/peer_v4/192.0.2.1\"}}\n");
  root_.Write("conf.d/peer.toml", "[template]\nsrc = \"peer.tmpl\"\ndest = \"" + (out_ / "peer").string() +
                                      "\"\nprefix = \"/nerova\"\nkeys = [\"/bgp/v1/global\"]\n");
  auto daemon = StartContinuous();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil(
      *daemon, [&] { return Slurp(out_ / "peer").find("\"password\":\"" + password + "\"") != std::string::npos; },
      "the password rendered"));
  EXPECT_EQ(fs::status(out_ / "peer").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  daemon->Signal(SIGTERM);
  auto ended = daemon->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->exitCode, 0) << ended->err;
  EXPECT_NE(ended->err.find("[DEBUG]"), std::string::npos) << "debug lines were written";
  EXPECT_EQ(ended->err.find(password), std::string::npos) << ended->err;
  EXPECT_EQ(ended->out.find(password), std::string::npos);
}

TEST_F(ConfdCommandTest, SigtermExitsZero) {
  WriteHostResource("hosts");
  root_.Write("conf.d/broken.toml", "[template]\nsrc = \"missing.tmpl\"\ndest = \"" + (out_ / "broken").string() + "\"\n");
  auto daemon = StartContinuous();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return fs::exists(out_ / "hosts"); }, "hosts rendered"));
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return daemon->Err().find("Template processing error") != std::string::npos; },
                        "a failure reported"));
  daemon->Signal(SIGTERM);
  auto ended = daemon->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->exitCode, 0) << ended->err;
}

// Start-up failures end the process with 1 and a fatal line: a settings file that does not
// decode, a datastore client configuration that cannot be loaded, a resource client that
// cannot be built.
TEST_F(ConfdCommandTest, StartupFailures) {
  WriteHostResource("hosts");
  const fs::path sandbox = root_ / "sandbox";
  struct Case {
    std::string name;
    std::string toml;  // the settings file under the sandbox's /etc/confd; none when empty
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"bad settings", "noop = \"yes\"\n", {}, "Failed to initialize confd config"},
      {"missing datastore file", "nerovaconfig = \"" + (root_ / "none.yaml").string() + "\"\n", {},
       "loading nerova client config: "},
      {"bad datastore type", "", {"DATASTORE_TYPE=nosuchstore"}, "Failed to create clients"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sandbox);
    tests::ProcessOptions options = Options();
    if (!c.toml.empty()) {
      root_.Write("sandbox/etc/confd/confd.toml", c.toml);
      options.env.push_back("CONTAINER_SANDBOX_MOUNT_POINT=" + sandbox.string());
    }
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    auto ran = tests::RunProcess(Argv({"--run-once"}), options);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 1) << ran->err;
    EXPECT_NE(ran->err.find(c.want), std::string::npos) << ran->err;
    EXPECT_FALSE(fs::exists(out_ / "hosts"));
  }
}

// The settings file's switches reach the render cycle: noop changes nothing, sync-only runs no
// command, a prefix replaces the resource's.
TEST_F(ConfdCommandTest, SettingsReachTheRenderCycle) {
  struct Case {
    std::string name, toml;
    bool written;
    size_t commands;
    std::string inOutput;
  } cases[] = {
      {"noop", "noop = true\n", false, 0, ""},
      {"sync-only", "sync-only = true\n", true, 0, "node-a"},
      {"prefix", "prefix = \"/elsewhere\"\n", true, 2, ""},
      {"none", "interval = 5\n", true, 2, "node-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "sandbox");
    fs::remove(out_ / "hosts");
    fs::remove(shell_.Dir() / "calls");
    WriteHostResource("hosts", "check_cmd = \"true\"\nreload_cmd = \"true\"\n");
    root_.Write("sandbox/etc/confd/confd.toml", c.toml);
    tests::ProcessOptions options = Options();
    options.env.push_back("CONTAINER_SANDBOX_MOUNT_POINT=" + (root_ / "sandbox").string());
    auto ran = tests::RunProcess(Argv({"--run-once"}), options);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 0) << ran->err;
    EXPECT_EQ(fs::exists(out_ / "hosts"), c.written);
    EXPECT_EQ(shell_.Calls().size(), c.commands);
    if (c.written) {
      EXPECT_EQ(Slurp(out_ / "hosts").find("node-a") != std::string::npos, !c.inOutput.empty()) << Slurp(out_ / "hosts");
    }
  }
}

// --keep-stage-file reaches the render cycle: a render that finds the destination in sync
// leaves its stage file; without the flag none stays.
TEST_F(ConfdCommandTest, KeepStageFileFlag) {
  WriteHostResource("hosts");
  for (int run = 0; run < 2; ++run) {
    auto ran = tests::RunProcess(Argv({"--run-once", "--keep-stage-file"}), Options());
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->exitCode, 0) << ran->err;
    EXPECT_NE(ran->err.find("Keeping staged file: " + out_.string() + "/.hosts"), std::string::npos) << ran->err;
  }
  EXPECT_EQ(StageFiles(out_).size(), 1u) << "the second run's stage file, beside the file it matched";
  for (const auto& name : StageFiles(out_)) {
    fs::remove(out_ / name);
  }
  auto ran = RunOnce();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  EXPECT_TRUE(StageFiles(out_).empty());
}

// A failing check keeps the old file; with no destination it is installed anyway.
TEST_F(ConfdCommandTest, FailingCheck) {
  WriteHostResource("hosts", "check_cmd = \"exit 1\"\n");
  auto ran = RunOnce();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  const std::string rendered = Slurp(out_ / "hosts");
  EXPECT_NE(rendered.find("node-a"), std::string::npos);

  AddNode("node-d", "10.0.0.77/24");
  ran = RunOnce();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 1) << ran->err;
  EXPECT_NE(ran->err.find("Config check failed: exit status 1"), std::string::npos) << ran->err;
  EXPECT_EQ(Slurp(out_ / "hosts"), rendered);
  EXPECT_TRUE(StageFiles(out_).empty());
}

// kill -9 while the check runs leaves the old file (and a stage file); the next run renders
// over it undisturbed.
TEST_F(ConfdCommandTest, KilledMidRender) {
  const fs::path pidFile = root_ / "check.pid";
  WriteHostResource("hosts", "check_cmd = \"echo $$ > " + pidFile.string() + "; exec sleep 600\"\n");
  std::ofstream(out_ / "hosts") << "old\n";
  auto daemon = StartContinuous();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil(*daemon, [&] { return !Slurp(pidFile).empty() && Slurp(pidFile).back() == '\n'; },
                        "the check running"));
  daemon->Signal(SIGKILL);
  (void)daemon->Wait();
  ::kill(std::stoi(Slurp(pidFile)), SIGKILL);
  EXPECT_EQ(Slurp(out_ / "hosts"), "old\n");
  EXPECT_EQ(StageFiles(out_).size(), 1u);

  WriteHostResource("hosts");
  auto ran = RunOnce();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  EXPECT_NE(Slurp(out_ / "hosts").find("node-a"), std::string::npos);
}

// A destination that is a mount point cannot be renamed over: its contents are written in
// place, then the ownership step fails as it does on Windows, the run fails and no reload runs.
TEST_F(ConfdCommandTest, MountedDestinationIsWrittenInPlace) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  WriteHostResource("hosts", "reload_cmd = \"echo reloaded\"\n");
  const fs::path source = root_.Write("mounted", "old\n");
  std::ofstream(out_ / "hosts") << "placeholder\n";
  auto ran = tests::RunProcess(
      tests::InMountNamespace({{.source = source, .target = (out_ / "hosts").string()}}, Argv({"--run-once"})), Options());
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 1) << ran->err;
  EXPECT_NE(ran->err.find("Rename failed - target is likely a mount. Trying to write instead"), std::string::npos)
      << ran->err;
  EXPECT_NE(ran->err.find("failed to change owner"), std::string::npos) << ran->err;
  EXPECT_NE(ran->err.find("processing templates: chown " + (out_ / "hosts").string() + ": not supported by windows"),
            std::string::npos)
      << ran->err;
  EXPECT_NE(Slurp(source).find("/bgp/v1/host/node-a/ip_addr_v4 10.0.0.5"), std::string::npos) << Slurp(source);
  EXPECT_EQ(Slurp(out_ / "hosts"), "placeholder\n") << "outside the namespace the file under the mount is untouched";
  EXPECT_TRUE(shell_.Calls().empty()) << "no reload";
  EXPECT_TRUE(StageFiles(out_).empty());
}

}  // namespace
}  // namespace nerova::confd::run
