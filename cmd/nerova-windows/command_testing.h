#pragma once
// cmd/nerova-windows/command_testing.h: what the executable's tests share. Test code only.

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::windowstesting {

/// The run of argv to its end; a process that could not be started fails the test.
inline tests::ProcessResult Started(const std::vector<std::string>& argv, const tests::ProcessOptions& options = {}) {
  auto run = tests::RunProcess(argv, options);
  EXPECT_TRUE(run) << run.error();
  return run ? *run : tests::ProcessResult{};
}

}  // namespace nerova::windowstesting
