/*
 * Carries out two node commands that take their settings from an environment object. The shutdown
 * path records the time, settles the node name, builds a Kubernetes client and marks the node's
 * network unavailable. The host-path setup parses the user ID before it touches the disk and makes
 * the folders. It then lists the CNI log tree with PathsBelow and changes owners path by path,
 * panicking at the first failure.
 */
#include "node/pkg/state/shutdown.h"

#include "lib/std/gofmt/strconv.h"
#include "lib/winutils/winutils.h"
#include "node/pkg/state/condition.h"
#include "node/pkg/state/state.h"
#include "platform/k8s/client/clientset.h"
#include "platform/log/log.h"
#include "platform/os/dirs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nerova::node::state {
namespace {

namespace log = platform::log;
namespace os = platform::os;
namespace k8s = platform::k8s;

// 100 years of 365.25 days.
constexpr std::chrono::seconds kUntilStopped{3'155'760'000};
constexpr std::chrono::milliseconds kRequestTimeout{2000};

// Every path below dir, depth first in name order; the ones that cannot be listed are left out.
void PathsBelow(const std::filesystem::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable: a, a/x.log,
  // b.log. The listing is complete, and its iterator gone, before the recursion starts.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code statError;
    // The status is that of a link itself, so a link to a folder is listed but not entered, which
    // keeps link cycles out of the walk.
    const auto status = entry.symlink_status(statError);
    if (statError) {
      continue;
    }
    out.push_back(entry.path().string());
    if (std::filesystem::is_directory(status)) {
      PathsBelow(entry.path(), out);
    }
  }
}

}  // namespace

void RunShutdown(os::Env& env) {
  // Saved first, since DetermineNodeName can end the process and the condition call at the end may
  // run for up to 100 years.
  if (auto saved = SaveShutdownTimestamp(env); !saved) {
    log::WithError(saved.error()).Error("Unable to save shutdown timestamp");
  }
  const std::string node = DetermineNodeName(env);
  log::Infof("Shutting down node %s", node);

  winutils::Host host;
  host.env = &env;
  std::shared_ptr<k8s::client::Clientset> clients;
  if (auto config = winutils::BuildConfigFromFlags("", env.Get("KUBECONFIG"), host)) {
    auto made = k8s::client::Clientset::New(*config, {.curl = {.requestTimeout = kRequestTimeout}});
    if (!made) {
      log::WithError(made.error()).Error("Failed to create clientset");
      return;
    }
    clients = std::move(made).value();
  }
  // A configuration that cannot be built leaves clients null, which ends the routine here just as
  // the "none" backend does.
  if (env.Get("NEROVA_NETWORKING_BACKEND") == "none" || clients == nullptr) {
    return;
  }
  std::string nodeRef = env.Get("NEROVA_K8S_NODE_REF");
  if (nodeRef.empty()) {
    nodeRef = node;
  }
  if (auto set = SetNodeNetworkUnavailableCondition(*clients, nodeRef, true, kUntilStopped); !set) {
    log::WithError(set.error()).Error("Unable to set NetworkUnavailable to true");
  }
}

void RunHostpathInit(const os::Env& env, const ChownFunc& chownGiven) {
  // Calling an empty std::function throws std::bad_function_call, so the platform's chown takes
  // its place.
  const ChownFunc chown = chownGiven ? chownGiven : ChownFunc(os::Chown);
  std::string uidText = env.Get("NODE_USER_ID");
  if (uidText.empty()) {
    uidText = "1000";
  }
  auto parsed = stdx::gofmt::ParseInt(uidText, 10, 64);
  // Parsing to 64 bits lets this check catch numbers an int cannot hold: 2147483648 parses but is
  // refused. Panicf throws, so the cast below sees only values in range.
  if (!parsed || *parsed < std::numeric_limits<int>::min() || *parsed > std::numeric_limits<int>::max()) {
    auto entry = parsed ? log::StandardLogger().NewEntry() : log::WithError(parsed.error());
    entry.Panicf("Failed to parse value for UID %s", uidText);
  }
  const int uid = static_cast<int>(*parsed);
  const FixedPaths& paths = Paths();

  auto makeAndGive = [&](const std::string& dir, const std::string& owned) {
    if (auto made = os::MkdirAll(dir, 0700); !made) {
      log::WithError(made.error()).Panic("Unable to create directory " + dir);
    }
    if (auto given = chown(owned, uid, -1); !given) {
      log::WithError(given.error()).Panic("Unable to chown " + owned);
    }
  };
  makeAndGive(paths.libDir, paths.libDir);
  makeAndGive(paths.runDir, paths.runDir);
  // Makes the CNI log folder but gives away logDir; the CNI folder itself changes owner as the
  // first entry of walked.
  makeAndGive(paths.cniLogDir, paths.logDir);

  std::vector<std::string> walked{paths.cniLogDir};
  PathsBelow(paths.cniLogDir, walked);
  for (const std::string& path : walked) {
    if (auto given = chown(path, uid, -1); !given) {
      log::Panicf("Unable to chown cni log file: %s",
                  Error::New(fmt::format("unable to chown {}: {}", path, given.error().Message())));
    }
  }
}

}  // namespace nerova::node::state
