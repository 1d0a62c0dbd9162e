/*
 * Plays the host from maps in memory. The Add and Fail calls store entries under normalized paths,
 * Stat answers from them, and LookPath runs the real PATH search with Stat as its file check.
 */
#include "platform/os/host_files_testing.h"

#include "platform/os/file.h"
#include "platform/os/process.h"

#include <cerrno>

namespace nerova::platform::os::testing {

std::string FakeHostFiles::Normalize(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') {
      c = '/';
    }
  }
  return out;
}

void FakeHostFiles::AddFile(std::string_view path, uint32_t permissions) {
  // Adding a path again replaces its entry, be it file or folder.
  entries_[Normalize(path)] = FileStatus{.isDir = false, .permissions = permissions};
}

void FakeHostFiles::AddDir(std::string_view path) {
  entries_[Normalize(path)] = FileStatus{.isDir = true, .permissions = 0755};
}

void FakeHostFiles::FailStat(std::string_view path, int errnoValue) { statFailures_[Normalize(path)] = errnoValue; }

Result<std::string> FakeHostFiles::ExecutableDir() const {
  // A set error wins over a set folder, whichever came last.
  if (executableDirError_) {
    return *executableDirError_;
  }
  if (!executableDir_) {
    return Error::Make<PathError>("readlink", "/proc/self/exe", ENOENT);
  }
  return *executableDir_;
}

Result<FileStatus> FakeHostFiles::Stat(std::string_view path) const {
  const std::string key = Normalize(path);
  // Failures come first, so they also hide an added entry; the error keeps the caller's spelling
  // of the path, backslashes included.
  if (auto failure = statFailures_.find(key); failure != statFailures_.end()) {
    return Error::Make<PathError>("stat", std::string(path), failure->second);
  }
  auto entry = entries_.find(key);
  if (entry == entries_.end()) {
    return Error::Make<PathError>("stat", std::string(path), ENOENT);
  }
  return entry->second;
}

Result<std::string> FakeHostFiles::LookPath(std::string_view name) const {
  return os::LookPath(env_, name, [this](const std::string& candidate) {
    auto status = Stat(candidate);
    // One execute bit is enough: 0755 & 0111 is 0111, while 0644 & 0111 is 0.
    return status && !status->isDir && (status->permissions & 0111) != 0;
  });
}

}  // namespace nerova::platform::os::testing
