#pragma once
// platform/windows/folder_internal.h: folders of the simulated stores. Included only by
// platform/windows/*.cc.

#include "lib/std/errors/errors.h"
#include "platform/os/file.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace nerova::platform::windows::internal {

/// Creates the folder at path (mode 0755); one that already exists is fine.
inline Result<void> MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::Make<os::PathError>("mkdir", path, errno);
  }
  return Ok();
}

}  // namespace nerova::platform::windows::internal
