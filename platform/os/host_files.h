#pragma once
// platform/os/host_files.h: what finding a program or a file needs of the host, behind one
// interface so that tests give each case its own file tree.
//
//   FileStatus        whether a path is a folder, and its permission bits
//   HostFiles         the running executable's folder, file status and the PATH look-up
//   SystemHostFiles   the real ones, with PATH read from an Env
//   ExecutableDir     the folder that holds the running executable
//   Stat              the status of a path, symbolic links followed
//
//   const HostFiles& files = SystemFiles();
//   NEROVA_TRY(std::string dir, files.ExecutableDir());          // "/usr/local/bin"
//   auto status = files.Stat(dir + "/nerova-windows");
//   if (status && !status->isDir && (status->permissions & 0111) != 0) { ... }
//
// Stat failures are PathErrors ("stat <path>: no such file or directory"); a missing path is
// told apart by errnoValue() == ENOENT.

#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::os {

/// What Stat tells of a path.
struct FileStatus {
  bool isDir = false;
  /// The permission bits (with set-user-ID, set-group-ID and sticky), e.g. 0755.
  uint32_t permissions = 0;

  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

/// The folder of the running executable, from the link the kernel keeps for it; a PathError
/// when it cannot be read.
Result<std::string> ExecutableDir();

/// The status of path, following symbolic links; a PathError on failure.
Result<FileStatus> Stat(std::string_view path);

/// The host facilities that find files and programs. Implementations are safe to use from
/// several threads.
class HostFiles {
 public:
  virtual ~HostFiles() = default;
  /// The folder that holds the running executable.
  virtual Result<std::string> ExecutableDir() const = 0;
  /// The status of path; a PathError whose errnoValue() is ENOENT when nothing is there.
  virtual Result<FileStatus> Stat(std::string_view path) const = 0;
  /// The program name on the executable search path (LookPath's rules).
  virtual Result<std::string> LookPath(std::string_view name) const = 0;
  /// The environment the host's paths depend on.
  virtual Env& Environment() const = 0;
};

/// The real file system, with PATH read from env. env must outlive the object.
class SystemHostFiles final : public HostFiles {
 public:
  explicit SystemHostFiles(Env& env) : env_(env) {}

  // HostFiles
  Result<std::string> ExecutableDir() const override { return os::ExecutableDir(); }
  Result<FileStatus> Stat(std::string_view path) const override { return os::Stat(path); }
  Result<std::string> LookPath(std::string_view name) const override;
  Env& Environment() const override { return env_; }

 private:
  Env& env_;
};

/// The real file system with the process's environment.
const HostFiles& SystemFiles();

}  // namespace nerova::platform::os
