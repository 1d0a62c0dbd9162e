#include "platform/k8s/rest/in_cluster.h"

#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nerova::platform::k8s::rest {
namespace {

constexpr char kServiceAccountToken[] = "secret-token-bytes";

class InCluster : public ::testing::Test {
 protected:
  InCluster() {
    files_.tokenFile = dir_.Write("token", kServiceAccountToken).string();
    files_.caFile = (dir_ / "ca.crt").string();
    std::filesystem::copy_file(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem", files_.caFile);
  }

  tests::TempDir dir_;
  InClusterFiles files_;
  os::FakeEnv env_{{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
};

// With the environment and both files present the configuration carries the server, the
// token, its file and the CA file, and nothing else.
TEST_F(InCluster, BuildsTheConfiguration) {
  auto config = InClusterConfig(env_, files_);
  ASSERT_TRUE(config) << config.error();
  RestConfig want;
  want.host = "https://10.96.0.1:443";
  want.bearerToken = SecretString(kServiceAccountToken);
  want.bearerTokenFile = files_.tokenFile;
  want.tlsClientConfig.caFile = files_.caFile;
  EXPECT_EQ(*config, want);
  EXPECT_TRUE(InClusterPossible(env_, files_));

  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_HOST", "fd00::1"));
  auto v6 = InClusterConfig(env_, files_);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "https://[fd00::1]:443");
}

// Either variable empty or unset is the fixed error; a missing token file is its read error.
TEST_F(InCluster, EnvironmentAndTokenErrors) {
  const char* kMessage =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
  for (const char* name : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
    SCOPED_TRACE(name);
    os::FakeEnv env{{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
    ASSERT_TRUE(env.Set(name, ""));
    auto empty = InClusterConfig(env, files_);
    ASSERT_FALSE(empty);
    EXPECT_NE(errors::As<NotInClusterError>(empty.error()), nullptr);
    EXPECT_EQ(empty.error().Message(), kMessage);
    ASSERT_TRUE(env.Unset(name));
    EXPECT_FALSE(InClusterConfig(env, files_));
    EXPECT_FALSE(InClusterPossible(env, files_));
  }
  InClusterFiles noToken = files_;
  noToken.tokenFile = (dir_ / "none").string();
  auto missing = InClusterConfig(env_, noToken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + noToken.tokenFile + ": no such file or directory");
  EXPECT_FALSE(InClusterPossible(env_, noToken));
}

// A CA file that is missing, empty or holds no certificate fails the configuration, so the
// token is never sent to a server checked against other roots; no error shows the token.
TEST_F(InCluster, BadCAFails) {
  for (const char* content : std::initializer_list<const char*>{"", "garbage\n", nullptr}) {
    SCOPED_TRACE(content ? content : "(missing)");
    std::filesystem::remove(files_.caFile);
    if (content != nullptr) {
      dir_.Write("ca.crt", content);
    }
    auto config = InClusterConfig(env_, files_);
    ASSERT_FALSE(config);
    const auto* caError = errors::As<CAFileError>(config.error());
    ASSERT_NE(caError, nullptr) << config.error();
    EXPECT_EQ(caError->Path(), files_.caFile);
    EXPECT_EQ(config.error().Message().rfind("loading the cluster CA file " + files_.caFile + ": ", 0), 0u);
    EXPECT_EQ(config.error().Message().find(kServiceAccountToken), std::string::npos);
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::rest
