/*
 * Checks the kubeconfig reader through its public functions: what a full file decodes to, the
 * exact wording of errors, how two configurations merge and where a file's relative paths point.
 * Most inputs are strings handed to Load with a made-up base folder, so no files are needed; only
 * the last test writes one to a temporary folder. The error cases share one token constant, so a
 * single search can show that no message repeats it.
 */
#include "platform/k8s/clientcmd/kubeconfig.h"

#include "lib/std/hash/encoding.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace nerova::platform::k8s::clientcmd {
namespace {

// The hyphen at index 10 matters: it is outside the standard base64 alphabet, so decoding this
// text as key data fails at byte 10, the position the base64 case expects.
constexpr char kToken[] = "kubeconfig-token-bytes";

// The values cover the different path forms (relative, climbing with two dots, absolute) and both
// plain and base64 fields. The keys extensions, preferences, apiVersion and kind are there to show
// that they cause no error.
const std::string kYaml = std::string(R"(apiVersion: v1
kind: Config
preferences: {}
current-context: dev
clusters:
- name: prod
  cluster:
    server: https://prod.example:6443
    certificate-authority: certs/ca.crt
    tls-server-name: api.prod
    extensions: []
- name: dev
  cluster:
    server: https://[fd00::1]:6443
    certificate-authority-data: )") + stdx::hash::Base64Encode("CA PEM") + R"(
    insecure-skip-tls-verify: false
users:
- name: alice
  user:
    token: )" + kToken + R"(
    tokenFile: ../tokens/alice
    client-certificate: /abs/alice.crt
    client-key-data: )" + stdx::hash::Base64Encode("KEY PEM") + R"(
contexts:
- name: dev
  context:
    cluster: dev
    user: alice
    namespace: kube-system
)";

// Every supported field is read, data fields are decoded and relative paths are resolved
// against the kubeconfig's folder; the JSON form reads the same.
TEST(Kubeconfig, ReadsSupportedFields) {
  auto config = Load(kYaml, "kubeconfig", "/home/me/.kube");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->currentContext, "dev");
  // The initializers follow the field order of Cluster, so reordering that struct changes what
  // these lines mean. The empty strings and false stand for keys the YAML leaves out.
  const Cluster prod{"https://prod.example:6443", "/home/me/.kube/certs/ca.crt", "", false, "api.prod"};
  const Cluster dev{"https://[fd00::1]:6443", "", "CA PEM", false, ""};
  EXPECT_EQ(config->clusters, (std::map<std::string, Cluster>{{"prod", prod}, {"dev", dev}}));
  ASSERT_EQ(config->authInfos.count("alice"), 1u);
  const AuthInfo& alice = config->authInfos.at("alice");
  EXPECT_EQ(alice.token.Reveal(), kToken);
  EXPECT_EQ(alice.tokenFile, "/home/me/tokens/alice");
  EXPECT_EQ(alice.clientCertificate, "/abs/alice.crt");
  EXPECT_EQ(alice.clientKeyData.Reveal(), "KEY PEM");
  EXPECT_EQ(config->contexts.at("dev"), (ContextInfo{"dev", "alice", "kube-system"}));

  // JSON goes through the same YAML parser. This context has no user or namespace, which shows
  // that absent fields are accepted.
  const std::string json = R"({"current-context":"c","clusters":[{"name":"k","cluster":{"server":"https://k",
      "insecure-skip-tls-verify":true}}],"contexts":[{"name":"c","context":{"cluster":"k"}}]})";
  auto fromJson = Load(json, "kubeconfig.json", "");
  ASSERT_TRUE(fromJson) << fromJson.error();
  EXPECT_TRUE(fromJson->clusters.at("k").insecureSkipTLSVerify);
  EXPECT_EQ(fromJson->contexts.at("c").cluster, "k");

  auto empty = Load("", "empty", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->Empty());
}

// Bad input is an error naming the input and the field; no error shows a field's value.
TEST(Kubeconfig, ErrorsNameTheField) {
  struct Case {
    std::string name, text, want;
  };
  const std::string user = std::string("users:\n- name: u\n  user:\n    token: ") + kToken + "\n";
  const Case kCases[] = {
      {"exec", user + "    exec: {command: get-token}\n", "cfg: users[0].user.exec: is not supported by this client"},
      {"auth-provider", user + "    auth-provider: {name: x}\n", "cfg: users[0].user.auth-provider: is not supported by this client"},
      {"password", user + "    password: " + kToken + "\n", "cfg: users[0].user.password: is not supported by this client"},
      {"proxy", "clusters:\n- name: c\n  cluster:\n    proxy-url: http://p\n", "cfg: clusters[0].cluster.proxy-url: is not supported by this client"},
      {"base64", user + "    client-key-data: '" + std::string(kToken) + "!'\n",
       "cfg: users[0].user.client-key-data: illegal base64 data at input byte 10"},
      {"duplicate", "contexts:\n- name: a\n- name: a\n", "cfg: contexts[1].name: duplicate name \"a\""},
      {"nameless", "clusters:\n- cluster: {server: x}\n", "cfg: clusters[0].name: must not be empty"},
      {"not a list", "clusters: {a: b}\n", "cfg: clusters: must be a list"},
      {"bool", "clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: maybe}\n",
       "cfg: clusters[0].cluster.insecure-skip-tls-verify: must be true or false"},
      {"server type", "clusters:\n- name: c\n  cluster: {server: [a]}\n", "cfg: clusters[0].cluster.server: must be a text"},
      {"top level", "- a\n", "cfg: must be a mapping"},
      {"yaml", user + "  - : : [\n", "cfg: not valid YAML at line 5"},
  };
  // The base folder is empty since no case here depends on path resolution.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = Load(c.text, "cfg", "");
    ASSERT_FALSE(config);
    // Only the beginning is compared, so the YAML case can fix the line number while leaving the
    // column and the parser's own wording open.
    EXPECT_EQ(config.error().Message().substr(0, c.want.size()), c.want) << config.error();
    // This has force where the text holds the token, as in the password case, where the refused
    // value is the token itself.
    EXPECT_EQ(config.error().Message().find(kToken), std::string::npos) << config.error();
  }
}

// Merging keeps what the earlier configuration defined and its current context.
TEST(Kubeconfig, MergeFirstDefinitionWins) {
  // Both configurations define a with different servers, and only the second defines b, so keeping
  // and adding are both exercised.
  Config first;
  first.clusters["a"].server = "https://first";
  Config second;
  second.clusters["a"].server = "https://second";
  second.clusters["b"].server = "https://b";
  second.currentContext = "from-second";
  Merge(first, second);
  EXPECT_EQ(first.clusters.at("a").server, "https://first");
  EXPECT_EQ(first.clusters.at("b").server, "https://b");
  EXPECT_EQ(first.currentContext, "from-second") << "taken when the first has none";
  // By now first has taken its current context from second, so a further merge must leave it
  // alone.
  Config third;
  third.currentContext = "from-third";
  Merge(first, third);
  EXPECT_EQ(first.currentContext, "from-second");
}

// A file's relative paths resolve against its own folder.
TEST(Kubeconfig, LoadFromFileResolvesAgainstItsFolder) {
  tests::TempDir dir;
  // The leading ./ checks normalization as well: the expected path has no dot segment left in it.
  // The bare name t checks that a path without any folder is resolved too.
  const std::string path =
      dir.Write("sub/config", "users:\n- name: u\n  user: {client-key: ./keys/u.key, tokenFile: t}\n").string();
  auto config = LoadFromFile(path);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->authInfos.at("u").clientKey, (dir / "sub/keys/u.key").string());
  EXPECT_EQ(config->authInfos.at("u").tokenFile, (dir / "sub/t").string());
}

}  // namespace
}  // namespace nerova::platform::k8s::clientcmd
