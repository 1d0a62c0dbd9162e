#pragma once
// lib/epstatusfile/epstatusfile.h: endpoint status files, one small JSON file per local
// workload endpoint, and the watcher of the folder that holds them.
//
//   WorkloadEndpointStatus              a file's record: interface, MAC, addresses, BGP peer
//   GetWorkloadEndpointStatusFromFile   reads and decodes one file
//   FileWatcher                         reports created, changed and deleted files of a folder
//                                       to Callbacks: through change notification while it
//                                       works, by a rescan on every poll tick while it does not
//   ActivityReporter                    tells an observer whether notification is running
//
//   FileWatcher watcher(dir, clock.NewTicker(10s).value(), [] { return os::NewInotifyWatcher(); });
//   watcher.SetCallbacks({.onFileCreation = ..., .onFileUpdate = ..., .onFileDeletion = ...,
//                         .onInSync = ...});
//   watcher.Start();   // the first scan reports every file, then onInSync(true), once
//   watcher.Stop();
//
// Every callback is made from the watcher's own task, one at a time. Sub-folders and their
// contents are ignored. A rescan compares each file's size and modification time with what it
// saw last, so a rewrite that keeps both is not reported.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"
#include "platform/os/dir_watcher.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::epstatusfile {

/// The record of an endpoint status file; every key is left out when empty.
struct WorkloadEndpointStatus {
  std::string ifaceName{};
  std::string mac{};
  /// The IPv4 addresses in CIDR form.
  std::vector<std::string> ipv4Nets{};
  std::vector<std::string> ipv6Nets{};
  /// The BGP peer the workload is, when it peers with its node; empty otherwise.
  std::string bgpPeerName{};

  friend bool operator==(const WorkloadEndpointStatus&, const WorkloadEndpointStatus&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = WorkloadEndpointStatus;
    return json::Fields("WorkloadEndpointStatus", json::Field("ifaceName", &S::ifaceName, json::kOmitEmpty),
                        json::Field("mac", &S::mac, json::kOmitEmpty),
                        json::Field("ipv4Nets", &S::ipv4Nets, json::kOmitEmpty),
                        json::Field("ipv6Nets", &S::ipv6Nets, json::kOmitEmpty),
                        json::Field("bgpPeerName", &S::bgpPeerName, json::kOmitEmpty));
  }
};

/// The decoded file (keys it does not know are ignored). A read failure is logged ("Failed to
/// read file content.", error level, fields file and error) and returned, as is a decode error.
Result<WorkloadEndpointStatus> GetWorkloadEndpointStatusFromFile(std::string_view path);

/// The watcher's callbacks; all four must be set.
struct Callbacks {
  std::function<void(const std::string& path)> onFileCreation;
  std::function<void(const std::string& path)> onFileUpdate;
  std::function<void(const std::string& path)> onFileDeletion;
  std::function<void(bool inSync)> onInSync;
};

/// Whether change notification is running: set by the watcher, read by anyone.
class ActivityReporter {
 public:
  void ReportActivity(bool active);
  bool Poll() const;

 private:
  mutable std::mutex mu_;
  bool active_ = false;  // guarded by mu_
};

/// Makes a change notifier (replaced in tests to force polling or notifier faults).
using NotifierFactory = std::function<Result<platform::os::DirWatcherPtr>()>;

/// Follows one folder. Stop, then destruction, end its task; the callbacks are not called after
/// the destructor returns.
class FileWatcher {
 public:
  /// dir is followed; pollTicker paces the rescans (and the retries of notification) while
  /// notification is not running; notifierActive, when given, follows the notification state.
  FileWatcher(std::string dir, stdx::clock::TickerPtr pollTicker, NotifierFactory newNotifier,
              std::shared_ptr<ActivityReporter> notifierActive = nullptr);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /// Before Start.
  void SetCallbacks(Callbacks callbacks);
  /// Runs the watcher loop on a task of its own and returns.
  void Start();
  /// Ends the loop at its next wait; may be called from any task, more than once.
  void Stop();

 private:
  struct FileInfo {
    int64_t size = 0;
    std::chrono::nanoseconds modTime{0};
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
  };

  void RunWatcher();
  Result<void> NewNotifier();
  void CloseWatcher();
  void ScanDirectory();
  // Ok when stopped; the notifier's failure otherwise.
  Result<void> RunNotifier();
  void HandleEvent(const platform::os::FileEvent& event);

  const std::string dir_;
  std::map<std::string, FileInfo> lastState_;  // guarded by mu_
  std::mutex mu_;
  stdx::chans::Channel<std::monostate> stopChan_;
  platform::os::DirWatcherPtr fsWatcher_;  // used by the loop's task only
  stdx::clock::TickerPtr pollTicker_;
  Callbacks callbacks_;
  bool inSyncOnce_ = false;  // the loop's task only
  NotifierFactory newNotifierFunc_;
  std::shared_ptr<ActivityReporter> notifierActive_;
  std::thread loop_;
};

}  // namespace nerova::epstatusfile
