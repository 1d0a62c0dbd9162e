#pragma once
// platform/windows/powershell.h: where PowerShell lives and who starts it.
//
// PowerShell is always started from its absolute path under the Windows system folder;
// neither PATH nor the current folder decides which program runs.

#include "platform/os/process.h"

#include <string>

namespace nerova::platform::windows {

/// The absolute path of Windows PowerShell 5.1 under the system folder.
inline constexpr char kPowershellPath[] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

/// The script that reads the host's Windows version, build number and hardware abstraction
/// layer as a table.
inline constexpr char kComputerInfoScript[] =
    "Get-ComputerInfo | select WindowsVersion, OsBuildNumber, OsHardwareAbstractionLayer";

/// The process-wide runner that starts kPowershellPath. This build has no Windows process
/// layer, so it is one process-wide PowershellStandIn (stand_in.h), which records the scripts
/// it is given and applies their firewall commands to its rule model; a Windows process
/// runner would take its place behind the same interface.
os::ProcessRunner& DefaultPowershellRunner();

}  // namespace nerova::platform::windows
