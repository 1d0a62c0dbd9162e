#include "lib/winutils/winutils.h"

#include "platform/log/log.h"
#include "platform/windows/stand_in.h"
#include "tests/support/golden.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nerova::winutils {
namespace {

namespace log = platform::log;
namespace os = platform::os;
namespace rest = platform::k8s::rest;
namespace windows = platform::windows;
namespace clientcmd = platform::k8s::clientcmd;

// Written to the token file and then searched for in the logs, so it must stay a text that no log
// line could hold for another reason.
constexpr char kToken[] = "service-account-token-bytes";
// Absolute, as a pod sees it. The files are planted at the same path without its leading slash,
// under the temp folder.
constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

using Line = tests::LogCapture::Line;

class Winutils : public ::testing::Test {
 protected:
  // host_ only points at the fakes, so a test can change env_ or ps_ at any time and the next call
  // sees it.
  Winutils() {
    host_.env = &env_;
    host_.powershell = &ps_;
  }

  // Makes this test run inside a HostProcess container whose mount point is the temp folder.
  void EnterContainer() { ASSERT_TRUE(env_.Set("CONTAINER_SANDBOX_MOUNT_POINT", dir_.Path().string())); }
  // The in-cluster environment, and the service-account files under the temp folder as it
  // is seen from inside a container.
  void PlantServiceAccount(bool goodCa = true) {
    ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1"));
    ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_PORT", "443"));
    // relative_path() drops the leading slash, which turns "/var/run/..." into "var/run/..." so
    // that it can sit below the temp folder.
    const std::string dir = std::filesystem::path(kServiceAccountDir).relative_path().string();
    dir_.Write(dir + "/token", kToken);
    if (goodCa) {
      dir_.Write(dir + "/ca.crt", tests::ReadFileOrEmpty(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem"));
    } else {
      // The file exists and can be read but holds no certificate, so the failure comes from
      // parsing it, not from opening it.
      dir_.Write(dir + "/ca.crt", "not a certificate\n");
    }
  }
  std::string SaFile(const std::filesystem::path& root, std::string_view name) const {
    // Without relative_path() the join would lose root, because operator/ with an absolute
    // right-hand path replaces the left-hand one.
    return (root / std::filesystem::path(kServiceAccountDir).relative_path() / name).string();
  }
  bool Logged(log::Level level, std::string_view message) const { return capture_.Logged(level, message); }
  // Fails when any log line or field shows the token.
  void ExpectNoTokenLogged() const {
    for (const Line& line : capture_.Lines()) {
      EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
      EXPECT_EQ(line.fields.find(kToken), std::string::npos) << line.fields;
    }
  }

  // Members are destroyed in reverse order, so env_ and ps_, declared before host_, outlive the
  // pointers it holds to them.
  tests::TempDir dir_;
  os::FakeEnv env_;
  windows::PowershellStandIn ps_;
  Host host_;
  tests::LogCapture capture_;
};

// A HostProcess container is recognised by a non-empty mount point variable only.
TEST_F(Winutils, InHostProcessContainer) {
  EXPECT_FALSE(InHostProcessContainer(host_));
  ASSERT_TRUE(env_.Set("CONTAINER_SANDBOX_MOUNT_POINT", ""));
  EXPECT_FALSE(InHostProcessContainer(host_));
  ASSERT_TRUE(env_.Set("CONTAINER_SANDBOX_MOUNT_POINT", "C:\\C\\abc"));
  EXPECT_TRUE(InHostProcessContainer(host_));
}

// Host paths are unchanged outside a container and re-rooted under the mount point inside.
TEST_F(Winutils, GetHostPath) {
  EXPECT_EQ(GetHostPath("c:\\etc\\cni\\", host_), "c:\\etc\\cni\\") << "unchanged, backslashes included";
  // Outside a container the variable's name is plain text: it is neither trimmed nor expanded.
  EXPECT_EQ(GetHostPath("$env:CONTAINER_SANDBOX_MOUNT_POINT/bin", host_), "$env:CONTAINER_SANDBOX_MOUNT_POINT/bin");

  ASSERT_TRUE(env_.Set("CONTAINER_SANDBOX_MOUNT_POINT", "C:\\C\\abc"));
  struct Case {
    std::string_view in, want;
  };
  // In the sixth row, trimming "c:", "C:" and the variable in turn leaves "\x", which joins to
  // C:\C\abc\x before the slashes are turned. "c:" alone leaves nothing to join, so the mount
  // point itself comes back. In the last row the two ".." steps remove "abc" and then "C", leaving
  // C:/Windows.
  constexpr Case kCases[] = {
      {"c:\\etc\\cni", "C:/C/abc/etc/cni"},
      {"$env:CONTAINER_SANDBOX_MOUNT_POINT/bin", "C:/C/abc/bin"},
      {"C:\\opt\\cni\\bin\\", "C:/C/abc/opt/cni/bin"},
      {"etc\\\\cni\\.\\x", "C:/C/abc/etc/cni/x"},
      {"/var/run/secrets/kubernetes.io/serviceaccount/token", "C:/C/abc/var/run/secrets/kubernetes.io/serviceaccount/token"},
      {"c:C:$env:CONTAINER_SANDBOX_MOUNT_POINT\\x", "C:/C/abc/x"},
      {"D:\\x", "C:/C/abc/D:/x"},
      {"c:", "C:/C/abc"},
      {"c:\\..\\..\\Windows", "C:/Windows"},  // ".." may leave the mount point
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetHostPath(c.in, host_), c.want);
  }
}

// The in-cluster configuration reads the service-account files through GetHostPath.
TEST_F(Winutils, GetInClusterConfigInsideAndOutside) {
  // No mount point is set yet, so this real folder must be used exactly as given, and the returned
  // file paths are checked against it.
  host_.serviceAccountDir = (dir_.Path() / "outside" / "sa").string();
  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_HOST", "fd00::1"));
  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_PORT", "443"));
  std::filesystem::create_directories(host_.serviceAccountDir);
  dir_.Write("outside/sa/token", kToken);
  std::filesystem::copy_file(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem", dir_ / "outside/sa/ca.crt");
  auto outside = GetInClusterConfig(host_);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->host, "https://[fd00::1]:443");
  EXPECT_EQ(outside->bearerToken.Reveal(), kToken);
  EXPECT_EQ(outside->bearerTokenFile, host_.serviceAccountDir + "/token");
  EXPECT_EQ(outside->tlsClientConfig.caFile, host_.serviceAccountDir + "/ca.crt");

  // The copy shares env_ with host_, so entering the container below takes effect for both; only
  // the service-account folder differs.
  Host inside = host_;
  inside.serviceAccountDir = kServiceAccountDir;
  EnterContainer();
  // This also replaces the IPv6 service address set earlier, which is why the expected host
  // changes to 10.96.0.1.
  PlantServiceAccount();
  auto config = GetInClusterConfig(inside);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "https://10.96.0.1:443");
  // The returned path lies below the temp folder although the Host names the plain Kubernetes
  // path, which shows that the re-rooting took place.
  EXPECT_EQ(config->bearerTokenFile, SaFile(dir_.Path(), "token"));
  EXPECT_EQ(config->tlsClientConfig.caFile, SaFile(dir_.Path(), "ca.crt"));
  ExpectNoTokenLogged();
}

// A CA file without a certificate is logged at error level and fails the configuration.
TEST_F(Winutils, GetInClusterConfigBadCA) {
  host_.serviceAccountDir = kServiceAccountDir;
  EnterContainer();
  PlantServiceAccount(/*goodCa=*/false);
  auto config = GetInClusterConfig(host_);
  ASSERT_FALSE(config);
  EXPECT_NE(errors::As<rest::CAFileError>(config.error()), nullptr);
  const std::string ca = SaFile(dir_.Path(), "ca.crt");
  // The path appears twice because the log format prints it once and the cause's own text begins
  // with it again.
  EXPECT_TRUE(Logged(log::Level::kError, "Expected to load root CA config from " + ca + ", but got err: " + ca +
                                             ": no certificates found"));
  // The error text goes back to callers, who may print it, so it is checked for the token
  // separately from the log.
  EXPECT_EQ(config.error().Message().find(kToken), std::string::npos);
  ExpectNoTokenLogged();
}

// Inside a container the kubeconfig path is ignored (with a warning) for the in-cluster
// configuration; the loader path is not taken.
TEST_F(Winutils, BuildConfigFromFlagsInsideContainer) {
  host_.serviceAccountDir = kServiceAccountDir;
  EnterContainer();
  PlantServiceAccount();
  // A usable kubeconfig that names another server, so the host in the result tells which source
  // was used.
  const std::string kubeconfig = dir_.Write("kubeconfig", "clusters: [{name: k, cluster: {server: https://k}}]\n").string();
  auto config = BuildConfigFromFlags("", kubeconfig, host_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "https://10.96.0.1:443");
  EXPECT_TRUE(Logged(log::Level::kWarning,
                     "Ignoring kubeconfig path for Windows HostProcess container. Using the inClusterConfig."));

  auto withMaster = BuildConfigFromFlags("https://master:6443", "", host_);
  ASSERT_TRUE(withMaster) << withMaster.error();
  EXPECT_EQ(withMaster->host, "https://10.96.0.1:443") << "the master URL is ignored inside a container too";
  ExpectNoTokenLogged();
}

// Outside a container, empty flags try the in-cluster configuration first; when that fails
// the failure is logged and the kubeconfig loader decides.
TEST_F(Winutils, BuildConfigFromFlagsOutsideContainer) {
  // The folder is filled only near the end of the test. The first attempt fails before that
  // matters, because the two service variables are unset.
  host_.serviceAccountDir = (dir_.Path() / "sa").string();
  auto none = BuildConfigFromFlags("", "", host_);
  ASSERT_FALSE(none);
  // The error returned is the loader's, for finding no configuration; the in-cluster failure shows
  // only in the warning checked below.
  EXPECT_NE(errors::As<clientcmd::EmptyConfigError>(none.error()), nullptr) << none.error();
  EXPECT_TRUE(Logged(log::Level::kDebug, "Neither --kubeconfig nor --master was specified.  Using the inClusterConfig."));
  EXPECT_TRUE(Logged(log::Level::kWarning,
                     "error creating inClusterConfig, falling back to default config: unable to load in-cluster "
                     "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));

  // The current context ties cluster k to user u, so the loader finds both a server and a token.
  const std::string kubeconfig = dir_.Write("kubeconfig", R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://k:6443"}}]
users: [{name: u, user: {token: )" + std::string(kToken) + "}}]\n")
                                     .string();
  // A path alone is enough to skip the in-cluster attempt, so the file's server and token come
  // back; the empty master URL does not blank the server.
  auto fromFile = BuildConfigFromFlags("", kubeconfig, host_);
  ASSERT_TRUE(fromFile) << fromFile.error();
  EXPECT_EQ(fromFile->host, "https://k:6443");
  EXPECT_EQ(fromFile->bearerToken.Reveal(), kToken);
  auto overridden = BuildConfigFromFlags("https://master:6443", kubeconfig, host_);
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->host, "https://master:6443");

  // From here on the in-cluster attempt can succeed, so the same empty arguments that failed at
  // the start now return before the loader is reached.
  std::filesystem::create_directories(host_.serviceAccountDir);
  dir_.Write("sa/token", kToken);
  std::filesystem::copy_file(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem", dir_ / "sa/ca.crt");
  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1"));
  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_PORT", "443"));
  auto inCluster = BuildConfigFromFlags("", "", host_);
  ASSERT_TRUE(inCluster) << inCluster.error();
  EXPECT_EQ(inCluster->host, "https://10.96.0.1:443");
  ExpectNoTokenLogged();
}

// A configuration or a secret logged as a field, or in a message, shows no secret.
TEST_F(Winutils, LoggedConfigurationIsRedacted) {
  host_.serviceAccountDir = kServiceAccountDir;
  EnterContainer();
  PlantServiceAccount();
  auto config = GetInClusterConfig(host_);
  ASSERT_TRUE(config) << config.error();
  // Covers three ways a secret could get into a log: inside a whole configuration logged as a
  // field, as a field by itself, and inside a configuration formatted into the message.
  log::WithField("config", *config).WithField("token", config->bearerToken).Infof("using %v", *config);
  const auto lines = capture_.Lines();
  ASSERT_FALSE(lines.empty());
  // lines.back() must be the line just written, so no other logging may come between that call and
  // the capture above.
  EXPECT_NE(lines.back().fields.find("BearerToken:\"<redacted>\""), std::string::npos) << lines.back().fields;
  ExpectNoTokenLogged();
}

// The loader with overrides is bypassed (with a warning) inside a container only.
TEST_F(Winutils, DeferredLoadingClientConfig) {
  clientcmd::ClientConfigLoadingRules rules;
  rules.explicitPath = dir_.Write("kubeconfig", "clusters: [{name: k, cluster: {server: https://k}}]\n").string();
  clientcmd::ConfigOverrides overrides;
  // The file, this override and the cluster each name a different server, so the returned host
  // shows which of them won.
  overrides.clusterInfo.server = "https://override";
  auto outside = NewNonInteractiveDeferredLoadingClientConfig(rules, overrides, host_);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->host, "https://override");

  host_.serviceAccountDir = kServiceAccountDir;
  EnterContainer();
  PlantServiceAccount();
  // The same rules and overrides as before, so the change of host comes only from having entered
  // the container.
  auto inside = NewNonInteractiveDeferredLoadingClientConfig(rules, overrides, host_);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->host, "https://10.96.0.1:443");
  EXPECT_TRUE(Logged(log::Level::kWarning,
                     "Ignoring kubeconfig configs for Windows HostProcess container. Using the inClusterConfig."));
}

// PowerShell starts from its system path with the two switches, whatever PATH and the
// current folder hold, and PATH is left alone.
TEST_F(Winutils, PowershellRunsFromItsSystemPath) {
  // Both "." and the temp folder are on the search path, and the temp folder holds a decoy
  // powershell.exe. A lookup through PATH would not give the absolute path expected below.
  ASSERT_TRUE(env_.Set("PATH", ".:" + dir_.Path().string()));
  dir_.Write("powershell.exe", "#!/bin/sh\necho planted\n");
  auto out = Powershell(Context::Background(), {"Get-NetFirewallRule", "-ErrorAction", "SilentlyContinue"}, host_);
  EXPECT_FALSE(out.error) << *out.error;
  const auto calls = ps_.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // The fixed switches come first and the caller's arguments follow, unchanged and in order.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "Get-NetFirewallRule",
                                                     "-ErrorAction", "SilentlyContinue"}));
  EXPECT_EQ(env_.Get("PATH"), ".:" + dir_.Path().string());
}

// Failures come back with what PowerShell printed; a missing powershell.exe says so.
TEST_F(Winutils, PowershellFailuresKeepTheOutput) {
  // The three values are the run's exit code, standard output and standard error, as the checks
  // below read them back.
  ps_.ScriptNextRunForTest({2, "partial output\n", "something broke\n"});
  auto failed = Powershell(Context::Background(), {"x"}, host_);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "exit status 2");
  EXPECT_EQ(failed.standardOutput, "partial output\n");
  EXPECT_EQ(failed.standardError, "something broke\n");

  ps_.SetAbsentForTest(true);
  auto missing = Powershell(Context::Background(), {"x"}, host_);
  ASSERT_TRUE(missing.error);
  // Powershell adds the part up to the first colon; the rest is the text of the start failure that
  // it wraps.
  EXPECT_EQ(missing.error->Message(),
            "Cannot find powershell.exe: fork/exec C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: no "
            "such file or directory");
}

// After any number of starts there is exactly one metrics rule, for the current port; a
// rule left by an earlier run with another port is gone. The script bytes are fixed.
TEST_F(Winutils, FirewallRuleAfterRepeatedStarts) {
  EnterContainer();
  // Has the managed display name but another port, as if left by an earlier start with a different
  // setting.
  windows::FirewallRule stale;
  stale.displayName = kFirewallRuleDisplayName;
  stale.protocol = "TCP";
  stale.localPort = 9000;
  ps_.AddRuleForTest(stale);
  // Its display name differs, so it must survive every removal; this guards against a script that
  // clears more than its own rule.
  windows::FirewallRule unrelated;
  unrelated.displayName = "Someone else's rule";
  ps_.AddRuleForTest(unrelated);

  // The first start replaces the rule for port 9000, and the two after it each replace the 9091
  // rule made by the start before.
  for (int start = 0; start < 3; ++start) {
    MaybeConfigureWindowsFirewallRules("Enabled", true, 9091, host_);
  }
  windows::FirewallRule want;
  want.displayName = kFirewallRuleDisplayName;
  want.direction = "Inbound";
  want.profile = "Any";
  want.action = "Allow";
  want.protocol = "TCP";
  want.localPort = 9091;
  // The unrelated rule comes first because the managed one is removed and added again at the end
  // on each start.
  EXPECT_EQ(ps_.FirewallRules(), (std::vector<windows::FirewallRule>{unrelated, want}));
  ASSERT_EQ(ps_.Scripts().size(), 3u);
  // The display name is quoted because it holds spaces and parentheses, which PowerShell would
  // otherwise split or evaluate. The semicolon makes the two commands run in order in one script.
  EXPECT_EQ(ps_.Scripts()[0],
            "Remove-NetFirewallRule -DisplayName 'Nerova Prometheus Ports (nerova-managed rule)' -erroraction "
            "'silentlycontinue';New-NetFirewallRule -DisplayName 'Nerova Prometheus Ports (nerova-managed rule)' "
            "-Direction inbound -Profile Any -Action Allow -LocalPort 9091 -Protocol TCP");
  EXPECT_TRUE(Logged(log::Level::kInfo,
                     "Cleaning any previously existing 'Nerova Prometheus Ports (nerova-managed rule)' Windows firewall rule."));
  EXPECT_TRUE(Logged(log::Level::kInfo,
                     "Prometheus metrics are enabled, adding 'Nerova Prometheus Ports (nerova-managed rule)' Windows "
                     "firewall rule."));
  bool configured = false;
  for (const Line& line : capture_.Lines()) {
    // rfind with a start position of 0 can match only at index 0, so this tests how the message
    // begins. What follows "Name" in the printed rule is left open.
    configured = configured || (line.level == log::Level::kDebug &&
                                line.message.rfind("Configured 'Nerova Prometheus Ports (nerova-managed rule)' Windows "
                                                   "firewall rule.\nstdout: \nName",
                                                   0) == 0);
  }
  EXPECT_TRUE(configured) << "the success line shows what PowerShell printed";

  MaybeConfigureWindowsFirewallRules("Enabled", true, 9100, host_);
  ASSERT_EQ(ps_.FirewallRules().size(), 2u);
  // Index 1 is the managed rule, since the unrelated one keeps its place at index 0.
  EXPECT_EQ(ps_.FirewallRules()[1].localPort, 9100) << "a new port replaces the old rule";
}

// With metrics off the script only removes the rule.
TEST_F(Winutils, FirewallRuleRemovedWhenMetricsOff) {
  EnterContainer();
  // Creates the rule first, so that the second call has something to remove and the empty list
  // below means something.
  MaybeConfigureWindowsFirewallRules("Enabled", true, 9091, host_);
  MaybeConfigureWindowsFirewallRules("Enabled", false, 9091, host_);
  EXPECT_TRUE(ps_.FirewallRules().empty());
  ASSERT_EQ(ps_.Scripts().size(), 2u);
  // The second script ends after the removal, with no addition and no trailing semicolon, although
  // a port was still passed in.
  EXPECT_EQ(ps_.Scripts()[1],
            "Remove-NetFirewallRule -DisplayName 'Nerova Prometheus Ports (nerova-managed rule)' -erroraction "
            "'silentlycontinue'");
}

// Outside a container, or with any setting but exactly "Enabled", PowerShell is not run.
TEST_F(Winutils, FirewallRuleSkipped) {
  // The setting is right here, so only the missing container can stop the run; that check comes
  // before the one on the setting.
  MaybeConfigureWindowsFirewallRules("Enabled", true, 9091, host_);
  EXPECT_TRUE(Logged(log::Level::kDebug,
                     "Not running in a Windows hostprocess container (HPC), skipping Windows firewall rule setup"));
  EnterContainer();
  // The comparison is exact, so a lower-case first letter or a trailing space is enough to turn
  // the feature off.
  for (std::string_view setting : {"enabled", "Disabled", "", "Enabled "}) {
    MaybeConfigureWindowsFirewallRules(setting, true, 9091, host_);
  }
  EXPECT_TRUE(Logged(log::Level::kDebug, "WindowsManageFirewallRules is not enabled, skipping Windows firewall rule setup"));
  // Checked once at the end for all five calls: the one outside the container and the four with
  // other settings.
  EXPECT_TRUE(ps_.Invocations().empty());
}

// A failing run is logged at warning level with what PowerShell printed and the error.
TEST_F(Winutils, FirewallFailureWarnsWithOutput) {
  EnterContainer();
  // Output on both streams along with a non-zero exit, so that the warning can be checked for all
  // three parts.
  ps_.ScriptNextRunForTest({1, "partial output", "Access is denied."});
  MaybeConfigureWindowsFirewallRules("Enabled", true, 9091, host_);
  EXPECT_TRUE(Logged(log::Level::kWarning,
                     "Error interacting with powershell to configure Windows Firewall metrics ports rule\nstdout:partial "
                     "output\nerror: exit status 1\nstderr: Access is denied."));

  MaybeConfigureWindowsFirewallRules("Enabled", true, 0, host_);
  bool rejected = false;
  for (const Line& line : capture_.Lines()) {
    rejected = rejected || (line.level == log::Level::kWarning && line.message.find("port") != std::string::npos &&
                            line.message.find("error: exit status 1") != std::string::npos);
  }
  EXPECT_TRUE(rejected) << "the port Windows refuses shows in the warning";
  EXPECT_TRUE(ps_.FirewallRules().empty());

  // Nothing was started, so both output parts of the expected warning are empty. The caller still
  // gets no error, because the function reports only through the log.
  ps_.SetAbsentForTest(true);
  MaybeConfigureWindowsFirewallRules("Enabled", true, 9091, host_);
  EXPECT_TRUE(Logged(log::Level::kWarning,
                     "Error interacting with powershell to configure Windows Firewall metrics ports rule\nstdout:\n"
                     "error: Cannot find powershell.exe: fork/exec "
                     "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: no such file or directory\nstderr: "));
}

}  // namespace
}  // namespace nerova::winutils
