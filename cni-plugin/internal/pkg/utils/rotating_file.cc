/*
 * Appends log bytes to one file and swaps it for a fresh one when it would grow too large. Write
 * holds mu_ and drives the rest: it opens the file on demand, rotates when the size check asks for
 * it, then writes. RotateLocked renames, reopens, compresses and prunes in that order, so new
 * bytes have a file again before the slower steps run. The methods ending in Locked rely on the
 * caller holding mu_, which guards fd_ and size_; an fd_ of -1 means no file is open.
 */
#include "cni-plugin/internal/pkg/utils/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace nerova::cni_plugin::utils {
namespace {

namespace fs = std::filesystem;

// Given to open, where the umask can clear bits, and again to fchmod, which the umask does not
// affect.
constexpr mode_t kFileMode = 0644;

// Takes err as an argument because a later call such as close can overwrite errno; callers that
// clean up first save it.
Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// The rotated-file time: UTC to the millisecond, in a form whose text order is time order.
std::string TimeText(stdx::clock::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Zero-padded fields of fixed width make string comparison agree with time order, which
  // PruneLocked relies on. Five milliseconds into 2024 gives 2024-01-01T00-00-00.005.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

struct NameParts {
  fs::path dir;
  std::string stem;  // "cni" of "cni.log"
  std::string ext;   // ".log"
};

// Only the last extension is split off, so "a.b.log" gives stem "a.b" and ext ".log". A bare file
// name gives an empty dir.
NameParts Split(const std::string& path) {
  const fs::path p(path);
  return {p.parent_path(), p.stem().string(), p.extension().string()};
}

// write may accept fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. An interrupted call is retried. After an error, part of the data may already be in the
// file.
Result<void> WriteAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("write", path, errno);
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Compresses from into to (a new file, mode 0644) with Zstandard, streaming.
Result<void> Compress(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return ErrnoError("open", from, errno);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return ErrnoError("create", to, err);
  }
  (void)::fchmod(out, kFileMode);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<char> inBuf(ZSTD_CStreamInSize());
  std::vector<char> outBuf(ZSTD_CStreamOutSize());
  Result<void> result = Ok();
  // A read of 0 bytes marks the end of the input, and that round still runs: it passes empty input
  // with ZSTD_e_end, so that zstd flushes what it holds and closes the frame.
  for (bool last = false; !last && result;) {
    const ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = ErrnoError("read", from, errno);
      break;
    }
    last = n == 0;
    ZSTD_inBuffer input{inBuf.data(), static_cast<size_t>(n), 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    // One input block can need several output buffers. Before the end, a block is done once its
    // input is consumed; in the last round, only when zstd reports 0 bytes left to flush.
    for (bool done = false; !done && result;) {
      ZSTD_outBuffer output{outBuf.data(), outBuf.size(), 0};
      const size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(remaining)) {
        result = Error::New(fmt::format("compress {}: {}", from, ZSTD_getErrorName(remaining)));
        break;
      }
      result = WriteAll(out, outBuf.data(), output.pos, to);
      done = last ? remaining == 0 : input.pos == input.size;
    }
  }
  ZSTD_freeCCtx(cctx);
  ::close(in);
  // close can report a delayed write error, and the caller deletes the plain copy on success, so
  // it counts as a failure here. An earlier error is kept.
  if (::close(out) != 0 && result) {
    result = ErrnoError("close", to, errno);
  }
  // A partial output is removed so that it cannot pass for a finished copy.
  if (!result) {
    ::unlink(to.c_str());
  }
  return result;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(settings) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<void> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    NEROVA_CHECK(OpenLocked());
  }
  // The limit itself is allowed: with maxBytes 100, 60 + 40 bytes stay in one file, while 84 + 42
  // rotate first.
  if (size_ > 0 && size_ + bytes.size() > settings_.maxBytes) {
    NEROVA_CHECK(RotateLocked());
  }
  NEROVA_CHECK(WriteAll(fd_, bytes.data(), bytes.size(), path_));
  size_ += bytes.size();
  return Ok();
}

// O_EXCL tells a file created here from one that was already there, which keeps its own mode. fd_
// and size_ are set only once fstat has succeeded, so after a failure fd_ is still -1 and the next
// Write tries again. Taking size_ from the file makes earlier content count towards the limit.
Result<void> RotatingFile::OpenLocked() {
  // A file this creates gets exactly kFileMode, whatever the process's umask.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kFileMode);
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    return ErrnoError("open", path_, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("stat", path_, err);
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return Ok();
}

Result<void> RotatingFile::RotateLocked() {
  const stdx::clock::WallTime now = (settings_.clock != nullptr ? *settings_.clock : stdx::clock::RealClock()).Now();
  const NameParts parts = Split(path_);
  // Two rotations in one millisecond take the next free name.
  std::string rotated;
  std::error_code ec;
  // Both names are tested because a failed compression leaves the plain one behind. A clash moves
  // the time in the name on by 1 ms, from .005 to .006.
  for (auto t = now;; t += std::chrono::milliseconds(1)) {
    rotated = (parts.dir / (parts.stem + "-" + TimeText(t) + parts.ext)).string();
    if (!fs::exists(rotated + ".zst", ec) && !fs::exists(rotated, ec)) {
      break;
    }
  }
  ::close(fd_);
  // Cleared at once, so that if reopening fails the destructor does not close a descriptor number
  // that is no longer this object's.
  fd_ = -1;
  if (::rename(path_.c_str(), rotated.c_str()) != 0) {
    const int err = errno;
    NEROVA_CHECK(OpenLocked());  // keep writing to the file that could not be moved
    return ErrnoError("rotate", path_, err);
  }
  NEROVA_CHECK(OpenLocked());
  // A failed compression keeps the plain copy: nothing logged is lost.
  if (Compress(rotated, rotated + ".zst")) {
    ::unlink(rotated.c_str());
  }
  PruneLocked(now);
  return Ok();
}

void RotatingFile::PruneLocked(stdx::clock::WallTime now) {
  const NameParts parts = Split(path_);
  const std::string prefix = parts.stem + "-";
  const std::string suffix = parts.ext + ".zst";
  std::vector<std::string> rotated;  // the time texts
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(parts.dir.empty() ? "." : parts.dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test demands some text between prefix and suffix and keeps the substr length
    // below from wrapping.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      rotated.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
  }
  // Newest first, so the index of an entry is the number of newer ones: with maxCount 2, indexes 0
  // and 1 stay and the rest go.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  // Ages are compared as text in the same format as the names. A file exactly maxAge old is kept,
  // since only smaller texts are removed.
  const std::string oldest = TimeText(now - settings_.maxAge);
  for (size_t i = 0; i < rotated.size(); ++i) {
    if (static_cast<int64_t>(i) >= settings_.maxCount || rotated[i] < oldest) {
      fs::remove(parts.dir / (prefix + rotated[i] + suffix), ec);
    }
  }
}

}  // namespace nerova::cni_plugin::utils
