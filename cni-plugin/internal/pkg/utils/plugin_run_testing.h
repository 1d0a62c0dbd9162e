#pragma once
// cni-plugin/internal/pkg/utils/plugin_run_testing.h: running a plugin as the container
// runtime does, for the plugins' tests.
//
//   tests::ProcessResult run = RunPlugin({binary, "-v"}, CniEnv("ADD", {"CNI_ARGS=K=v"}), conf);

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::utils {

/// The variables of a command that has all it needs, then extra (a later entry wins).
inline std::vector<std::string> CniEnv(std::string_view command, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"CNI_COMMAND=" + std::string(command), "CNI_CONTAINERID=c1",
                                  "CNI_NETNS=/var/run/netns/c1", "CNI_IFNAME=eth0", "CNI_PATH=/opt/cni/bin",
                                  "CNI_ARGS="};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

/// Runs argv with env added to the test's environment and stdinText on its standard input;
/// a start failure fails the test.
inline tests::ProcessResult RunPlugin(std::vector<std::string> argv, std::vector<std::string> env,
                                      std::string stdinText) {
  auto run = tests::RunProcess(argv, {.stdinText = std::move(stdinText), .env = std::move(env)});
  EXPECT_TRUE(run) << run.error();
  return run ? *run : tests::ProcessResult{};
}

/// A kubeconfig in dir naming server, with no credentials.
inline std::string WriteKubeconfig(const tests::TempDir& dir, const std::string& server) {
  return dir
      .Write("kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server +
                               "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n"
                               "  user: {}\ncurrent-context: x\n")
      .string();
}

}  // namespace nerova::cni_plugin::utils
