#pragma once
// platform/windows/stand_in.h: a stand-in for powershell.exe on machines without Windows.
//
//   PowershellStandIn ps;
//   ps.Run(ctx, kPowershellPath, {"-NoProfile", "-NonInteractive", script});
//   ps.Scripts();         // every script it was asked to run, in order
//   ps.FirewallRules();   // the Windows firewall rules after those scripts
//
// It is a strict model: it understands the firewall cmdlets this system's scripts use,
// with the parameters they pass, and answers anything else as powershell.exe answers an
// unknown command (a line on standard error and exit status 1), so scripts that drift
// from what Windows accepts fail in tests too.
//
//   Remove-NetFirewallRule -DisplayName '<name>' [-ErrorAction <action>]
//       removes every rule of that display name; none is an error unless the action is
//       SilentlyContinue (or Ignore).
//   New-NetFirewallRule -DisplayName '<name>' [-Direction Inbound|Outbound]
//       [-Profile Any|Domain|Private|Public] [-Action Allow|Block] [-LocalPort <1-65535>]
//       [-Protocol TCP|UDP|Any]
//       adds one rule; Windows allows several rules with the same display name.
//   Get-NetFirewallRule [-DisplayName '<name>']
//       prints the matching rules; none is an error as for Remove.
//
//   kComputerInfoScript (powershell.h), exactly as written
//       answers from the simulated host: the file "windows/computer-info" under the folder
//       NEROVA_SIM_ROOT names holds one line per run, in order (the last line serves every
//       later run); a line "exit N" fails the run with status N, a line "none" prints nothing,
//       any other line gives the values of the table's data row, printed as PowerShell prints
//       the table, its lines ending in CRLF (the data row is the fourth line). Without the file
//       the run fails with status 1.
//
// Statements are separated by ";" or line feeds. Names of cmdlets, parameters and
// constant values are matched without regard to case, as PowerShell does. A script that
// does not parse runs nothing.

#include "lib/std/errors/errors.h"
#include "platform/os/process.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::windows {

namespace internal {
struct Call;
}  // namespace internal

/// One rule of the modelled Windows firewall, its values in the case Windows reports them.
struct FirewallRule {
  std::string displayName;
  std::string direction = "Inbound";
  std::string profile = "Any";
  std::string action = "Allow";
  std::string protocol = "Any";
  std::optional<int> localPort;  // absent: any port

  bool operator==(const FirewallRule&) const = default;
};

/// One call of Run, as it was made.
struct Invocation {
  std::string path;
  std::vector<std::string> args;
};

/// A canned answer for the next run instead of interpreting its script.
struct ScriptedRun {
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
};

/// Safe to use from several threads.
class PowershellStandIn final : public os::ProcessRunner {
 public:
  // os::ProcessRunner
  /// Starts only kPowershellPath (anything else, or PowerShell marked absent, fails to start
  /// as a missing program does). Expects "-NoProfile", "-NonInteractive" and then the script;
  /// further arguments are joined to the script with blanks, as powershell.exe does.
  Result<os::ProcessResult> Run(const Context& ctx, const std::string& absPath,
                                const std::vector<std::string>& args) override;

  /// Every call of Run, started or not, in order.
  std::vector<Invocation> Invocations() const;
  /// The scripts of the runs that started, in order.
  std::vector<std::string> Scripts() const;
  /// The rules now in the model, in the order they were added.
  std::vector<FirewallRule> FirewallRules() const;

  /// Puts rule into the model, as if an earlier run had left it.
  void AddRuleForTest(FirewallRule rule);
  /// Makes powershell.exe missing (true) or present again (false).
  void SetAbsentForTest(bool absent);
  /// Answers the next run with run instead of interpreting its script.
  void ScriptNextRunForTest(ScriptedRun run);
  /// Makes each later run block until its context ends (then the context's error returns).
  void SetHangForTest(bool hang);

 private:
  // Both run with mu_ held.
  ScriptedRun Interpret(const std::string& script);
  ScriptedRun ComputerInfo();
  Result<void> Apply(const internal::Call& call, std::string& out);

  mutable std::mutex mu_;
  std::vector<Invocation> invocations_;       // guarded by mu_
  std::vector<std::string> scripts_;          // guarded by mu_
  std::vector<FirewallRule> rules_;           // guarded by mu_
  std::vector<ScriptedRun> scripted_;         // guarded by mu_
  bool absent_ = false;                       // guarded by mu_
  bool hang_ = false;                         // guarded by mu_
  int nextRuleId_ = 1;                        // guarded by mu_
  size_t computerInfoRuns_ = 0;               // guarded by mu_
};

}  // namespace nerova::platform::windows
