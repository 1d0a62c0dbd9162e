/*
 * Keeps a Windows registry value per deleted container, named by its ID and holding the deletion
 * time, and uses these to answer CNI add requests that come through dockershim. RegisterDeletedWep
 * writes a stamp, CheckWepJustDeleted tests one against a timeout, and
 * MaintainWepDeletionTimestamps prunes the old ones. CheckForSpuriousDockerAdd ties them together:
 * it prunes first, then returns a stored result, an error, or an empty answer when it has neither.
 * Registry, clock and container networking are reached through DeletedWepHost.
 */
#include "cni-plugin/internal/pkg/utils/deleted_wep.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/json/json.h"

#include <chrono>
#include <string>

namespace nerova::cni_plugin::utils {
namespace {

namespace reg = platform::windows;
using stdx::gofmt::Sprintf;

constexpr int64_t kDefaultTimeoutSeconds = 600;
// 30 tries with a pause of 100 ms after each give a new value about 3 seconds to become readable.
constexpr int kReadBackTries = 30;
constexpr auto kReadBackPause = std::chrono::milliseconds(100);

// Only 0 selects the default of 600 seconds; other values pass through as given.
int64_t TimeoutOf(int64_t seconds) { return seconds == 0 ? kDefaultTimeoutSeconds : seconds; }

stdx::gofmt::TimeNs Now(const DeletedWepHost& host) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(host.clock->Now());
}

// Whether more than timeout seconds have passed since stamp.
bool OlderThan(const DeletedWepHost& host, stdx::gofmt::TimeNs stamp, int64_t timeoutSeconds) {
  // Strictly older: with a timeout of 600, a stamp exactly 600 seconds old is kept until a later
  // run.
  return Now(host) - stamp > std::chrono::seconds(timeoutSeconds);
}

// Opens path under HKLM; the key closes when the pointer goes, on every path.
Result<reg::KeyPtr> Open(const DeletedWepHost& host, std::string_view path, reg::KeyAccess access) {
  return host.registry->OpenKey(path, access);
}

// Makes the record key and the path to it, and opens it for reading and writing values.
Result<reg::KeyPtr> CreateRecord(const DeletedWepHost& host) {
  // The parent path must exist before it is opened below to create the record key in it.
  if (Result<void> ensured = EnsureNerovaKey(host); !ensured) {
    platform::log::Errorf("Failed to ensure Nerova registry key. err: %v", ensured.error());
    return ensured.error();
  }
  NEROVA_TRY(reg::KeyPtr parent, Open(host, "Software\\harnel\\nerova", reg::kCreateSubKey));
  // The key is returned with query and set rights, because callers go on to read and write values
  // through this same handle.
  return parent->CreateSubKey("PodDeleted", reg::kQueryValue | reg::kSetValue);
}

}  // namespace

Result<void> RegisterDeletedWep(const DeletedWepHost& host, std::string_view containerID) {
  Result<reg::KeyPtr> opened = Open(host, kPodDeletedKey, reg::kQueryValue | reg::kSetValue);
  // Just a missing key leads to creation; other open errors, such as denied access, are returned
  // by the NEROVA_TRY below.
  if (!opened && reg::IsNotFound(opened.error())) {
    // A first deletion on a fresh host makes the key path rather than failing.
    opened = CreateRecord(host);
  }
  NEROVA_TRY(reg::KeyPtr key, std::move(opened));
  const std::string stamp = stdx::gofmt::FormatRFC3339Local(Now(host));
  NEROVA_CHECK(key->SetStringValue(containerID, stamp));
  for (int i = 0; i < kReadBackTries; ++i) {
    // Success is reported only once the value can be read back, so a caller that gets Ok knows the
    // stamp was visible through this key.
    if (Result<std::string> stored = key->GetStringValue(containerID)) {
      platform::log::WithField("id", containerID).Infof("Saved timestamp for pod deletion [%s]", *stored);
      return Ok();
    }
    (void)host.clock->Sleep(Context::Background(), kReadBackPause);
  }
  return Error::New(Sprintf("timeout waiting registry update for %s", containerID));
}

Result<bool> CheckWepJustDeleted(const DeletedWepHost& host, std::string_view containerID, int64_t timeoutSeconds) {
  const int64_t timeout = TimeoutOf(timeoutSeconds);
  // A missing key is an error here, unlike a missing value in an existing key, which means "not
  // recently deleted".
  NEROVA_TRY(reg::KeyPtr key, Open(host, kPodDeletedKey, reg::kQueryValue));
  const platform::log::Entry logCtx = platform::log::WithField("id", containerID);
  Result<std::string> stored = key->GetStringValue(containerID);
  if (!stored) {
    if (reg::IsNotFound(stored.error())) {
      logCtx.Info("No timestamp for pod deletion");
      return false;
    }
    return stored.error();
  }
  NEROVA_TRY(stdx::gofmt::TimeNs stamp, stdx::gofmt::ParseRFC3339(*stored));
  logCtx.Infof("Get timestamp for pod deletion [%s]", *stored);
  // With a timeout of 600 seconds, a stamp 599 seconds old gives true and one 600 seconds old
  // gives false.
  if (Now(host) - stamp < std::chrono::seconds(timeout)) {
    logCtx.Infof("timestamp for pod deletion [%s] within %d seconds", *stored, timeout);
    return true;
  }
  return false;
}

// Walks down one level at a time, each handle opened with the right to create the next level
// beneath it.
Result<void> EnsureNerovaKey(const DeletedWepHost& host) {
  NEROVA_TRY(reg::KeyPtr software, Open(host, "Software", reg::kCreateSubKey));
  NEROVA_TRY(reg::KeyPtr harnel, software->CreateSubKey("harnel", reg::kCreateSubKey));
  NEROVA_TRY(reg::KeyPtr nerova, harnel->CreateSubKey("nerova", reg::kCreateSubKey));
  return Ok();
}

Result<void> MaintainWepDeletionTimestamps(const DeletedWepHost& host, int64_t timeoutSeconds) {
  const int64_t timeout = TimeoutOf(timeoutSeconds);
  Result<reg::KeyPtr> opened = Open(host, kPodDeletedKey, reg::kQueryValue | reg::kSetValue);
  if (!opened) {
    if (!reg::IsNotFound(opened.error())) {
      return Ok();  // a key that exists but cannot be opened ends the maintenance quietly
    }
    // Creating the key here also serves the later CheckWepJustDeleted call, which fails if the key
    // does not exist.
    opened = CreateRecord(host);
    if (!opened) {
      return opened.error();
    }
  }
  reg::KeyPtr key = std::move(*opened);
  // The names are read in full before the loop, so deleting values does not disturb the iteration.
  NEROVA_TRY(std::vector<std::string> names, key->ReadValueNames());
  // A value that does not parse stays (its container's check still fails) and does not keep
  // the later ones from being pruned; the first such error is the answer.
  std::optional<Error> unparsable;
  for (const std::string& name : names) {
    // A value that cannot be read ends the run at once, unlike one that reads but does not parse.
    NEROVA_TRY(std::string stored, key->GetStringValue(name));
    Result<stdx::gofmt::TimeNs> parsed = stdx::gofmt::ParseRFC3339(stored);
    if (!parsed) {
      if (!unparsable) unparsable = parsed.error();
      continue;
    }
    const stdx::gofmt::TimeNs stamp = *parsed;
    const platform::log::Entry logCtx = platform::log::WithField("id", name);
    logCtx.Debugf("Maintainer get timestamp for pod deletion [%s]", stored);
    if (OlderThan(host, stamp, timeout)) {
      logCtx.Debugf("Found old pod deletion timestamp [%s] with timeout %d seconds, cleaning it up.", stored, timeout);
      NEROVA_CHECK(key->DeleteValue(name));
    }
  }
  // Reported only after the whole loop, so old stamps are already gone when the caller sees this
  // error.
  if (unparsable) return *unparsable;
  return Ok();
}

Result<std::optional<platform::cni::ResultCurrent>> CheckForSpuriousDockerAdd(
    const DeletedWepHost& host, const platform::cni::CmdArgs& args, const types::NetConf& conf,
    const WEPIdentifiers& ids, const apis::internalapi::WorkloadEndpoint* endpoint, const platform::log::Entry& logger) {
  using Answer = std::optional<platform::cni::ResultCurrent>;
  // A null endpoint or a failed encoding becomes placeholder text, so logging cannot stop the
  // request.
  const std::string shownEndpoint =
      endpoint == nullptr ? std::string("<nil>") : stdx::json::Encode(*endpoint).value_or("<unprintable>");
  logger.Debugf("CheckForSpuriousDockerAdd: containerID: %v, ifName: %v, netns: %v, epIDs: %+v, ep: %+v",
                args.containerID, args.ifName, args.netns, ids.containerID, shownEndpoint);
  // The netns text tells the cases apart: "none" is the pause container, "container:" plus more is
  // an application container sharing its network, and anything else gets an empty answer with no
  // registry access.
  const bool pause = args.netns == "none";
  const bool application = args.netns.starts_with("container:");
  if (!pause && !application) {
    logger.Debug("cni add request not from dockershim");
    return Answer();
  }
  // A maintenance failure is only logged, since one bad stamp of another container should not
  // block this request.
  if (Result<void> maintained = MaintainWepDeletionTimestamps(host, conf.windowsPodDeletionTimestampTimeout);
      !maintained) {
    logger.WithField("error", maintained.error()).Warn("Failed to do maintenance on pod deletion timestamps.");
  }
  // Builds the answer from the stored endpoint alone and allocates nothing; with no endpoint it
  // returns an error rather than an empty answer.
  auto lookup = [&]() -> Result<Answer> {
    if (endpoint == nullptr) {
      return Error::New("no workload endpoint is stored for this pod: nothing to look up");
    }
    Result<platform::cni::ResultCurrent> result = CreateResultFromEndpoint(*endpoint);
    if (!result) {
      logger.WithField("error", result.error()).Error("Failed to look up pod status");
      return result.error();
    }
    logger.WithField("result", stdx::json::Encode(*result).value_or("<unprintable>")).Info("Status lookup result");
    return Answer(std::move(*result));
  };
  if (pause) {
    // An endpoint that already has networks means this is a repeated request, so the stored result
    // is returned without consulting the deletion stamp.
    if (endpoint != nullptr && endpoint->spec.ipNetworks && !endpoint->spec.ipNetworks->empty()) {
      logger.Info("Endpoint already networked, doing a lookup-only request.");
      return lookup();
    }
    Result<bool> deleted = CheckWepJustDeleted(host, ids.containerID, conf.windowsPodDeletionTimestampTimeout);
    if (!deleted) {
      logger.Errorf("Failed to check pod deletion timestamp. %v", deleted.error());
      return deleted.error();
    }
    // A recent deletion becomes an error, so a late add for the same ID does not get the empty
    // answer below.
    if (*deleted) {
      logger.Info("Pod just been deleted. Report error for pod status");
      return Error::New("endpoint with same ID was recently deleted");
    }
    return Answer();
  }
  logger.Info("Non-pause container specified, doing a lookup-only request.");
  // The container is attached before the lookup, so a result is returned only when networking
  // succeeded.
  if (Result<void> attached = host.networkApplicationContainer(args); !attached) {
    logger.WithField("error", attached.error()).Error("Failed to network container with pause container endpoint.");
    return attached.error();
  }
  return lookup();
}

}  // namespace nerova::cni_plugin::utils
