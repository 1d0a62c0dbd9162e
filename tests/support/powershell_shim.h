#pragma once
// tests/support/powershell_shim.h: a "powershell.exe" for the template daemon's commands.
//
//   tests::PowershellShim shell;                        // its own folder
//   env.Set("PATH", shell.PathFirst(env.Get("PATH")));  // found before anything else
//   RunTheDaemon();
//   EXPECT_EQ(shell.Calls(), (std::vector<std::vector<std::string>>{{"-c", "bird -p -c /x"}}));
//
// The shim refuses anything but "-c <command>" (exit 64), records its arguments, then runs the
// command with "sh -c". Knobs, read by every run: an exit status (the command is then not
// run), text on standard output and on standard error, and a pause before anything else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

class PowershellShim {
 public:
  /// The shim in a new temporary folder, removed with this object.
  PowershellShim();
  ~PowershellShim();
  PowershellShim(const PowershellShim&) = delete;
  PowershellShim& operator=(const PowershellShim&) = delete;

  /// The folder holding "powershell.exe".
  const std::filesystem::path& Dir() const { return dir_; }
  /// path with the shim's folder put first.
  std::string PathFirst(std::string_view path) const;
  /// The arguments of every run so far, oldest first.
  std::vector<std::vector<std::string>> Calls() const;

  /// Later runs exit with status without running their command; none: they run it again.
  void SetExitStatus(std::optional<int> status) const;
  /// Later runs print out and err first (empty: nothing).
  void SetOutput(std::string_view out, std::string_view err) const;
  /// Later runs wait seconds (sleep's argument) first; empty: no pause.
  void SetPause(std::string_view seconds) const;

 private:
  void SetKnob(std::string_view name, std::optional<std::string_view> value) const;

  std::filesystem::path dir_;
};

}  // namespace nerova::tests
