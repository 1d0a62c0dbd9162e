/*
 * Answers questions about the host through readlink and stat, turning a failed call into a
 * PathError that carries errno. SystemHostFiles forwards to these functions, and SystemFiles
 * shares one instance bound to the process's environment.
 */
#include "platform/os/host_files.h"

#include "platform/os/file.h"
#include "platform/os/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace nerova::platform::os {

Result<std::string> ExecutableDir() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(kSelf, target.data(), target.size());
  if (n < 0) {
    return Error::Make<PathError>("readlink", kSelf, errno);
  }
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer may be cut short and is refused.
  if (static_cast<size_t>(n) >= target.size()) {
    return Error::Make<PathError>("readlink", kSelf, ENAMETOOLONG);
  }
  target.resize(static_cast<size_t>(n));
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    return std::string(".");
  }
  // "/tool" gives "/", where cutting at slash 0 would leave an empty string; "/opt/bin/tool" gives
  // "/opt/bin".
  return slash == 0 ? std::string("/") : target.substr(0, slash);
}

Result<FileStatus> Stat(std::string_view path) {
  const std::string name(path);
  // c_str() would end at the NUL, so "a\0b" would report on "a".
  if (name.find('\0') != std::string::npos) {
    return Error::Make<PathError>("stat", name, EINVAL);
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return Error::Make<PathError>("stat", name, errno);
  }
  return FileStatus{.isDir = S_ISDIR(st.st_mode), .permissions = static_cast<uint32_t>(st.st_mode & 07777)};
}

Result<std::string> SystemHostFiles::LookPath(std::string_view name) const { return os::LookPath(env_, name); }

const HostFiles& SystemFiles() {
  static const SystemHostFiles files(ProcessEnv());
  return files;
}

}  // namespace nerova::platform::os
