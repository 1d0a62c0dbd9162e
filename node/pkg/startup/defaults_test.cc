// The default pool and configuration resources against a real etcd.

#include "node/pkg/startup/defaults.h"

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/ipam/ipam_client.h"
#include "node/pkg/startup/startup_command_testing.h"
#include "node/pkg/startup/startup_testing.h"
#include "platform/k8s/core/config_map.h"

#include <gtest/gtest.h>

namespace nerova::node::startup {
namespace {

namespace log = platform::log;

// Fixture over the StartupTest base, whose client, context, environment, log record and exit codes
// stay the same objects for a whole test. Table tests run many cases against that one state, so
// they use the helpers here to clear what an earlier case left behind.
class Defaults : public testing::StartupTest {
 protected:
  // Makes vars the entire environment, so a variable of an earlier case can't leak into the next.
  // A failed ASSERT in here leaves just this helper: the test is marked failed, yet its body runs
  // on.
  void ResetEnv(const std::map<std::string, std::string>& vars) {
    for (const std::string& entry : env_.Environ()) {
      // Entries have the form NAME=value, and the name ends at the first '=': "A=b=c" unsets "A".
      // An entry without '=' is taken whole, since substr accepts npos as its length.
      ASSERT_TRUE(env_.Unset(entry.substr(0, entry.find('='))));
    }
    for (const auto& [name, value] : vars) {
      ASSERT_TRUE(env_.Set(name, value));
    }
  }

  // Gives an empty list both when no pool exists and when the listing fails. The failure is
  // recorded first, so a check for "no pools" can't hide it, and the caller keeps running.
  std::vector<api::IPPool> Pools() {
    auto pools = client_->IPPools()->List(ctx_, {});
    EXPECT_TRUE(pools) << pools.error();
    return pools ? pools->items.value_or(std::vector<api::IPPool>{}) : std::vector<api::IPPool>{};
  }

  // Works on the listing taken before the first delete, so removing pools does not disturb the
  // loop.
  void DeletePools() {
    for (const api::IPPool& pool : Pools()) {
      // Deleting a pool releases its blocks, which the IPAM engine refuses on a Windows host
      // while strict affinity is off: the test deletes as an administrator's host would.
      const Context admin = stdx::context::WithValue(ctx_, ipam::kWindowsHostKey, std::string("linux"));
      auto gone = client_->IPPools()->Delete(admin, pool.metadata.name, {});
      ASSERT_TRUE(gone) << *gone.error;
    }
  }

  int64_t EtcdRevision() { return testing::EtcdRevision(*etcd_); }

  // Puts subnets into the YAML unchanged, so a blank after a comma reaches the parser under test.
  // The serviceSubnet line is a second CIDR in the same text that must not be picked up as a pod
  // subnet.
  static platform::k8s::core::ConfigMap Kubeadm(std::string subnets) {
    platform::k8s::core::ConfigMap map;
    map.data = {{"ClusterConfiguration", "networking:\n  podSubnet: " + subnets + "\n  serviceSubnet: 10.96.0.0/12\n"}};
    return map;
  }

  // The name decides where the per-node agent configuration is looked for: "node-a" gives
  // "node.node-a".
  Node node_ = [] {
    Node node;
    node.metadata.name = "node-a";
    return node;
  }();
};

// The default IPv4 pool by the variables and the kubeadm map; a bad variable ends start-up.
TEST_F(Defaults, DefaultPool) {
  // The member defaults describe a successful run with an ordinary pool, so a row names only what
  // differs from that.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> kubeadm;
    std::string cidr;  // the pool made; "" for none
    // A 1 also expects a failed Result, because the test's exit hook lets Terminate return.
    int exitCode = 0;  // 1: the process ends
    // Text that must be logged exactly once more by this case, at info or error level; left empty,
    // the log is not checked.
    std::string line = "";
    bool natOutgoing = true;
    std::string ipip = "Never";
    int blockSize = 26;
  };
  // Pairs of rows mark the edges. For IPv4, block size 20 passes while 19 and 33 end the process.
  // A NAT variable that is set but empty counts as true, as does "off"; "No" is false. With
  // NO_DEFAULT_POOLS a block size of 7 goes unnoticed, whereas a CIDR beside it is an error. In
  // "kubeadm blank" the space costs the IPv6 subnet but leaves the IPv4 one.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, "192.168.0.0/16"},
      {"masked", {{"NEROVA_IPV4POOL_CIDR", "10.244.1.7/16"}}, std::nullopt, "10.244.0.0/16"},
      {"kubeadm both", {}, "10.244.0.0/16,fd00:10:244::/56", "10.244.0.0/16", 0,
       "found v6=fd00:10:244::/56 in the kubeadm config map"},
      {"kubeadm blank", {}, "10.245.0.0/16, fd00:10:244::/56", "10.245.0.0/16", 0, "found v6= in the kubeadm config map"},
      {"variable wins", {{"NEROVA_IPV4POOL_CIDR", "10.7.0.0/16"}}, "10.244.0.0/16", "10.7.0.0/16"},
      {"none", {{"NEROVA_IPV4POOL_CIDR", "none"}}, std::nullopt, "", 0, "Skipping IPv4 pool configuration"},
      {"no default pools", {{"NO_DEFAULT_POOLS", "TRUE"}, {"NEROVA_IPV4POOL_BLOCK_SIZE", "7"}}, std::nullopt, "", 0,
       "Skipping IP pool configuration"},
      {"no default pools with cidr", {{"NO_DEFAULT_POOLS", "true"}, {"NEROVA_IPV6POOL_CIDR", "fd00::/48"}},
       std::nullopt, "", 1,
       "Invalid configuration with NO_DEFAULT_POOLS defined and NEROVA_IPV4POOL_CIDR or NEROVA_IPV6POOL_CIDR "
       "defined."},
      {"v6 in v4", {{"NEROVA_IPV4POOL_CIDR", "fd00::/48"}}, std::nullopt, "", 1,
       "Invalid CIDR specified in NEROVA_IPV4POOL_CIDR 'fd00::/48'"},
      {"v4 in v6", {{"NEROVA_IPV6POOL_CIDR", "10.0.0.0/8"}}, std::nullopt, "", 1,
       "Invalid CIDR specified in NEROVA_IPV6POOL_CIDR '10.0.0.0/8'"},
      {"block 19", {{"NEROVA_IPV4POOL_BLOCK_SIZE", "19"}}, std::nullopt, "", 1, "Invalid blocksize 19 for version 4"},
      {"block 33", {{"NEROVA_IPV4POOL_BLOCK_SIZE", "33"}}, std::nullopt, "", 1, "Invalid blocksize 33 for version 4"},
      {"block 20", {{"NEROVA_IPV4POOL_BLOCK_SIZE", "20"}}, std::nullopt, "192.168.0.0/16", 0, "", true, "Never", 20},
      {"block v6 115", {{"NEROVA_IPV6POOL_BLOCK_SIZE", "115"}}, std::nullopt, "", 1,
       "Invalid blocksize 115 for version 6"},
      {"block text", {{"NEROVA_IPV4POOL_BLOCK_SIZE", "big"}}, std::nullopt, "", 1, "Unable to convert blocksize to int"},
      {"selector", {{"NEROVA_IPV4POOL_NODE_SELECTOR", "a ==="}}, std::nullopt, "", 1, ""},
      {"ipip upper", {{"NEROVA_IPV4POOL_IPIP", "ALWAYS"}}, std::nullopt, "192.168.0.0/16", 0, "", true, "Always"},
      {"ipip cross", {{"NEROVA_IPV4POOL_IPIP", "cross-subnet"}}, std::nullopt, "192.168.0.0/16", 0, "", true,
       "CrossSubnet"},
      {"ipip bad", {{"NEROVA_IPV4POOL_IPIP", "enabled"}}, std::nullopt, "", 1,
       "Unrecognized IPIP mode specified in NEROVA_IPV4POOL_IPIP 'enabled'"},
      {"vxlan bad", {{"NEROVA_IPV4POOL_VXLAN", "sometimes"}}, std::nullopt, "", 1,
       "Unrecognized VXLAN mode specified in NEROVA_IPV4POOL_VXLAN 'sometimes'"},
      {"nat empty", {{"NEROVA_IPV4POOL_NAT_OUTGOING", ""}}, std::nullopt, "192.168.0.0/16", 0,
       "NEROVA_IPV4POOL_NAT_OUTGOING is true through environment variable", true},
      {"nat off", {{"NEROVA_IPV4POOL_NAT_OUTGOING", "off"}}, std::nullopt, "192.168.0.0/16", 0, "", true},
      {"nat No", {{"NEROVA_IPV4POOL_NAT_OUTGOING", "No"}}, std::nullopt, "192.168.0.0/16", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool of the previous row has to go first: with an IPv4 pool present, ConfigureIPPools
    // would create nothing and the row would see the old settings.
    DeletePools();
    ResetEnv(c.env);
    exitCodes_.clear();
    // The log record grows over all rows, and several may log the same text, so the check below
    // compares with the count from before the call. A row without a line never reads this value.
    const size_t before = c.line.empty() ? 0 : logs_.Count(log::Level::kInfo, c.line) + logs_.Count(log::Level::kError, c.line);
    // Has to outlive the call below, which gets a pointer into it, or null for a cluster without
    // the kubeadm map.
    const std::optional<platform::k8s::core::ConfigMap> map =
        c.kubeadm ? std::optional(Kubeadm(*c.kubeadm)) : std::nullopt;
    auto done = ConfigureIPPools(ctx_, *client_, map ? &*map : nullptr, env_);
    EXPECT_EQ(static_cast<bool>(done), c.exitCode == 0);
    // Exactly one exit is expected on failure: a second Terminate for the same fault would show up
    // as {1, 1}.
    EXPECT_EQ(ExitCodes(), c.exitCode == 0 ? std::vector<int>{} : std::vector<int>{1});
    const std::vector<api::IPPool> pools = Pools();
    if (c.cidr.empty()) {
      EXPECT_TRUE(pools.empty());
    } else {
      // Fatal because pools[0] must not be read from an empty vector; a mismatch therefore ends
      // the whole table, not just this row.
      ASSERT_EQ(pools.size(), 1u);
      EXPECT_EQ(pools[0].metadata.name, "default-ipv4-ippool");
      EXPECT_EQ(pools[0].spec.cidr, c.cidr);
      EXPECT_EQ(pools[0].spec.natOutgoing, c.natOutgoing);
      EXPECT_EQ(pools[0].spec.ipipMode, c.ipip);
      EXPECT_EQ(pools[0].spec.blockSize, c.blockSize);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(logs_.Count(log::Level::kInfo, c.line) + logs_.Count(log::Level::kError, c.line), before + 1) << c.line;
    }
  }
}

// An existing IPv4 pool of any name: none is created, yet the variables are still checked;
// a bad mode only matters when the pool must be made. Another node's pool of the same name
// is no failure.
TEST_F(Defaults, ExistingPool) {
  // A pool with a name other than the default one, to show that the IP version counts and not the
  // name.
  api::IPPool other;
  other.metadata.name = "mine";
  other.spec.cidr = "10.50.0.0/16";
  ASSERT_TRUE(client_->IPPools()->Create(ctx_, other, {}));

  // The same value ends the process in the "ipip bad" row of DefaultPool, where the pool has to be
  // made.
  ResetEnv({{"NEROVA_IPV4POOL_IPIP", "enabled"}});
  EXPECT_TRUE(ConfigureIPPools(ctx_, *client_, nullptr, env_));
  EXPECT_EQ(Pools().size(), 1u);
  ResetEnv({{"NEROVA_IPV4POOL_BLOCK_SIZE", "40"}});
  EXPECT_FALSE(ConfigureIPPools(ctx_, *client_, nullptr, env_));
  EXPECT_EQ(ExitCodes(), std::vector<int>{1});

  const PoolSettings settings{.cidr = "10.60.0.0/16", .name = "mine", .blockSize = 26};
  EXPECT_TRUE(CreateIPPool(ctx_, *client_, settings));
  EXPECT_EQ(Pools()[0].spec.cidr, "10.50.0.0/16");
  // Still the single exit of the block size step, so the name clash added none.
  EXPECT_EQ(ExitCodes(), std::vector<int>{1});
}

TEST_F(Defaults, EvaluateENVBool) {
  // nullopt leaves the variable unset, while "" sets it to empty text. With a fallback of true
  // both come out true for different reasons: the first takes the fallback, the second is present
  // and not one of the false words.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"off", true}, {"yes", true}, {"0", false}, {"F", false},
      {"n", false},         {"No", false}, {"FALSE", false}, {"true", true},
  };
  for (const auto& [value, want] : cases) {
    ResetEnv({});
    if (value) {
      ASSERT_TRUE(env_.Set("X", *value));
    }
    EXPECT_EQ(EvaluateENVBool("X", true, env_), want) << value.value_or("<unset>");
  }
  ResetEnv({});
  // With the fallback turned round, an unset variable gives false, which shows that the fallback
  // is really used, and the log line says so with "(defaulted)".
  EXPECT_FALSE(EvaluateENVBool("X", false, env_));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "X is false (defaulted) through environment variable"));
}

TEST_F(Defaults, ExtractKubeadmCIDRs) {
  struct Case {
    std::string subnets;
    std::string v4, v6;
  };
  const std::vector<Case> cases = {
      {"10.244.0.0/16", "10.244.0.0/16", ""},
      {"fd00:10:244::/56,10.244.0.0/16", "10.244.0.0/16", "fd00:10:244::/56"},
      {"10.244.0.0/16, fd00:10:244::/56", "10.244.0.0/16", ""},
      {"bad,10.244.0.0/16", "", ""},
      {"10.1.0.0/16,10.2.0.0/16,fd00::/48", "10.1.0.0/16", "fd00::/48"},
  };
  for (const Case& c : cases) {
    auto map = Kubeadm(c.subnets);
    auto got = ExtractKubeadmCIDRs(&map);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->v4, c.v4) << c.subnets;
    EXPECT_EQ(got->v6, c.v6) << c.subnets;
  }
  // Text without a pod subnet is an ordinary result with empty fields; only a null map is an
  // error.
  platform::k8s::core::ConfigMap noSubnet;
  noSubnet.data = {{"x", "nothing here"}};
  auto none = ExtractKubeadmCIDRs(&noSubnet);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->v4, "");
  auto missing = ExtractKubeadmCIDRs(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid config map");
}

TEST_F(Defaults, UniqueLocalPrefix) {
  auto a = GenerateIPv6ULAPrefix();
  auto b = GenerateIPv6ULAPrefix();
  ASSERT_TRUE(a && b);
  // The prefix holds 40 random bits after the fixed fd byte, so two equal draws have a chance of
  // one in 2^40.
  EXPECT_NE(*a, *b);
  for (const std::string& text : {*a, *b}) {
    auto parsed = net::ParseCIDR(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->ip.Version(), 6);
    EXPECT_EQ(parsed->ip.Bytes()[0], 0xfd);
    EXPECT_EQ(parsed->net.mask.PrefixSize().first, 48);
    // No bits may be set beyond the 48th, which is why the text ends in "::".
    EXPECT_TRUE(text.ends_with("::/48")) << text;
  }
}

TEST_F(Defaults, ClusterType) {
  // The variable may itself hold a list and is taken over as it stands, ahead of the detected
  // parts. Without it no leading comma appears, as the "win" case shows.
  ResetEnv({{"CLUSTER_TYPE", "k8s,bgp"}});
  EXPECT_EQ(ClusterType(env_, true, false, "win"), "k8s,bgp,kubeadm,win");
  EXPECT_EQ(ClusterType(env_, true, true, "lin"), "k8s,bgp,kubeadm,rancher");
  ResetEnv({});
  EXPECT_EQ(ClusterType(env_, false, false, "win"), "win");
  EXPECT_EQ(ClusterType(env_, false, true, "lin"), "rancher");
}

// The configuration resources: created when missing, empty agent fields filled in, nothing
// else touched; the per-node agent configuration only outside the Kubernetes datastore.
TEST_F(Defaults, ConfigurationResources) {
  // A global agent configuration with one field set, an IPAM configuration with strict
  // affinity on.
  api::TovakConfiguration global;
  // "default" is the name EnsureDefaultConfig looks for. The values set on both resources differ
  // from what it would create itself, so an overwrite would be noticed.
  global.metadata.name = "default";
  global.spec.logSeverityScreen = "Debug";
  ASSERT_TRUE(client_->TovakConfigurations()->Create(ctx_, global, {}));
  api::IPAMConfiguration ipam;
  ipam.metadata.name = "default";
  ipam.spec.strictAffinity = true;
  ipam.spec.autoAllocateBlocks = false;
  ASSERT_TRUE(client_->IPAMConfiguration()->Create(ctx_, ipam, {}));

  // A copy, because config_ is needed unchanged for the etcd pass further down. Only the declared
  // type differs: the client still talks to the test's etcd.
  apiconfig::NerovaAPIConfig kubernetes = config_;
  kubernetes.spec.datastoreType = "kubernetes";
  ASSERT_TRUE(EnsureDefaultConfig(ctx_, kubernetes, *client_, node_, "win", nullptr, nullptr, env_));
  EXPECT_FALSE(client_->TovakConfigurations()->Get(ctx_, "node.node-a", {}));

  auto filled = client_->TovakConfigurations()->Get(ctx_, "default", {});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->spec.logSeverityScreen, "Debug");
  // The interval must be present and zero, which is not the same as absent: it was unset before
  // and has been filled in.
  ASSERT_TRUE(filled->spec.reportingInterval);
  EXPECT_EQ(filled->spec.reportingInterval->duration.count(), 0);
  auto kept = client_->IPAMConfiguration()->Get(ctx_, "default", {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->spec.strictAffinity);
  EXPECT_FALSE(kept->spec.autoAllocateBlocks);
  EXPECT_TRUE(client_->BGPConfigurations()->Get(ctx_, "default", {}));

  // On etcd the per-node configuration appears; a second pass writes nothing.
  ASSERT_TRUE(EnsureDefaultConfig(ctx_, config_, *client_, node_, "win", nullptr, nullptr, env_));
  auto perNode = client_->TovakConfigurations()->Get(ctx_, "node.node-a", {});
  ASSERT_TRUE(perNode);
  EXPECT_EQ(perNode->spec.defaultEndpointToHostAction, "Return");
  // etcd raises its revision with every write, even one that stores the same value, so an equal
  // revision proves that the second pass wrote nothing.
  const int64_t before = EtcdRevision();
  ASSERT_TRUE(EnsureDefaultConfig(ctx_, config_, *client_, node_, "win", nullptr, nullptr, env_));
  EXPECT_EQ(EtcdRevision(), before);

  // A per-node configuration with the field emptied gets it back.
  perNode->spec.defaultEndpointToHostAction = "";
  // The copy fetched above is still the newest revision, since the pass in between wrote nothing.
  ASSERT_TRUE(client_->TovakConfigurations()->Update(ctx_, *perNode, {}));
  ASSERT_TRUE(EnsureDefaultConfig(ctx_, config_, *client_, node_, "win", nullptr, nullptr, env_));
  EXPECT_EQ(client_->TovakConfigurations()->Get(ctx_, "node.node-a", {})->spec.defaultEndpointToHostAction, "Return");
  EXPECT_TRUE(ExitCodes().empty());
}

// A missing IPAM configuration is created with strict affinity off.
TEST_F(Defaults, NewIPAMConfigurationHasStrictAffinityOff) {
  // Called directly on an empty datastore, so the values checked next are the ones it creates
  // itself.
  ASSERT_TRUE(EnsureDefaultIPAMConfigExists(ctx_, *client_));
  auto made = client_->IPAMConfiguration()->Get(ctx_, "default", {});
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->spec.strictAffinity);
  EXPECT_TRUE(made->spec.autoAllocateBlocks);
  EXPECT_EQ(made->spec.kubeVirtVMAddressPersistence, std::optional<std::string>("Enabled"));
  // The second call takes the other path: it finds the resource and only logs.
  ASSERT_TRUE(EnsureDefaultIPAMConfigExists(ctx_, *client_));
  EXPECT_TRUE(logs_.Logged(log::Level::kDebug, "Default IPAMConfiguration exists."));
}

}  // namespace
}  // namespace nerova::node::startup
