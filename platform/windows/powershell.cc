#include "platform/windows/powershell.h"

#include "platform/windows/stand_in.h"

namespace nerova::platform::windows {

os::ProcessRunner& DefaultPowershellRunner() {
  // This build has no Windows process layer: the stand-in plays powershell.exe for the whole
  // process. Never destroyed, so it stays usable during exit.
  static PowershellStandIn* const runner = new PowershellStandIn();
  return *runner;
}

}  // namespace nerova::platform::windows
