/*
 * Runs test code on a short-lived thread that has moved itself into a new network namespace.
 * InNetNamespace brings loopback up, runs the caller's commands one after another through
 * RunChecked, and reaches the body only when each of them succeeded. The caller blocks in join
 * until the thread ends, so what the lambda captures by reference stays valid throughout.
 */
#include "tests/support/net_namespace.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace nerova::tests {
namespace {

bool HaveIp() { return access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0 || access("/usr/bin/ip", X_OK) == 0; }

// Runs one command; its failure is a test failure. True when it succeeded.
bool RunChecked(const std::vector<std::string>& argv) {
  auto run = RunProcess(argv, {.timeout = std::chrono::seconds(30)});
  std::string line;
  for (const std::string& word : argv) {
    line += (line.empty() ? "" : " ") + word;
  }
  if (!run) {
    ADD_FAILURE() << line << ": " << run.error();
    return false;
  }
  if (run->exitCode != 0) {
    ADD_FAILURE() << line << " ended with " << run->exitCode << ": " << run->err;
    return false;
  }
  return true;
}

}  // namespace

bool NetNamespacesAvailable() {
  if (geteuid() != 0 || !HaveIp()) {
    return false;
  }
  bool made = false;
  // The trial unshare needs a thread of its own: it moves the thread that calls it, and a later
  // test on that thread would find itself without the host's links.
  std::thread probe([&] { made = unshare(CLONE_NEWNET) == 0; });
  probe.join();
  return made;
}

void InNetNamespace(const std::vector<std::vector<std::string>>& commands, const std::function<void()>& body) {
  std::thread inside([&] {
    // A network namespace of this thread alone: the process's other threads keep theirs.
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    if (!RunChecked({"ip", "link", "set", "lo", "up"})) {
      return;
    }
    for (const auto& command : commands) {
      if (!RunChecked(command)) {
        return;
      }
    }
    body();
  });
  inside.join();
}

}  // namespace nerova::tests
