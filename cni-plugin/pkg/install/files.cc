// cni-plugin/pkg/install/files.cc: the installer's file tests and its copy.

#include "cni-plugin/pkg/install/files_internal.h"

#include "cni-plugin/pkg/install/install.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace nerova::cni_plugin::install {

namespace log = platform::log;
using platform::os::PathError;

namespace {

// Follows symbolic links, so the tests built on it see the target. A link whose target is gone
// reports ENOENT and counts as missing.
Result<struct stat> StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Make<PathError>("stat", path, errno);
  }
  return st;
}

// Nothing there: also a path through a plain file, which Windows reports as a path not found.
bool Missing(const Error& err) {
  // An error of another type, or another errno such as EACCES, is not "missing"; callers then fail
  // instead of taking the path for absent.
  const auto* path = errors::As<PathError>(err);
  return path != nullptr && (path->ErrnoValue() == ENOENT || path->ErrnoValue() == ENOTDIR);
}

// Reads up to one block; the count read, or the error.
Result<size_t> ReadBlock(int fd, const std::string& path, char* buf, size_t size) {
  // One read may return less than asked, so it repeats until the block is full or the file ends. A
  // count below size therefore means end of file, which the block-by-block comparison depends on.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::Make<PathError>("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

// Closes the descriptor on every way out of the scope. It must not be copied, as both copies would
// close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

namespace internal {

bool FileExists(const std::string& path) {
  auto st = StatOf(path);
  if (!st) {
    if (Missing(st.error())) {
      return false;
    }
    log::WithField("error", st.error()).Fatalf("Failed to check if file %s exists", path);
  }
  return !S_ISDIR(st->st_mode);
}

bool DirectoryExists(const std::string& path) {
  auto st = StatOf(path);
  if (!st) {
    if (Missing(st.error())) {
      return false;
    }
    log::WithField("error", st.error()).Fatalf("Failed to check if directory %s exists", path);
  }
  return S_ISDIR(st->st_mode);
}

// A folder that already exists is no error.
void Mkdir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    log::WithField("error", ec.message()).Fatalf("Failed to create directory %s", path);
  }
}

bool DirectoryWriteable(const std::string& path) {
  // Tries a real creation, which also covers read-only mounts that the mode bits would not show.
  // O_EXCL keeps it from opening an existing file, and the process id keeps two installers apart.
  const std::string probe = path + "/.nerova-install-probe-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a to that contains from is not replaced again:
  // "a" to "aa" turns "aba" into "aabaa". from must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string> SplitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // Empty parts are kept: "a,,b" gives "a", "" and "b", and "a," ends with an empty part. sep must
  // not be empty.
  for (size_t start = 0;;) {
    const size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return out;
    }
    start = at + sep.size();
  }
}

}  // namespace internal

// A missing destination answers false, whereas a missing source is an error.
Result<bool> DestinationUptoDate(const std::string& src, const std::string& dst) {
  NEROVA_TRY(const struct stat srcStat, StatOf(src));
  auto dstStat = StatOf(dst);
  if (!dstStat) {
    if (Missing(dstStat.error())) {
      return false;
    }
    return std::move(dstStat).error();
  }
  // Cheap tests first: contents are read only when size and permission bits agree. A file with the
  // same bytes but other bits counts as out of date.
  if (srcStat.st_size != dstStat->st_size || (srcStat.st_mode & 07777) != (dstStat->st_mode & 07777)) {
    return false;
  }
  Fd a{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (a.fd < 0) {
    log::WithField("error", Error::Make<PathError>("open", src, errno)).Fatal("Failed to open file");
  }
  Fd b{::open(dst.c_str(), O_RDONLY | O_CLOEXEC)};
  if (b.fd < 0) {
    log::WithField("error", Error::Make<PathError>("open", dst, errno)).Fatal("Failed to open file");
  }
  constexpr size_t kBlock = 64000;
  std::vector<char> bufA(kBlock);
  std::vector<char> bufB(kBlock);
  for (;;) {
    NEROVA_TRY(const size_t na, ReadBlock(a.fd, src, bufA.data(), kBlock));
    NEROVA_TRY(const size_t nb, ReadBlock(b.fd, dst, bufB.data(), kBlock));
    // The counts are compared first, so memcmp runs only over bytes both files delivered. Two
    // equal files of 128000 bytes take two full rounds and a third that reads 0 from each, which
    // ends in true.
    if (na != nb || std::memcmp(bufA.data(), bufB.data(), na) != 0) {
      return false;
    }
    if (na == 0) {
      return true;
    }
  }
}

Result<void> CopyFileAndPermissions(const std::string& src, const std::string& dst) {
  NEROVA_TRY(const bool upToDate, DestinationUptoDate(src, dst));
  if (upToDate) {
    log::WithField("file", dst).Info("File is already up to date, skipping");
    return Ok();
  }
  // The temporary copy takes the source's permission bits, as a copy on Windows keeps its
  // one attribute, so the check that follows compares like with like.
  const std::string tmp = dst + ".tmp";
  // The copy goes to a neighbour of dst and is then renamed over it. Both lie in one folder, so
  // the rename replaces dst in one step and a process starting the plugin meanwhile finds the old
  // file or the new one, not half of one.
  std::error_code ec;
  std::filesystem::copy_file(src, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    return Error::New("failed to copy file: " + ec.message());
  }
  std::filesystem::rename(tmp, dst, ec);
  if (ec) {
    return Error::New("failed to rename file: " + ec.message());
  }
  log::Debug("chmod doesn't work on windows, skipping setting permissions");
  return Ok();
}

}  // namespace nerova::cni_plugin::install
