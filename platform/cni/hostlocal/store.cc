/*
 * Keeps the folder that the host-local IPAM plugin shares with this program. Open prepares the
 * folder and its lock file, and from then on a Store carries just the path, so each listing or
 * read shows the disk as it is at that moment. Entries, ReadAllocation and Remove do not take the
 * lock themselves: a caller that needs a steady view across several calls must hold the result of
 * Lock throughout.
 */
#include "platform/cni/hostlocal/store.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nerova::platform::cni::hostlocal {

namespace {

// mkdir -p with mode 0755 for each folder it creates.
Result<void> MakeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Error::Make<os::PathError>("mkdir", dir, ENOTDIR);
    }
    return Ok();
  }
  // Parents come first: for "a/b/c" the calls go down to "a", then create "a", "a/b" and "a/b/c"
  // on the way back. A slash at position 0 means the parent is the root, which needs no creating.
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    NEROVA_CHECK(MakeFolders(dir.substr(0, slash)));
  }
  // EEXIST is accepted because another process, such as the plugin, may create the folder between
  // the stat above and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::Make<os::PathError>("mkdir", dir, errno);
  }
  return Ok();
}

EntryKind KindOf(const std::string& name, const std::filesystem::file_status& status) {
  // The file type is tested before the name, so a folder called "lock" is kOther and not kLock.
  if (!std::filesystem::is_regular_file(status)) {
    return EntryKind::kOther;  // folders, and symbolic links, which the plugin never writes
  }
  if (name == kLockFileName) {
    return EntryKind::kLock;
  }
  if (name.starts_with(kLastReservedPrefix)) {
    return EntryKind::kLastReserved;
  }
  return EntryKind::kAllocation;
}

}  // namespace

Result<Store> Store::Open(std::string dir) {
  if (dir.empty()) {
    return Error::New("host-local store: no folder given");
  }
  // "/data/net1//" becomes "/data/net1", while "/" alone stays as it is.
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  NEROVA_CHECK(MakeFolders(dir));
  Store store(std::move(dir));
  const std::string lockPath = store.PathOf(kLockFileName);
  // Without O_TRUNC an existing lock file is left untouched. The descriptor serves just to create
  // the file; no lock is taken here.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Error::Make<os::PathError>("open", lockPath, errno);
  }
  ::close(fd);
  return store;
}

Result<os::FileLock> Store::Lock() const { return os::FileLock::Lock(PathOf(kLockFileName)); }

Result<os::FileLock> Store::Lock(const Context& ctx) const { return os::FileLock::Lock(ctx, PathOf(kLockFileName)); }

Result<std::vector<Entry>> Store::Entries() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    return Error::Make<os::PathError>("open", dir_, ec.value());
  }
  std::vector<Entry> entries;
  // A failed increment turns the iterator into the end one, so the loop stops by its condition and
  // the check after it reports the error.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    std::string name = it->path().filename().string();
    const auto status = it->symlink_status(ec);
    if (ec) {
      break;
    }
    const EntryKind kind = KindOf(name, status);
    entries.push_back({.name = std::move(name), .kind = kind});
  }
  if (ec) {
    return Error::Make<os::PathError>("readdirent", dir_, ec.value());
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Result<void> Store::CheckName(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Error::New(
        stdx::gofmt::Sprintf("host-local store %s: %q is not an entry name", dir_, stdx::gofmt::ExcerptOf{name}));
  }
  return Ok();
}

Result<Allocation> Store::ReadAllocation(std::string_view name) const {
  NEROVA_CHECK(CheckName(name));
  NEROVA_TRY(std::string content, os::ReadFile(PathOf(name)));
  // Without a newline the whole content is the first line. For "ctr-b\r\neth0" firstEnd is 6, and
  // trimming "ctr-b\r" drops the carriage return.
  const size_t firstEnd = std::min(content.find('\n'), content.size());
  const std::string_view id = stdx::ascii::StripWhitespace(std::string_view(content).substr(0, firstEnd));
  Allocation allocation{.containerID = std::string(id), .ifName = ""};
  if (firstEnd < content.size()) {
    const std::string_view rest = std::string_view(content).substr(firstEnd + 1);
    const std::string_view line = rest.substr(0, std::min(rest.find('\n'), rest.size()));
    allocation.ifName = std::string(stdx::ascii::StripWhitespace(line));
  }
  return allocation;
}

Result<void> Store::Remove(std::string_view name) const {
  NEROVA_CHECK(CheckName(name));
  const std::string path = PathOf(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::Make<os::PathError>("remove", path, errno);
  }
  return Ok();
}

std::string Store::PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }

}  // namespace nerova::platform::cni::hostlocal
