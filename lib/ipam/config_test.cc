// The IPAM configuration (its default, the Windows check that guards the engine and the rules
// of a write), the choice of the host a request acts for, and the affinity check after
// addresses leave a block; on the in-memory datastore in both modes.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;

const Context kWindows = Context::Background();
const Context kLinux = stdx::context::WithValue(Context::Background(), kWindowsHostKey, std::string("linux"));
constexpr std::string_view kWindowsMessage = "global strict affinity should not be false for Windows node";

class IPAMConfigOps : public tests::ipam::IPAMEngineTest {
 protected:
  void ClearConfig() { backend_->Erase(model::IPAMConfigKey{}); }
  std::optional<IPAMConfig> Stored() {
    std::optional<model::KVPair> kv = backend_->Peek(model::IPAMConfigKey{});
    if (!kv) {
      return std::nullopt;
    }
    const auto* c = kv->value.Get<model::IPAMConfig>();
    return IPAMConfig{.strictAffinity = c->strictAffinity,
                      .autoAllocateBlocks = c->autoAllocateBlocks,
                      .maxBlocksPerHost = c->maxBlocksPerHost,
                      .kubeVirtVMAddressPersistence = c->kubeVirtVMAddressPersistence,
                      .ipCooldownSeconds = c->ipCooldownSeconds};
  }
  int ConfigWrites() {
    int n = 0;
    for (const auto& w : backend_->Writes()) {
      n += w.key.Get<model::IPAMConfigKey>() != nullptr ? 1 : 0;
    }
    return n;
  }
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMConfigOps, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

using ipamtesting::Outcome;

// With nothing stored a Windows host gets no configuration at all, another system the
// default; a stored one is read field for field; a failed read is passed on.
TEST_P(IPAMConfigOps, ReadsTheStoredOrDefaultConfiguration) {
  auto engine = NewEngine();
  ClearConfig();
  EXPECT_EQ(Outcome(engine->GetIPAMConfig(kWindows)), kWindowsMessage);
  NEROVA_ASSERT_OK_AND_ASSIGN(IPAMConfig defaults, engine->GetIPAMConfig(kLinux));
  EXPECT_EQ(defaults, DefaultIPAMConfig());
  EXPECT_EQ(defaults.kubeVirtVMAddressPersistence, "Enabled");
  EXPECT_TRUE(defaults.autoAllocateBlocks);

  const IPAMConfig stored{.strictAffinity = true, .autoAllocateBlocks = false, .maxBlocksPerHost = 4,
                          .kubeVirtVMAddressPersistence = std::nullopt, .ipCooldownSeconds = 30};
  StoreConfig(stored);
  NEROVA_ASSERT_OK_AND_ASSIGN(IPAMConfig read, engine->GetIPAMConfig(kWindows));
  EXPECT_EQ(read, stored) << "an absent KubeVirt setting stays absent";
  StoreConfig({.strictAffinity = true, .kubeVirtVMAddressPersistence = std::string("Disabled")});
  NEROVA_ASSERT_OK_AND_ASSIGN(read, engine->GetIPAMConfig(kWindows));
  EXPECT_EQ(read.kubeVirtVMAddressPersistence, "Disabled");

  const Error refused = Error::New("etcd unavailable");
  backend_->Fail({.op = Op::kGet, .keyType = KeyTypeOf<model::IPAMConfigKey>()}, refused);
  Result<IPAMConfig> failed = engine->GetIPAMConfig(kLinux);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), refused));
}

// The rules of a write, in the order they apply, each against the stored configuration
// {strictAffinity: true, autoAllocateBlocks: true}; refused requests write nothing.
TEST_P(IPAMConfigOps, WritesOnlyWhatTheRulesAllow) {
  struct Row {
    std::string_view name;
    const Context& ctx;
    IPAMConfig request;
    std::string_view outcome;
    bool written;
  };
  const Row rows[] = {
      {"equal to the stored one", kWindows, {.strictAffinity = true, .autoAllocateBlocks = true}, "ok", false},
      {"both flags off, whatever the limit", kWindows, {.maxBlocksPerHost = 3},
       "Cannot disable 'StrictAffinity' and 'AutoAllocateBlocks' at the same time", false},
      {"a block limit without strict affinity", kWindows, {.autoAllocateBlocks = true, .maxBlocksPerHost = 1},
       "MaxBlocksPerHost requires StrictAffinity to be enabled", false},
      {"strict affinity off on a Windows host", kWindows, {.autoAllocateBlocks = true}, kWindowsMessage, false},
      {"strict affinity off elsewhere", kLinux, {.autoAllocateBlocks = true}, "ok", true},
      {"a block limit with strict affinity", kWindows, {.strictAffinity = true, .maxBlocksPerHost = 5}, "ok", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true});
    const int before = ConfigWrites();
    EXPECT_EQ(Outcome(NewEngine()->SetIPAMConfig(row.ctx, row.request)), row.outcome);
    EXPECT_EQ(ConfigWrites() - before, row.written ? 1 : 0);
    if (row.written) {
      EXPECT_EQ(Stored(), row.request);
    }
  }
}

// A first configuration can be written only where the default passes the check: not on a
// Windows host, which is why fixtures store theirs directly.
TEST_P(IPAMConfigOps, FirstConfigurationNeedsANonWindowsContext) {
  ClearConfig();
  auto engine = NewEngine();
  const IPAMConfig request{.strictAffinity = true, .autoAllocateBlocks = true};
  EXPECT_EQ(Outcome(engine->SetIPAMConfig(kWindows, request)), kWindowsMessage);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_OK(engine->SetIPAMConfig(kLinux, request));
  EXPECT_EQ(Stored(), request);
}

// An empty request means this machine's name, trimmed and lower-cased; a given name is used as
// it is; a name that cannot be had is an error naming why.
TEST_P(IPAMConfigOps, DecidesTheHostname) {
  hostName_ = std::make_unique<platform::os::FakeHostName>(std::string("Node-A \n"));
  auto engine = NewEngine();
  EXPECT_EQ(engine->DecideHostname("").value(), "node-a");
  EXPECT_EQ(engine->DecideHostname("Other-Node").value(), "Other-Node");
  hostName_ = std::make_unique<platform::os::FakeHostName>(Error::New("no name"));
  EXPECT_EQ(Outcome(NewEngine()->DecideHostname("")), "Failed to acquire hostname: no name");
}

// After a release: a node that no longer exists, a pool that still selects the node or no pool
// at all leave the block alone; a pool that no longer selects the node takes the affinity of an
// empty block away, while a block that still holds addresses keeps it and them.
TEST_P(IPAMConfigOps, EnsuresConsistentAffinity) {
  const net::IPNet cidr = net::MustParseCIDR("10.0.0.0/26");
  const model::BlockAffinityKey affinityKey{.cidr = net::PrefixFromIPNet(cidr), .host = "node-a", .affinityType = "host"};
  const IPAMConfig config{.strictAffinity = true, .autoAllocateBlocks = true};
  auto setUp = [&](const BlockBuilder& block, std::string_view selector, bool node) {
    backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
    StoreConfig(config);
    api::IPPool pool = tests::ipam::Pool("pool", "10.0.0.0/24");
    pool.spec.nodeSelector = std::string(selector);
    pools_->SetPools({pool});
    if (node) {
      apis::internalapi::Node n;
      n.metadata.name = "node-a";
      n.metadata.labels = {{"zone", "east"}};
      backend_->Put({.key = model::ResourceKey{.name = "node-a", .namespaceName = "", .kind = "Node"},
                     .value = model::Value::Make(n)});
    }
    backend_->Put({.key = affinityKey, .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
    backend_->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)}, .value = model::Value::Make(block.Build())});
    backend_->ResetCounters();
    return block.Build();
  };
  struct Row {
    std::string_view name;
    bool inUse;
    std::string_view selector;
    bool node;
    bool released;
  };
  const Row rows[] = {
      {"node gone", false, "zone == 'west'", false, false},
      {"still selected", false, "zone == 'east'", true, false},
      {"no longer selected, empty", false, "zone == 'west'", true, true},
      {"no longer selected, in use", true, "zone == 'west'", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockBuilder builder("10.0.0.0/26");
    builder.Affinity("host:node-a");
    if (row.inUse) {
      builder.Allocate({7}, Attr("h1"));
    }
    const model::AllocationBlock block = setUp(builder, row.selector, row.node);
    EXPECT_OK(NewEngine()->EnsureConsistentAffinity(Context::Background(), config, block));
    EXPECT_EQ(backend_->Peek(affinityKey).has_value(), !row.released);
    if (!row.released) {
      EXPECT_TRUE(backend_->Writes().empty());
    }
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
  }
  pools_->SetPools({});
  EXPECT_OK(NewEngine()->EnsureConsistentAffinity(Context::Background(), config,
                                                  BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Build()))
      << "no pool holds the block";
  EXPECT_EQ(Outcome(NewEngine()->EnsureConsistentAffinity(Context::Background(), config, BlockBuilder("10.0.0.0/26").Build())),
            "could not parse affinity config");
}

}  // namespace
}  // namespace nerova::ipam
