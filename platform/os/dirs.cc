/*
 * Makes folder chains, removes single entries and refuses changes of owner. MkdirAll calls itself
 * on the parent path until it meets a folder that exists, then creates the levels on the way back.
 */
#include "platform/os/dirs.h"

#include "platform/os/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nerova::platform::os {

Result<void> MkdirAll(std::string_view path, unsigned mode) {
  const std::string name(path);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (::stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Error::Make<PathError>("mkdir", name, ENOTDIR);
  }
  // The parents first, from the longest prefix that ends before a separator.
  size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') {
    --end;
  }
  // For "a/b/c/" end is 5 and cut is 3, so the parent is "a/b". "/x" gives cut 0 and "x" gives
  // npos; neither has a parent to make.
  const size_t cut = name.find_last_of('/', end == 0 ? 0 : end - 1);
  if (cut != std::string::npos && cut > 0) {
    NEROVA_CHECK(MkdirAll(std::string_view(name).substr(0, cut), mode));
  }
  if (::mkdir(name.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Made meanwhile by another process: fine when it is a folder.
    if (err == EEXIST && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Error::Make<PathError>("mkdir", name, err);
  }
  return Ok();
}

Result<void> Remove(std::string_view path) {
  const std::string name(path);
  if (::unlink(name.c_str()) == 0) {
    return Ok();
  }
  const int err = errno;
  // unlink refuses a folder with EISDIR on Linux and EPERM under POSIX, so only these two lead to
  // rmdir.
  if ((err == EISDIR || err == EPERM) && ::rmdir(name.c_str()) == 0) {
    return Ok();
  }
  return Error::Make<PathError>("remove", name, err);
}

Result<void> Chown(std::string_view path, int /*uid*/, int /*gid*/) {
  return Error::New("chown " + std::string(path) + ": not supported by windows");
}

}  // namespace nerova::platform::os
