/*
 * Tests the network name check, the environment exports of CreateClient and the default host
 * paths. RecordingEnv stands in for the process environment and keeps the Set calls in order, so
 * the tests can compare exactly what was exported without touching the real environment. Whether a
 * client can be built from the test settings is left open where only the exports matter.
 */
#include "cni-plugin/internal/pkg/utils/utils.h"

#include "platform/os/env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

// A FakeEnv that records every change in order.
class RecordingEnv final : public platform::os::Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override { return env_.Lookup(name); }
  Result<void> Set(std::string_view name, std::string_view value) override {
    // Recorded before the call is passed on, so an attempt that fails would be listed as well.
    // Unset is forwarded without a record.
    sets_.push_back(std::string(name) + "=" + std::string(value));
    return env_.Set(name, value);
  }
  Result<void> Unset(std::string_view name) override { return env_.Unset(name); }
  std::vector<std::string> Environ() const override { return env_.Environ(); }
  const std::vector<std::string>& Sets() const { return sets_; }

 private:
  platform::os::FakeEnv env_;
  std::vector<std::string> sets_;
};

TEST(ValidateNetworkName, AcceptsLettersDigitsAndUnderscoreDotDash) {
  // "-lead" shows that the check has no rule about the first character, only about which
  // characters occur.
  for (const char* good : {"k8s-pod-network", "a", "-lead", "A_b.c-9"}) {
    EXPECT_TRUE(ValidateNetworkName(good)) << good;
  }
  // The empty name contains no bad character and is refused by its own test. All refusals share
  // one message.
  for (const char* bad : {"", "has space", "a/b", "ü", "a:b"}) {
    Result<void> r = ValidateNetworkName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "invalid characters detected in the given network name. Only letters a-z, numbers 0-9, and symbols "
              "_.- are supported");
  }
}

TEST(CreateClient, RefusesABadNameBeforeAnyExport) {
  RecordingEnv env;
  // The datastore settings are filled in on purpose: if the name were checked after the exports,
  // they would show up in Sets().
  types::NetConf conf{.name = "bad name", .datastoreType = "etcdv3", .etcdEndpoints = "http://127.0.0.1:1"};
  EXPECT_FALSE(CreateClient(conf, env));
  EXPECT_TRUE(env.Sets().empty());
}

TEST(CreateClient, ExportsTheSetKeysInOrderAndNoZeroRates) {
  RecordingEnv env;
  types::NetConf conf{.name = "net", .datastoreType = "etcdv3", .etcdEndpoints = "http://127.0.0.1:1"};
  conf.etcdAuthority = "auth";
  conf.etcdCaCertFile = "/ca";
  conf.kubernetes.kubeconfig = "/kc";
  conf.kubernetes.k8sAPIRoot = "https://api";
  conf.policy.k8sAuthToken = "tok";
  conf.nerovaAPIGroup = "g/v";
  (void)CreateClient(conf, env);
  // Comparing the whole list also proves the absences: unset keys such as ETCD_SCHEME and the two
  // zero rates must not appear. The order is that of the export table, not of the assignments
  // above.
  EXPECT_EQ(env.Sets(), (std::vector<std::string>{"ETCD_AUTHORITY=auth", "ETCD_ENDPOINTS=http://127.0.0.1:1",
                                                  "ETCD_CA_CERT_FILE=/ca", "DATASTORE_TYPE=etcdv3", "KUBECONFIG=/kc",
                                                  "K8S_API_ENDPOINT=https://api", "K8S_API_TOKEN=tok",
                                                  "NEROVA_API_GROUP=g/v"}));
  conf.qps = 30;
  conf.burst = 60;
  // A fresh recorder, so that the exports of the first call do not mix with these.
  RecordingEnv rated;
  (void)CreateClient(conf, rated);
  // Stops the test before size() - 2 could wrap around on a shorter list.
  ASSERT_GE(rated.Sets().size(), 2u);
  EXPECT_EQ(rated.Sets()[rated.Sets().size() - 2], "K8S_CLIENT_QPS=30");
  EXPECT_EQ(rated.Sets().back(), "K8S_CLIENT_BURST=60");
}

TEST(CreateClient, AFailedExportIsReturned) {
  platform::os::FakeEnv env;
  // datastoreType is the only export with a value here, so its Set is the first to fail.
  env.FailChangesForTest(Error::New("read-only environment"));
  types::NetConf conf{.name = "net", .datastoreType = "etcdv3"};
  Result<clientv3::InterfacePtr> client = CreateClient(conf, env);
  ASSERT_FALSE(client);
  // Searches for the text rather than comparing it whole, which leaves room for added context
  // around the cause.
  EXPECT_NE(client.error().Message().find("read-only environment"), std::string::npos);
}

TEST(FixedPaths, HoldTheHostValues) {
  // Holds only while nothing in the same process has called SetPathsForTest before, because
  // Paths() returns shared state.
  const FixedPaths& paths = Paths();
  EXPECT_EQ(paths.nodenameFile, "/var/lib/nerova/nodename");
  EXPECT_EQ(paths.ipamLockFile, "c:\\NerovaWindows\\ipam.lock");
  EXPECT_EQ(paths.ipamUpgradedFile, "/var/run/nerova/cni/ipam_upgraded");
}

}  // namespace
}  // namespace nerova::cni_plugin::utils
