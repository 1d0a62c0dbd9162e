#pragma once
// platform/os/host_files_testing.h: an in-memory HostFiles for tests.
//
//   FakeHostFiles files;
//   files.SetExecutableDir("/opt/bin");
//   files.AddFile("/opt/bin/plugin", 0755);
//   files.Env().Set("PATH", "/usr/bin");
//   files.Stat("/opt/bin\\plugin");        // the same file: "\" is a separator here
//
// Paths are compared after every "\" is turned into "/", so a path joined the Windows way
// reaches the same entry. Set the tree up before the object is used; reading it from several
// threads afterwards is safe.

#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/os/host_files.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::os::testing {

class FakeHostFiles final : public HostFiles {
 public:
  FakeHostFiles() = default;

  /// A regular file at path with those permission bits (its folders need not be added).
  void AddFile(std::string_view path, uint32_t permissions);
  /// A folder at path.
  void AddDir(std::string_view path);
  /// What ExecutableDir answers; a PathError for readlink when never set.
  void SetExecutableDir(std::string_view dir) { executableDir_ = std::string(dir); }
  /// Makes ExecutableDir fail with err.
  void FailExecutableDir(Error err) { executableDirError_ = std::move(err); }
  /// Makes Stat of path fail with a PathError carrying errnoValue (EACCES, say).
  void FailStat(std::string_view path, int errnoValue);
  /// The environment LookPath reads PATH from and host paths depend on.
  FakeEnv& Env() const { return env_; }

  // HostFiles
  Result<std::string> ExecutableDir() const override;
  Result<FileStatus> Stat(std::string_view path) const override;
  Result<std::string> LookPath(std::string_view name) const override;
  os::Env& Environment() const override { return env_; }

 private:
  static std::string Normalize(std::string_view path);

  std::map<std::string, FileStatus, std::less<>> entries_;
  std::map<std::string, int, std::less<>> statFailures_;
  std::optional<std::string> executableDir_;
  std::optional<Error> executableDirError_;
  mutable FakeEnv env_;
};

}  // namespace nerova::platform::os::testing
