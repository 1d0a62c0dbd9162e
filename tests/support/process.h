#pragma once
// tests/support/process.h: runs a program to completion and captures what it prints.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/errors/errors.h"

namespace nerova::tests {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + signal number when killed by one
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdinText{};
  /// "NAME=value" entries added to (or replacing in) the test's own environment.
  std::vector<std::string> env{};
  std::string workingDir{};
  std::chrono::seconds timeout{120};
};

/// Runs argv[0] (looked up on PATH when it has no slash). An error when it cannot start or
/// runs past the timeout (it is then killed).
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// Runs protoc over proto (a file in importRoot, its only import root, as the build runs it)
/// with args before the file name and stdinText as its input.
Result<ProcessResult> RunProtoc(const std::string& protoc, const std::string& importRoot, const std::string& proto,
                                const std::vector<std::string>& args, std::string stdinText = "");

}  // namespace nerova::tests
