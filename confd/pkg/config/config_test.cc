// The daemon's settings: the file found through the container mount point, the environment
// and the log level.

#include "confd/pkg/config/config.h"

#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace nerova::confd::config {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// A host whose file system is a temporary folder, reached as a HostProcess container reaches
// the host's.
struct SandboxHost {
  tests::TempDir dir;
  platform::os::FakeEnv env;
  winutils::Host host;

  SandboxHost() : env({{"CONTAINER_SANDBOX_MOUNT_POINT", dir.Path().string()}}) { host.env = &env; }
  void WriteConfig(std::string_view text) const { dir.Write("etc/confd/confd.toml", text); }
};

// Without a file the initial values stand, and the skip is logged.
TEST(InitConfig, NoFileKeepsTheInitialValues) {
  SandboxHost sandbox;
  tests::LogCapture logs;
  auto config = InitConfig(sandbox.host);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Skipping confd config file."));
  EXPECT_EQ(config->confDir, (sandbox.dir.Path() / "etc/confd").string());
  EXPECT_EQ(config->interval, 600);
  EXPECT_FALSE(config->noop);
  EXPECT_EQ(config->prefix, "");
  EXPECT_FALSE(config->syncOnly);
  EXPECT_EQ(config->nerovaConfig, "");
  EXPECT_FALSE(config->onetime);
  EXPECT_FALSE(config->keepStageFile);
  EXPECT_EQ(config->vunda.k8sNamespace, "kube-system");
  EXPECT_EQ(config->vunda.readTimeout, 0s);
}

// The file under the mount point overrides the initial values; keys match in any letter case
// and unknown ones are ignored; the Vunda table takes durations as text and as nanoseconds.
TEST(InitConfig, FileUnderTheMountPoint) {
  SandboxHost sandbox;
  ASSERT_TRUE(sandbox.env.Set("NEROVA_VUNDAADDR", "10.0.0.9:5473"));
  sandbox.WriteConfig(R"(
ConfDir = "/from/file"
INTERVAL = 30
noop = true
Prefix = "/nerova"
Sync-Only = true
nerovaconfig = "/etc/nerova/datastore.yaml"
unknown = "ignored"
[unknowntable]
x = 1
[vunda]
k8sservicename = "vunda-typha"
ReadTimeout = "5s"
writetimeout = 5000000000
cafile = "/ca.pem"
)");
  tests::LogCapture logs;
  auto config = InitConfig(sandbox.host);
  ASSERT_TRUE(config) << config.error();
  const std::string path = (sandbox.dir.Path() / "etc/confd/confd.toml").string();
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Loading " + path));
  EXPECT_EQ(config->confDir, "/from/file");
  EXPECT_EQ(config->interval, 30);
  EXPECT_TRUE(config->noop);
  EXPECT_EQ(config->prefix, "/nerova");
  EXPECT_TRUE(config->syncOnly);
  EXPECT_EQ(config->nerovaConfig, "/etc/nerova/datastore.yaml");
  EXPECT_EQ(config->vunda.k8sServiceName, "vunda-typha");
  EXPECT_EQ(config->vunda.readTimeout, 5s);
  EXPECT_EQ(config->vunda.writeTimeout, 5s);
  EXPECT_EQ(config->vunda.caFile, "/ca.pem");
  EXPECT_EQ(config->vunda.addr, "10.0.0.9:5473") << "the environment's value stands where the file is silent";
  EXPECT_EQ(config->vunda.k8sNamespace, "kube-system");
}

// A file that does not decode fails the call with an error naming what was wrong.
TEST(InitConfig, MalformedFileOrWrongTypeFails) {
  struct Case {
    std::string text;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"noop = \n", "line 1"},
      {"[Vunda\nAddr = \"x\"\n", "line 1"},
      {"interval = \"ten\"\n", "key \"interval\""},
      {"[Vunda]\nReadTimeout = \"5 parsecs\"\n", "key \"Vunda.ReadTimeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SandboxHost sandbox;
    sandbox.WriteConfig(c.text);
    auto config = InitConfig(sandbox.host);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().Message().find(c.contains), std::string::npos) << config.error();
  }
}

// A file that exists but cannot be read is an error, not a skip.
TEST(InitConfig, UnreadableFileFails) {
  SandboxHost sandbox;
  std::filesystem::create_directories(sandbox.dir.Path() / "etc/confd/confd.toml");  // a folder
  auto config = InitConfig(sandbox.host);
  ASSERT_FALSE(config);
}

// Of a fan-out variable set under two prefixes, the earlier prefix wins.
TEST(InitConfig, FanOutVariablesByPrefix) {
  SandboxHost sandbox;
  ASSERT_TRUE(sandbox.env.Set("CONFD_VUNDACN", "confd-cn"));
  ASSERT_TRUE(sandbox.env.Set("NEROVA_VUNDACN", "nerova-cn"));
  ASSERT_TRUE(sandbox.env.Set("NEROVA_VUNDAURISAN", "spiffe://nerova"));
  auto config = InitConfig(sandbox.host);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->vunda.cn, "confd-cn");
  EXPECT_EQ(config->vunda.uriSAN, "spiffe://nerova");
}

// BGP_LOGSEVERITYSCREEN sets the level in any letter case; an unknown word gives info and the
// warning; unset gives info.
TEST(InitConfig, LogSeverityScreen) {
  struct Case {
    std::optional<std::string> value;
    log::Level level;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"Debug", log::Level::kDebug, false},
      {"WARNING", log::Level::kWarning, false},
      {"Bogus", log::Level::kInfo, true},
      {std::nullopt, log::Level::kInfo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SandboxHost sandbox;
    if (c.value) {
      ASSERT_TRUE(sandbox.env.Set("BGP_LOGSEVERITYSCREEN", *c.value));
    }
    tests::LogCapture logs;
    auto config = InitConfig(sandbox.host);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(log::GetLevel(), c.level);
    const auto warnings = logs.LinesAt(log::Level::kWarning);
    const bool warned = !warnings.empty() && warnings.back().message == "Failed to parse log level, defaulting to INFO";
    EXPECT_EQ(warned, c.warned);
    if (c.warned) {
      EXPECT_NE(warnings.back().fields.find("level=\"Bogus\""), std::string::npos) << warnings.back().fields;
    }
  }
}

// The values read once come from the environment given.
TEST(ReadProcessValues, NodeName) {
  platform::os::FakeEnv env({{"NODENAME", "node-1"}});
  EXPECT_EQ(ReadProcessValues(env).nodeName, "node-1");
  EXPECT_EQ(ReadProcessValues(platform::os::FakeEnv()).nodeName, "");
}

}  // namespace
}  // namespace nerova::confd::config
