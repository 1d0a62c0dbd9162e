#pragma once
// confd/pkg/cache/local_bgp_peer_watcher.h: the local workloads that peer with their node over
// BGP, from the endpoint status files of a folder.
//
//   LocalBGPPeerWatcher watcher(cache, std::move(fileWatcher));
//   watcher.Start();                          // the file watcher's callbacks come here
//   for (const LocalBGPPeerData& p : watcher.GetActiveLocalBGPPeers()) { ... }
//
// A change of the active peers asks the cache for a peering recheck; the file watcher's
// in-sync report becomes the cache's "LocalBGPPeerWatcher" readiness. This platform's cache
// never creates one: it reports that source ready itself.

#include "confd/pkg/cache/client.h"
#include "lib/epstatusfile/epstatusfile.h"
#include "lib/std/clock/clock.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::confd::cache {

/// One active local workload peer.
struct LocalBGPPeerData {
  /// The status file's path.
  std::string name;
  std::string bgpPeerName;
  /// Address texts, empty when the workload has none of that family.
  std::string ipv4;
  std::string ipv6;

  friend bool operator==(const LocalBGPPeerData&, const LocalBGPPeerData&) = default;
};

class LocalBGPPeerWatcher {
 public:
  /// client and clock must outlive the watcher; clock paces the one retry of a failed read.
  LocalBGPPeerWatcher(Client& client, std::unique_ptr<epstatusfile::FileWatcher> fileWatcher,
                      stdx::clock::Clock& clock = stdx::clock::RealClock());

  /// Starts the file watcher with this watcher's callbacks.
  void Start();
  /// Stops the file watcher.
  void Stop();

  // The file watcher's callbacks (each given the file's path).
  void OnFileCreation(const std::string& path);
  void OnFileUpdate(const std::string& path);
  void OnFileDeletion(const std::string& path);
  void OnInSync(bool inSync);

  /// The stored workloads with a usable address; one whose first IPv4 or IPv6 network does not
  /// parse is left out (with a warning), as is one without any address.
  std::vector<LocalBGPPeerData> GetActiveLocalBGPPeers() const;

 private:
  // Stores status, or removes the entry when it names no BGP peer; true when that changed it.
  bool UpdateEntry(const std::string& path, epstatusfile::WorkloadEndpointStatus status);
  bool RemoveEntry(const std::string& path);

  Client& client_;
  mutable std::mutex mutex_;
  std::map<std::string, epstatusfile::WorkloadEndpointStatus> activeLocalBGPPeerFileNameToEpStatus_;  // guarded
  std::unique_ptr<epstatusfile::FileWatcher> fileWatcher_;
  stdx::clock::Clock& clock_;
};

}  // namespace nerova::confd::cache
