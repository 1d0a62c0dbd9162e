// The block-affinity clients against the test API server's HTTP face, through curl, in both
// backing groups: lists and watches, and the primary group's own client.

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

// The v1 affinity List narrows by a label selector and then by the keys, and hides marked
// affinities; the v3 List and both watches show them.
TEST_P(IPAMClients, AffinityListsAndWatches) {
  // Both clients work on the same stored objects, so what one creates the other lists and watches;
  // they differ in the type of the values they give back.
  K8sResourceClientPtr v1 = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr v3c = NewBlockAffinityClientV3(Rest(), G().backing);
  // Both watches open before the first Create, so each object stored below reaches them as an
  // event of its own.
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

  // The selector is the exact labelSelector text the request must carry, and cidrs are the blocks
  // that must come back, in any order.
  struct Row {
    model::BlockAffinityListOptions options;
    std::string selector;
    std::vector<std::string> cidrs;
  };
  // Three options set give three labels, with the host name as a hash. Empty options give no
  // selector and return five of the six stored objects: the untyped one is included, and the
  // marked fd00::c0/122 is not.
  const Row rows[] = {
      {{.host = "node-a", .affinityType = "host", .ipVersion = 6},
       "nerova.dev/affinity-type=host,nerova.dev/hostname-hash=PY3TQE2E3XMTETLM2MJO3UITKPFB27YUJ4T4E5XGPEJON3SM4QAA,"
       "nerova.dev/ip-version=6",
       {"fd00::/122"}},
      {{}, "", {"10.0.0.0/26", "fd00::/122", "fd00::40/122", "fd00::80/122", "10.0.9.0/26"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    // Empties the request log so that the count below covers this List alone and not the creates
    // or the previous row.
    server_.ClearRequests();
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, v1->List(ctx_, row.options, ""));
    std::vector<RequestRecord> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A request without the parameter counts as one with an empty selector, which is what the
    // second row expects.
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
    // The order of a list is not under test, so both sides are sorted as text before they are
    // compared.
    std::sort(cidrs.begin(), cidrs.end());
    std::vector<std::string> want = row.cidrs;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cidrs, want);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList all, v3c->List(ctx_, model::ResourceListOptions{.kind = "BlockAffinity"}, ""));
  // Five created through the v1 client and one seeded straight into the server; this List leaves
  // out none of them.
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
  // Takes one event from each watch per round, six in all. Only the totals are compared, so the
  // two watches may deliver the objects in different orders.
  for (int i = 0; i < 6; ++i) {
    std::optional<api::WatchEvent> e1 = Next(*v1Watch);
    std::optional<api::WatchEvent> e3 = Next(*v3Watch);
    // Checks the event before its newPair, and both before the values are read, so a missing event
    // ends the test instead of reading an empty optional.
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
  // Neither this label nor the annotation may reach the server: exactly three labels must be
  // stored, and "extra" must not be one of them.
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
  // The stored object may have no annotations member at all, so an empty object stands in for it.
  const Json annotations = (*stored)["metadata"].value("annotations", Json::object());
  EXPECT_FALSE(annotations.contains("note")) << annotations.dump();

  // A DeleteKVP of a pair without value and without revision reads the object first.
  server_.ClearRequests();
  // The object exists, so the read succeeds and the refusal is about the pair's own missing
  // revision; the revision just read does not take its place. The single request shows that
  // nothing was marked or deleted.
  model::KVPair bare{.key = kv.key};
  auto refused = v3c->DeleteKVP(ctx_, bare);
  EXPECT_EQ(ErrorText(refused), "Unable to delete block affinity without a resource version");
  EXPECT_EQ(server_.Requests().size(), 1u) << "only the read";
  // Here the read itself finds nothing, so the error speaks of a missing affinity and not of a
  // missing revision.
  model::KVPair missing{.key = model::ResourceKey{.name = "nothing", .kind = "BlockAffinity"}};
  EXPECT_EQ(ErrorText(v3c->DeleteKVP(ctx_, missing)),
            "Unable to find block affinity. Block affinity may have already been deleted.");

  // A v3 DeleteKVP marks, then deletes.
  model::KVPair current = created;
  // The refused delete above wrote nothing, so the revision from Create is still the current one
  // and the marking update is accepted.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, v3c->DeleteKVP(ctx_, current));
  // The returned pair shows the object as marked, although it is already gone from the server.
  EXPECT_TRUE(deleted.value.Get<v3::BlockAffinity>()->spec.deleted);
  EXPECT_FALSE(Stored("blockaffinities", "node-1-10-0-5-0-26").has_value());

  // Only the CRD group keeps the deletion mark as text; the primary group stores a boolean, so the
  // spelling "True" cannot arise there.
  if (!G().V3()) {
    ASSERT_OK(server_.Seed(Id("blockaffinities"),
                           {{"apiVersion", "crd.nerova.dev/v1"},
                            {"kind", "BlockAffinity"},
                            {"metadata", {{"name", "capital"}}},
                            {"spec", {{"state", "confirmed"}, {"node", "n"}, {"cidr", "10.0.1.0/26"}, {"deleted", "True"}}}}));
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read,
                                v3c->Get(ctx_, model::ResourceKey{.name = "capital", .kind = "BlockAffinity"}, ""));
    EXPECT_FALSE(read.value.Get<v3::BlockAffinity>()->spec.deleted);
    // The same object through the v1 client: it counts as deleted, and as it is the only one left,
    // the list comes back empty.
    K8sResourceClientPtr v1 = NewBlockAffinityClientV1(Rest(), G().backing);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, v1->List(ctx_, model::BlockAffinityListOptions{}, ""));
    EXPECT_TRUE(listed.kvPairs.empty()) << "the v1 client reads \"True\" as deleted";
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
