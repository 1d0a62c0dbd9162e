// Bounded, deterministic fuzzing of the kubeconfig reader: damaged files give a configuration
// or an error, never a crash, an escaping exception or an error that shows the token.

#include "platform/k8s/clientcmd/kubeconfig.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nerova::platform::k8s::clientcmd {
namespace {

constexpr char kSeed[] = R"(current-context: c
clusters:
- name: k
  cluster: {server: "https://k:6443", certificate-authority-data: Q0E=, insecure-skip-tls-verify: false}
users:
- name: u
  user:
    token: fuzz-secret-token
    client-key-data: S0VZ
contexts:
- name: c
  context: {cluster: k, user: u, namespace: ns}
)";

// The seed with one to four random edits drawn from YAML's syntax.
TEST(KubeconfigFuzz, DamagedFilesFailCleanly) {
  static const std::string_view kPieces[] = {":", "- ", "{", "}", "[", "]", "\n", "  ", "&a ", "*a", "!!binary ",
                                             "'", "\"", "#", "exec: {}", "\xff", std::string_view("\0", 1), "? "};
  std::mt19937_64 rng(1116);
  const std::string seed = kSeed;
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    for (uint64_t edits = 1 + rng() % 4; edits > 0; --edits) {
      const size_t at = rng() % (text.size() + 1);
      if (rng() % 2 == 0) {
        text.insert(at, kPieces[rng() % std::size(kPieces)]);
      } else {
        text.erase(at, 1 + rng() % 8);
      }
    }
    auto config = Load(text, "fuzz", "/base");
    if (!config) {
      EXPECT_EQ(config.error().Message().find("fuzz-secret-token"), std::string::npos) << config.error();
    }
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::clientcmd
