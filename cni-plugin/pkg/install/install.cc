// cni-plugin/pkg/install/install.cc: the installer's run, its settings, the executables, the
// TLS assets with their watch, and the kubeconfig.

#include "cni-plugin/pkg/install/install.h"

#include "api/constants/constants.h"
#include "cni-plugin/pkg/install/files_internal.h"
#include "lib/logrusr/formatter.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/hash/encoding.h"
#include "node/pkg/cni/token_refresher.h"
#include "platform/k8s/rest/in_cluster.h"
#include "platform/log/log.h"
#include "platform/os/dir_watcher.h"
#include "platform/os/file.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::install {

namespace log = platform::log;
using internal::DirectoryExists;
using internal::FileExists;

namespace {

// RenderCNIConfig tests for the copied etcd files under the same path, written out there again.
// Both must change together.
constexpr char kHostTLSDir[] = "/host/etc/cni/net.d/nerova-tls";
// Both names are installed from one source file, so the two executables on the host have the same
// contents.
constexpr std::string_view kExecutableNames[] = {"nerova.exe", "nerova-ipam.exe"};

// The installer's kubeconfig, each line ending in a line feed.
constexpr std::string_view kKubeconfigTemplate =
    "# Kubeconfig file for Nerova CNI plugin.\n"
    "apiVersion: v1\n"
    "kind: Config\n"
    "clusters:\n"
    "- name: local\n"
    "  cluster:\n"
    "    server: __KUBERNETES_SERVICE_PROTOCOL__://__KUBERNETES_SERVICE_ENDPOINT__\n"
    "    __TLS_CFG__\n"
    "users:\n"
    "- name: nerova\n"
    "  user:\n"
    "    token: __TOKEN__\n"
    "contexts:\n"
    "- name: nerova-context\n"
    "  context:\n"
    "    cluster: local\n"
    "    user: nerova\n"
    "current-context: nerova-context\n";

using internal::ReplaceAll;

// An executable that could not be installed ends the process once the error line is out.
[[noreturn]] void ExitOne() {
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered log output
  // has to be flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// The fixed names are left out in every run: InstallFile has already put the nerova executables in
// place under their names. Names from the settings must match exactly and are not trimmed, so
// "a.exe, b.exe" does not skip b.exe because of the space.
bool Skipped(std::string_view name, const std::vector<std::string>& skip) {
  static constexpr std::string_view kOwn[] = {"install", "install.exe", "nerova", "nerova.exe", "nerova-ipam",
                                              "nerova-ipam.exe"};
  for (std::string_view own : kOwn) {
    if (name == own) {
      return true;
    }
  }
  for (const std::string& s : skip) {
    if (name == s) {
      return true;
    }
  }
  return false;
}

// Installs src as target unless it exists and updates are off; failures end the process.
void InstallFile(const std::string& src, const std::string& target, bool update) {
  // With updates off, an existing target is left alone whatever its contents; a missing one is
  // installed all the same.
  if (FileExists(target) && !update) {
    log::Infof("Skipping installation of %s", target);
    return;
  }
  if (auto copied = CopyFileAndPermissions(src, target); !copied) {
    log::WithField("error", copied.error()).Errorf("Failed to install %s", target);
    ExitOne();
  }
  // Reads both files again after the copy. An error and a plain difference both end the process,
  // and the ternary below gives the difference an error text of its own.
  auto upToDate = DestinationUptoDate(src, target);
  if (!upToDate || !*upToDate) {
    log::WithField("error", upToDate ? Error::New("the installed file differs from its source") : upToDate.error())
        .Errorf("Failed to verify installed binary %s", target);
    ExitOne();
  }
  log::Infof("Installed %s", target);
}

// The names in a folder; a missing folder has none, any other failure is fatal.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // Other failures, such as a missing permission, must not look like an empty folder, or the
    // executables in it would be left out without a word.
    if (ec == std::errc::no_such_file_or_directory) {
      return names;
    }
    log::WithField("error", ec.message()).Fatalf("Failed to list %s", dir);
  }
  for (const auto& entry : it) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator promises no order; sorting makes the order of installation and of the
  // log lines the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies every entry of the TLS assets folder onto the host again.
void CopySecrets(const Config& config, const winutils::Host& host) {
  std::error_code ec;
  std::filesystem::directory_iterator it(config.tlsAssetsDir, ec);
  // Failures here and below only warn. The function runs on the watcher's task, where a later
  // change can bring a new attempt, and one entry that cannot be copied does not hold up the
  // others.
  if (ec) {
    log::WithField("error", ec.message()).Warn("Failed to list the TLS assets");
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    const std::string src = winutils::GetHostPath(config.tlsAssetsDir + "/" + name, host);
    const std::string dst = winutils::GetHostPath(std::string(kHostTLSDir) + "/" + name, host);
    if (auto copied = CopyFileAndPermissions(src, dst); !copied) {
      log::WithField("error", copied.error()).Warnf("Failed to copy %s", name);
    }
  }
}

// Watches the etcd certificate and copies the TLS assets after each change. The file's watch
// is added again after every event: a file replaced by a rename, or by a secret volume's link
// swap, takes its watch with it.
[[noreturn]] void WatchSecrets(const Config& config, const winutils::Host& host) {
  // Does not return: a task handles the events while the calling thread waits. The task uses
  // watcher, config and host by reference, which holds because this frame stays alive as long as
  // the process.
  auto watcher = platform::os::NewInotifyWatcher();
  if (!watcher) {
    log::WithField("error", watcher.error()).Fatal("Failed to create the file-system watcher");
  }
  const std::string watched = config.tlsAssetsDir + "/etcd-cert";
  std::jthread task([&] {
    for (;;) {
      // Set by the handlers below, since a return inside one leaves only the lambda and not the
      // loop.
      bool failed = false;
      stdx::chans::Select()
          .Recv((*watcher)->Events(),
                [&](std::optional<platform::os::FileEvent> event) {
                  if (!event) {
                    failed = true;  // closed: the watcher is gone
                    return;
                  }
                  // The watch is renewed before the copy, so a change that comes while CopySecrets
                  // runs raises an event of its own. Renewed afterwards, a replacement in that gap
                  // could pass unseen.
                  if (auto again = (*watcher)->Add(watched); !again) {
                    log::WithField("error", again.error()).Warn("Failed to watch the TLS assets again");
                  }
                  log::Infof("Updating installed secrets at: %s",
                             stdx::gofmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                 stdx::clock::RealClock().Now())));
                  CopySecrets(config, host);
                })
          .Recv((*watcher)->Errors(),
                [&](std::optional<Error> err) {
                  // An error that arrives ends the process; an empty value means the channel was
                  // closed, and only the task ends.
                  if (err) {
                    log::WithField("error", *err).Fatal("The file-system watcher failed");
                  }
                  failed = true;
                })
          .Wait();
      if (failed) {
        return;
      }
    }
  });
  // Added once the task runs, so events have a receiver from the start. Failing here is fatal,
  // while failing to renew the watch later only warns.
  if (auto added = (*watcher)->Add(watched); !added) {
    log::WithField("error", added.error()).Fatal("Failed to watch the TLS assets");
  }
  log::Infof("Watching %s for changes to the TLS assets", watched);
  // Keeps the calling thread here for good, and with it the installer's process.
  Context::Background().Wait();
  std::abort();  // a context that never ends has ended
}

// The kubeconfig with a token obtained for the CNI plugin's service account.
void WriteInstallerKubeconfig(const platform::k8s::rest::RestConfig& inCluster, const InstallHost& host) {
  // The kubeconfig gets a token requested through the token refresher, not the one mounted into
  // the pod, which goes into the CNI configuration's placeholder instead.
  node::cni::RefresherHost refresherHost{.clock = host.clock, .host = host.host, .jitterSeed = {}};
  auto clients = node::cni::BuildClientSet(refresherHost);
  if (!clients) {
    log::WithField("error", clients.error()).Fatal("Unable to create client for generating CNI token");
  }
  auto refresher = node::cni::NewTokenRefresherWithCustomTiming(
      std::move(*clients), node::cni::NamespaceOfUsedServiceAccount(refresherHost),
      node::cni::CNIServiceAccountName(refresherHost), node::cni::kTokenValiditySeconds,
      node::cni::kMinTokenRetryDuration, node::cni::kDefaultRefreshFraction, refresherHost);
  // Asks for one token. No refresh loop is started here, so renewing it before it runs out is not
  // this function's work.
  auto token = refresher->UpdateToken();
  if (!token) {
    log::WithField("error", token.error()).Fatal("Unable to create token for CNI kubeconfig");
  }
  const std::string text = CalculateKubeconfig(inCluster, token->token.Reveal(), *host.host.env);
  const std::string path = winutils::GetHostPath(node::cni::kKubeconfigPath, host.host);
  // Mode 0600 because the text holds the token in the clear.
  if (auto written = platform::os::WriteFileAtomic(path, text, 0600); !written) {
    log::WithField("error", written.error()).Fatal("Failed to write the CNI kubeconfig");
  }
}

// Writes the network configuration list and removes the old one.
void WriteCNIConfig(const Config& config, const InstallHost& host) {
  const platform::os::Env& env = *host.host.env;
  // Rendered before the file is touched: a bad template or value ends the process there and leaves
  // the existing configuration as it was.
  const std::string text = RenderCNIConfig(config, host);
  const std::string permission = env.Lookup("TEST_FILE_PERMISSION").value_or("0600");
  log::Infof("CNI config file permission is set to %s\n", permission);
  // Read as octal, with or without a leading zero: "0600" and "600" both give 384, the owner's
  // read and write bits. "0800" is an error, as 8 is no octal digit.
  auto mode = stdx::gofmt::ParseUint(permission, 8, 32);
  if (!mode) {
    log::WithField("error", mode.error()).Fatal("Failed to parse TEST_FILE_PERMISSION");
  }
  const std::string name = env.Lookup("CNI_CONF_NAME").value_or("10-nerova.conflist");
  const std::string path = winutils::GetHostPath("/host/etc/cni/net.d/" + name, host.host);
  if (auto written = platform::os::WriteFileAtomic(path, text, static_cast<unsigned>(*mode)); !written) {
    log::WithField("error", written.error()).Fatal("Failed to write the CNI config");
  }
  // The process's umask can take bits away from a mode given at creation; chmod sets exactly the
  // bits asked for, for instance group read in "0640".
  if (::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
    log::WithField("error", Error::Make<platform::os::PathError>("chmod", path, errno)).Fatal("Failed to set the CNI config's mode");
  }
  log::Infof("Created %s", path);
  // Both names have the same default, so a run with no settings removes nothing. With
  // CNI_CONF_NAME set to "05-nerova.conflist" and no old name given, "10-nerova.conflist" is
  // removed. This comes after the new file is in place, so the folder is not left without a
  // configuration in between.
  const std::string oldName = env.Lookup("CNI_OLD_CONF_NAME").value_or("10-nerova.conflist");
  if (oldName != name) {
    const std::string old = winutils::GetHostPath("/host/etc/cni/net.d/" + oldName, host.host);
    log::Infof("Removing %s", old);
    std::error_code ec;
    // remove also answers false when there was no such file, with ec clear; only a real failure is
    // worth the warning.
    if (!std::filesystem::remove(old, ec) && ec) {
      log::WithField("error", ec.message()).Warnf("Failed to remove %s", old);
    }
  }
}

// Only an unset variable gives def. One that is set but cannot be read as a bool is an error
// naming the variable, the field and the value, so a typing mistake does not quietly become the
// default.
Result<bool> ParseBoolVar(const platform::os::Env& env, std::string_view name, std::string_view field, bool def) {
  auto value = env.Lookup(name);
  if (!value) {
    return def;
  }
  auto parsed = stdx::gofmt::ParseBool(*value);
  if (!parsed) {
    return Error::New(fmt::format("assigning {} to {}: converting '{}' to type bool. details: {}", name, field,
                                  *value, parsed.error().Message()));
  }
  return *parsed;
}

}  // namespace

Result<Config> LoadConfig(const platform::os::Env& env) {
  Config config;
  // An unset variable keeps the field's initial value from Config; one set to "" replaces it with
  // the empty string.
  auto text = [&](std::string_view name, std::string& field) {
    if (auto value = env.Lookup(name)) {
      field = *value;
    }
  };
  text("CNI_NET_DIR", config.cniNetDir);
  text("CNI_CONF_NAME", config.cniConfName);
  text("TLS_ASSETS_DIR", config.tlsAssetsDir);
  text("SKIP_CNI_BINARIES", config.skipCNIBinaries);
  NEROVA_TRY(config.updateCNIBinaries, ParseBoolVar(env, "UPDATE_CNI_BINARIES", "UpdateCNIBinaries", true));
  text("CNI_NETWORK_CONFIG", config.cniNetworkConfig);
  text("CNI_NETWORK_CONFIG_FILE", config.cniNetworkConfigFile);
  NEROVA_TRY(config.shouldSleep, ParseBoolVar(env, "SLEEP", "ShouldSleep", true));
  // The built-in group goes in first so that NEROVA_API_GROUP, read on the next line, can override
  // it.
  config.nerovaAPIGroup = std::string(api::constants::kCRDGroupVersion);
  text("NEROVA_API_GROUP", config.nerovaAPIGroup);
  return config;
}

std::string CalculateKubeconfig(const platform::k8s::rest::RestConfig& config, std::string_view token,
                                const platform::os::Env& env) {
  std::string text(kKubeconfigTemplate);
  ReplaceAll(text, "__TOKEN__", token);
  std::string protocol = env.Get("KUBERNETES_SERVICE_PROTOCOL");
  if (protocol.empty()) {
    protocol = "https";
  }
  ReplaceAll(text, "__KUBERNETES_SERVICE_PROTOCOL__", protocol);
  std::string serviceHost = env.Get("KUBERNETES_SERVICE_HOST");
  if (serviceHost.find(':') != std::string::npos) {
    serviceHost = "[" + serviceHost + "]";
  }
  ReplaceAll(text, "__KUBERNETES_SERVICE_ENDPOINT__", serviceHost + ":" + env.Get("KUBERNETES_SERVICE_PORT"));
  // Only the exact text "true" counts; "1" or "True" keeps the certificate check.
  if (env.Get("SKIP_TLS_VERIFY") == "true") {
    ReplaceAll(text, "__TLS_CFG__", "insecure-skip-tls-verify: true");
  } else {
    // Encodes the CA bytes held in memory, not a file name, so the caller must have loaded them
    // into the configuration. Install does so with LoadTLSFiles.
    ReplaceAll(text, "__TLS_CFG__",
               "certificate-authority-data: " + stdx::hash::Base64Encode(config.tlsClientConfig.caData));
  }
  return text;
}

// The order of the steps matters: the TLS assets and the kubeconfig come before the CNI
// configuration that names them, and the watch comes last because it does not return. Some
// failures come back as errors, others end the process where they occur.
Result<void> Install(std::string_view version, const InstallHost& host) {
  logrusr::ConfigureFormatter("cni-installer");
  const winutils::Host& wh = host.host;
  const platform::os::Env& env = *wh.env;

  const std::string hostTLSDir = winutils::GetHostPath(kHostTLSDir, wh);
  std::error_code ec;
  // Starts from an empty place, so an etcd file dropped from the assets does not linger from an
  // earlier run. RenderCNIConfig would find it there and name it in the configuration.
  std::filesystem::remove_all(hostTLSDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::WithField("error", ec.message()).Warn("Error removing old TLS directory");
  }

  auto loaded = LoadConfig(env);
  if (!loaded) {
    log::Fatal(loaded.error().Message());
  }
  Config config = std::move(*loaded);

  // In a pod: the in-cluster configuration, its CA loaded, and the pod's own token.
  std::optional<platform::k8s::rest::RestConfig> inCluster;
  const std::string tokenFile = winutils::GetHostPath(wh.serviceAccountDir + "/token", wh);
  // The token file decides whether this is a pod. stat follows links, so a token mounted as a link
  // to a regular file counts. Without it inCluster stays empty, the token in config stays unset
  // and no kubeconfig is written.
  if (struct stat st {}; ::stat(tokenFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    log::Info("Running as a Kubernetes pod");
    NEROVA_TRY(inCluster, winutils::GetInClusterConfig(wh));
    // Brings the CA's bytes into inCluster, where CalculateKubeconfig later takes them from.
    NEROVA_CHECK(platform::k8s::rest::LoadTLSFiles(*inCluster));
    NEROVA_TRY(std::string token, platform::os::ReadFile(tokenFile));
    config.serviceAccountToken = SecretString(std::move(token));
  }
  if (env.Get("SKIP_TLS_VERIFY") == "true") {
    log::Warn("SKIP_TLS_VERIFY is true: the CNI plugin will not check the API server's certificate");
  }

  // The etcd TLS assets.
  if (DirectoryExists(config.tlsAssetsDir)) {
    static constexpr std::string_view kAssets[] = {"etcd-ca", "etcd-cert", "etcd-key"};
    bool any = false;
    for (std::string_view asset : kAssets) {
      any = any || FileExists(stdx::gofmt::Sprintf("%s/%s", config.tlsAssetsDir, asset));
    }
    // Without an asset the host folder is not created, and the etcd paths in the configuration
    // come out empty.
    if (!any) {
      log::Infof("No TLS assets found in %s, skipping", config.tlsAssetsDir);
    } else {
      log::Info("Installing any TLS assets");
      internal::Mkdir(hostTLSDir);
      for (std::string_view asset : kAssets) {
        const std::string src = stdx::gofmt::Sprintf("%s/%s", config.tlsAssetsDir, asset);
        // A failed copy only warns, since a cluster may supply just some of the three files; the
        // configuration then names those that arrived.
        if (!CopyFileAndPermissions(src, hostTLSDir + "/" + std::string(asset))) {
          log::Warnf("Missing %s", asset);
        }
      }
    }
  }

  // The executables, into each CNI folder that can be written.
  std::vector<std::string> skip;
  if (!config.skipCNIBinaries.empty()) {
    skip = internal::SplitOn(config.skipCNIBinaries, ",");
  }
  std::string source = winutils::GetHostPath("/usr/bin/nerova.exe", wh);
  // Falls back to the executable in the shipped folder. If that is missing as well, the first
  // InstallFile that has to copy it ends the process.
  if (!FileExists(source)) {
    source = winutils::GetHostPath("/opt/cni/bin/nerova.exe", wh);
  }
  const std::string shipped = winutils::GetHostPath("/opt/cni/bin", wh);
  const std::string binDirs[] = {winutils::GetHostPath("/host/opt/cni/bin", wh),
                                 winutils::GetHostPath("/host/secondary-bin-dir", wh)};
  bool written = false;
  for (const std::string& dir : binDirs) {
    if (!internal::DirectoryWriteable(dir)) {
      log::Infof("%s is not writeable, skipping", dir);
      continue;
    }
    // Nerova's own executables go first, then whatever else the shipped folder holds. Skipped
    // keeps the second loop from installing the first two again.
    for (std::string_view name : kExecutableNames) {
      InstallFile(source, dir + "/" + std::string(name), config.updateCNIBinaries);
    }
    for (const std::string& name : ListNames(shipped)) {
      if (!Skipped(name, skip)) {
        InstallFile(shipped + "/" + name, dir + "/" + name, config.updateCNIBinaries);
      }
    }
    log::Infof("Wrote Nerova CNI binaries to %s\n", dir);
    log::Infof("CNI plugin version: %s", version);
    written = true;
  }
  // Folders that cannot be written are accepted only with updates off and both executables
  // together in one folder. One executable in each of the two folders is not enough, and with
  // updates on the run ends below.
  if (!written && !config.updateCNIBinaries) {
    for (const std::string& dir : binDirs) {
      if (FileExists(dir + "/nerova.exe") && FileExists(dir + "/nerova-ipam.exe")) {
        log::Infof("No writeable CNI bin directory found but %v already exist at %s and UPDATE_CNI_BINARIES=false; "
                   "continuing",
                   std::vector<std::string>(std::begin(kExecutableNames), std::end(kExecutableNames)), dir);
        written = true;
        break;
      }
    }
  }
  if (!written) {
    log::Fatal("found no writeable directory, exiting");
  }

  // Written before the CNI configuration, so whoever reads that finds the kubeconfig it points to
  // already there.
  if (inCluster) {
    WriteInstallerKubeconfig(*inCluster, host);
  }
  WriteCNIConfig(config, host);
  log::Infof("Done configuring CNI.  Sleep= %v", config.shouldSleep);
  // With SLEEP true, the default, control stays in WatchSecrets and Ok is not reached; with false
  // the installer finishes after one pass.
  if (config.shouldSleep) {
    WatchSecrets(config, wh);
  }
  return Ok();
}

}  // namespace nerova::cni_plugin::install
