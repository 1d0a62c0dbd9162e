/*
 * Exercises the path from kubeconfig files and overrides to the final REST configuration, using
 * real files in a temporary folder and a fake environment. The fixture writes two overlapping
 * kubeconfigs, and its helper builds and resolves a client configuration in one call. The
 * in-cluster files are named by the fixture but not created, so the fallback stays off until a
 * test sets the service variables and writes the token. Expected error texts are compared in full,
 * so rewording a message in the loader breaks these tests.
 */
#include "platform/k8s/clientcmd/loader.h"

#include "platform/os/win_path.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nerova::platform::k8s::clientcmd {
namespace {

// The token file is given as a relative path; it is found next to this kubeconfig, not in the
// working directory.
constexpr char kFirst[] = R"(current-context: one
clusters:
- name: shared
  cluster: {server: "https://first:6443", tls-server-name: first}
contexts:
- name: one
  context: {cluster: shared, user: u}
users:
- name: u
  user: {tokenFile: token}
)";
// Defines "shared" again with another server, to show which file wins, and adds "other" and "two",
// which exist only here. Context "two" names no user, so it resolves without credentials.
constexpr char kSecond[] = R"(current-context: two
clusters:
- name: shared
  cluster: {server: "https://second:6443"}
- name: other
  cluster: {server: "https://other:6443", insecure-skip-tls-verify: true}
contexts:
- name: two
  context: {cluster: other}
)";

// Members are initialised in declaration order: fallback_ uses env_ and dir_ and must stay below
// them.
class Loader : public ::testing::Test {
 protected:
  Loader() {
    first_ = dir_.Write("a/config", kFirst).string();
    second_ = dir_.Write("b/config", kSecond).string();
    dir_.Write("a/token", "file-token-bytes");
  }

  // fallback_ is copied on each call, but the copy still points at env_, so variables a test sets
  // later are seen by the next call.
  Result<rest::RestConfig> Resolve(const ClientConfigLoader& loader, ConfigOverrides overrides = {}) {
    return NewNonInteractiveDeferredLoadingClientConfig(loader, std::move(overrides), fallback_).Resolve();
  }

  tests::TempDir dir_;
  std::string first_, second_;
  os::FakeEnv env_;
  InClusterFallback fallback_{&env_, {(dir_ / "sa/token").string(), (dir_ / "sa/ca.crt").string()}};
};

// KUBECONFIG gives the list (empty and repeated entries dropped); without it the home file.
TEST_F(Loader, DefaultRules) {
  const std::string sep(1, os::kPathListSeparator);
  // With ':' as separator the value is "/a::/b:/a": the empty second entry and the second "/a" go.
  // HOME is set as well, to show that KUBECONFIG takes priority over it.
  os::FakeEnv env{{"KUBECONFIG", "/a" + sep + sep + "/b" + sep + "/a"}, {"HOME", "/home/me"}};
  EXPECT_EQ(NewDefaultClientConfigLoadingRules(env).precedence, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(env.Unset("KUBECONFIG"));
  // USERPROFILE is not set in this environment, so the expected path is the same on Windows, where
  // HOME is the second choice.
  EXPECT_EQ(NewDefaultClientConfigLoadingRules(env).precedence, (std::vector<std::string>{"/home/me/.kube/config"}));
  EXPECT_TRUE(NewDefaultClientConfigLoadingRules(os::FakeEnv()).precedence.empty());
}

// Files of the list merge with the first definition winning, missing files are skipped,
// and the current context comes from the first file that sets one.
TEST_F(Loader, PrecedenceMergesAndSkipsMissingFiles) {
  ClientConfigLoadingRules rules;
  // The missing file stands first, so the test fails if an absent entry ends the load instead of
  // being skipped.
  rules.precedence = {(dir_ / "missing").string(), first_, second_};
  auto config = Resolve(rules);
  ASSERT_TRUE(config) << config.error();
  rest::RestConfig want;
  want.host = "https://first:6443";
  want.tlsClientConfig.serverName = "first";
  want.bearerToken = SecretString("file-token-bytes");
  want.bearerTokenFile = (dir_ / "a/token").string();
  // Comparing the whole struct also proves that nothing else was set, such as the insecure flag of
  // the second file's cluster.
  EXPECT_EQ(*config, want);

  ConfigOverrides useTwo;
  // Context "two" is defined only in the second file, so this shows that later files still add
  // names the first one lacks.
  useTwo.currentContext = "two";
  auto two = Resolve(rules, useTwo);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->host, "https://other:6443");
  EXPECT_TRUE(two->tlsClientConfig.insecure);

  ConfigOverrides master;
  master.clusterInfo.server = "https://master:443";
  auto overridden = Resolve(rules, master);
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->host, "https://master:443");
  EXPECT_EQ(overridden->tlsClientConfig.serverName, "first") << "only the server is replaced";
}

// An explicit path is the only file read, and it must exist.
TEST_F(Loader, ExplicitPath) {
  ClientConfigLoadingRules rules;
  rules.explicitPath = second_;
  rules.precedence = {first_};
  auto config = Resolve(rules);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "https://other:6443");

  // The same absent path that is skipped in precedence is an error here, and the file error comes
  // through Resolve unchanged.
  rules.explicitPath = (dir_ / "missing").string();
  auto missing = Resolve(rules);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + rules.explicitPath + ": no such file or directory");
}

// Nothing configured: the fixed error, or the in-cluster configuration when its
// environment is present; a master URL alone is a configuration.
TEST_F(Loader, EmptyConfigurationAndInClusterFallback) {
  // No paths at all: Load succeeds with an empty Config, and Resolve has to decide what that
  // means.
  ClientConfigLoadingRules none;
  auto empty = Resolve(none);
  ASSERT_FALSE(empty);
  EXPECT_NE(errors::As<EmptyConfigError>(empty.error()), nullptr);
  EXPECT_EQ(empty.error().Message(), "invalid configuration: no configuration has been provided");

  ConfigOverrides master;
  master.clusterInfo.server = "https://master:443";
  auto onlyMaster = Resolve(none, master);
  ASSERT_TRUE(onlyMaster) << onlyMaster.error();
  // Everything but the host keeps its default, since no context, cluster entry or user was looked
  // up.
  rest::RestConfig want;
  want.host = "https://master:443";
  EXPECT_EQ(*onlyMaster, want);

  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1"));
  ASSERT_TRUE(env_.Set("KUBERNETES_SERVICE_PORT", "443"));
  // The token file completes the conditions for the fallback; the CA copied next is not one of
  // them, but the in-cluster configuration needs it to succeed.
  dir_.Write("sa/token", "sa-token");
  std::filesystem::copy_file(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem", dir_ / "sa/ca.crt");
  auto inCluster = Resolve(none);
  ASSERT_TRUE(inCluster) << inCluster.error();
  EXPECT_EQ(inCluster->host, "https://10.96.0.1:443");
  EXPECT_EQ(inCluster->bearerToken.Reveal(), "sa-token");
  auto stillMaster = Resolve(none, master);
  ASSERT_TRUE(stillMaster);
  EXPECT_EQ(stillMaster->host, "https://master:443") << "an override is a configuration: no fallback";

  // The variables and the token remain, so the fallback is still chosen and then fails on the CA.
  // The error must be that failure, not EmptyConfigError.
  std::filesystem::remove(dir_ / "sa/ca.crt");
  auto badCa = Resolve(none);
  ASSERT_FALSE(badCa) << "the fallback keeps the CA rule of the in-cluster configuration";
  EXPECT_NE(errors::As<rest::CAFileError>(badCa.error()), nullptr);
}

// References to names or files that do not exist, and contradictory TLS settings, are errors.
TEST_F(Loader, ResolveErrors) {
  struct Case {
    std::string name, yaml, want;
  };
  // Each document gets past the checks that come earlier in Resolve and fails at exactly one. The
  // "user" case, for example, names no cluster: the cluster lookup is skipped and the unknown user
  // is reported before the absent server would be.
  const Case kCases[] = {
      {"context", "current-context: nope\n", "invalid configuration: context was not found for specified context: nope"},
      {"cluster", "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\n",
       "invalid configuration: cluster \"k\" was not found for context \"c\""},
      {"user", "current-context: c\ncontexts:\n- name: c\n  context: {user: u}\n",
       "invalid configuration: user \"u\" was not found for context \"c\""},
      {"server", "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n",
       "invalid configuration: no server found for cluster \"k\""},
      {"insecure with CA",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n  cluster: "
       "{server: s, insecure-skip-tls-verify: true, certificate-authority-data: Q0E=}\n",
       "invalid configuration: cluster \"k\": specifying a root certificates file with the insecure flag is not allowed"},
      {"CA file", "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n  cluster: "
       "{server: s, certificate-authority: /nonexistent/ca.crt}\n",
       "invalid configuration: unable to read certificate-authority /nonexistent/ca.crt: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientConfigLoadingRules rules;
    // The case name doubles as the file name, so names must be unique and valid as file names.
    rules.explicitPath = dir_.Write(c.name, c.yaml).string();
    auto config = Resolve(rules);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Message(), c.want);
  }
}

// Each credential and CA override replaces the kubeconfig's file and data forms; the insecure
// override drops the kubeconfig's CA, so that the two are never combined.
TEST_F(Loader, CredentialOverrides) {
  // The override files must exist, because Resolve checks their paths. Their contents are
  // placeholders, as it does not parse them.
  const std::string ca = dir_.Write("ca.crt", "ca").string();
  const std::string cert = dir_.Write("client.crt", "cert").string();
  const std::string key = dir_.Write("client.key", "key").string();
  // CA, certificate and key are given here as inline data only, so the empty data fields expected
  // below can only come from the overrides clearing them.
  const std::string config = dir_.Write("c/config", R"(current-context: x
clusters: [{name: c, cluster: {server: "https://k:6443", certificate-authority-data: Y2E=}}]
users: [{name: u, user: {token: from-file, client-certificate-data: Y2VydA==, client-key-data: a2V5}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
)").string();
  ClientConfigLoadingRules rules;
  rules.explicitPath = config;

  ConfigOverrides overrides;
  overrides.clusterInfo.certificateAuthority = ca;
  overrides.authInfo.clientCertificate = cert;
  overrides.authInfo.clientKey = key;
  overrides.authInfo.token = SecretString("override-token");
  EXPECT_FALSE(overrides.Empty());
  auto resolved = Resolve(rules, overrides);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->tlsClientConfig.caFile, ca);
  EXPECT_TRUE(resolved->tlsClientConfig.caData.empty());
  EXPECT_EQ(resolved->tlsClientConfig.certFile, cert);
  EXPECT_TRUE(resolved->tlsClientConfig.certData.empty());
  EXPECT_EQ(resolved->tlsClientConfig.keyFile, key);
  EXPECT_TRUE(resolved->tlsClientConfig.keyData.Empty());
  EXPECT_EQ(resolved->bearerToken.Reveal(), "override-token");
  // Replacing the CA must not turn verification off.
  EXPECT_FALSE(resolved->tlsClientConfig.insecure);

  ConfigOverrides insecure;
  // The kubeconfig still carries CA data. If the override did not drop it, Resolve would refuse
  // the pair, as in the "insecure with CA" case above.
  insecure.clusterInfo.insecureSkipTLSVerify = true;
  auto skipped = Resolve(rules, insecure);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_TRUE(skipped->tlsClientConfig.insecure);
  EXPECT_TRUE(skipped->tlsClientConfig.caData.empty());
  // The insecure override touches only the cluster side; the user's token stays.
  EXPECT_EQ(skipped->bearerToken.Reveal(), "from-file");
}

}  // namespace
}  // namespace nerova::platform::k8s::clientcmd
