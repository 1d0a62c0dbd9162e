// The IPAM key-space clients against the test API server's HTTP face, through curl, in both
// backing groups.

#include "lib/backend/k8s/resources/ipam_clients.h"
#include "lib/backend/k8s/resources/groups_testing.h"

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

using namespace std::chrono_literals;
namespace client = platform::k8s::client;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;
using tests::k8s_apiserver::ResourceId;

using Group = testing::TestGroup;
const Group& kCRD = testing::kCRDGroup;
const Group& kPrimary = testing::kPrimaryGroup;

net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

model::KVPair AffinityPair(std::string_view host, std::string_view cidr, std::string_view type = "host",
                           bool deleted = false) {
  return {.key = model::BlockAffinityKey{.cidr = Prefix(cidr), .host = std::string(host), .affinityType = std::string(type)},
          .value = model::Value::Make(model::BlockAffinity{.state = "confirmed", .deleted = deleted})};
}

model::AllocationBlock Block(std::string_view cidr, uint64_t sequenceNumber = 0) {
  model::AllocationBlock block;
  block.cidr = std::string(cidr);
  block.affinity = "host:node-1";
  block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt, 0};
  block.unallocated = std::vector<int64_t>{2, 0};
  block.sequenceNumber = sequenceNumber;
  return block;
}

model::KVPair BlockPair(std::string_view cidr, uint64_t sequenceNumber = 0) {
  return {.key = model::BlockKey{.cidr = Prefix(cidr)}, .value = model::Value::Make(Block(cidr, sequenceNumber))};
}

model::KVPair HandlePair(std::string_view id, int64_t count = 1) {
  model::IPAMHandle handle;
  handle.block = stdx::sortedmap::Map<int64_t>{{"10.0.5.0/26", count}};
  return {.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(std::move(handle))};
}

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  return !r && errors::As<E>(r.error()) != nullptr;
}

template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "<ok>" : r.error().Message();
}

// A kind deleted in two writes: its client, a pair to create, where it is stored and the text
// of a read that finished its deletion.
struct TwoWriteRow {
  std::string_view name;
  K8sResourceClient* client;
  model::KVPair kv;
  std::string resource;
  std::string objectName;
  std::string wasDeleted;
};

std::vector<TwoWriteRow> TwoWriteRows(K8sResourceClient& affinities, K8sResourceClient& blocks,
                                      K8sResourceClient& handles) {
  return {
      {"affinity", &affinities, AffinityPair("node-1", "10.0.5.0/26"), "blockaffinities", "node-1-10-0-5-0-26",
       "Resource was deleted"},
      {"block", &blocks, BlockPair("10.0.5.0/26"), "ipamblocks", "10-0-5-0-26", "Resource was deleted"},
      {"handle", &handles, HandlePair("h1"), "ipamhandles", "h1", "resource was deleted"},
  };
}

std::optional<api::WatchEvent> Next(const api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 30s);
  auto event = watch.ResultChan().Recv(ctx);
  if (!event) {
    ADD_FAILURE() << "no event";
  }
  return event;
}

class IPAMClients : public ::testing::TestWithParam<Group> {
 public:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, client::Clientset::New(config, {.qps = 0}));
  }

  const Group& G() const { return GetParam(); }
  RestClientPtr Rest() const { return clients_->RestFor(G().group, G().version); }
  ResourceId Id(std::string resource) const { return {G().group, G().version, std::move(resource)}; }
  std::optional<Json> Stored(std::string_view resource, std::string_view name) const {
    return server_.Stored(Id(std::string(resource)), "", name);
  }
  std::string ConfigResource() const { return G().V3() ? "ipamconfigurations" : "ipamconfigs"; }

  ApiServer server_;
  std::shared_ptr<client::Clientset> clients_;
  const Context ctx_ = Context::Background();
};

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

// A block is stored with its allocations' nulls in place, an attribute list even when it has
// none, strictAffinity false and no host affinity, and reads back the same.
TEST_P(IPAMClients, BlockStoredForm) {
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  model::AllocationBlock block = Block("10.0.5.0/26", 7);
  block.hostAffinity = "node-1";
  block.deprecatedStrictAffinity = true;
  model::KVPair kv{.key = model::BlockKey{.cidr = Prefix("10.0.5.0/26")}, .value = model::Value::Make(block)};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, blocks->Create(ctx_, kv));
  std::optional<Json> stored = Stored("ipamblocks", "10-0-5-0-26");
  ASSERT_TRUE(stored.has_value());
  const Json& spec = (*stored)["spec"];
  EXPECT_EQ(spec["cidr"], "10.0.5.0/26");
  EXPECT_EQ(spec["allocations"], Json::parse("[null,0,null,0]"));
  EXPECT_EQ(spec["unallocated"], Json::parse("[2,0]"));
  EXPECT_EQ(spec["attributes"], Json::array());
  EXPECT_EQ(spec["strictAffinity"], false);
  EXPECT_FALSE(spec.contains("hostAffinity"));
  EXPECT_EQ(spec["sequenceNumber"], 7);

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair got, blocks->Get(ctx_, kv.key, ""));
  const auto* read = got.value.Get<model::AllocationBlock>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->allocations, block.allocations);
  EXPECT_EQ(read->unallocated, block.unallocated);
  EXPECT_FALSE(read->hostAffinity.has_value());
  EXPECT_EQ(got.revision, created.revision);
  EXPECT_EQ(got.uid, created.uid);
  EXPECT_TRUE(got.uid.has_value());
}

// The v1 affinity List narrows by a label selector and then by the keys, and hides marked
// affinities; the v3 List and both watches show them.
TEST_P(IPAMClients, AffinityListsAndWatches) {
  K8sResourceClientPtr v1 = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr v3c = NewBlockAffinityClientV3(Rest(), G().backing);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr v1Watch, v1->Watch(ctx_, model::BlockAffinityListOptions{}, {}));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr v3Watch,
                              v3c->Watch(ctx_, model::ResourceListOptions{.kind = "BlockAffinity"}, {}));
  for (model::KVPair kv : {AffinityPair("node-a", "10.0.0.0/26"), AffinityPair("node-a", "fd00::/122"),
                           AffinityPair("node-a", "fd00::40/122", "virtual"), AffinityPair("node-b", "fd00::80/122"),
                           AffinityPair("node-a", "fd00::c0/122", "host", true)}) {
    ASSERT_OK(v1->Create(ctx_, kv));
  }
  // An object stored without a type reads as a host affinity.
  ASSERT_OK(server_.Seed(Id("blockaffinities"),
                         {{"apiVersion", G().group + "/" + G().version},
                          {"kind", "BlockAffinity"},
                          {"metadata", {{"name", "untyped"}}},
                          {"spec", {{"state", "confirmed"}, {"node", "node-c"}, {"cidr", "10.0.9.0/26"},
                                    {"deleted", G().V3() ? Json(false) : Json("false")}}}}));

  struct Row {
    model::BlockAffinityListOptions options;
    std::string selector;
    std::vector<std::string> cidrs;
  };
  const Row rows[] = {
      {{.host = "node-a", .affinityType = "host", .ipVersion = 6},
       "nerova.dev/affinity-type=host,nerova.dev/hostname-hash=PY3TQE2E3XMTETLM2MJO3UITKPFB27YUJ4T4E5XGPEJON3SM4QAA,"
       "nerova.dev/ip-version=6",
       {"fd00::/122"}},
      {{}, "", {"10.0.0.0/26", "fd00::/122", "fd00::40/122", "fd00::80/122", "10.0.9.0/26"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    server_.ClearRequests();
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, v1->List(ctx_, row.options, ""));
    std::vector<RequestRecord> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Query("labelSelector").value_or(""), row.selector);
    std::vector<std::string> cidrs;
    for (const auto& kv : listed.kvPairs) {
      const auto& key = *kv->key.Get<model::BlockAffinityKey>();
      cidrs.push_back(key.cidr.String());
      EXPECT_FALSE(kv->value.Get<model::BlockAffinity>()->deleted);
      if (key.host == "node-c") {
        EXPECT_EQ(key.affinityType, "host");
      }
    }
    std::sort(cidrs.begin(), cidrs.end());
    std::vector<std::string> want = row.cidrs;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cidrs, want);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList all, v3c->List(ctx_, model::ResourceListOptions{.kind = "BlockAffinity"}, ""));
  EXPECT_EQ(all.kvPairs.size(), 6u);
  int marked = 0;
  for (const auto& kv : all.kvPairs) {
    const auto* affinity = kv->value.Get<v3::BlockAffinity>();
    ASSERT_NE(affinity, nullptr) << "the v3 client gives the served kind";
    marked += affinity->spec.deleted ? 1 : 0;
  }
  EXPECT_EQ(marked, 1);

  // Both watches deliver every object, the marked one included.
  int v1Marked = 0;
  int v3Marked = 0;
  for (int i = 0; i < 6; ++i) {
    std::optional<api::WatchEvent> e1 = Next(*v1Watch);
    std::optional<api::WatchEvent> e3 = Next(*v3Watch);
    ASSERT_TRUE(e1 && e1->newPair && e3 && e3->newPair);
    ASSERT_NE(e1->newPair->value.Get<model::BlockAffinity>(), nullptr) << e1->String();
    ASSERT_NE(e3->newPair->value.Get<v3::BlockAffinity>(), nullptr) << e3->String();
    v1Marked += e1->newPair->value.Get<model::BlockAffinity>()->deleted ? 1 : 0;
    v3Marked += e3->newPair->value.Get<v3::BlockAffinity>()->spec.deleted ? 1 : 0;
  }
  EXPECT_EQ(v1Marked, 1);
  EXPECT_EQ(v3Marked, 1);
}

// The v3 affinity client stores only the object's body and the three labels of what it is given, and
// reads the stored deletion text "True" as not deleted, where the v1 client reads it as deleted.
TEST_P(IPAMClients, AffinityV3Client) {
  K8sResourceClientPtr v3c = NewBlockAffinityClientV3(Rest(), G().backing);
  v3::BlockAffinity given{.metadata = {.name = "node-1-10-0-5-0-26"},
                          .spec = {.state = "confirmed", .node = "node-1", .type = "host", .cidr = "10.0.5.0/26"}};
  given.metadata.labels["extra"] = "x";
  given.metadata.annotations["note"] = "y";
  model::KVPair kv{.key = model::ResourceKey{.name = "node-1-10-0-5-0-26", .kind = "BlockAffinity"},
                   .value = model::Value::Make(given)};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, v3c->Create(ctx_, kv));
  ASSERT_NE(created.value.Get<v3::BlockAffinity>(), nullptr);
  std::optional<Json> stored = Stored("blockaffinities", "node-1-10-0-5-0-26");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["metadata"]["labels"].size(), 3u);
  EXPECT_FALSE((*stored)["metadata"]["labels"].contains("extra"));
  const Json annotations = (*stored)["metadata"].value("annotations", Json::object());
  EXPECT_FALSE(annotations.contains("note")) << annotations.dump();

  // A DeleteKVP of a pair without value and without revision reads the object first.
  server_.ClearRequests();
  model::KVPair bare{.key = kv.key};
  auto refused = v3c->DeleteKVP(ctx_, bare);
  EXPECT_EQ(ErrorText(refused), "Unable to delete block affinity without a resource version");
  EXPECT_EQ(server_.Requests().size(), 1u) << "only the read";
  model::KVPair missing{.key = model::ResourceKey{.name = "nothing", .kind = "BlockAffinity"}};
  EXPECT_EQ(ErrorText(v3c->DeleteKVP(ctx_, missing)),
            "Unable to find block affinity. Block affinity may have already been deleted.");

  // A v3 DeleteKVP marks, then deletes.
  model::KVPair current = created;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, v3c->DeleteKVP(ctx_, current));
  EXPECT_TRUE(deleted.value.Get<v3::BlockAffinity>()->spec.deleted);
  EXPECT_FALSE(Stored("blockaffinities", "node-1-10-0-5-0-26").has_value());

  if (!G().V3()) {
    ASSERT_OK(server_.Seed(Id("blockaffinities"),
                           {{"apiVersion", "crd.nerova.dev/v1"},
                            {"kind", "BlockAffinity"},
                            {"metadata", {{"name", "capital"}}},
                            {"spec", {{"state", "confirmed"}, {"node", "n"}, {"cidr", "10.0.1.0/26"}, {"deleted", "True"}}}}));
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read,
                                v3c->Get(ctx_, model::ResourceKey{.name = "capital", .kind = "BlockAffinity"}, ""));
    EXPECT_FALSE(read.value.Get<v3::BlockAffinity>()->spec.deleted);
    K8sResourceClientPtr v1 = NewBlockAffinityClientV1(Rest(), G().backing);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, v1->List(ctx_, model::BlockAffinityListOptions{}, ""));
    EXPECT_TRUE(listed.kvPairs.empty()) << "the v1 client reads \"True\" as deleted";
  }
}

// A mark-then-delete whose DELETE fails leaves the marked object: the v1 affinity List hides it,
// block List and Watch and handle List show it, and Get finishes the deletion and reports that
// it does not exist; a second Get gives the server's not-found.
TEST_P(IPAMClients, DeleteThatStoppedAfterTheMark) {
  K8sResourceClientPtr affinities = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  std::vector<TwoWriteRow> rows = TwoWriteRows(*affinities, *blocks, *handles);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr blockWatch, blocks->Watch(ctx_, model::BlockListOptions{}, {}));
  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, row.client->Create(ctx_, row.kv));
    server_.FailNext({.verb = "delete", .resource = row.resource}, {.code = 500, .message = "disk on fire"});
    EXPECT_FALSE(row.client->DeleteKVP(ctx_, created).ok());
    ASSERT_EQ(server_.StoredAll(Id(row.resource)).size(), 1u) << "the marked object stays";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedAffinities,
                              affinities->List(ctx_, model::BlockAffinityListOptions{}, ""));
  EXPECT_TRUE(listedAffinities.kvPairs.empty());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedBlocks, blocks->List(ctx_, model::BlockListOptions{}, ""));
  ASSERT_EQ(listedBlocks.kvPairs.size(), 1u);
  EXPECT_TRUE(listedBlocks.kvPairs[0]->value.Get<model::AllocationBlock>()->IsDeleted());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedHandles, handles->List(ctx_, model::IPAMHandleListOptions{}, ""));
  ASSERT_EQ(listedHandles.kvPairs.size(), 1u);
  EXPECT_TRUE(listedHandles.kvPairs[0]->value.Get<model::IPAMHandle>()->deleted);
  std::optional<api::WatchEvent> added = Next(*blockWatch);
  std::optional<api::WatchEvent> marked = Next(*blockWatch);
  ASSERT_TRUE(added && marked && marked->newPair);
  EXPECT_EQ(marked->type, "MODIFIED");
  EXPECT_TRUE(marked->newPair->value.Get<model::AllocationBlock>()->IsDeleted());

  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    Result<model::KVPair> first = row.client->Get(ctx_, row.kv.key, "");
    ASSERT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(first)) << ErrorText(first);
    EXPECT_NE(ErrorText(first).find(row.wasDeleted), std::string::npos) << ErrorText(first);
    EXPECT_TRUE(server_.StoredAll(Id(row.resource)).empty()) << "the read finished the deletion";
    Result<model::KVPair> second = row.client->Get(ctx_, row.kv.key, "");
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(second));
    EXPECT_EQ(ErrorText(second).find(row.wasDeleted), std::string::npos) << "the server's not-found";
  }
}

// The delete of a two-write deletion carries the UID read: an object deleted and created again
// between the mark and the delete is refused as not existing and left alone.
// The caller's pair holds the marked copy, with the UID read: an object deleted and created
// again between the mark and the delete is refused as not existing and left alone. A pair
// without UID deletes whatever object is there.
TEST_P(IPAMClients, StaleUIDNeverDeletesTheNewObject) {
  K8sResourceClientPtr affinities = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  std::vector<TwoWriteRow> rows = TwoWriteRows(*affinities, *blocks, *handles);
  auto marked = [](const model::Value& value) {
    if (const auto* a = value.Get<model::BlockAffinity>()) {
      return a->deleted;
    }
    if (const auto* b = value.Get<model::AllocationBlock>()) {
      return b->IsDeleted();
    }
    return value.Get<model::IPAMHandle>() != nullptr && value.Get<model::IPAMHandle>()->deleted;
  };
  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, row.client->Create(ctx_, row.kv));
    ASSERT_TRUE(created.uid.has_value());
    std::string newUid;
    auto createAgain = [&] {
      std::optional<Json> object = Stored(row.resource, row.objectName);
      ASSERT_TRUE(object.has_value());
      ASSERT_TRUE(server_.Remove(Id(row.resource), "", row.objectName));
      (*object)["metadata"].erase("uid");
      (*object)["metadata"].erase("resourceVersion");
      NEROVA_ASSERT_OK_AND_ASSIGN(Json seeded, server_.Seed(Id(row.resource), *object));
      newUid = seeded["metadata"]["uid"];
    };
    server_.BeforeNext({.verb = "delete", .resource = row.resource, .name = row.objectName}, createAgain);
    const model::Value given = created.value;
    Result<model::KVPair> deleted = row.client->DeleteKVP(ctx_, created);
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(deleted)) << ErrorText(deleted);
    EXPECT_TRUE(marked(created.value)) << "the caller's pair holds the marked copy";
    EXPECT_FALSE(marked(given)) << "the value given was changed in place";
    std::optional<Json> kept = Stored(row.resource, row.objectName);
    ASSERT_TRUE(kept.has_value()) << "the stale UID deleted the new object";
    EXPECT_EQ((*kept)["metadata"]["uid"], newUid);

    ASSERT_TRUE(server_.Remove(Id(row.resource), "", row.objectName));
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, row.client->Create(ctx_, row.kv));
    read.uid.reset();
    server_.BeforeNext({.verb = "delete", .resource = row.resource, .name = row.objectName}, createAgain);
    EXPECT_OK(row.client->DeleteKVP(ctx_, read));
    EXPECT_FALSE(Stored(row.resource, row.objectName).has_value()) << "a pair without UID deletes unconditionally";
  }
}

// Get-modify-update cycles of 8 tasks on one block and on one handle, each retrying its
// conflicts, lose no write. The handle's updates carry the UID read, so a handle deleted and
// created again between a read and its write is not overwritten.
TEST_P(IPAMClients, ConcurrentReadModifyWrite) {
  constexpr int kTasks = 8;
  constexpr int kCycles = 100;
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  model::KVPair block = BlockPair("10.0.5.0/26");
  ASSERT_OK(blocks->Create(ctx_, block));
  model::KVPair handle = HandlePair("h1", 0);
  ASSERT_OK(handles->Create(ctx_, handle));

  std::atomic<int> failures{0};
  auto cycles = [&](K8sResourceClient& client, const model::Key& key, auto change) {
    for (int i = 0; i < kCycles; ++i) {
      for (;;) {
        Result<model::KVPair> got = client.Get(ctx_, key, "");
        if (!got) {
          ++failures;
          return;
        }
        got->value = change(got->value);
        Result<model::KVPair> written = client.Update(ctx_, *got);
        if (written) {
          break;
        }
        if (errors::As<errors::ErrorResourceUpdateConflict>(written.error()) == nullptr) {
          ++failures;
          return;
        }
      }
    }
  };
  auto nextBlock = [](const model::Value& value) {
    model::AllocationBlock b = *value.Get<model::AllocationBlock>();
    ++b.sequenceNumber;
    return model::Value::Make(std::move(b));
  };
  auto nextHandle = [](const model::Value& value) {
    model::IPAMHandle h = *value.Get<model::IPAMHandle>();
    ++(*h.block)["10.0.5.0/26"];
    return model::Value::Make(std::move(h));
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] { cycles(*blocks, block.key, nextBlock); });
    tasks.emplace_back([&] { cycles(*handles, handle.key, nextHandle); });
  }
  for (std::thread& t : tasks) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair finalBlock, blocks->Get(ctx_, block.key, ""));
  EXPECT_EQ(finalBlock.value.Get<model::AllocationBlock>()->sequenceNumber, uint64_t{kTasks * kCycles});
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair finalHandle, handles->Get(ctx_, handle.key, ""));
  EXPECT_EQ(finalHandle.value.Get<model::IPAMHandle>()->block->at("10.0.5.0/26"), kTasks * kCycles);

  // A read, then the handle is deleted and created again, then the write.
  server_.ClearRequests();
  model::KVPair read = finalHandle;
  read.value = nextHandle(read.value);
  ASSERT_TRUE(server_.Remove(Id("ipamhandles"), "", "h1"));
  model::KVPair again = HandlePair("h1", 42);
  ASSERT_OK(handles->Create(ctx_, again));
  std::optional<Json> recreated = Stored("ipamhandles", "h1");
  Result<model::KVPair> stale = handles->Update(ctx_, read);
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(stale)) << ErrorText(stale);
  EXPECT_EQ(Stored("ipamhandles", "h1"), recreated) << "the new handle was changed";
  std::vector<RequestRecord> requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_NE(requests.back().body.find("\"uid\""), std::string::npos) << requests.back().body;
}

// Delete by key of affinities (both clients), blocks and handles, the handle Watch and the v1
// configuration's List and Watch are refused without a request.
TEST_P(IPAMClients, RefusedOperationsSendNothing) {
  K8sResourceClientPtr affinitiesV1 = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr affinitiesV3 = NewBlockAffinityClientV3(Rest(), G().backing);
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  K8sResourceClientPtr config = NewIPAMConfigClientV1(Rest(), G().backing);
  server_.ClearRequests();
  const model::Key affinityKey = AffinityPair("node-1", "10.0.5.0/26").key;
  EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(affinitiesV1->Delete(ctx_, affinityKey, "", std::nullopt)));
  EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(affinitiesV3->Delete(
      ctx_, model::ResourceKey{.name = "node-1-10-0-5-0-26", .kind = "BlockAffinity"}, "", std::nullopt)));
  EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(
      blocks->Delete(ctx_, BlockPair("10.0.5.0/26").key, "", std::nullopt)));
  EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(handles->Delete(ctx_, HandlePair("h").key, "", std::nullopt)));
  EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(handles->Watch(ctx_, model::IPAMHandleListOptions{}, {})));
  EXPECT_EQ(ErrorText(config->List(ctx_, model::ResourceListOptions{}, "")), "List is not supported for IPAMConfig resource");
  EXPECT_EQ(ErrorText(config->Watch(ctx_, model::ResourceListOptions{}, {})),
            "Watch is not supported for IPAMConfig resource");

  // Keys, values and options of another type are refused by name, with nothing sent.
  model::KVPair wrongValue{.key = model::BlockKey{.cidr = Prefix("10.0.5.0/26")},
                           .value = model::Value::Make(model::BlockAffinity{})};
  EXPECT_NE(ErrorText(blocks->Create(ctx_, wrongValue)).find("AllocationBlock"), std::string::npos);
  EXPECT_NE(ErrorText(handles->Get(ctx_, model::IPAMConfigKey{}, "")).find("IPAMHandleKey"), std::string::npos);
  EXPECT_NE(ErrorText(affinitiesV1->List(ctx_, model::BlockListOptions{}, "")).find("BlockAffinityListOptions"),
            std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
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

// A stored block whose cidr is no CIDR fails Get and List with the parse error and is an error
// event of a watch; List with IP version 4 also gives IPv6 blocks.
TEST_P(IPAMClients, BlockReads) {
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  for (std::string_view cidr : {"10.0.5.0/26", "fd00:10:20::/122"}) {
    model::KVPair kv = BlockPair(cidr);
    ASSERT_OK(blocks->Create(ctx_, kv));
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, blocks->List(ctx_, model::BlockListOptions{.ipVersion = 4}, ""));
  EXPECT_EQ(listed.kvPairs.size(), 2u);

  std::optional<Json> object = Stored("ipamblocks", "10-0-5-0-26");
  ASSERT_TRUE(object.has_value());
  (*object)["spec"]["cidr"] = "10.0.5.0/33";
  ASSERT_TRUE(server_.Remove(Id("ipamblocks"), "", "10-0-5-0-26"));
  ASSERT_OK(server_.Seed(Id("ipamblocks"), *object));
  Result<model::KVPair> got = blocks->Get(ctx_, model::BlockKey{.cidr = Prefix("10.0.5.0/26")}, "");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(ErrorText(got).find("10.0.5.0/33"), std::string::npos) << ErrorText(got);
  Result<model::KVPairList> failed = blocks->List(ctx_, model::BlockListOptions{}, "");
  EXPECT_EQ(ErrorText(failed), ErrorText(got));

  // In a watch the object becomes an error event; the others arrive as they are.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, blocks->Watch(ctx_, model::BlockListOptions{}, {}));
  std::vector<std::string> events;
  for (int i = 0; i < 2; ++i) {
    std::optional<api::WatchEvent> event = Next(*watch);
    ASSERT_TRUE(event);
    events.push_back(event->type == "ERROR" && event->error ? "ERROR " + event->error->Message() : event->String());
  }
  std::sort(events.begin(), events.end());
  EXPECT_NE(events[1].find("10.0.5.0/33"), std::string::npos) << events[1];
  EXPECT_EQ(events[0].rfind("Added:BlockKey", 0), 0u) << events[0];
}

INSTANTIATE_TEST_SUITE_P(Groups, IPAMClients, ::testing::Values(kCRD, kPrimary),
                         [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nerova::backend::k8s::resources
