// The IPAM key-space clients against the test API server's HTTP face, through curl, in both
// backing groups: object names and labels, and the IPAM configuration.

#include "lib/backend/k8s/resources/ipam_clients.h"
#include "lib/backend/k8s/resources/ipam_clients_testing.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/ipam.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace v3 = ::nerova::api;
using namespace testing;

// Object names and affinity labels. The digests were made with Python's hashlib:
// base64.b32encode(hashlib.sha3_256(host).digest()).rstrip("=") for the hostname label, and
// hashlib.sha256(host + "+" + block name).hexdigest()[:11] for the end of a cut name.
TEST_P(IPAMClients, NamesAndLabels) {
  const std::string longA = std::string(230, 'h') + std::string(11, 'a');
  const std::string longB = std::string(230, 'h') + std::string(11, 'b');
  struct Row {
    std::string host;
    std::string cidr;
    std::string name;
    std::string hostnameHash;
    std::string ipVersion;
  };
  const Row rows[] = {
      {"node-1", "10.0.5.0/26", "node-1-10-0-5-0-26", "A3XPYDATRKB7Q4SM2O5FN4RXIHBFIL2PITFX26BAIP5XAB2X74CA", "4"},
      // 252 characters with the block name: kept whole.
      {std::string(240, 'n'), "10.0.5.0/26", std::string(240, 'n') + "-10-0-5-0-26", "", "4"},
      // 253: cut to 252, the digest taken over the whole host.
      {std::string(241, 'n'), "10.0.5.0/26", std::string(228, 'n') + "-10-0-5-0-26-c547b4a7747", "", "4"},
      {longA, "10.0.5.0/26", std::string(228, 'h') + "-10-0-5-0-26-4e14242355d",
       "TG6YNW3IKEY7RJGDLSNTHNIRRIPIJL7WWHGDNQGRZ353ZQQ2KGUA", "4"},
      {longB, "10.0.5.0/26", std::string(228, 'h') + "-10-0-5-0-26-c07155b6806",
       "WWAPMCSPL3JEAJNOBAO7QQBEXDN4DKLEZL7BEO3NUSYUHRGEW72A", "4"},
      {"node-6", "fd00:10:20::/122", "node-6-fd00-10-20---122", "UCNVMRUYHZ6LXFWGP2MTJZGSEJOXI35M5UF3GM3ORCR3FF6OYYKA",
       "6"},
  };
  K8sResourceClientPtr affinities = NewBlockAffinityClientV1(Rest(), G().backing);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model::KVPair kv = AffinityPair(row.host, row.cidr);
    ASSERT_OK(affinities->Create(ctx_, kv));
    std::optional<Json> stored = Stored("blockaffinities", row.name);
    ASSERT_TRUE(stored.has_value()) << "no object of that name";
    EXPECT_LE(row.name.size(), 252u);
    const Json& labels = (*stored)["metadata"]["labels"];
    EXPECT_EQ(labels.size(), 3u) << labels.dump();
    if (!row.hostnameHash.empty()) {
      EXPECT_EQ(labels.value("nerova.dev/hostname-hash", ""), row.hostnameHash);
    }
    EXPECT_EQ(labels.value("nerova.dev/affinity-type", ""), "host");
    EXPECT_EQ(labels.value("nerova.dev/ip-version", ""), row.ipVersion);
    EXPECT_EQ((*stored)["spec"]["node"], row.host);
    EXPECT_EQ((*stored)["spec"]["cidr"], row.cidr);
    EXPECT_EQ((*stored)["spec"]["deleted"], G().V3() ? Json(false) : Json("false"));
  }

  // Blocks are named after their network, handles after their ID in lower case; the ID keeps its
  // case in the object's body and in the keys read back, and IDs differing only in case are one object.
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  model::KVPair block = BlockPair("fd00:10:20::/122");
  ASSERT_OK(blocks->Create(ctx_, block));
  EXPECT_TRUE(Stored("ipamblocks", "fd00-10-20---122").has_value());

  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  model::KVPair handle = HandlePair("Net.ABC");
  ASSERT_OK(handles->Create(ctx_, handle));
  std::optional<Json> storedHandle = Stored("ipamhandles", "net.abc");
  ASSERT_TRUE(storedHandle.has_value());
  EXPECT_EQ((*storedHandle)["spec"]["handleID"], "Net.ABC");
  for (std::string_view asked : {"Net.ABC", "net.abc"}) {
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair got, handles->Get(ctx_, model::IPAMHandleKey{.handleID = std::string(asked)}, ""));
    EXPECT_EQ(got.key.Get<model::IPAMHandleKey>()->handleID, "Net.ABC");
  }
  model::KVPair other = HandlePair("net.ABC");
  EXPECT_TRUE(FailsWith<errors::ErrorResourceAlreadyExists>(handles->Create(ctx_, other)));
}

// The configuration: every IPAMConfigKey is the object "default"; none stored is does-not-exist;
// the primary group's form keeps the low 32 bits of a number and reads them back sign-extended;
// with the CRD group the v3 client sends the stored kind.
TEST_P(IPAMClients, Configuration) {
  K8sResourceClientPtr v1 = NewIPAMConfigClientV1(Rest(), G().backing);
  K8sResourceClientPtr v3c = NewIPAMConfigClientV3(Rest(), G().backing);
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(v1->Get(ctx_, model::IPAMConfigKey{}, "")));

  model::IPAMConfig config;
  config.strictAffinity = true;
  config.autoAllocateBlocks = true;
  config.maxBlocksPerHost = (int64_t{1} << 32) + 5;
  config.kubeVirtVMAddressPersistence = "Disabled";
  model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(config)};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, v1->Create(ctx_, kv));
  std::optional<Json> stored = Stored(ConfigResource(), "default");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["kind"], G().V3() ? "IPAMConfiguration" : "IPAMConfig");
  EXPECT_EQ((*stored)["spec"]["maxBlocksPerHost"], G().V3() ? Json(5) : Json((int64_t{1} << 32) + 5));
  EXPECT_EQ((*stored)["spec"]["kubeVirtVMAddressPersistence"], "Disabled");
  EXPECT_EQ(created.value.Get<model::IPAMConfig>()->maxBlocksPerHost, G().V3() ? 5 : (int64_t{1} << 32) + 5);

  // -1 stored reads back as -1 through both clients.
  (*stored)["spec"]["maxBlocksPerHost"] = -1;
  ASSERT_TRUE(server_.Remove(Id(ConfigResource()), "", "default"));
  ASSERT_OK(server_.Seed(Id(ConfigResource()), *stored));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair got, v1->Get(ctx_, model::IPAMConfigKey{}, ""));
  EXPECT_EQ(got.value.Get<model::IPAMConfig>()->maxBlocksPerHost, -1);
  const model::ResourceKey defaultKey{.name = "default", .kind = "IPAMConfiguration"};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair served, v3c->Get(ctx_, defaultKey, ""));
  const auto* configuration = served.value.Get<v3::IPAMConfiguration>();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->spec.maxBlocksPerHost, -1);
  EXPECT_EQ(configuration->typeMeta.kind, "IPAMConfiguration");

  // The v3 client's Update: the caller's pair holds the value as it was sent.
  v3::IPAMConfiguration changed = *configuration;
  changed.spec.maxBlocksPerHost = 9;
  model::KVPair update{.key = defaultKey, .value = model::Value::Make(changed), .revision = served.revision};
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair updated, v3c->Update(ctx_, update));
  EXPECT_EQ(updated.value.Get<v3::IPAMConfiguration>()->spec.maxBlocksPerHost, 9);
  ASSERT_EQ(server_.Requests().size(), 1u);
  Json sent = Json::parse(server_.Requests()[0].body);
  EXPECT_EQ(sent["kind"], G().V3() ? "IPAMConfiguration" : "IPAMConfig");
  EXPECT_EQ(sent["apiVersion"], G().V3() ? "nerova.dev/v3" : "crd.nerova.dev/v1");
  EXPECT_EQ(update.value.Get<v3::IPAMConfiguration>()->typeMeta.kind, sent["kind"].get<std::string>());
  EXPECT_EQ(configuration->typeMeta.kind, "IPAMConfiguration") << "the value read was changed in place";

  // A v1 delete with a stale UID is refused; without one it deletes "default".
  model::KVPair stale = created;
  stale.uid = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(v1->DeleteKVP(ctx_, stale)));
  EXPECT_OK(v1->Delete(ctx_, model::IPAMConfigKey{}, "", std::nullopt));
  EXPECT_FALSE(Stored(ConfigResource(), "default").has_value());
}

INSTANTIATE_TEST_SUITE_P(Groups, IPAMClients, ::testing::Values(kCRD, kPrimary),
                         [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nerova::backend::k8s::resources
