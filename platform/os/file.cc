#include "platform/os/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nerova::platform::os {

std::string PathError::Message() const {
  std::string reason = std::strerror(errno_);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return op_ + " " + path_ + ": " + reason;
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::Make<PathError>("open", name, errno);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return Error::Make<PathError>("read", name, err);
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace {

// The folder part of path ("." when it has none), for placing the temporary file and for
// flushing the rename.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

Result<void> WriteAll(int fd, const std::string& name, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::Make<PathError>("write", name, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Makes a finished rename durable. Failing to open the folder is not worth failing the
// write for: the new content is already in place for every reader.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> WriteFileAtomic(std::string_view path, std::string_view content, unsigned mode) {
  const std::string name(path);
  if (name.empty() || name.back() == '/') {
    return Error::Make<PathError>("write", name, EISDIR);
  }
  // mkstemp picks an unused random name and creates it exclusively, so concurrent writers
  // of the same path never share a temporary file.
  std::string tmpl = name + ".tmp-XXXXXX";
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  const int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error::Make<PathError>("open", tmpl, errno);
  }
  const std::string tmp(tmpName.data());
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return fail(Error::Make<PathError>("chmod", tmp, errno));
  }
  if (auto written = WriteAll(fd, tmp, content); !written) {
    return fail(std::move(written).error());
  }
  if (::fsync(fd) != 0) {
    return fail(Error::Make<PathError>("sync", tmp, errno));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::Make<PathError>("close", tmp, err);
  }
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::Make<PathError>("rename", name, err);
  }
  SyncFolder(FolderOf(name));
  return Ok();
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace nerova::platform::os
