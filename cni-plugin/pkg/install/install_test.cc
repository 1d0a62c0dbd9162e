// Tests of the CNI installer: its pieces in process (settings, the copy and its check, the DSR
// test, the installer's kubeconfig) and the whole installer as users run it, the executable's
// "component cni install" in a HostProcess container against the API server over HTTPS.

#include "cni-plugin/pkg/install/install.h"

#include "cni-plugin/pkg/types/types.h"
#include "lib/std/hash/encoding.h"
#include "platform/os/dir_watcher.h"
#include "platform/os/file.h"
#include "platform/windows/powershell.h"
#include "platform/windows/stand_in.h"
#include "tests/support/go_reference.h"
#include "tests/support/host_process/host_process.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::install {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using tests::ProcessResult;
using tests::host_process::HostProcessNode;
using tests::k8s_apiserver::Json;

// Checks the installer at two levels: direct calls with fake environments and scripted PowerShell
// runs, and the built executable run as a child process against a temporary node. The child
// process is needed because fatal failures end the process, so those tests judge the exit status,
// standard error and the files left under the node's host folder. The fixture builds a new node
// for each test, but runs within one test share it, so later runs see what earlier ones installed.
// The TLS tests keep the installer alive and need a fixed order: secrets first, then the process,
// then the watcher on its output folder, then the changes.
constexpr char kBinary[] = NEROVA_WINDOWS_BINARY;
// A real plugin binary that must exist on the test machine, otherwise the copy in SetUp fails and
// no installer test starts.
constexpr char kHostLocal[] = "/usr/lib/cni/host-local";

// Settings: defaults, set-but-empty values kept, booleans parsed as Go parses them.
TEST(LoadConfig, DefaultsAndValues) {
  platform::os::FakeEnv env;
  // Nothing is set here, so each value checked below has to come from a default.
  NEROVA_ASSERT_OK_AND_ASSIGN(const Config defaults, LoadConfig(env));
  EXPECT_EQ(defaults.cniNetDir, "/etc/cni/net.d");
  EXPECT_EQ(defaults.tlsAssetsDir, "/nerova-secrets");
  EXPECT_TRUE(defaults.updateCNIBinaries);
  EXPECT_TRUE(defaults.shouldSleep);
  // Config leaves this member empty, so the value must be filled in by LoadConfig and not by a
  // member initialiser.
  EXPECT_EQ(defaults.nerovaAPIGroup, "crd.nerova.dev/v1");

  // Both booleans default to true, so reading false back proves that "F" and "0" were parsed and
  // not passed over.
  platform::os::FakeEnv set{{"CNI_NET_DIR", ""}, {"UPDATE_CNI_BINARIES", "F"}, {"SLEEP", "0"},
                            {"NEROVA_API_GROUP", "nerova.dev/v3"}};
  NEROVA_ASSERT_OK_AND_ASSIGN(const Config values, LoadConfig(set));
  EXPECT_EQ(values.cniNetDir, "") << "a variable set to empty counts";
  EXPECT_FALSE(values.updateCNIBinaries);
  EXPECT_FALSE(values.shouldSleep);
  EXPECT_EQ(values.nerovaAPIGroup, "nerova.dev/v3");

  // "yes" is not among the words Go accepts as a boolean. The empty string is rejected as well:
  // the variable is set, so the default true does not step in, and an empty text does not parse.
  for (const char* bad : {"yes", ""}) {
    platform::os::FakeEnv wrong{{"SLEEP", bad}};
    auto failed = LoadConfig(wrong);
    ASSERT_FALSE(failed) << bad;
    EXPECT_NE(failed.error().Message().find("SLEEP"), std::string::npos) << failed.error();
  }
}

// The up-to-date test and the copy: an identical target is left alone, any difference in
// size, permission bits or bytes is copied, a missing source is an error.
TEST(CopyFileAndPermissions, CopiesOnlyWhatDiffers) {
  tests::TempDir dir;
  // 200,004 bytes, long enough that a difference at the very start and one in the last four bytes
  // lie far apart.
  const std::string src = dir.Write("src", std::string(200000, 'a') + "tail").string();
  ::chmod(src.c_str(), 0755);
  const std::string dst = (dir / "dst").string();

  // A missing target is an ordinary "no": the macro would fail the test if an error came back in
  // place of false.
  NEROVA_ASSERT_OK_AND_ASSIGN(bool upToDate, DestinationUptoDate(src, dst));
  EXPECT_FALSE(upToDate) << "missing target";
  ASSERT_TRUE(CopyFileAndPermissions(src, dst));
  NEROVA_ASSERT_OK_AND_ASSIGN(upToDate, DestinationUptoDate(src, dst));
  EXPECT_TRUE(upToDate);
  EXPECT_FALSE(fs::exists(dst + ".tmp"));
  // The inode tells whether a copy took place: copying goes through a temporary file and a rename,
  // which would put a different inode at dst.
  struct stat before {};
  ::stat(dst.c_str(), &before);
  {
    // Capturing starts after the first copy, so the count of one belongs to the second call alone.
    tests::LogCapture logs;
    ASSERT_TRUE(CopyFileAndPermissions(src, dst));
    EXPECT_EQ(logs.Count(log::Level::kInfo, "File is already up to date, skipping", dst), 1u);
  }
  struct stat after {};
  ::stat(dst.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing copied";

  struct Row {
    std::string name;
    std::function<void()> change;
  };
  // The first two rows keep the size at 200,004 bytes (1 + 199,999 + 4 in the second) and set the
  // mode back to 0755, so a check of size and mode alone would miss them. The last row leaves the
  // bytes as they are and changes nothing but the mode.
  const Row rows[] = {
      {"last block differs", [&] { dir.Write("dst", std::string(200000, 'a') + "tAil"); ::chmod(dst.c_str(), 0755); }},
      {"first byte differs", [&] { dir.Write("dst", "b" + std::string(199999, 'a') + "tail"); ::chmod(dst.c_str(), 0755); }},
      {"shorter", [&] { dir.Write("dst", "short"); ::chmod(dst.c_str(), 0755); }},
      {"mode differs", [&] { ::chmod(dst.c_str(), 0644); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Makes dst equal to src again before each change, so a row does not depend on what the
    // previous one left behind.
    ASSERT_TRUE(CopyFileAndPermissions(src, dst));
    row.change();
    NEROVA_ASSERT_OK_AND_ASSIGN(upToDate, DestinationUptoDate(src, dst));
    EXPECT_FALSE(upToDate);
    ASSERT_TRUE(CopyFileAndPermissions(src, dst));
    EXPECT_EQ(platform::os::ReadFile(dst).value(), platform::os::ReadFile(src).value());
  }
  // A Result converts to false when it holds an error, so this expects the error itself, not a
  // successful answer of false. Since dst exists by now, the missing source is what causes it.
  EXPECT_FALSE(DestinationUptoDate((dir / "absent").string(), dst));
  EXPECT_FALSE(CopyFileAndPermissions((dir / "absent").string(), dst));
}

// The DSR decision from the host's version table, run by run: the thresholds, and a run whose
// output lacks lines or fields retried after its pause.
TEST(SupportsDSR, ThresholdsAndRetries) {
  // Builds a successful run in the layout PowerShell prints: a blank line, the header, the dashes
  // and then the row, so the values stand on the fourth line, with CRLF line ends and blank lines
  // after them.
  auto table = [](std::string row) {
    return platform::windows::ScriptedRun{
        0, "\r\nWindowsVersion OsBuildNumber OsHardwareAbstractionLayer\r\n-------------- ------------- ---\r\n" + row +
               "\r\n\r\n\r\n",
        ""};
  };
  // The runs are played in order, and their number is also the number of PowerShell calls the test
  // expects.
  struct Row {
    std::string name;
    std::vector<platform::windows::ScriptedRun> runs;
    bool supported;
  };
  // For 1809 both limits count: build 17763 with HAL revision 1432 passes, revision 1431 fails,
  // and build 17762 fails although its revision is 1432. For 1903 the build decides: 18317 passes
  // with revision 1, while 18316 fails even with revision 9999. The last three rows begin with
  // output that cannot be evaluated, which must lead to another attempt and not to an answer of
  // false.
  const Row rows[] = {
      {"1809 at the HAL revision", {table("1809  17763  10.0.17763.1432")}, true},
      {"1809 below the HAL revision", {table("1809  17763  10.0.17763.1431")}, false},
      {"1809 below the build", {table("1809  17762  10.0.17762.1432")}, false},
      {"1903 at the build", {table("1903  18317  10.0.18317.1")}, true},
      {"1903 below the build", {table("1903  18316  10.0.18316.9999")}, false},
      {"later version", {table("2009  19041  10.0.19041.1")}, true},
      {"fewer lines, then the table", {{0, "\r\nWindowsVersion\r\n", ""}, table("1809 17763 10.0.17763.1432")}, true},
      {"fewer fields, then the table", {table("1809 17763"), table("1903 18317 10.0.18317.1")}, true},
      {"a HAL of three parts, then the table", {table("1809 17763 10.0.17763"), table("1809 17763 10.0.17763.1432")},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::windows::PowershellStandIn ps;
    for (const auto& run : row.runs) {
      ps.ScriptNextRunForTest(run);
    }
    // The clock stays the real one, so each row with a retry really waits for the pause. The host
    // holds a plain pointer to ps, which therefore has to live until SupportsDSR returns.
    InstallHost host;
    host.host.powershell = &ps;
    tests::LogCapture logs;
    EXPECT_EQ(SupportsDSR(host), row.supported);
    // Shows that a usable table ends the attempts at once and that an incomplete one costs exactly
    // one more call.
    EXPECT_EQ(ps.Scripts().size(), row.runs.size());
    for (const std::string& script : ps.Scripts()) {
      EXPECT_EQ(script, platform::windows::kComputerInfoScript);
    }
    // The result is logged once per decision, not once per attempt.
    EXPECT_EQ(logs.Count(log::Level::kInfo, "Successfully determined whether DSR is supported.",
                         row.supported ? "supportsDSR=true" : "supportsDSR=false"),
              1u);
  }
}

// The installer's kubeconfig: 18 lines each ending in a line feed, the CA data unquoted, an
// IPv6 service host in brackets, another protocol when asked, or no server check with
// SKIP_TLS_VERIFY exactly "true".
TEST(CalculateKubeconfig, Layouts) {
  // The CA is given as raw bytes, and the expected text holds it in base64, so the encoding is
  // part of what is checked.
  platform::k8s::rest::RestConfig config;
  config.tlsClientConfig.caData = "ca-bytes";
  const std::string ca = stdx::hash::Base64Encode("ca-bytes");
  // Comparing the whole text pins the indentation and the order of lines too. Just the server and
  // the TLS line vary between the cases.
  auto expected = [](std::string server, std::string tls) {
    return "# Kubeconfig file for Nerova CNI plugin.\napiVersion: v1\nkind: Config\nclusters:\n- name: local\n"
           "  cluster:\n    server: " +
           server + "\n    " + tls +
           "\nusers:\n- name: nerova\n  user:\n    token: t0k3n\ncontexts:\n- name: nerova-context\n  context:\n"
           "    cluster: local\n    user: nerova\ncurrent-context: nerova-context\n";
  };
  // With no protocol in the environment the address starts with https.
  platform::os::FakeEnv v4{{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  EXPECT_EQ(CalculateKubeconfig(config, "t0k3n", v4), expected("https://10.96.0.1:443", "certificate-authority-data: " + ca));
  // The brackets keep the colons of fd00::1 apart from the colon before the port. The config still
  // carries its CA data here, so this also shows that SKIP_TLS_VERIFY=true takes precedence and
  // the CA line is left out.
  platform::os::FakeEnv v6{{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"},
                           {"KUBERNETES_SERVICE_PROTOCOL", "http"}, {"SKIP_TLS_VERIFY", "true"}};
  EXPECT_EQ(CalculateKubeconfig(config, "t0k3n", v6), expected("http://[fd00::1]:6443", "insecure-skip-tls-verify: true"));
  platform::os::FakeEnv notExactly{{"SKIP_TLS_VERIFY", "True"}, {"KUBERNETES_SERVICE_PROTOCOL", ""}};
  EXPECT_EQ(CalculateKubeconfig(config, "t0k3n", notExactly), expected("https://:", "certificate-authority-data: " + ca));
}

// A HostProcess node for the installer: the mount, the API server, a small stand-in for the
// executable to install, the real host-local and a few names the installer passes over among
// the shipped plugins, and a host whose Windows supports DSR.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = HostProcessNode::Make({});
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    WriteExecutable("nerova executable bytes");
    // copy_file overwrites ec, so the check below reports the copy. If the folder could not be
    // made, the copy fails too and the problem still shows there.
    std::error_code ec;
    fs::create_directories(node_->HostPath("opt/cni/bin"), ec);
    fs::copy_file(kHostLocal, node_->HostPath("opt/cni/bin/host-local"), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The first three are names the installer keeps for itself; the last is left out through
    // SKIP_CNI_BINARIES in Environment. Each file holds its own name as text, so a wrongly copied
    // nerova-ipam.exe would differ from the real executable's bytes.
    for (const char* own : {"install", "nerova", "nerova-ipam.exe", "skipped-plugin"}) {
      Write("opt/cni/bin/" + std::string(own), own, 0755);
    }
    // The lowest values with which 1809 supports DSR; tests that need another answer overwrite
    // this file before they run the installer.
    ComputerInfo("1809 17763 10.0.17763.1432\n");
  }
  // Paths are relative to the node's root, so "host/..." is what the installer treats as the
  // Windows host. A failed assertion in here marks the test as failed but returns from this helper
  // only, so the caller carries on.
  void Write(const std::string& relative, std::string_view text, unsigned mode = 0644) {
    const fs::path path = node_->HostPath(relative);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    ASSERT_TRUE(platform::os::WriteFileAtomic(path.string(), text, mode));
  }
  // Plain text will do for most tests, as they need a file to be copied and not a program that
  // runs.
  void WriteExecutable(std::string_view bytes) { Write("usr/bin/nerova.exe", bytes, 0755); }
  // Feeds the child process's PowerShell: either a table row or, as "exit 1", a run that fails.
  void ComputerInfo(std::string_view lines) { Write("sim/windows/computer-info", lines); }
  // The extra entries come last on purpose: TlsWatch adds SLEEP=true behind the SLEEP=false set
  // here and relies on the later entry taking effect. Without SLEEP=false a successful installer
  // would not end, and Run would wait for it.
  std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = node_->Environment();
    env.push_back("SLEEP=false");
    env.push_back("SKIP_CNI_BINARIES=skipped-plugin");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Blocks until the installer has ended. A process that cannot be started is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller gets an
  // empty result.
  ProcessResult Run(const std::vector<std::string>& extra = {}) {
    auto run = tests::RunProcess({kBinary, "component", "cni", "install"}, {.env = Environment(extra)});
    EXPECT_TRUE(run) << run.error();
    return run ? *run : ProcessResult{};
  }
  // A missing file reads as an empty text, so tests that must tell the two apart use fs::exists.
  std::string Read(const std::string& relative) const {
    return platform::os::ReadFile(node_->HostPath(relative).string()).value_or("");
  }
  // Parsing runs with exceptions off: a missing or malformed file gives a discarded value, which
  // callers test with is_discarded.
  Json Conflist(const std::string& name = "10-nerova.conflist") const {
    return Json::parse(Read("host/etc/cni/net.d/" + name), nullptr, false);
  }

  std::unique_ptr<HostProcessNode> node_;
};

// A CA file that yields no certificate fails the install at its in-cluster step: the token is
// never sent to an unchecked server.
TEST_F(Installer, CAWithoutCertificateFails) {
  // Overwrites the CA file in the pod's service-account folder; the token beside it stays in
  // place.
  Write("var/run/secrets/kubernetes.io/serviceaccount/ca.crt", "not a certificate\n");
  const ProcessResult run = Run();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("Error installing CNI plugin"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Expected to load root CA config"), std::string::npos) << run.err;
  // The in-cluster step comes before the executables are copied, so its failure must leave the
  // host's plugin folder without them.
  EXPECT_FALSE(fs::exists(node_->HostPath("host/opt/cni/bin/nerova.exe")));
}

// Without an executable to install (neither under /usr/bin nor among the shipped plugins) the
// copy fails: the error line, then exit status 1, nothing written after it.
TEST_F(Installer, MissingExecutableEndsWithStatusOne) {
  // Removing this one file is enough: among the shipped plugins SetUp put "nerova", without the
  // .exe, which does not count as a source.
  fs::remove(node_->HostPath("usr/bin/nerova.exe"));
  const ProcessResult run = Run();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Failed to install " + node_->HostPath("host/opt/cni/bin/nerova.exe").string()),
            std::string::npos)
      << run.err;
  // The executables are installed before the configuration, so a failed copy must leave neither
  // the list nor the kubeconfig. A list without its plugin would point the node at something that
  // is not there.
  EXPECT_FALSE(fs::exists(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist")));
  EXPECT_FALSE(fs::exists(node_->HostPath("host/etc/cni/net.d/nerova-kubeconfig")));
}

// The executable goes into both folders as both plugins, byte for byte, with the shipped
// plugins less the skipped and own names; a rerun copies nothing; with UPDATE_CNI_BINARIES
// false an existing file is kept.
TEST_F(Installer, ExecutablesInBothFolders) {
  std::error_code ec;
  // SetUp has already written a short text under this name, hence overwrite_existing. The real
  // binary puts the copy and its comparison to work on a large file.
  fs::copy_file(kBinary, node_->HostPath("usr/bin/nerova.exe"), fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  ProcessResult run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string exe = platform::os::ReadFile(kBinary).value();
  const std::string hostLocal = platform::os::ReadFile(kHostLocal).value();
  struct stat firstStat {};
  for (const char* dir : {"host/opt/cni/bin", "host/secondary-bin-dir"}) {
    SCOPED_TRACE(dir);
    const std::string d = dir;
    // Written as a plain comparison inside EXPECT_TRUE, so that a mismatch does not print two
    // whole binaries.
    EXPECT_TRUE(Read(d + "/nerova.exe") == exe);
    EXPECT_TRUE(Read(d + "/nerova-ipam.exe") == exe);
    EXPECT_TRUE(Read(d + "/host-local") == hostLocal);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(node_->HostPath(d))) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no fixed order.
    std::sort(names.begin(), names.end());
    // The exact list also rules out leftover ".tmp" files, "install", "nerova" and
    // "skipped-plugin".
    EXPECT_EQ(names, (std::vector<std::string>{"host-local", "nerova-ipam.exe", "nerova.exe"}));
    EXPECT_NE(run.err.find("Wrote Nerova CNI binaries to " + node_->HostPath(d).string()), std::string::npos);
  }
  ::stat(node_->HostPath("host/opt/cni/bin/nerova.exe").c_str(), &firstStat);

  run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  size_t skipped = 0;
  for (size_t at = run.err.find("File is already up to date, skipping"); at != std::string::npos;
       at = run.err.find("File is already up to date, skipping", at + 1)) {
    ++skipped;
  }
  // Three files in each of two folders, and each of them must be found up to date.
  EXPECT_EQ(skipped, 6u) << run.err;
  struct stat againStat {};
  ::stat(node_->HostPath("host/opt/cni/bin/nerova.exe").c_str(), &againStat);
  // An equal inode rules out a replacement by rename, and the equal modification time below rules
  // out a rewrite in place.
  EXPECT_EQ(firstStat.st_ino, againStat.st_ino);
  EXPECT_EQ(firstStat.st_mtim.tv_sec, againStat.st_mtim.tv_sec);
  EXPECT_EQ(firstStat.st_mtim.tv_nsec, againStat.st_mtim.tv_nsec);

  // Differs from the source in size and bytes, so an update would certainly replace it; what keeps
  // it is the setting in the next run.
  Write("host/opt/cni/bin/nerova.exe", "an older plugin", 0755);
  run = Run({"UPDATE_CNI_BINARIES=false"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Read("host/opt/cni/bin/nerova.exe"), "an older plugin");
  EXPECT_NE(run.err.find("Skipping installation of " + node_->HostPath("host/opt/cni/bin/nerova.exe").string()),
            std::string::npos);
  // The setting is back at its default of true, and the same old file is now replaced.
  run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Read("host/opt/cni/bin/nerova.exe") == exe) << "updated again";
}

// Without a writeable folder the installer goes on only when both executables are already in
// one and updates are off; a missing path and a plain file are not writeable, nor is a
// read-only mount, even for root.
TEST_F(Installer, NoWriteableFolder) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  const fs::path first = node_->HostPath("host/opt/cni/bin");
  const fs::path second = node_->HostPath("host/secondary-bin-dir");
  // The two folders fail in different ways: the first path becomes a plain file, the second does
  // not exist at all.
  fs::remove_all(first);
  Write("host/opt/cni/bin", "a plain file");
  fs::remove_all(second);

  ProcessResult run = Run();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("found no writeable directory, exiting"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(first.string() + " is not writeable, skipping"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(second.string() + " is not writeable, skipping"), std::string::npos) << run.err;

  // Write creates the folder again along with the files, so from here on the second folder exists
  // and would be writeable without the read-only mount.
  Write("host/secondary-bin-dir/nerova.exe", "old", 0755);
  Write("host/secondary-bin-dir/nerova-ipam.exe", "old", 0755);
  // Permission bits do not stop root, so a mount has to. The folder is bound onto itself first
  // because the read-only flag is set on a mount point. With sh -c, the first argument after the
  // script becomes $0, here the folder, and the rest is the installer's command. Private
  // propagation keeps the mount out of the test's own namespace, and exec makes the exit status
  // the installer's.
  auto readOnly = [&](const std::vector<std::string>& extra) {
    // The folder mounted read-only over itself in a namespace of the installer's own.
    const std::string script = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"";
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, second.string(),
                                     kBinary,   "component", "cni", "install"};
    auto result = tests::RunProcess(argv, {.env = Environment(extra)});
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ProcessResult{};
  };
  // Both executables are present and need no update, so there is nothing to write and the run may
  // succeed.
  run = readOnly({"UPDATE_CNI_BINARIES=false"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("No writeable CNI bin directory found but [nerova.exe nerova-ipam.exe] already exist at " +
                         second.string() + " and UPDATE_CNI_BINARIES=false; continuing"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Read("host/secondary-bin-dir/nerova.exe"), "old");
  // The folders are the same as before; with updates on, the installer would have to write and so
  // gives up.
  run = readOnly({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("found no writeable directory, exiting"), std::string::npos) << run.err;
}

// The network configuration list, from the environment to its rendered members, each rendering
// read by the Go CNI library's own conflist reader and by our NetConf decoder; the fatal
// renderings end the installer with their line.
TEST_F(Installer, ConflistTable) {
  NEROVA_REQUIRE_GO_CNI();
  // The buffer starts out zeroed and its last byte is kept back, so the name is terminated even if
  // gethostname cuts it short.
  char hostname[256] = {};
  ::gethostname(hostname, sizeof hostname - 1);
  // A row with an empty fatal must set check, as the loop calls it without testing it and an empty
  // std::function throws. Rows with a fatal text leave check out.
  struct Row {
    std::string name;
    std::vector<std::string> env;
    std::string computerInfo = "1809 17763 10.0.17763.1432\n";
    std::string fatal{};  // empty: succeeds
    std::function<void(const Json& plugin)> check{};
  };
  // Gives each policy other than OutBoundNAT as "type prefix", in the order of the list, and
  // checks on the way that it asks for encapsulation.
  auto routes = [](const Json& plugin) {
    std::vector<std::string> out;
    for (const Json& policy : plugin["policies"]) {
      if (policy["Value"]["Type"] != "OutBoundNAT") {
        EXPECT_EQ(policy["Value"]["NeedEncap"], true);
        out.push_back(policy["Value"]["Type"].get<std::string>() + " " +
                      policy["Value"]["DestinationPrefix"].get<std::string>());
      }
    }
    return out;
  };
  // Values go into the template as text. "BGP" is recognised in capitals and becomes
  // "windows-bgp", while "VXLAN" passes through unchanged and escapes the IPAM check that
  // lower-case "vxlan" gets. An empty CNI_MTU counts as set, so its placeholder vanishes and a
  // comma stands where the number belongs, which makes the JSON invalid. Ten failing PowerShell
  // attempts have nine pauses between them, so that row is slow.
  const Row rows[] = {
      {"defaults", {}, "1809 17763 10.0.17763.1432\n", "",
       [&](const Json& p) {
         EXPECT_EQ(p["mode"], "vxlan");
         EXPECT_EQ(p["ipam"]["type"], "nerova-ipam");
         EXPECT_EQ(p["ipam"]["subnet"], "usePodCidr");
         EXPECT_EQ(p["windows_loopback_DSR"], true);
         // Compared with a number, so a value rendered in quotes would fail.
         EXPECT_EQ(p["vxlan_vni"], 4096);
         EXPECT_EQ(p["mtu"], 1500);
         EXPECT_EQ(p["vxlan_mac_prefix"], "0E-2A");
         // The default folder /etc/cni/net.d gains the drive "c:" inside the list. The upper-case
         // drive row shows that a path which already has a drive keeps it as written.
         EXPECT_EQ(p["kubernetes"]["kubeconfig"], "c:/etc/cni/net.d/nerova-kubeconfig");
         EXPECT_EQ(p["log_file_path"], "c:/var/log/nerova/cni/cni.log");
         // No node name is set in this row, so the machine's own host name is used; the row with
         // KUBERNETES_NODE_NAME shows the override.
         EXPECT_EQ(p["nodename"], hostname);
         EXPECT_EQ(p["nodename_file"], "c:/var/run/nerova/nodename");
         EXPECT_EQ(p["datastore_type"], "kubernetes");
         EXPECT_EQ(p["DNS"]["Nameservers"], Json({"10.96.0.10"}));
         EXPECT_EQ(p["DNS"]["Search"], Json({"svc.cluster.local"}));
         EXPECT_EQ(p["policies"][0]["Value"]["ExceptionList"], Json({"10.96.0.10"}));
         EXPECT_EQ(routes(p), std::vector<std::string>{"SDNROUTE 10.96.0.10"});
         // The fixture supplies no TLS assets, so the etcd path is left empty.
         EXPECT_EQ(p["etcd_cert_file"], "");
       }},
      {"BGP in capitals", {"NEROVA_NETWORKING_BACKEND=BGP", "CNI_IPAM_TYPE=host-local"}, "1809 17763 10.0.17763.1432\n",
       "", [](const Json& p) {
         EXPECT_EQ(p["mode"], "windows-bgp");
         EXPECT_EQ(p["ipam"]["type"], "host-local");
       }},
      {"VXLAN in capitals is not checked", {"NEROVA_NETWORKING_BACKEND=VXLAN", "CNI_IPAM_TYPE=host-local"},
       "1809 17763 10.0.17763.1432\n", "", [](const Json& p) { EXPECT_EQ(p["mode"], "VXLAN"); }},
      {"vxlan with host-local", {"CNI_IPAM_TYPE=host-local"}, "1809 17763 10.0.17763.1432\n",
       "Nerova VXLAN requires IPAM type nerova-ipam, not host-local"},
      {"two service CIDRs",
       {"KUBERNETES_SERVICE_CIDRS=10.96.0.0/12, 10.112.0.0/12", "ROUTE_TYPE=ROUTE", "KUBERNETES_DNS_SERVERS=10.0.0.10 ,10.0.0.11",
        "KUBERNETES_NODE_NAME=node-7", "VXLAN_VNI=4097", "CNI_MTU=1400"},
       "1809 17763 10.0.17763.1432\n", "",
       [&](const Json& p) {
         // The space after the comma in the variable must not end up in the second entry. Each
         // CIDR appears twice in the result: once in this exception list and once as a route
         // policy of its own.
         EXPECT_EQ(p["policies"][0]["Value"]["ExceptionList"], Json({"10.96.0.0/12", "10.112.0.0/12"}));
         EXPECT_EQ(routes(p), (std::vector<std::string>{"ROUTE 10.96.0.0/12", "ROUTE 10.112.0.0/12"}));
         // Here the space stands before the comma, and it has to be dropped as well.
         EXPECT_EQ(p["DNS"]["Nameservers"], Json({"10.0.0.10", "10.0.0.11"}));
         EXPECT_EQ(p["nodename"], "node-7");
         EXPECT_EQ(p["vxlan_vni"], 4097);
         EXPECT_EQ(p["mtu"], 1400);
       }},
      {"no DSR below the HAL revision", {}, "1809 17763 10.0.17763.1431\n", "",
       [](const Json& p) { EXPECT_EQ(p["windows_loopback_DSR"], false); }},
      {"DSR from 1903", {}, "1903 18317 10.0.18317.1\n", "", [](const Json& p) { EXPECT_EQ(p["windows_loopback_DSR"], true); }},
      {"PowerShell failing ten times", {}, "exit 1\n",
       "Failed to retrieve Windows version information to determine DSR support."},
      {"upper-case drive", {"CNI_NET_DIR=C:/cni"}, "1809 17763 10.0.17763.1432\n", "",
       [](const Json& p) { EXPECT_EQ(p["kubernetes"]["kubeconfig"], "C:/cni/nerova-kubeconfig"); }},
      {"empty MTU", {"CNI_MTU="}, "1809 17763 10.0.17763.1432\n",
       "CNI config is not valid JSON: invalid character ',' looking for beginning of value"},
  };
  NEROVA_ASSERT_OK_AND_ASSIGN(const fs::path reader, tests::BuildGoProgramFile("cni-plugin/pkg/install/testdata/conflist.go"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the list of the previous row; otherwise a fatal row would find an old file and its
    // check for absence would fail.
    fs::remove(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist"));
    ComputerInfo(row.computerInfo);
    const ProcessResult run = Run(row.env);
    // A fatal rendering must stop the installer before the list is written, so the old or missing
    // file is not replaced by a broken one.
    if (!row.fatal.empty()) {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.err.find(row.fatal), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist")));
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string text = Read("host/etc/cni/net.d/10-nerova.conflist");
    const Json list = Json::parse(text, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << text;
    EXPECT_EQ(list["name"], "Nerova");
    EXPECT_EQ(list["cniVersion"], "1.0.0");
    ASSERT_EQ(list["plugins"].size(), 1u);
    row.check(list["plugins"][0]);
    // Exactly mode 0600: readable and writeable for the owner and nobody else.
    EXPECT_EQ(fs::status(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    auto go = tests::RunProcess({reader.string()}, {.stdinText = text});
    ASSERT_TRUE(go) << go.error();
    EXPECT_EQ(go->out, "Nerova 1.0.0 nerova/Nerova\n") << go->err;
    Json plugin = list["plugins"][0];
    // In a list the version stands at the top level. It is copied into the plugin's part before
    // decoding, as a CNI runtime does when it calls a plugin.
    plugin["cniVersion"] = list["cniVersion"];
    auto decoded = types::ParseNetConf(plugin.dump());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->mode, plugin["mode"].get<std::string>());
    EXPECT_EQ(decoded->windowsLoopbackDSR, plugin["windows_loopback_DSR"].get<bool>());
  }
}

// The old configuration file is removed when its name differs from the new one, and kept when
// both names are one.
TEST_F(Installer, OldConflistRemoval) {
  Write("host/etc/cni/net.d/10-nerova.conflist", "{}");
  ProcessResult run = Run({"CNI_CONF_NAME=20-nerova.conflist", "CNI_OLD_CONF_NAME=10-nerova.conflist"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(fs::exists(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist")));
  EXPECT_FALSE(Conflist("20-nerova.conflist").is_discarded());
  // The file from the first run is still there and is both the old and the new one. Removing it by
  // its old name would delete the configuration just written.
  run = Run({"CNI_CONF_NAME=20-nerova.conflist", "CNI_OLD_CONF_NAME=20-nerova.conflist"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err.find("Removing"), std::string::npos);
  EXPECT_FALSE(Conflist("20-nerova.conflist").is_discarded());
}

// The installer's kubeconfig carries a token the server issued for the CNI plugin's account and
// the cluster's CA: kubectl reads it and reaches the server with it; the skip-verify form
// reaches it without the CA, with a warning at install.
TEST_F(Installer, KubeconfigReachesTheServer) {
  NEROVA_REQUIRE_KUBECTL();
  const fs::path kubeconfig = node_->HostPath("host/etc/cni/net.d/nerova-kubeconfig");
  ProcessResult run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string text = Read("host/etc/cni/net.d/nerova-kubeconfig");
  EXPECT_TRUE(text.ends_with("current-context: nerova-context\n"));
  EXPECT_NE(text.find("    certificate-authority-data: " +
                      stdx::hash::Base64Encode(platform::os::ReadFile(node_->Pki().ca.cert.string()).value()) + "\n"),
            std::string::npos);
  // One run asks the server for exactly one token.
  EXPECT_EQ(node_->Server().TokensIssued(), 1);
  EXPECT_EQ(text.find(node_->Token()), std::string::npos) << "an issued token, not the pod's own";
  EXPECT_EQ(fs::status(kubeconfig).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run.err.find(node_->Token()), std::string::npos) << "no token in a log line";
  // "    token: " is 11 characters long, so at is the first character of the value, which ends at
  // the next line feed.
  const size_t at = text.find("    token: ") + 11;
  const std::string issued = text.substr(at, text.find('\n', at) - at);
  // Makes sure a real token was cut out, so that the search of the log below means something.
  ASSERT_GT(issued.size(), 20u);
  EXPECT_EQ(run.err.find(issued), std::string::npos) << "no token in a log line";

  NEROVA_ASSERT_OK_AND_ASSIGN(auto view, node_->Kubectl(kubeconfig, {"config", "view", "-o", "json"}));
  ASSERT_EQ(view.exitCode, 0) << view.err;
  // The test server listens on loopback at a port known only at run time, so the address must have
  // come from the installer's environment.
  EXPECT_EQ(Json::parse(view.out)["clusters"][0]["cluster"]["server"],
            "https://127.0.0.1:" + std::to_string(node_->Server().Port()));
  // A real request: kubectl has to accept the server's certificate with nothing but the CA stored
  // in this file.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto version, node_->Kubectl(kubeconfig, {"get", "--raw", "/version"}));
  EXPECT_EQ(version.exitCode, 0) << version.err;

  run = Run({"SKIP_TLS_VERIFY=true"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("SKIP_TLS_VERIFY is true"), std::string::npos);
  // The leading line feed and four spaces show that the entry stands on its own line at the level
  // of the cluster's server.
  EXPECT_NE(Read("host/etc/cni/net.d/nerova-kubeconfig").find("\n    insecure-skip-tls-verify: true\n"), std::string::npos);
  NEROVA_ASSERT_OK_AND_ASSIGN(version, node_->Kubectl(kubeconfig, {"get", "--raw", "/version"}));
  EXPECT_EQ(version.exitCode, 0) << version.err;
}

// While installers run one after another, a reader never sees a partial kubeconfig or conflist.
TEST_F(Installer, ReadersNeverSeePartialFiles) {
  // The three values are shared between the reader thread and the test, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::jthread reader([&] {
    while (!stop) {
      auto kubeconfig = platform::os::ReadFile(node_->HostPath("host/etc/cni/net.d/nerova-kubeconfig").string());
      // A file that does not exist yet is not a partial one, so a failed read is passed over.
      if (kubeconfig) {
        ++reads;
        // The first and the last line stand in for the whole: a file cut off while being written
        // lacks its ending.
        if (!kubeconfig->starts_with("# Kubeconfig file") || !kubeconfig->ends_with("current-context: nerova-context\n")) {
          ++partial;
        }
      }
      auto conflist = platform::os::ReadFile(node_->HostPath("host/etc/cni/net.d/10-nerova.conflist").string());
      // A list that is cut short does not parse as JSON.
      if (conflist && Json::parse(*conflist, nullptr, false).is_discarded()) {
        ++partial;
      }
    }
  });
  // The first round creates the files; the later ones replace them while they are being read.
  for (int round = 0; round < 5; ++round) {
    const ProcessResult run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  stop = true;
  reader.join();
  // Guards against an empty success: had the reader not seen a single kubeconfig, zero partial
  // ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
}

// The TLS assets are copied at install and again after each change while the installer
// sleeps: an etcd-cert replaced by rename twice, and a secret volume's "..data" link swapped.
class TlsWatch : public Installer {
 protected:
  // TLS_ASSETS_DIR is read both as it is and through the host-path mapping: the mapped path
  // leads to the same folder.
  fs::path Secrets() {
    const fs::path secrets = tmp_.Path() / "secrets";
    fs::create_directories(secrets);
    // relative_path drops the leading slash. Without that, joining an absolute path would discard
    // the node's root: "/tmp/x" must become "<root>/tmp/x".
    const fs::path mapped = node_->Root() / tmp_.Path().relative_path();
    fs::create_directories(mapped.parent_path());
    fs::create_directory_symlink(tmp_.Path(), mapped);
    return secrets;
  }
  // Returns once the installer has logged that it watches etcd-cert, so a change made afterwards
  // falls under the watch. Gives a null pointer when the process does not start, ends early or
  // stays silent for 60 seconds.
  std::unique_ptr<tests::StartedProcess> Start(const fs::path& secrets) {
    std::vector<std::string> env = Environment({"SLEEP=true", "TLS_ASSETS_DIR=" + secrets.string()});
    auto started = tests::StartedProcess::Start({kBinary, "component", "cni", "install"}, {.env = env});
    EXPECT_TRUE(started) << started.error();
    if (!started) {
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((*started)->Err().find("Watching " + secrets.string() + "/etcd-cert") == std::string::npos) {
      // Records the failure together with the installer's log before the null pointer is returned,
      // as the caller has no process left to ask.
      EXPECT_FALSE((*started)->Exited()) << (*started)->Err();
      if ((*started)->Exited() || std::chrono::steady_clock::now() > deadline) {
        return nullptr;
      }
      std::this_thread::yield();
    }
    return std::move(*started);
  }
  // Waits until the host's copy of name holds want.
  bool WaitForCopy(platform::os::DirWatcher& watcher, std::string_view name, std::string_view want) {
    const std::string target = node_->HostPath("host/etc/cni/net.d/nerova-tls/" + std::string(name)).string();
    // One limit covers the whole wait, however many events arrive, so a stream of unrelated events
    // cannot prolong it.
    auto [guard, stop] = stdx::context::WithTimeout(Context::Background(), 60s);
    // Reads before it waits, so a copy that is already complete returns at once. An event may stem
    // from another file or from a step of the copy, which is why the content is read again after
    // each one.
    while (platform::os::ReadFile(target).value_or("") != want) {
      if (!watcher.Events().Recv(guard)) {
        return false;
      }
    }
    return true;
  }

  // Lies outside the node's root, which is why Secrets has to link it in.
  tests::TempDir tmp_;
};

TEST_F(TlsWatch, RenamedCertificateIsCopiedEachTime) {
  const fs::path secrets = Secrets();
  // All three assets must exist before the start, because the first copy is made during the
  // install and not by the watch.
  tmp_.Write("secrets/etcd-ca", "ca-1");
  tmp_.Write("secrets/etcd-cert", "cert-1");
  tmp_.Write("secrets/etcd-key", "key-1");
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watcher, platform::os::NewInotifyWatcher());
  auto installer = Start(secrets);
  ASSERT_NE(installer, nullptr);
  EXPECT_EQ(Read("host/etc/cni/net.d/nerova-tls/etcd-cert"), "cert-1");
  EXPECT_EQ(Read("host/etc/cni/net.d/nerova-tls/etcd-key"), "key-1");
  const Json plugin = Conflist()["plugins"][0];
  // The list names the copies on the host, not the folder given in TLS_ASSETS_DIR.
  EXPECT_EQ(plugin["etcd_cert_file"], "/etc/cni/net.d/nerova-tls/etcd-cert");
  EXPECT_EQ(plugin["etcd_ca_cert_file"], "/etc/cni/net.d/nerova-tls/etcd-ca");
  // The folder is created by the installer, so it can be added only after the start; it has to be
  // added before the first change, or that copy's events would be missed.
  ASSERT_TRUE(watcher->Add(node_->HostPath("host/etc/cni/net.d/nerova-tls").string()));

  // Each rename puts a new inode under the name. A watch bound to the first file would catch one
  // change and then go silent, so several rounds are needed to show that it carries on.
  for (const char* cert : {"cert-2", "cert-3", "cert-4"}) {
    SCOPED_TRACE(cert);
    // Written under a second name in the same folder, so the rename replaces the certificate in
    // one step and no half-written file is seen.
    tmp_.Write("secrets/etcd-cert.new", cert);
    fs::rename(secrets / "etcd-cert.new", secrets / "etcd-cert");
    EXPECT_TRUE(WaitForCopy(*watcher, "etcd-cert", cert)) << installer->Err();
  }
  EXPECT_FALSE(installer->Exited()) << installer->Err();
  ASSERT_TRUE(watcher->Close());
}

TEST_F(TlsWatch, SecretVolumeLinkSwapIsCopied) {
  const fs::path secrets = Secrets();
  // Fills one data folder with contents that name both file and version, such as "etcd-cert-2", so
  // a stale copy can be told from a new one.
  auto version = [&](const std::string& dir, const std::string& suffix) {
    for (const char* name : {"etcd-ca", "etcd-cert", "etcd-key"}) {
      tmp_.Write("secrets/" + dir + "/" + name, std::string(name) + "-" + suffix);
    }
  };
  version("..2026_01", "1");
  // The target is relative, so the link also resolves through the mapped path, and read_symlink
  // later gives just the folder's name.
  fs::create_directory_symlink("..2026_01", secrets / "..data");
  // The visible files lead through "..data", so swapping that one link changes all three without
  // touching their own entries.
  for (const char* name : {"etcd-ca", "etcd-cert", "etcd-key"}) {
    fs::create_symlink(std::string("..data/") + name, secrets / name);
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watcher, platform::os::NewInotifyWatcher());
  auto installer = Start(secrets);
  ASSERT_NE(installer, nullptr);
  EXPECT_EQ(Read("host/etc/cni/net.d/nerova-tls/etcd-cert"), "etcd-cert-1");
  ASSERT_TRUE(watcher->Add(node_->HostPath("host/etc/cni/net.d/nerova-tls").string()));

  // More swaps than events one change can leave queued, so a watch lost with the old data shows.
  for (const char* next : {"2", "3", "4", "5"}) {
    SCOPED_TRACE(next);
    const std::string dir = std::string("..2026_0") + next;
    // The new data is complete before the link moves, so the names lead to a full set at each
    // moment.
    version(dir, next);
    // As the kubelet swaps a secret volume: a new link renamed over "..data", the old data removed.
    const std::string old = fs::read_symlink(secrets / "..data").string();
    fs::create_directory_symlink(dir, secrets / "..data_tmp");
    // The rename replaces the existing link in one step; removing and recreating it would leave a
    // gap in which the files cannot be opened.
    fs::rename(secrets / "..data_tmp", secrets / "..data");
    // Comes after the swap, when nothing points to the old folder any more. It also deletes the
    // files that a watch following the links would have been attached to.
    fs::remove_all(secrets / old);
    EXPECT_TRUE(WaitForCopy(*watcher, "etcd-cert", "etcd-cert-" + std::string(next))) << installer->Err();
    // One swap changes several assets, so the key must arrive as well as the certificate. If it
    // was copied during the wait above, the first read succeeds and no further event is needed.
    EXPECT_TRUE(WaitForCopy(*watcher, "etcd-key", "etcd-key-" + std::string(next))) << installer->Err();
  }
  ASSERT_TRUE(watcher->Close());
}

}  // namespace
}  // namespace nerova::cni_plugin::install
