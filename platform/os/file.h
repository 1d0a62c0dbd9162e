#pragma once
// platform/os/file.h: reading whole files, with errors worded the way the system reports
// them elsewhere ("open /x/token: no such file or directory").

#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>

namespace nerova::platform::os {

/// Why a file operation failed: the operation, the path and the system's reason.
class PathError : public stdx::errors::ErrorInfo {
 public:
  PathError(std::string op, std::string path, int errnoValue)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnoValue) {}
  /// "<op> <path>: <reason>", the reason in lower case.
  std::string Message() const override;

  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  /// The errno value (ENOENT for a missing file).
  int ErrnoValue() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

/// The whole content of path. A missing or unreadable file, or a folder, is a PathError.
/// The content never appears in an error.
Result<std::string> ReadFile(std::string_view path);

/// Whether path names something that exists (any kind of file).
bool Exists(std::string_view path);

/// Replaces path's content with content, with permission bits mode (e.g. 0600), so that a
/// reader or a crash sees either the old file or the whole new one, never a part. The data
/// goes to a fresh, uniquely named temporary file in the same folder, is flushed to disk and
/// then renamed over path; on any failure the temporary file is removed and path is left as
/// it was. A writer killed part-way may leave its "<path>.tmp-XXXXXX" file behind, never a
/// partial path. The folder must exist. Errors are PathErrors; the content never appears in
/// them.
Result<void> WriteFileAtomic(std::string_view path, std::string_view content, unsigned mode);

}  // namespace nerova::platform::os
