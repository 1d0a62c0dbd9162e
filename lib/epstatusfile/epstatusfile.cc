/*
 * Decodes a single endpoint status file, and follows a folder of them on a thread of its own.
 * RunWatcher loops: it sets up change notification, scans the folder, then stays in RunNotifier
 * until that fails, and with notification down waits for a poll tick before starting over.
 * ScanDirectory and HandleEvent share lastState_, the last size and time seen for a path, so a
 * rescan after a notifier failure compares against what the events already recorded. Closing
 * stopChan_ ends either wait.
 */
#include "lib/epstatusfile/epstatusfile.h"

#include "lib/std/chans/select.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace nerova::epstatusfile {

NEROVA_JSON_CODEC_DEFINE(WorkloadEndpointStatus);

namespace log = platform::log;
namespace os = platform::os;

namespace {

// The size and modification time a scan compares.
template <class Info>
Info InfoOf(const struct stat& st) {
  // Info is a template parameter because FileInfo is private to FileWatcher and cannot be named
  // here. Seconds and nanoseconds are added up: 5 s and 7 ns give 5000000007 ns, so two writes
  // within one second can still differ.
  return Info{.size = static_cast<int64_t>(st.st_size),
              .modTime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

Error QueueClosed() { return Error::New("file change notifier's queue closed unexpectedly"); }

}  // namespace

Result<WorkloadEndpointStatus> GetWorkloadEndpointStatusFromFile(std::string_view path) {
  auto content = os::ReadFile(path);
  if (!content) {
    log::WithFields({{"file", path}, {"error", content.error()}}).Error("Failed to read file content.");
    return std::move(content).error();
  }
  log::WithFields({{"file", path}, {"content", *content}}).Debug("Endpoint status from file");
  return stdx::json::Decode<WorkloadEndpointStatus>(*content);
}

void ActivityReporter::ReportActivity(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

bool ActivityReporter::Poll() const {
  std::lock_guard lock(mu_);
  return active_;
}

FileWatcher::FileWatcher(std::string dir, stdx::clock::TickerPtr pollTicker, NotifierFactory newNotifier,
                         std::shared_ptr<ActivityReporter> notifierActive)
    : dir_(std::move(dir)),
      stopChan_(stdx::chans::Channel<std::monostate>::Make(0)),
      pollTicker_(std::move(pollTicker)),
      newNotifierFunc_(std::move(newNotifier)),
      notifierActive_(std::move(notifierActive)) {}

// The join keeps members alive until the loop is done with them; it is skipped when Start was
// never called. Destroying the watcher from one of its callbacks would make the thread join
// itself.
FileWatcher::~FileWatcher() {
  Stop();
  if (loop_.joinable()) {
    loop_.join();
  }
}

// Takes no lock, and the loop reads callbacks_ without one, hence the need to call it before
// Start.
void FileWatcher::SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void FileWatcher::Start() {
  loop_ = std::thread([this] { RunWatcher(); });
}

// Nothing is ever sent on stopChan_. A closed channel stays ready to receive, so a Stop made
// during a scan or callback is still seen at the next wait.
void FileWatcher::Stop() { stopChan_.Close(); }

void FileWatcher::RunWatcher() {
  for (;;) {
    auto notifier = NewNotifier();
    if (!notifier) {
      log::WithField("error", notifier.error()).Info("Change notification failed to start, polling the directory");
    }
    // Scanning after the notifier is set up leaves no gap: a file created between the two steps is
    // found by the scan, by an event, or by both, in which case its creation can be reported
    // twice.
    ScanDirectory();
    // In-sync follows the first scan even if the folder could not be read.
    if (!inSyncOnce_) {
      inSyncOnce_ = true;
      callbacks_.onInSync(true);
    }
    if (notifier) {
      auto ended = RunNotifier();
      if (notifierActive_) {
        notifierActive_->ReportActivity(false);
      }
      // An Ok result means stopChan_ closed; a failure falls through to the wait below, so
      // notification is retried on a tick and not in a tight loop.
      if (ended) {
        break;
      }
      log::WithField("error", ended.error()).Info("Start polling directory on updates.");
    }
    bool stop = false;
    stdx::chans::Select()
        .Recv(stopChan_, [&](std::optional<std::monostate>) { stop = true; })
        .Recv(pollTicker_->C())
        .Wait();
    if (stop) {
      break;
    }
  }
  CloseWatcher();
}

// Drops the previous notifier first and stores the new one only once Add has succeeded, so after a
// failure fsWatcher_ is null. RunNotifier dereferences it and may run only after an Ok from here.
Result<void> FileWatcher::NewNotifier() {
  CloseWatcher();
  auto made = newNotifierFunc_();
  if (!made) {
    log::WithField("error", made.error()).Error("Failed to create a file change notifier");
    return std::move(made).error();
  }
  if (auto added = (*made)->Add(dir_); !added) {
    log::WithField("error", added.error()).Error("Failed to add the directory to file change notification");
    if (auto closed = (*made)->Close(); !closed) {
      log::WithField("error", closed.error()).Info("Ignoring error following close of fsWatcher");
    }
    return std::move(added).error();
  }
  fsWatcher_ = std::move(*made);
  log::WithField("dir", dir_).Info("Watching the directory through file change notification");
  return Ok();
}

void FileWatcher::CloseWatcher() {
  if (fsWatcher_ == nullptr) {
    return;
  }
  if (auto closed = fsWatcher_->Close(); !closed) {
    log::WithField("error", closed.error()).Info("Ignoring error following close of fsWatcher");
  }
  fsWatcher_.reset();
}

void FileWatcher::ScanDirectory() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    log::WithField("error", Error::New(ec.message())).Error("Error reading directory");
    // Returning before lastState_ is touched means a folder that cannot be opened does not report
    // its known files as deleted.
    return;
  }
  std::map<std::string, FileInfo> state;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::WithField("error", Error::New(ec.message())).Error("Error reading directory");
      return;
    }
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      log::WithFields({{"error", Error::New(std::strerror(errno))}, {"file", name}}).Error("Error getting file info");
      // A file that cannot be examined is left out of state, so if it was known before, it is
      // reported as deleted below.
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      continue;
    }
    // HandleEvent keys lastState_ by event.path, so this form of path has to match the notifier's.
    state[dir_ + "/" + name] = InfoOf<FileInfo>(st);
  }
  // Creations and updates come first, in path order, then deletions. With "a" stored at 3 bytes
  // and now at 6, onFileUpdate is called; with size and time both equal, nothing is.
  for (const auto& [path, info] : state) {
    auto old = lastState_.find(path);
    if (old == lastState_.end()) {
      log::WithField("file", path).Debug("New file detected");
      callbacks_.onFileCreation(path);
    } else if (old->second != info) {
      log::WithField("file", path).Debug("File modified");
      callbacks_.onFileUpdate(path);
    }
  }
  for (const auto& entry : lastState_) {
    if (!state.contains(entry.first)) {
      log::WithField("file", entry.first).Debug("File deleted");
      callbacks_.onFileDeletion(entry.first);
    }
  }
  lastState_ = std::move(state);
}

Result<void> FileWatcher::RunNotifier() {
  if (notifierActive_) {
    notifierActive_->ReportActivity(true);
  }
  for (;;) {
    bool stop = false;
    std::optional<Error> failure;
    std::optional<os::FileEvent> event;
    // The handlers only record what arrived, and the decision follows the wait. An empty optional
    // means the queue was closed, which counts as a failure like a reported error.
    stdx::chans::Select()
        .Recv(stopChan_, [&](std::optional<std::monostate>) { stop = true; })
        .Recv(fsWatcher_->Errors(),
              [&](std::optional<Error> err) { failure = err ? std::move(*err) : QueueClosed(); })
        .Recv(fsWatcher_->Events(),
              [&](std::optional<os::FileEvent> ev) {
                if (!ev) {
                  failure = QueueClosed();
                  return;
                }
                event = std::move(ev);
              })
        .Wait();
    if (stop) {
      return Ok();
    }
    if (failure) {
      log::WithField("error", *failure).Error("File change notification failed, polling the directory");
      return std::move(*failure);
    }
    HandleEvent(*event);
  }
}

void FileWatcher::HandleEvent(const os::FileEvent& event) {
  log::WithFields({{"file", event.path}, {"op", event.OpString()}}).Debug("received file events");
  // Removal is tested first because the file is gone and the stat below would fail. The callback
  // is made even if lastState_ never held the path.
  if (event.Has(os::FileOp::kRemove)) {
    callbacks_.onFileDeletion(event.path);
    std::lock_guard lock(mu_);
    lastState_.erase(event.path);
    return;
  }
  struct stat st {};
  if (::stat(event.path.c_str(), &st) != 0) {
    log::WithField("error", Error::New(std::string(std::strerror(errno)) + ": " + event.path))
        .Error("Failed to read the file information of a file event");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    return;
  }
  const FileInfo info = InfoOf<FileInfo>(st);
  // Creation wins when an event carries both flags, giving one callback. Storing info keeps a
  // later rescan quiet: a file recorded here at 6 bytes and unchanged since is not reported again.
  if (event.Has(os::FileOp::kCreate)) {
    {
      std::lock_guard lock(mu_);
      lastState_[event.path] = info;
    }
    callbacks_.onFileCreation(event.path);
  } else if (event.Has(os::FileOp::kWrite)) {
    {
      std::lock_guard lock(mu_);
      lastState_[event.path] = info;
    }
    callbacks_.onFileUpdate(event.path);
  }
}

}  // namespace nerova::epstatusfile
