// The IPAM key-space clients' writes against the test API server's HTTP face, through curl, in
// both backing groups: concurrent read-modify-writes, and refused operations.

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

}  // namespace
}  // namespace nerova::backend::k8s::resources
