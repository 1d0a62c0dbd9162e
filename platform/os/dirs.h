#pragma once
// platform/os/dirs.h: folders and ownership.
//
//   MkdirAll   a folder with every missing parent
//   Remove     one file or empty folder
//   Chown      the owner of a path, which Windows does not change: it always fails
//
//   NEROVA_CHECK(MkdirAll("/var/lib/nerova/", 0700));
//
// Failures are PathErrors naming the operation and the path ("mkdir /x: permission denied"),
// except Chown's.

#include "lib/std/errors/errors.h"

#include <string_view>

namespace nerova::platform::os {

/// Creates path and each missing folder above it with permission bits mode (less the umask);
/// a path that already is a folder succeeds, one that is a file fails (ENOTDIR or EEXIST).
Result<void> MkdirAll(std::string_view path, unsigned mode);

/// Removes the file, or the empty folder, at path.
Result<void> Remove(std::string_view path);

/// Gives path to the user uid and the group gid (-1 keeps either). Windows has no such change,
/// and this layer behaves as Windows does: every call fails with
/// "chown <path>: not supported by windows" and nothing changes.
Result<void> Chown(std::string_view path, int uid, int gid);

}  // namespace nerova::platform::os
