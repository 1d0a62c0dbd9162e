/*
 * Checks a configuration text by handing it to the daemon and judging the exit code alone:
 * anything printed along with exit 0 is dropped.
 */
#include "tests/support/bird_config.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>

namespace nerova::tests {
namespace {

// Debian installs the daemons in /usr/sbin, which a test's PATH may leave out.
std::string Daemon(int ipVersion) {
  const std::string name = ipVersion == 6 ? "bird6" : "bird";
  const std::filesystem::path sbin = std::filesystem::path("/usr/sbin") / name;
  return std::filesystem::exists(sbin) ? sbin.string() : name;
}

}  // namespace

// Looks only in /usr/sbin, whereas Daemon falls back to the bare name, so a bird that is elsewhere
// on PATH counts as not installed.
bool BirdAvailable() {
  return std::filesystem::exists("/usr/sbin/bird") && std::filesystem::exists("/usr/sbin/bird6");
}

Result<void> CheckBirdConfig(std::string_view config, int ipVersion) {
  TempDir dir;
  const std::filesystem::path file = dir.Write("bird.cfg", config);
  NEROVA_TRY(ProcessResult r, RunProcess({Daemon(ipVersion), "-p", "-c", file.string()}, {.timeout = std::chrono::seconds(30)}));
  if (r.exitCode != 0) {
    return Error::New("bird refused the configuration (exit " + std::to_string(r.exitCode) + "): " + r.err + r.out);
  }
  return {};
}

}  // namespace nerova::tests
