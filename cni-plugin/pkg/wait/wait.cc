/*
 * Waits for a file to appear in a folder by pairing a directory watch with a direct stat.
 * ForFileWithTimeout turns the timeout into a context and splits the path, then
 * WaitUntilFileExists runs passes of WaitUntilFileExistsOrError until one finds the file or the
 * context ends. Each pass opens its own watch and closes it before returning, so nothing carries
 * over between passes. A failed pass is logged and tried again, which leaves the end of the
 * context as the one way the wait fails.
 */
#include "cni-plugin/pkg/wait/wait.h"

#include "lib/std/chans/select.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

namespace nerova::cni_plugin::wait {
namespace {

namespace log = platform::log;
using platform::os::DirWatcher;
using platform::os::DirWatcherPtr;

// Pause between two passes. It is also the polling period while no watch can be set up, since a
// pass then ends right after its stat.
constexpr std::chrono::milliseconds kRetryInterval{500};

// filepath.Join of a folder ending in "/" (or empty) and a name.
std::string Join(std::string_view dir, std::string_view file) {
  if (dir.empty()) {
    return std::string(file);
  }
  std::string path(dir);
  if (path.back() != '/') {
    path += '/';
  }
  return path + std::string(file);
}

// A failed close is only logged, because the result of the pass is already settled by then.
void CloseWatcherAndIgnoreErr(DirWatcher& watcher) {
  if (Result<void> closed = watcher.Close(); !closed) {
    log::WithField("error", closed.error()).Debug("Ignoring error encountered while closing filesystem watch");
  }
}

// Space-separated in brackets: "/a" and "/b" give "[/a /b]", an empty list gives "[]".
std::string JoinList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? "" : " ") + list[i];
  }
  return out + "]";
}

// A watch on dir, or the failure to set one up (the half-made watch closed).
Result<DirWatcherPtr> StartWatchForFile(std::string_view dir, const WaitOptions& options) {
  NEROVA_TRY(DirWatcherPtr watcher, options.newWatcher());
  if (Result<void> added = watcher->Add(dir); !added) {
    CloseWatcherAndIgnoreErr(*watcher);
    return std::move(added).error();
  }
  return watcher;
}

// Found on a Create of file; not found when ctx ends (no error) or the watch fails (its error).
Found WaitForCreateEvent(const Context& ctx, DirWatcher& watcher, std::string_view file) {
  const log::Entry logger =
      log::WithFields({{"watchedDirectories", JoinList(watcher.WatchList())}, {"targetFilename", std::string(file)}});
  for (;;) {
    // Stays empty for events about other files or other operations, which sends the loop back to
    // waiting on the same watch.
    std::optional<Found> outcome;
    stdx::chans::Select()
        .Done(ctx, [&] { outcome = Found{}; })
        .Recv(watcher.Errors(),
              [&](std::optional<Error> err) {
                // An empty optional means the channel was closed. That must end the pass with an
                // error, or the loop would spin on a channel that is always ready.
                outcome = Found{.error = err ? *err : Error::New("filesystem watch closed")};
              })
        .Recv(watcher.Events(),
              [&](std::optional<platform::os::FileEvent> ev) {
                if (!ev) {
                  outcome = Found{.error = Error::New("filesystem watch closed")};
                  return;
                }
                logger.WithField("eventName", ev->path).Debug("Received watch event");
                // The watch covers the whole folder, so the last component of the event path picks
                // out the target. The operation must be exactly a create.
                if (ev->ops == static_cast<uint32_t>(platform::os::FileOp::kCreate) &&
                    std::filesystem::path(ev->path).filename() == file) {
                  logger.WithField("eventName", ev->path)
                      .Debug("FS 'Create' event seen for file. Firing notification and stopping watch");
                  outcome = Found{.found = true};
                }
              })
        .Wait();
    if (outcome) {
      return *outcome;
    }
  }
}

}  // namespace

// The error WaitUntilFileExists returns once its context ends, whatever the last pass reported.
const Error& FileNotFound() {
  static const Error err = Error::New("file not found");
  return err;
}

Result<void> ForFileWithTimeout(std::string_view path, std::chrono::nanoseconds timeout, const WaitOptions& options) {
  auto [ctx, cancel] = options.clock->WithTimeout(Context::Background(), timeout);
  const size_t slash = path.rfind('/');
  // The folder keeps its trailing slash, so "/a/b.conf" splits into "/a/" and "b.conf", and
  // "/b.conf" into "/" and "b.conf". A path without a slash gives an empty folder and the whole
  // path as the name.
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  Result<void> waited = WaitUntilFileExists(ctx, dir, file, options);
  cancel();
  if (waited) {
    return Ok();
  }
  return stdx::gofmt::Errorf("timed out after %s waiting for file '%s': %w", stdx::gofmt::FormatDuration(timeout),
                             path, waited.error());
}

Result<void> WaitUntilFileExists(const Context& ctx, std::string_view dir, std::string_view file,
                                 const WaitOptions& options) {
  const log::Entry logger = log::WithFields({{"directory", std::string(dir)}, {"disiredFile", std::string(file)}});
  for (;;) {
    // The pass runs before the context is looked at, so a file that already exists is found even
    // when the context has ended.
    const Found pass = WaitUntilFileExistsOrError(ctx, dir, file, options);
    if (pass.error) {
      logger.WithField("error", *pass.error).Info("Filesystem check failed. Scheduling retry...");
    } else if (pass.found) {
      return Ok();
    }
    // Reached after an error, after a pass without a watch that found nothing, or when the context
    // ended during the watch; in the last case Done is already ready.
    bool ended = false;
    stdx::chans::Select()
        .Done(ctx, [&] { ended = true; })
        .Recv(options.clock->After(kRetryInterval), [&](auto) { logger.Info("Retrying filesystem check..."); })
        .Wait();
    if (ended) {
      return FileNotFound();
    }
  }
}

Found WaitUntilFileExistsOrError(const Context& ctx, std::string_view dir, std::string_view file,
                                 const WaitOptions& options) {
  const log::Entry logger = log::WithFields({{"directory", std::string(dir)}, {"desiredFile", std::string(file)}});
  // The watch comes first, so that a file created before the check still shows as an event.
  Result<DirWatcherPtr> watcher = StartWatchForFile(dir, options);
  if (!watcher) {
    logger.WithField("error", watcher.error())
        .Warning("Encountered an error while starting a filesystem watch, polling filesystem instead...");
  }
  const Found checked = StatFile(dir, file);
  // With a working watch a stat error is only logged and the pass goes on to wait for events.
  if (checked.error) {
    logger.WithField("error", *checked.error).Warning("Encountered an error polling filesystem for file.");
  }
  if (checked.found) {
    if (watcher) {
      CloseWatcherAndIgnoreErr(**watcher);
    }
    return checked;
  }
  // Without a watch the stat result is the result of the pass, its error included, and the
  // caller's retry turns this into polling.
  if (!watcher) {
    return checked;
  }
  logger.Debug("Progressing to watch event processing");
  const Found event = WaitForCreateEvent(ctx, **watcher, file);
  CloseWatcherAndIgnoreErr(**watcher);
  return event;
}

Found StatFile(std::string_view dir, std::string_view file) {
  const std::string path = Join(dir, file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file or folder is the normal case while waiting, so it is "not found" without an
    // error; other failures, such as denied access, carry one.
    if (errno == ENOENT) {
      return {};
    }
    return {.error = Error::Make<platform::os::PathError>("stat", path, errno)};
  }
  // A name that itself contains a slash never matches here, even if the stat succeeded: "x/y" is
  // compared with "y".
  return {.found = std::filesystem::path(path).filename() == file};
}

}  // namespace nerova::cni_plugin::wait
