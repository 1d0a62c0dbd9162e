#pragma once
// cni-plugin/pkg/wait/wait.h: waiting for a file to appear, as the plugins wait for the node
// name file that node start-up writes.
//
//   NEROVA_CHECK(wait::ForFileWithTimeout("/var/lib/nerova/nodename", 30s));
//
// Each pass watches the file's folder for changes, then checks whether the file is there and,
// when it is not, waits for its creation (or its arrival by rename). A pass that cannot watch
// only checks; passes repeat every 500 ms until the time-out.

#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/dir_watcher.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace nerova::cni_plugin::wait {

/// What a wait runs on; tests replace both.
struct WaitOptions {
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  std::function<Result<platform::os::DirWatcherPtr>()> newWatcher = platform::os::NewInotifyWatcher;
};

/// The cause of a wait's failure: "file not found".
const Error& FileNotFound();

/// No error once path exists, at most timeout from now (a zero time-out still makes one pass);
/// else "timed out after <timeout> waiting for file '<path>': file not found", with
/// FileNotFound() as its cause.
Result<void> ForFileWithTimeout(std::string_view path, std::chrono::nanoseconds timeout,
                                const WaitOptions& options = {});

/// Passes until the file is found (no error) or ctx ends (FileNotFound()).
Result<void> WaitUntilFileExists(const Context& ctx, std::string_view dir, std::string_view file,
                                 const WaitOptions& options = {});

/// One pass: whether the file was found, with the check's error when it had one.
struct Found {
  bool found = false;
  std::optional<Error> error{};
};
Found WaitUntilFileExistsOrError(const Context& ctx, std::string_view dir, std::string_view file,
                                 const WaitOptions& options = {});

/// Whether dir joined with file exists; a failure other than "not found" is returned.
Found StatFile(std::string_view dir, std::string_view file);

}  // namespace nerova::cni_plugin::wait
