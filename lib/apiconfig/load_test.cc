// The configuration from documents, files and environments, its defaults, and what reaches
// error texts and log lines.

#include "lib/apiconfig/load.h"

#include "lib/apiconfig/load_internal.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/json.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nerova::apiconfig {
namespace {

using platform::os::FakeEnv;

constexpr std::string_view kHeader = "apiVersion: nerova.dev/v3\nkind: NerovaAPIConfig\n";
constexpr std::string_view kParseFailure = "failed to parse config as YAML/JSON: ";

std::string Doc(std::string_view spec) { return std::string(kHeader) + "spec:\n" + std::string(spec); }

// A spec built from the zero one by edit.
NerovaAPIConfigSpec Spec(const std::function<void(NerovaAPIConfigSpec&)>& edit) {
  NerovaAPIConfigSpec spec;
  edit(spec);
  return spec;
}

struct DocCase {
  std::string name;
  std::string text;
  NerovaAPIConfigSpec spec;  // expected when error is empty
  std::string error;
};

// Documents in YAML and JSON, each giving a record or the exact error.
TEST(LoadClientConfigFromBytes, DecodesStrictly) {
  const DocCase cases[] = {
      {"empty document", "", {}, "invalid config file: unknown APIVersion ''"},
      {"comments only", "# nothing\n", {}, "invalid config file: unknown APIVersion ''"},
      {"json, type only",
       R"({"apiVersion":"nerova.dev/v3","kind":"NerovaAPIConfig","spec":{"datastoreType":"etcdv3"}})",
       Spec([](auto& s) { s.datastoreType = "etcdv3"; }), ""},
      {"json indented with tabs, with escapes",
       "{\n\t\"apiVersion\": \"nerova.dev/v3\",\n\t\"kind\": \"NerovaAPIConfig\",\n\t\"spec\": {\n\t\t"
       "\"k8sAPIEndpoint\": \"https:\\/\\/api\\u00e9\",\n\t\t\"k8sClientQPS\": 1e1,\n\t\t\"usePodCIDR\": true\n\t}\n}\n",
       Spec([](auto& s) {
         s.kubeConfig.k8sAPIEndpoint = "https://api\u00e9";
         s.kubeConfig.k8sClientQPS = 10;
         s.kubeConfig.k8sUsePodCIDR = true;
       }),
       ""},
      {"json, unknown key in spec",
       R"({"apiVersion":"nerova.dev/v3","kind":"NerovaAPIConfig","spec":{"datastoreType":"etcdv3","foo":1}})", {},
       std::string(kParseFailure) + "line 1, column 89: unknown field \"foo\""},
      {"json, repeated key",
       R"({"apiVersion":"nerova.dev/v3","kind":"NerovaAPIConfig","kind":"NerovaAPIConfig"})", {},
       std::string(kParseFailure) + "line 1, column 56: key \"kind\" is repeated"},
      {"version in another case", "apiVersion: Nerova.dev/v3\nkind: NerovaAPIConfig\n", {},
       "invalid config file: unknown APIVersion 'Nerova.dev/v3'"},
      {"version before kind", "apiVersion: v3\nkind: nerovaapiconfig\n", {},
       "invalid config file: unknown APIVersion 'v3'"},
      {"kind in lower case", "apiVersion: nerova.dev/v3\nkind: nerovaAPIConfig\n", {},
       "invalid config file: expected kind 'NerovaAPIConfig', got 'nerovaAPIConfig'"},
      {"every setting",
       Doc("  datastoreType: etcdv3\n  etcdEndpoints: https://a:2379,https://b:2379\n  etcdDiscoverySrv: example.com\n"
           "  etcdUsername: yes\n  etcdPassword: 0123\n  etcdKeyFile: /k\n  etcdCertFile: /c\n  etcdCACertFile: /ca\n"
           "  etcdKey: KEY\n  etcdCert: CERT\n  etcdCACert: CA\n  kubeconfig: /kc\n  k8sAPIEndpoint: https://api\n"
           "  k8sKeyFile: /kk\n  k8sCertFile: /kcrt\n  k8sCAFile: /kca\n  k8sAPIToken: TOKEN\n"
           "  k8sInsecureSkipTLSVerify: true\n  k8sDisableNodePoll: True\n  usePodCIDR: yes\n"
           "  kubeconfigInline: 'apiVersion: v1'\n  k8sClientQPS: 2.5\n  k8sClientBurst: 0x10\n"
           "  k8sCurrentContext: ctx\n  nerovaAPIGroup: crd.nerova.dev/v1\n"),
       Spec([](auto& s) {
         s.datastoreType = "etcdv3";
         s.etcdConfig = {"https://a:2379,https://b:2379", "example.com", "yes", SecretString("0123"), "/k", "/c",
                         "/ca", SecretString("KEY"), "CERT", "CA"};
         s.kubeConfig = {"/kc", "https://api", "/kk", "/kcrt", "/kca", SecretString("TOKEN"), true, true, true,
                         SecretString("apiVersion: v1"), 2.5f, 16, "ctx"};
         s.nerovaAPIGroup = "crd.nerova.dev/v1";
       }),
       ""},
      {"metadata accepted", std::string(kHeader) + "metadata:\n  name: x\n  labels: {a: 1}\nspec: {etcdEndpoints: e}\n",
       Spec([](auto& s) {
         s.datastoreType = "etcdv3";
         s.etcdConfig.etcdEndpoints = "e";
       }),
       ""},
      {"unknown key in metadata", std::string(kHeader) + "metadata:\n  nmae: x\n", {},
       std::string(kParseFailure) + "line 4, column 3: unknown field \"nmae\""},
      {"key in another case", Doc("  DatastoreType: etcdv3\n"), {},
       std::string(kParseFailure) + "line 4, column 3: unknown field \"DatastoreType\""},
      {"repeated key in spec", Doc("  datastoreType: etcdv3\n  etcdPassword: a\n  datastoreType: kubernetes\n"), {},
       std::string(kParseFailure) + "line 6, column 3: key \"datastoreType\" is repeated"},
      {"key repeated through an alias", Doc("  &k datastoreType: etcdv3\n  *k : kubernetes\n"), {},
       std::string(kParseFailure) + "line 4, column 3: key \"datastoreType\" is repeated"},
      {"label repeated through an alias",
       std::string(kHeader) + "metadata:\n  labels:\n    &k a: x\n    *k : y\n", {},
       std::string(kParseFailure) + "line 5, column 5: key \"a\" is repeated"},
      {"repeated spec", Doc("  datastoreType: etcdv3\n") + "spec: {}\n", {},
       std::string(kParseFailure) + "line 5, column 1: key \"spec\" is repeated"},
      {"bool from a quoted text", Doc("  usePodCIDR: \"true\"\n"), {},
       std::string(kParseFailure) +
           "json: cannot unmarshal string into Go struct field NerovaAPIConfigSpec.spec.usePodCIDR of type bool"},
      {"integer from a word", Doc("  k8sClientBurst: many\n"), {},
       std::string(kParseFailure) +
           "json: cannot unmarshal string into Go struct field NerovaAPIConfigSpec.spec.k8sClientBurst of type int64"},
      {"integer from a fraction", Doc("  k8sClientBurst: 1.5\n"), {},
       std::string(kParseFailure) + "json: cannot unmarshal number 1.5 into Go struct field "
                                    "NerovaAPIConfigSpec.spec.k8sClientBurst of type int64"},
      {"text from a map", Doc("  etcdPassword: {a: b}\n"), {},
       std::string(kParseFailure) +
           "json: cannot unmarshal object into Go struct field NerovaAPIConfigSpec.spec.etcdPassword of type string"},
      {"type keeps its case", Doc("  datastoreType: Kubernetes\n"), Spec([](auto& s) { s.datastoreType = "Kubernetes"; }),
       ""},
      {"not a map", "- a\n- b\n", {},
       std::string(kParseFailure) + "json: cannot unmarshal array into Go value of type NerovaAPIConfig"},
      {"bad YAML", Doc("  etcdEndpoints: [a\n"), {}, std::string(kParseFailure) + "yaml: line 5, column 1: end of sequence flow not found"},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadClientConfigFromBytes(c.text, FakeEnv{});
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->typeMeta.apiVersion, "nerova.dev/v3");
    EXPECT_EQ(config->typeMeta.kind, "NerovaAPIConfig");
    NerovaAPIConfigSpec expected = c.spec;
    if (expected.datastoreType.empty()) {
      expected.datastoreType = "kubernetes";
    }
    EXPECT_EQ(config->spec, expected);
  }
}

// Aliases that expand without bound fail with an error instead of exhausting memory.
TEST(LoadClientConfigFromBytes, BoundsAliasExpansion) {
  // Nine levels of ten aliases each: 10^9 nodes once expanded, in a field that takes any JSON.
  std::string list = "&a0 [a, a, a, a, a, a, a, a, a, a]";
  for (int i = 1; i < 9; ++i) {
    list += ", &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      list += (j == 0 ? "*a" : ", *a") + std::to_string(i - 1);
    }
    list += "]";
  }
  const std::string text = std::string(kHeader) + "metadata:\n  managedFields: [" + list + "]\n";
  auto config = LoadClientConfigFromBytes(text, FakeEnv{});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(),
            "failed to parse config as YAML/JSON: the document is too large once its aliases are expanded");
}

// A file is read whole; what goes wrong is reported with its path, and the environment is not read.
TEST(LoadClientConfig, LoadsFilesAndIgnoresTheEnvironment) {
  tests::TempDir dir;
  const std::string good = dir.Write("good.yaml", Doc("  etcdEndpoints: https://e:2379\n")).string();
  const std::string empty = dir.Write("empty.yaml", "").string();
  const std::string bad = dir.Write("bad.json", R"({"apiVersion":"nerova.dev/v3","spec":{"foo":1}})").string();
  const std::string missing = (dir.Path() / "missing.yaml").string();
  const FakeEnv env{{"NEROVA_DATASTORE_TYPE", "kubernetes"}, {"KUBECONFIG", "/from/env"}, {"ETCD_USERNAME", "u"}};

  auto config = LoadClientConfig(good, env);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->spec, Spec([](auto& s) {
              s.datastoreType = "etcdv3";
              s.etcdConfig.etcdEndpoints = "https://e:2379";
            }));

  // KUBECONFIG in the environment does not fill a file's empty kubeconfig.
  const std::string kube = dir.Write("kube.yaml", Doc("  datastoreType: kubernetes\n")).string();
  auto kubeConfig = LoadClientConfig(kube, env);
  ASSERT_TRUE(kubeConfig) << kubeConfig.error();
  EXPECT_EQ(kubeConfig->spec, Spec([](auto& s) { s.datastoreType = "kubernetes"; }));

  auto none = LoadClientConfig(missing, env);
  ASSERT_FALSE(none);
  ASSERT_NE(errors::As<platform::os::PathError>(none.error()), nullptr);
  EXPECT_EQ(none.error().Message(), "open " + missing + ": no such file or directory");

  auto blank = LoadClientConfigFromFile(empty, env);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "syntax error in " + empty + ": invalid config file: unknown APIVersion ''");

  auto broken = LoadClientConfig(bad, env);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "syntax error in " + bad + ": failed to parse config as YAML/JSON: line 1, column 39: unknown field \"foo\"");
}

struct EnvCase {
  std::string name;
  FakeEnv env;
  NerovaAPIConfigSpec spec;  // expected when error is empty
  std::string error;
};

// Each setting from NEROVA_<NAME>, else <NAME>; set-but-empty counts as set.
TEST(LoadClientConfigFromEnvironment, ReadsPrefixedThenBareNames) {
  const std::string envFailure = "failed to load config from env vars: ";
  const EnvCase cases[] = {
      {"nothing set", FakeEnv{}, {}, ""},
      {"bare etcd endpoints", FakeEnv{{"ETCD_ENDPOINTS", "http://e:2379"}},
       Spec([](auto& s) {
         s.datastoreType = "etcdv3";
         s.etcdConfig.etcdEndpoints = "http://e:2379";
       }),
       ""},
      {"prefixed etcd endpoints", FakeEnv{{"NEROVA_ETCD_ENDPOINTS", "http://e:2379"}},
       Spec([](auto& s) {
         s.datastoreType = "etcdv3";
         s.etcdConfig.etcdEndpoints = "http://e:2379";
       }),
       ""},
      {"prefixed wins", FakeEnv{{"NEROVA_DATASTORE_TYPE", "etcdv3"}, {"DATASTORE_TYPE", "kubernetes"}},
       Spec([](auto& s) { s.datastoreType = "etcdv3"; }), ""},
      {"prefixed empty hides bare", FakeEnv{{"NEROVA_DATASTORE_TYPE", ""}, {"DATASTORE_TYPE", "etcdv3"}}, {}, ""},
      {"bare kubeconfig", FakeEnv{{"KUBECONFIG", "/a:/b"}},
       Spec([](auto& s) { s.kubeConfig.kubeconfig = "/a:/b"; }), ""},
      {"prefixed empty kubeconfig", FakeEnv{{"NEROVA_KUBECONFIG", ""}, {"KUBECONFIG", "/a"}}, {}, ""},
      {"api group, both spellings", FakeEnv{{"NEROVA_NEROVA_API_GROUP", "x/v1"}, {"NEROVA_API_GROUP", "y/v1"}},
       Spec([](auto& s) { s.nerovaAPIGroup = "x/v1"; }), ""},
      {"api group, bare", FakeEnv{{"NEROVA_API_GROUP", "y/v1"}}, Spec([](auto& s) { s.nerovaAPIGroup = "y/v1"; }),
       ""},
      {"typed values",
       FakeEnv{{"USE_POD_CIDR", "TRUE"}, {"NEROVA_K8S_DISABLE_NODE_POLL", "1"}, {"K8S_INSECURE_SKIP_TLS_VERIFY", "f"},
               {"K8S_CLIENT_QPS", "2.5"}, {"NEROVA_K8S_CLIENT_BURST", "0x10"}},
       Spec([](auto& s) {
         s.kubeConfig.k8sUsePodCIDR = true;
         s.kubeConfig.k8sDisableNodePoll = true;
         s.kubeConfig.k8sClientQPS = 2.5f;
         s.kubeConfig.k8sClientBurst = 16;
       }),
       ""},
      {"empty typed values", FakeEnv{{"USE_POD_CIDR", ""}, {"K8S_CLIENT_QPS", ""}, {"K8S_CLIENT_BURST", ""}}, {}, ""},
      {"file-only settings are not read",
       FakeEnv{{"NEROVA_ETCD_KEY", "k"}, {"ETCD_CERT", "c"}, {"K8S_API_TOKEN", "t"}, {"NEROVA_KUBECONFIG_INLINE", "i"}},
       {}, ""},
      {"bad bool", FakeEnv{{"NEROVA_USE_POD_CIDR", "yes"}}, {},
       envFailure + "NEROVA_USE_POD_CIDR (setting K8sUsePodCIDR): cannot convert \"yes\" to bool: "
                    "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"bad float from the bare name", FakeEnv{{"K8S_CLIENT_QPS", "abc"}}, {},
       envFailure + "NEROVA_K8S_CLIENT_QPS (setting K8sClientQPS): cannot convert \"abc\" to float32: "
                    "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"float out of range", FakeEnv{{"K8S_CLIENT_QPS", "1e39"}}, {},
       envFailure + "NEROVA_K8S_CLIENT_QPS (setting K8sClientQPS): cannot convert \"1e39\" to float32: "
                    "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"integer with separators", FakeEnv{{"K8S_CLIENT_BURST", "1_000"}}, {},
       envFailure + "NEROVA_K8S_CLIENT_BURST (setting K8sClientBurst): cannot convert \"1_000\" to int: "
                    "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadClientConfigFromEnvironment(c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), c.error);
      EXPECT_NE(errors::As<stdx::gofmt::NumError>(config.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->typeMeta.apiVersion, "nerova.dev/v3");
    EXPECT_EQ(config->typeMeta.kind, "NerovaAPIConfig");
    NerovaAPIConfigSpec expected = c.spec;
    if (expected.datastoreType.empty()) {
      expected.datastoreType = "kubernetes";
    }
    EXPECT_EQ(config->spec, expected);
  }
  // An empty path reads the environment.
  auto fromPath = LoadClientConfig("", FakeEnv{{"ETCD_ENDPOINTS", "http://e:2379"}});
  ASSERT_TRUE(fromPath) << fromPath.error();
  EXPECT_EQ(fromPath->spec.datastoreType, "etcdv3");
}

// The default kubeconfig is $HOME/.kube/config, taken only when it exists and nothing else is set.
TEST(ApplyConfigDefaults, FindsTheDefaultKubeconfig) {
  tests::TempDir withConfig;
  const std::string path = withConfig.Write(".kube/config", "apiVersion: v1\n").string();
  tests::TempDir without;

  struct Case {
    std::string name;
    NerovaAPIConfigSpec spec;
    FakeEnv env;
    std::string kubeconfig;
  };
  const Case cases[] = {
      {"found", {}, FakeEnv{{"HOME", withConfig.Path().string()}}, path},
      {"found below a trailing slash", {}, FakeEnv{{"HOME", withConfig.Path().string() + "/"}}, path},
      {"no file", {}, FakeEnv{{"HOME", without.Path().string()}}, ""},
      {"no home", {}, FakeEnv{{"HOME", ""}}, ""},
      {"configured path kept", Spec([](auto& s) { s.kubeConfig.kubeconfig = "/does/not/exist"; }),
       FakeEnv{{"HOME", withConfig.Path().string()}}, "/does/not/exist"},
      {"endpoint instead", Spec([](auto& s) { s.kubeConfig.k8sAPIEndpoint = "https://api"; }),
       FakeEnv{{"HOME", withConfig.Path().string()}}, ""},
      {"etcd needs none", Spec([](auto& s) { s.etcdConfig.etcdEndpoints = "http://e"; }),
       FakeEnv{{"HOME", withConfig.Path().string()}}, ""},
      {"other type left alone", Spec([](auto& s) { s.datastoreType = "Kubernetes"; }),
       FakeEnv{{"HOME", withConfig.Path().string()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NerovaAPIConfig config;
    config.spec = c.spec;
    ApplyConfigDefaults(config, c.env);
    EXPECT_EQ(config.spec.kubeConfig.kubeconfig, c.kubeconfig);
  }
  EXPECT_EQ(internal::DefaultKubeconfigPath("/home/u/", '/'), "/home/u/.kube/config");
  EXPECT_EQ(internal::DefaultKubeconfigPath("/home/u/../v", '/'), "/home/v/.kube/config");
  EXPECT_EQ(internal::DefaultKubeconfigPath("C:\\Users\\u\\", '\\'), "C:\\Users\\u\\.kube\\config");
}

// Secrets given in a file or the environment reach neither error texts nor debug log lines.
TEST(LoadClientConfig, KeepsSecretsOutOfErrorsAndLogs) {
  const std::string secret = "s3cr3t-Value";
  const platform::log::Level saved = platform::log::GetLevel();
  platform::log::SetLevel(platform::log::Level::kTrace);
  platform::log::LogCapture capture;
  std::string errors;

  const std::string secrets = "  etcdPassword: " + secret + "\n  etcdKey: |\n    -----BEGIN PRIVATE KEY-----\n    " +
                              secret + "\n    -----END PRIVATE KEY-----\n  k8sAPIToken: " + secret +
                              "\n  kubeconfigInline: \"users: [{user: {token: " + secret + "}}]\"\n";
  for (const std::string& tail : {std::string(), std::string("  k8sClientBurst: x\n"), std::string("  bogus: 1\n"),
                                  std::string("  k8sClientQPS: [1]\n")}) {
    auto config = LoadClientConfigFromBytes(Doc(secrets + tail), FakeEnv{{"HOME", "/nonexistent"}});
    if (!config) {
      errors += config.error().Message() + "\n";
    }
  }
  auto fromEnv = LoadClientConfigFromEnvironment(
      FakeEnv{{"NEROVA_ETCD_PASSWORD", secret}, {"ETCD_USERNAME", secret}, {"K8S_CLIENT_QPS", "bad"}});
  ASSERT_FALSE(fromEnv);
  errors += fromEnv.error().Message();
  platform::log::SetLevel(saved);

  EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
  EXPECT_NE(capture.Lines().find("Loading config from JSON or YAML data"), std::string::npos) << capture.Lines();
  EXPECT_EQ(capture.Lines().find(secret), std::string::npos) << capture.Lines();
}

// A loaded configuration printed Go-style with any verb, as JSON and in a log line shows every
// secret as "<redacted>", while the clients still get the secrets themselves.
TEST(NerovaAPIConfig, PrintedFormsRedactSecrets) {
  const std::string secret = "s3cr3t-Value";
  NEROVA_ASSERT_OK_AND_ASSIGN(
      const NerovaAPIConfig config,
      LoadClientConfigFromBytes(Doc("  etcdUsername: root\n  etcdPassword: " + secret + "\n  etcdKey: key-" + secret +
                                    "\n  k8sAPIToken: token-" + secret + "\n  kubeconfigInline: inline-" + secret +
                                    "\n"),
                                FakeEnv{{"HOME", "/nonexistent"}}));
  EXPECT_EQ(config.spec.etcdConfig.etcdPassword.Reveal(), secret);
  EXPECT_EQ(config.spec.kubeConfig.k8sAPIToken.Reveal(), "token-" + secret);

  std::string logged;
  {
    platform::log::LogCapture capture;
    platform::log::WithField("password", config.spec.etcdConfig.etcdPassword).Infof("Loaded %+v", config);
    logged = capture.Lines();
  }
  const std::string forms[] = {
      stdx::gofmt::Sprintf("%v", config),
      stdx::gofmt::Sprintf("%+v %#v %s %q", config, config.spec, config.spec.etcdConfig, config.spec.kubeConfig),
      stdx::json::Encode(config).value_or("(not encoded)"),
      logged,
  };
  for (const std::string& text : forms) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(forms[0].rfind("{NerovaAPIConfig nerova.dev/v3 {kubernetes {  root <redacted>    <redacted>  } {     <redacted> ", 0),
            0u)
      << forms[0];
  // JSON escapes < and > as Go does, so the placeholder reads "\u003credacted\u003e" there.
  EXPECT_NE(forms[2].find(R"("etcdPassword":"\u003credacted\u003e","etcdKey":"\u003credacted\u003e")"),
            std::string::npos)
      << forms[2];
  EXPECT_NE(logged.find("EtcdPassword:<redacted>"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" password=<redacted>"), std::string::npos) << logged;
}

}  // namespace
}  // namespace nerova::apiconfig
