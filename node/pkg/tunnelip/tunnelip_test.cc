// The tunnel address allocator over a real etcd, the resource client and the IPAM engine.

#include "node/pkg/tunnelip/tunnelip.h"

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/backend/api/forwarding_client_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/syncersv1/tunnelipsyncer/tunnelipsyncer.h"
#include "lib/errors/errors.h"
#include "lib/ipam/interface.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nerova::node::tunnelip {
namespace {

using namespace std::chrono_literals;
namespace internalapi = apis::internalapi;
using platform::log::Level;

// The tunnel handles, the owner attributes and the NODENAME variable below spell this name out, as
// in "vxlan-tunnel-addr-node-1", so changing it means changing those texts too.
constexpr std::string_view kNode = "node-1";

// Polls done every 2 ms for up to 30 s.
template <class F>
bool Eventually(F done) {
  // The bound counts sleeps and not elapsed time, so time spent inside done() comes on top of the
  // 30 s.
  for (int i = 0; i < 15000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the final sleep, so that a condition which came true during it still
  // counts.
  return done();
}

// Tests fill this with designated initializers, naming just the fields that matter to them. C++
// wants those in declaration order, so moving a member breaks the calls.
struct PoolSpec {
  std::string name;
  std::string cidr;
  std::string vxlanMode = "Never";
  std::string ipipMode = "Never";
  std::string nodeSelector = "";
  std::optional<std::vector<std::string>> allowedUses = std::nullopt;
  bool disabled = false;
};

// Each test gets its own etcd server, client, log capture and configuration, so no address, handle
// or revision carries over from another test. The helpers write through client_ and Reconcile()
// runs one pass over what they stored.
class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use etcd_ and
    // client_ without checking them.
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto client = tests::ResourceClientOver(*etcd_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // Windows nodes take addresses only from their own blocks.
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client_.get());
    // The IPAM configuration is written through the backend beneath the client, which is reached
    // by this cast; another client type would give null.
    ASSERT_NE(accessor, nullptr);
    backend::model::IPAMConfig ipamConfig;
    ipamConfig.strictAffinity = true;
    ipamConfig.autoAllocateBlocks = true;
    backend::model::KVPair kv{.key = backend::model::IPAMConfigKey{}, .value = backend::model::Value::Make(ipamConfig)};
    // Stored before a test can assign an address, so that strict affinity already holds when the
    // first block is made.
    ASSERT_TRUE(accessor->Backend()->Create(ctx_, kv));
    config_ = tovak::config::New();
  }
  void TearDown() override {
    // The captured log is printed for a failed test alone; HasFailure() covers EXPECT failures as
    // well as ASSERT ones.
    if (HasFailure()) {
      for (const auto& l : logs_.Lines()) std::cerr << platform::log::LevelName(l.level) << " " << l.message << " " << l.fields << "\n";
    }
  }

  // A failing ASSERT leaves this helper but not the test that called it: the failure is recorded
  // and the test runs on. The same holds for UpdatePool, AddNode and Assign.
  void AddPool(const PoolSpec& spec) {
    api::IPPool pool;
    pool.metadata.name = spec.name;
    pool.spec.cidr = spec.cidr;
    pool.spec.vxlanMode = spec.vxlanMode;
    pool.spec.ipipMode = spec.ipipMode;
    pool.spec.nodeSelector = spec.nodeSelector;
    pool.spec.allowedUses = spec.allowedUses;
    pool.spec.disabled = spec.disabled;
    auto created = client_->IPPools()->Create(ctx_, pool, {});
    ASSERT_FALSE(created.error) << created.error->Message();
  }
  // The change is applied to a freshly read pool, so the fields it leaves alone, and the metadata
  // that came with the read, go back as they were.
  void UpdatePool(const std::string& name, const std::function<void(api::IPPool&)>& change) {
    auto pool = client_->IPPools()->Get(ctx_, name, {});
    ASSERT_TRUE(pool) << pool.error().Message();
    change(*pool);
    auto updated = client_->IPPools()->Update(ctx_, *pool, {});
    ASSERT_FALSE(updated.error) << updated.error->Message();
  }
  // The label zone=a is what the selectors in the tests match against: "zone == 'b'" shuts this
  // node out. The change runs after the label is set and may therefore replace it.
  void AddNode(const std::function<void(internalapi::Node&)>& change = {}) {
    internalapi::Node node;
    node.metadata.name = std::string(kNode);
    node.metadata.labels = {{"zone", "a"}};
    // Calling an empty std::function would throw, and the default argument is an empty one.
    if (change) change(node);
    auto created = client_->Nodes()->Create(ctx_, node, {});
    ASSERT_FALSE(created.error) << created.error->Message();
  }
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded by
  // EXPECT and an empty node is returned. Attr works the same way.
  internalapi::Node Node() {
    auto node = client_->Nodes()->Get(ctx_, kNode, {});
    EXPECT_TRUE(node) << node.error().Message();
    return node.value_or(internalapi::Node{});
  }
  // An error from IPAM and a handle that holds nothing both come back as an empty list, which the
  // tests read as "released".
  std::vector<std::string> ByHandle(const std::string& handle) {
    auto ips = client_->IPAM()->IPsByHandle(ctx_, handle);
    std::vector<std::string> out;
    if (ips) {
      for (const net::IP& ip : *ips) out.push_back(ip.String());
    }
    return out;
  }
  backend::model::AllocationAttribute Attr(const std::string& address) {
    auto attr = client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(address));
    EXPECT_TRUE(attr) << attr.error().Message();
    return attr.value_or(backend::model::AllocationAttribute{});
  }
  // Takes one given address on behalf of node-1. Passing nullopt for both handle and attributes
  // makes an allocation that names no owner.
  void Assign(const std::string& address, std::optional<std::string> handle, std::optional<ipam::OwnerAttributes> attrs) {
    ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, ipam::AssignIPArgs{.ip = net::MustParseIP(address),
                                                                     .handleID = std::move(handle),
                                                                     .attrs = std::move(attrs),
                                                                     .hostname = std::string(kNode)}));
  }
  // One pass with config_ as it stands at the call, so a test can change the configuration between
  // two passes.
  Result<void> Reconcile() { return ReconcileTunnelAddrs(ctx_, kNode, *client_, config_); }

  const Context ctx_ = Context::Background();
  // Counts run over the whole test and are not reset by a reconcile; tests that look for a new
  // line compare with an earlier count.
  tests::LogCapture logs_;
  // Declared before client_: members are destroyed in reverse order, so the fixture lets go of its
  // client before the server goes away.
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<clientv3::Interface> client_;
  tovak::config::Config config_;
};

// A VXLAN pool gives the node an address under the kind's handle and attributes; the next
// reconcile finds it still valid and writes nothing.
TEST_F(Allocator, AssignsOnceThenKeepsAValidAddress) {
  AddPool({.name = "vx", .cidr = "10.10.0.0/16", .vxlanMode = "Always"});
  // CrossSubnet calls for a VXLAN address just as Always does, and the pool's family decides which
  // of the node's two VXLAN fields is filled.
  AddPool({.name = "ip6", .cidr = "fd00:10::/64", .vxlanMode = "CrossSubnet"});
  AddNode();
  ASSERT_TRUE(Reconcile());
  internalapi::Node node = Node();
  const std::string v4 = node.spec.ipv4VXLANTunnelAddr;
  const std::string v6 = node.spec.ipv6VXLANTunnelAddr;
  EXPECT_TRUE(net::MustParseCIDR("10.10.0.0/16").Contains(net::MustParseIP(v4))) << v4;
  EXPECT_TRUE(net::MustParseCIDR("fd00:10::/64").Contains(net::MustParseIP(v6))) << v6;
  EXPECT_EQ(node.spec.bgp, std::nullopt) << "no IPIP pool, no BGP record";
  // Equality with a one-element list shows both that the node's address is held under the handle
  // and that nothing else is. IPv4 and IPv6 have separate handles, so one family can be released
  // without the other.
  EXPECT_EQ(ByHandle("vxlan-tunnel-addr-node-1"), std::vector<std::string>{v4});
  EXPECT_EQ(ByHandle("vxlan-v6-tunnel-addr-node-1"), std::vector<std::string>{v6});
  backend::model::AllocationAttribute attr = Attr(v4);
  ASSERT_TRUE(attr.activeOwnerAttrs);
  EXPECT_EQ((*attr.activeOwnerAttrs), (ipam::OwnerAttributes{{"node", "node-1"}, {"type", "vxlanTunnelAddress"}}));

  // A write to the node would give it a new resource version, so an unchanged one after the second
  // pass shows that the node was not written.
  const std::string revision = node.metadata.resourceVersion;
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Node().metadata.resourceVersion, revision) << "a still-valid address writes nothing";
  // One line for the IPv4 address and one for the IPv6 address, both from the second pass; in the
  // first the node had no address to check.
  EXPECT_EQ(logs_.Count(Level::kInfo, "Current address is still valid, do nothing"), 2u);
}

// Which pools count for which kind: selectors, allowed uses, disabled pools and modes.
TEST_F(Allocator, OnlyPoolsCallingForAKindOnThisNodeServeIt) {
  AddPool({.name = "elsewhere", .cidr = "10.1.0.0/16", .vxlanMode = "Always", .nodeSelector = "zone == 'b'"});
  AddPool({.name = "workload-only", .cidr = "10.2.0.0/16", .vxlanMode = "Always",
           .allowedUses = std::vector<std::string>{"Workload"}});
  AddPool({.name = "disabled", .cidr = "10.3.0.0/16", .vxlanMode = "Always", .disabled = true});
  // VXLAN stays at Never here, so this pool may serve IPIP and nothing else; its address ends up
  // in the node's BGP record.
  AddPool({.name = "ipip", .cidr = "10.4.0.0/16", .ipipMode = "CrossSubnet"});
  AddPool({.name = "tunnel", .cidr = "10.5.0.0/16", .vxlanMode = "Always",
           .allowedUses = std::vector<std::string>{"Workload", "Tunnel"}});
  AddNode();
  ASSERT_TRUE(Reconcile());
  internalapi::Node node = Node();
  EXPECT_TRUE(net::MustParseCIDR("10.5.0.0/16").Contains(net::MustParseIP(node.spec.ipv4VXLANTunnelAddr)))
      << node.spec.ipv4VXLANTunnelAddr;
  ASSERT_TRUE(node.spec.bgp);
  EXPECT_TRUE(net::MustParseCIDR("10.4.0.0/16").Contains(net::MustParseIP(node.spec.bgp->ipv4IPIPTunnelAddr)));
  // The pools are all IPv4, so the IPv6 field has nothing to be filled from.
  EXPECT_EQ(node.spec.ipv6VXLANTunnelAddr, "");
  EXPECT_EQ(node.spec.wireguard, std::nullopt) << "no WireGuard key";
  // The three are IPIP, VXLAN over IPv4 and VXLAN over IPv6. Without a WireGuard key the WireGuard
  // kinds do not get as far as the pools.
  EXPECT_EQ(logs_.Count(Level::kDebug, "IPPool 'workload-only' is not allowed for tunnel IPs.  Allowed uses: [Workload]"), 3u)
      << "once for each kind that reads the pools";
  EXPECT_GE(logs_.Count(Level::kDebug, "IPPool 'elsewhere' does not select Node 'node-1'"), 1u);

  // The pools go away: every address is removed, released, and the BGP record dropped.
  UpdatePool("ipip", [](api::IPPool& p) { p.spec.ipipMode = "Never"; });
  // A pool can stop serving through its selector as well as through its mode: VXLAN stays on here,
  // but the pool now belongs to zone b.
  UpdatePool("tunnel", [](api::IPPool& p) { p.spec.nodeSelector = "zone == 'b'"; });
  ASSERT_TRUE(Reconcile());
  node = Node();
  EXPECT_EQ(node.spec.ipv4VXLANTunnelAddr, "");
  EXPECT_EQ(node.spec.bgp, std::nullopt);
  // The node record and IPAM are checked separately, since an address cleared from the node but
  // still held under its handle would be lost to the pool.
  EXPECT_TRUE(ByHandle("vxlan-tunnel-addr-node-1").empty());
  EXPECT_TRUE(ByHandle("ipip-tunnel-addr-node-1").empty());
  const std::string revision = node.metadata.resourceVersion;
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Node().metadata.resourceVersion, revision) << "nothing set, nothing written";
}

// What the allocator does with an address the node already has, by how IPAM holds it.
TEST_F(Allocator, ExistingAddressesByTheirAllocation) {
  AddPool({.name = "old", .cidr = "10.7.0.0/16", .vxlanMode = "Always"});
  AddPool({.name = "new", .cidr = "10.8.0.0/16", .vxlanMode = "Always"});
  struct Case {
    std::string name;
    std::string address;
    // The handle and attributes the allocation carries before the reconcile; the "not allocated"
    // case makes no allocation and leaves them unused.
    std::optional<std::string> handle;
    std::optional<ipam::OwnerAttributes> attrs;
    bool kept;          // the node keeps its address
    bool ownerKept;     // the old allocation is left as it was
    // The info line that this outcome must add exactly once.
    std::string line;
  };
  // What the node's address must carry after every case, whether it was kept or newly assigned.
  const ipam::OwnerAttributes ours{{"node", "node-1"}, {"type", "vxlanTunnelAddress"}};
  // ownerKept is false in the first case because the allocation is rewritten with our handle and
  // attributes, and in the last because there is no earlier owner to compare with.
  const std::vector<Case> cases = {
      {"neither attributes nor handle: re-assigned in place", "10.7.0.10", std::nullopt, std::nullopt, true, false,
       "Updated tunnel address with allocation attributes"},
      {"owned by a pod", "10.7.0.11", "pod-handle", ipam::OwnerAttributes{{"node", "node-1"}, {"pod", "p"}}, false,
       true, "Current address is occupied, assign a new one"},
      {"a handle only", "10.7.0.12", "other-handle", std::nullopt, false, true,
       "Current address is occupied, assign a new one"},
      {"not allocated", "10.7.0.13", std::nullopt, std::nullopt, false, false,
       "Current address is not assigned, assign a new one"},
  };
  AddNode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect the same "occupied" line and the log spans all cases, so the count must
    // rise by one from here: from 0 to 1 for the pod, then from 1 to 2 for the handle-only case.
    const size_t before = logs_.Count(Level::kInfo, c.line);
    // The case name doubles as a switch: renaming "not allocated" in the table without changing it
    // here would allocate the address after all.
    if (c.name != "not allocated") Assign(c.address, c.handle, c.attrs);
    // Read anew for each case, because the previous reconcile may have written the node and an
    // update from an older copy would conflict.
    internalapi::Node node = Node();
    node.spec.ipv4VXLANTunnelAddr = c.address;
    ASSERT_FALSE(client_->Nodes()->Update(ctx_, node, {}).error);
    ASSERT_TRUE(Reconcile());
    const std::string now = Node().spec.ipv4VXLANTunnelAddr;
    // Comparing two booleans checks both directions: an address marked as not kept must really
    // have changed.
    EXPECT_EQ(now == c.address, c.kept) << now;
    EXPECT_EQ(logs_.Count(Level::kInfo, c.line), before + 1);
    // The node has moved to another address by now; the foreign allocation it pointed at must
    // still have its own handle and attributes.
    if (c.ownerKept) {
      backend::model::AllocationAttribute attr = Attr(c.address);
      EXPECT_EQ(attr.handleID, c.handle);
      EXPECT_EQ(attr.activeOwnerAttrs, c.attrs);
    }
    EXPECT_EQ(ByHandle("vxlan-tunnel-addr-node-1"), std::vector<std::string>{now});
    EXPECT_EQ(Attr(now).activeOwnerAttrs, ours);
    // Back to a clean state for the next case.
    ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "vxlan-tunnel-addr-node-1"));
  }
}


// An address of ours in a pool that stopped selecting the node is released and replaced from
// another.
TEST_F(Allocator, AnAddressInAPoolNoLongerUsedIsReplaced) {
  AddPool({.name = "a", .cidr = "10.20.0.0/16", .vxlanMode = "Always"});
  AddNode();
  ASSERT_TRUE(Reconcile());
  // Pool "b" does not exist yet, so this address can have come from "a" alone.
  const std::string first = Node().spec.ipv4VXLANTunnelAddr;
  AddPool({.name = "b", .cidr = "10.21.0.0/16", .vxlanMode = "Always"});
  // The pool keeps its CIDR and its VXLAN mode; the first address is still inside it, but the pool
  // no longer selects a node in zone a.
  UpdatePool("a", [](api::IPPool& p) { p.spec.nodeSelector = "zone == 'b'"; });
  ASSERT_TRUE(Reconcile());
  const std::string second = Node().spec.ipv4VXLANTunnelAddr;
  EXPECT_TRUE(net::MustParseCIDR("10.21.0.0/16").Contains(net::MustParseIP(second))) << second;
  EXPECT_EQ(logs_.Count(Level::kInfo, "Current address is not in a valid pool, release it and reassign"), 1u);
  // The new address standing alone under the handle shows that the old one was given back and not
  // merely dropped from the node.
  EXPECT_EQ(ByHandle("vxlan-tunnel-addr-node-1"), std::vector<std::string>{second}) << first << " released";
}

// WireGuard device addresses follow the node's public keys, unless host encryption is on.
TEST_F(Allocator, WireguardDeviceAddressesFollowTheKeys) {
  // Neither pool turns VXLAN or IPIP on: a WireGuard address needs a key and a usable pool, not an
  // encapsulation mode.
  AddPool({.name = "v4", .cidr = "10.30.0.0/16"});
  AddPool({.name = "v6", .cidr = "fd00:30::/64"});
  // Just the IPv4 key is set, so the IPv6 pool is there to show that a pool without a key gives no
  // address.
  AddNode([](internalapi::Node& n) { n.status.wireguardPublicKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY="; });
  ASSERT_TRUE(Reconcile());
  internalapi::Node node = Node();
  ASSERT_TRUE(node.spec.wireguard);
  EXPECT_TRUE(net::MustParseCIDR("10.30.0.0/16").Contains(net::MustParseIP(node.spec.wireguard->interfaceIPv4Address)));
  EXPECT_EQ(node.spec.wireguard->interfaceIPv6Address, "") << "no IPv6 key";
  EXPECT_EQ(ByHandle("wireguard-tunnel-addr-node-1").size(), 1u);

  // The key and the pools stay as they are, so the removal that follows can come from this setting
  // alone.
  ASSERT_TRUE(config_.UpdateFrom({{"WireguardHostEncryptionEnabled", "true"}},
                                 tovak::config::Source::kEnvironmentVariable));
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Node().spec.wireguard, std::nullopt) << "the emptied record is dropped";
  EXPECT_TRUE(ByHandle("wireguard-tunnel-addr-node-1").empty());
}

// A missing node is its own error; the host block's reserved first address stays the node's
// VXLAN address, and nothing is assigned, released or written for it.
TEST_F(Allocator, MissingNodeAndTheReservedHostBlockAddress) {
  // Runs before AddNode, while the datastore holds neither a node nor a pool.
  Result<void> missing = Reconcile();
  ASSERT_FALSE(missing);
  // The identity of this error matters beyond its text: the continuous mode retries after a
  // missing node, whereas an update conflict ends it.
  EXPECT_TRUE(stdx::errors::Is(missing.error(), ErrNodeNotFound()));
  EXPECT_EQ(missing.error().Message(), "node not in the datastore: node-1");

  AddPool({.name = "vx", .cidr = "10.40.0.0/16", .vxlanMode = "Always"});
  AddNode();
  // A pod's assignment makes the node's host block, whose first addresses are held for the
  // host network.
  ipam::AutoAssignResult pod = client_->IPAM()->AutoAssign(
      ctx_, ipam::AutoAssignArgs{.num4 = 1, .handleID = "pod-a", .hostname = std::string(kNode),
                                 .hostReservedAttrIPv4s = ipam::WindowsHostReservedAttr(),
                                 .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
  ASSERT_FALSE(pod.error) << pod.error->Message();
  ASSERT_TRUE(pod.v4 && pod.v4->ips.size() == 1);
  // The network of the pod's address is the block it was taken from, so the test need not know
  // which part of the pool IPAM picked.
  const net::IPNet block = *pod.v4->ips.front().Network();
  const std::string reserved = net::IncrementIP(block.ip, net::BigInt(1)).String();
  // Makes sure that the address is held under the reserved handle before the node gets it;
  // otherwise the passes below would exercise the "not assigned" path instead.
  ASSERT_EQ(Attr(reserved).handleID, std::string(ipam::kWindowsReservedHandle));
  internalapi::Node node = Node();
  node.spec.ipv4VXLANTunnelAddr = reserved;
  ASSERT_FALSE(client_->Nodes()->Update(ctx_, node, {}).error);
  // Taken after the test's own update, so that a later difference would be the allocator's doing.
  const std::string revision = Node().metadata.resourceVersion;
  // The second pass shows that the first left nothing behind that would make the allocator act
  // later.
  ASSERT_TRUE(Reconcile());
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Node().spec.ipv4VXLANTunnelAddr, reserved);
  EXPECT_EQ(Node().metadata.resourceVersion, revision);
  // Nothing under the tunnel handle means that no replacement was assigned next to the reserved
  // address.
  EXPECT_TRUE(ByHandle("vxlan-tunnel-addr-node-1").empty());
  EXPECT_EQ(Attr(reserved).handleID, std::string(ipam::kWindowsReservedHandle));
}

// A backend that lets another writer change the node right after the allocator read it.
class RacingWriter final : public backend::api::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // The node is read first and handed back as read, although the inner update has already changed
  // it. The caller then holds an outdated revision, and its own update has to conflict.
  Result<backend::model::KVPair> Get(const Context& ctx, const backend::model::Key& key,
                                     std::string_view revision) override {
    Result<backend::model::KVPair> got = inner_->Get(ctx, key, revision);
    const auto* resource = key.Get<backend::model::ResourceKey>();
    // Reads of pools and other resources pass through untouched and leave the race armed for the
    // next read of a node.
    if (got && race && resource != nullptr && resource->kind == apis::internalapi::kKindNode) {
      // Cleared before the write, so one arming gives one conflict and later reads are plain.
      race = false;
      // The copy keeps the key and revision just read, so the inner update is made against the
      // current node and goes through.
      backend::model::KVPair changed = *got;
      auto node = *got->value.Get<internalapi::Node>();
      // Keeps zone=a, so the pools select the node as before, and adds a label to make it a real
      // change.
      node.metadata.labels = {{"zone", "a"}, {"touched", "yes"}};
      changed.value = backend::model::Value::Make(std::move(node));
      EXPECT_TRUE(inner_->Update(ctx, changed));
    }
    return got;
  }
  // Armed by the test and cleared by Get; atomic because this backend is shared by the
  // reconciler's client and the syncer.
  std::atomic<bool> race{false};
};

// Two writers: the update conflict releases what the reconcile assigned, and the continuous
// mode ends with the error.
TEST_F(Allocator, AConflictReleasesThatReconcilesAssignments) {
  AddPool({.name = "vx", .cidr = "10.50.0.0/16", .vxlanMode = "Always"});
  AddNode();
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client_.get());
  auto racing = std::make_shared<RacingWriter>(accessor->Backend());
  // This client goes through the racing backend while the fixture's helpers keep using client_.
  // Both see the same data, but Node() cannot set off the race.
  std::shared_ptr<clientv3::Interface> client = clientv3::NewFromBackend(tests::EtcdClientConfig(*etcd_), racing);
  // Armed once the client is built, so that the reconcile's own read of the node is the one that
  // gets overtaken.
  racing->race = true;
  Result<void> once = ReconcileTunnelAddrs(ctx_, kNode, *client, config_);
  ASSERT_FALSE(once);
  EXPECT_NE(stdx::errors::As<errors::ErrorResourceUpdateConflict>(once.error()), nullptr) << once.error();
  // The address is assigned in IPAM before the node update is tried. Without the release it would
  // stay allocated although no node records it.
  EXPECT_TRUE(ByHandle("vxlan-tunnel-addr-node-1").empty()) << "the assignment was released";
  EXPECT_EQ(Node().spec.ipv4VXLANTunnelAddr, "");

  racing->race = true;
  auto reconciler = std::make_shared<Reconciler>(std::string(kNode), client, config_);
  auto syncer = backend::syncersv1::tunnelipsyncer::New(racing, reconciler, kNode);
  // Started ahead of Loop, which holds its first reconcile back until the syncer reports in-sync.
  syncer->Start();
  // Runs on the test's own thread with a context that is not cancelled, so it returns because the
  // conflict ended it; a loop that retried instead would hang here.
  Result<void> ended = reconciler->Loop(ctx_);
  syncer->Stop();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Message().starts_with("failed to reconcile tunnel address: ")) << ended.error();
  EXPECT_TRUE(ByHandle("vxlan-tunnel-addr-node-1").empty());
}

// The continuous mode over the real syncer: the first reconcile waits for in-sync, a pool
// change reconciles, changes during a reconcile bring exactly one more, and a missing node is
// retried after 5 s.
TEST_F(Allocator, ContinuousModeReconcilesOnChanges) {
  AddPool({.name = "vx", .cidr = "10.60.0.0/16", .vxlanMode = "Always"});
  // The retry delay runs on this clock and passes when the test advances it; Eventually and
  // sleep_for still use real time.
  stdx::clock::FakeClock clock;
  // Guards started and hold, which the loop's thread and the test's thread share.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool hold = false;
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client_.get());
  auto reconciler = std::make_shared<Reconciler>(std::string(kNode), client_, config_,
                                                 LoopOptions{.clock = &clock, .beforeReconcile = [&] {
                                                   // The reconcile is counted before it waits at the
                                                   // gate, so startedCount() rises while the reconcile
                                                   // is still held. Counting after the wait would leave
                                                   // the test waiting for a third start that cannot
                                                   // show.
                                                   std::unique_lock lock(mu);
                                                   ++started;
                                                   cv.notify_all();
                                                   cv.wait(lock, [&] { return !hold; });
                                                 }});
  auto [ctx, cancel] = stdx::context::WithCancel(ctx_);
  // Begins as an error, so the last check passes only if Loop returned and stored a success.
  Result<void> ended = Error::New("not ended");
  // The thread keeps its own copy of the context. It writes ended without a lock, so the test may
  // read that after join() and not before.
  std::thread loop([&, ctx = ctx] { ended = reconciler->Loop(ctx); });
  auto startedCount = [&] {
    std::lock_guard lock(mu);
    return started;
  };
  auto syncer = backend::syncersv1::tunnelipsyncer::New(accessor->Backend(), reconciler, kNode);
  syncer->Start();

  // No node yet: the first reconcile fails and is retried when 5 s have passed.
  const std::string_view retrying = "Node not in the datastore, retrying";
  // Waits for the log line and not for the start count, because the count goes up before the
  // reconcile has failed.
  ASSERT_TRUE(Eventually([&] { return logs_.Count(Level::kWarning, retrying) == 1; }));
  EXPECT_EQ(startedCount(), 1);
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return logs_.Count(Level::kWarning, retrying) == 2; }));
  EXPECT_EQ(startedCount(), 2);

  // The node appears: that change triggers the next reconcile, held open while two pool
  // changes arrive.
  {
    std::lock_guard lock(mu);
    // Set before the node is added; afterwards the third reconcile could slip through the gate
    // before it closes.
    hold = true;
  }
  AddNode();
  // The fake clock stands still here, so the third start comes from the node's arrival and not
  // from the retry.
  ASSERT_TRUE(Eventually([&] { return startedCount() == 3; }));
  const std::string_view stored = "Stored data has changed — trigger reconciliation";
  // Taken with the third reconcile already at the gate, so the two further lines awaited below
  // stand for the creation and the update of pool "other".
  const size_t changes = logs_.Count(Level::kDebug, stored);
  AddPool({.name = "other", .cidr = "10.61.0.0/16", .ipipMode = "Always"});
  UpdatePool("other", [](api::IPPool& p) { p.spec.ipipMode = "CrossSubnet"; });
  // Both changes must have arrived before the gate opens; one that came later could bring a fifth
  // reconcile and upset the count.
  ASSERT_TRUE(Eventually([&] { return logs_.Count(Level::kDebug, stored) == changes + 2; }));
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the waiting hook cannot miss it between testing its condition
    // and going to sleep.
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] { return startedCount() == 4; }));
  // A fourth start means that the third reconcile is done. It ran after pool "other" was stored,
  // so the node already has its VXLAN and IPIP addresses.
  internalapi::Node node = Node();
  EXPECT_FALSE(node.spec.ipv4VXLANTunnelAddr.empty());
  ASSERT_TRUE(node.spec.bgp);
  EXPECT_FALSE(node.spec.bgp->ipv4IPIPTunnelAddr.empty());
  clock.Advance(10s);  // the success dropped the retry timer
  // The absence of a reconcile cannot be polled for, so an unwanted fifth gets some real time to
  // show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(startedCount(), 4) << "one more reconcile for the changes during the held one, and no more";

  // Cancelling ends Loop with success and not with the context's error. The join comes before the
  // syncer stops and before ended is read.
  cancel();
  loop.join();
  syncer->Stop();
  EXPECT_TRUE(ended) << ended.error();
}

// The command as a process: its fatal line without NODENAME, and one reconcile with --run-once.
TEST_F(Allocator, RunOnceCommand) {
  // The datastore settings equal those of the good run below, so the node name alone makes this
  // one fail.
  auto unnamed = tests::RunProcess({NEROVA_WINDOWS_BINARY, "component", "node", "allocate-tunnel-addrs", "--run-once"},
                                   {.env = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint(), "NODENAME="}});
  ASSERT_TRUE(unnamed) << unnamed.error();
  EXPECT_EQ(unnamed->exitCode, 1);
  EXPECT_NE(unnamed->err.find("Tunnel IP allocator failed"), std::string::npos) << unnamed->err;
  EXPECT_NE(unnamed->err.find("NODENAME environment is not set"), std::string::npos) << unnamed->err;

  AddPool({.name = "vx", .cidr = "10.70.0.0/16", .vxlanMode = "Always"});
  AddNode();
  auto once = tests::RunProcess({NEROVA_WINDOWS_BINARY, "component", "node", "allocate-tunnel-addrs", "--run-once"},
                                {.env = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint(),
                                         "NODENAME=node-1"}});
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->exitCode, 0) << once->err;
  EXPECT_NE(once->err.find("tunnel-ip-allocator"), std::string::npos) << "the log component";
  // Read back through the fixture's own client, which shows that the process wrote to the same
  // etcd.
  EXPECT_TRUE(net::MustParseCIDR("10.70.0.0/16").Contains(net::MustParseIP(Node().spec.ipv4VXLANTunnelAddr)));
}

}  // namespace
}  // namespace nerova::node::tunnelip
