// The IPAM block client against the test API server's HTTP face, through curl, in both backing
// groups: the stored form and reads.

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

}  // namespace
}  // namespace nerova::backend::k8s::resources
