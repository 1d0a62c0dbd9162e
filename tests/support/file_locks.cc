/*
 * Reads the kernel's lock table and polls a condition, so that a test can act once another process
 * is really blocked.
 */
#include "tests/support/file_locks.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace nerova::tests {

bool SomeoneWaitsOnLock(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The colon and the space bound the number: inode 42 gives ":42 ", which does not match a line
  // holding ":1421 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Asked once more after the loop, so a condition met during the last sleep still counts; done
  // may therefore run again after it held.
  return done();
}

}  // namespace nerova::tests
