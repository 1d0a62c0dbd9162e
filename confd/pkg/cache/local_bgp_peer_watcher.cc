/*
 * Keeps a map from status file path to the endpoint status read from it, and turns changes of that
 * map into recheck requests on the client. File watcher callbacks enter through the OnFile
 * methods, which read the file and pass the result to UpdateEntry or RemoveEntry; those report
 * whether the map changed, and only then is a recheck asked for. GetActiveLocalBGPPeers derives
 * the peer list from the map on demand, so address checks happen at read time and not when a
 * status is stored. The mutex guards the map between callbacks and readers.
 */
#include "confd/pkg/cache/local_bgp_peer_watcher.h"

#include "lib/net/ip.h"
#include "platform/log/log.h"

#include <chrono>

namespace nerova::confd::cache {

namespace log = platform::log;
using epstatusfile::GetWorkloadEndpointStatusFromFile;
using epstatusfile::WorkloadEndpointStatus;

LocalBGPPeerWatcher::LocalBGPPeerWatcher(Client& client, std::unique_ptr<epstatusfile::FileWatcher> fileWatcher,
                                         stdx::clock::Clock& clock)
    : client_(client), fileWatcher_(std::move(fileWatcher)), clock_(clock) {}

void LocalBGPPeerWatcher::Start() {
  // The callbacks are set before the file watcher starts, so its first reports already have a
  // receiver. They capture this, so the object must outlive their use.
  fileWatcher_->SetCallbacks(epstatusfile::Callbacks{
      .onFileCreation = [this](const std::string& p) { OnFileCreation(p); },
      .onFileUpdate = [this](const std::string& p) { OnFileUpdate(p); },
      .onFileDeletion = [this](const std::string& p) { OnFileDeletion(p); },
      .onInSync = [this](bool in) { OnInSync(in); }});
  fileWatcher_->Start();
}

void LocalBGPPeerWatcher::Stop() { fileWatcher_->Stop(); }

void LocalBGPPeerWatcher::OnFileCreation(const std::string& path) {
  log::WithField("file", path).Debug("Workload endpoint status file created");
  auto status = GetWorkloadEndpointStatusFromFile(path);
  // A failed read here is not retried and leaves the map untouched; a later update callback for
  // the same path can still store the status.
  if (!status) {
    log::WithField("file", path)
        .Debug("Failed to read endpoint status from file, it may just be created and yet to be fully written.");
    return;
  }
  // UpdateEntry has released the mutex by the time it returns, so the client is called without the
  // lock held.
  if (UpdateEntry(path, std::move(*status))) {
    client_.RecheckPeerConfig("endpoint status file created");
  }
}

void LocalBGPPeerWatcher::OnFileUpdate(const std::string& path) {
  log::WithField("file", path).Debug("Workload endpoint status file updated");
  auto status = GetWorkloadEndpointStatusFromFile(path);
  if (!status) {
    // A writer may be half-way through the file: one more try a moment later.
    (void)clock_.Sleep(Context::Background(), std::chrono::milliseconds(50));
    status = GetWorkloadEndpointStatusFromFile(path);
    // After a second failure the entry stored earlier for this path, if there is one, stays as it
    // was and no recheck is asked for.
    if (!status) {
      log::WithFields({{"file", path}, {"error", status.error()}}).Error("Failed to read endpoint status from file");
      return;
    }
  }
  if (UpdateEntry(path, std::move(*status))) {
    client_.RecheckPeerConfig("endpoint status file updated");
  }
}

void LocalBGPPeerWatcher::OnFileDeletion(const std::string& path) {
  log::WithField("file", path).Debug("Workload endpoint status file deleted");
  if (RemoveEntry(path)) {
    client_.RecheckPeerConfig("endpoint status file deleted");
  }
}

void LocalBGPPeerWatcher::OnInSync(bool inSync) {
  log::WithField("newValue", inSync).Debug("Received new inSync msg from upstream");
  client_.OnSyncChange(kSourceLocalBGPPeerWatcher, inSync);
}

bool LocalBGPPeerWatcher::UpdateEntry(const std::string& path, WorkloadEndpointStatus status) {
  // This check comes before the lock because RemoveEntry takes the same non-recursive mutex;
  // calling it with the lock held would deadlock. A file that loses its peer name counts as a
  // change only if it had an entry.
  if (status.bgpPeerName.empty()) {
    return RemoveEntry(path);
  }
  std::lock_guard lock(mutex_);
  auto it = activeLocalBGPPeerFileNameToEpStatus_.find(path);
  // The whole status is compared, not just the peer name, so a new address under the same peer
  // still replaces the entry and returns true.
  if (it != activeLocalBGPPeerFileNameToEpStatus_.end() && it->second == status) {
    log::WithField("file", path).Debug("Workload endpoint status file unchanged");
    return false;
  }
  activeLocalBGPPeerFileNameToEpStatus_[path] = std::move(status);
  return true;
}

bool LocalBGPPeerWatcher::RemoveEntry(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = activeLocalBGPPeerFileNameToEpStatus_.find(path);
  if (it == activeLocalBGPPeerFileNameToEpStatus_.end()) {
    log::WithField("file", path).Debug("Endpoint status already gone.");
    return false;
  }
  activeLocalBGPPeerFileNameToEpStatus_.erase(it);
  return true;
}

std::vector<LocalBGPPeerData> LocalBGPPeerWatcher::GetActiveLocalBGPPeers() const {
  // The address of a list's first network; nothing when the list is empty; an error when the
  // first network does not parse.
  auto firstAddress = [](const std::vector<std::string>& nets) -> Result<std::string> {
    if (nets.empty()) {
      return std::string();
    }
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(nets.front()));
    return parsed.ip.String();
  };
  std::vector<LocalBGPPeerData> peers;
  std::lock_guard lock(mutex_);
  for (const auto& [path, status] : activeLocalBGPPeerFileNameToEpStatus_) {
    auto ipv4 = firstAddress(status.ipv4Nets);
    if (!ipv4) {
      log::WithField("error", ipv4.error()).Warn("Workload endpoint status does not have a valid Ipv4Nets, ignore it for now");
      continue;
    }
    auto ipv6 = firstAddress(status.ipv6Nets);
    if (!ipv6) {
      log::WithField("error", ipv6.error()).Warn("Workload endpoint status does not have a valid Ipv6Nets, ignore it for now");
      continue;
    }
    // Both texts are empty only when both lists were empty, since a parse failure has already
    // skipped the entry. One family is enough: fd00::5/128 alone gives an empty ipv4 and "fd00::5"
    // as ipv6.
    if (ipv4->empty() && ipv6->empty()) {
      log::WithField("name", path).Warn("Workload endpoint status does not have a valid ip yet, ignore it for now");
      continue;
    }
    peers.push_back(LocalBGPPeerData{.name = path, .bgpPeerName = status.bgpPeerName, .ipv4 = *ipv4, .ipv6 = *ipv6});
  }
  return peers;
}

}  // namespace nerova::confd::cache
