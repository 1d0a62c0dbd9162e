#include "tovak/dispatcher/dispatcher.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/std/errors/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::dispatcher {
namespace {

using backend::api::SyncStatus;
using backend::api::Update;
using backend::api::UpdateType;
namespace model = backend::model;

model::WorkloadEndpointKey Wep(std::string host, std::string endpoint) {
  return model::WorkloadEndpointKey{.hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/pod",
                                    .endpointID = std::move(endpoint)};
}

model::HostEndpointKey Hep(std::string endpoint) {
  return model::HostEndpointKey{.hostname = "here", .endpointID = std::move(endpoint)};
}

Update Upd(model::Key key, UpdateType type = UpdateType::kNew) {
  Update u;
  u.key = std::move(key);
  u.updateType = type;
  return u;
}

// A root dispatcher with two policy handlers (the first hides policies named "hide"), a child
// dispatcher for workload endpoints whose first handler filters out node "remote" and hides
// everything named "stop" from the child's own later handlers, one handler after the child on
// the root, a host-endpoint handler on the root, and no handler for tiers.
class DispatcherTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Register(model::PolicyKey{}, [this](const Update& u) {
      calls_.push_back("pol1:" + u.key.Get<model::PolicyKey>()->name);
      return u.key.Get<model::PolicyKey>()->name == "hide";
    });
    root_.Register(model::PolicyKey{}, [this](const Update& u) {
      calls_.push_back("pol2:" + u.key.Get<model::PolicyKey>()->name);
      return false;
    });
    child_.Register(model::WorkloadEndpointKey{}, [this](const Update& u) {
      const auto* key = u.key.Get<model::WorkloadEndpointKey>();
      calls_.push_back("filter:" + key->endpointID);
      return key->hostname == "remote" || key->endpointID == "stop";
    });
    child_.Register(model::WorkloadEndpointKey{}, [this](const Update& u) {
      calls_.push_back("local:" + u.key.Get<model::WorkloadEndpointKey>()->endpointID);
      return true;
    });
    root_.Register(model::WorkloadEndpointKey{}, child_.AsUpdateHandler());
    root_.Register(model::WorkloadEndpointKey{}, [this](const Update& u) {
      calls_.push_back("after-child:" + u.key.Get<model::WorkloadEndpointKey>()->endpointID);
      return false;
    });
    root_.Register(model::HostEndpointKey{}, [this](const Update& u) {
      calls_.push_back("hep:" + u.key.Get<model::HostEndpointKey>()->endpointID);
      return false;
    });
    for (int i = 0; i < 3; ++i) {
      root_.RegisterStatusHandler([this, i](SyncStatus s) {
        calls_.push_back("status" + std::to_string(i) + ":" + backend::api::ToString(s));
      });
    }
    child_.RegisterStatusHandler([this](SyncStatus s) { calls_.push_back("child-status:" + backend::api::ToString(s)); });
    root_.RegisterStatusHandler(child_.AsStatusHandler());
  }

  Dispatcher root_;
  Dispatcher child_;
  std::vector<std::string> calls_;
};

struct Row {
  const char* name;
  model::Key key;
  std::vector<std::string> calls;
};

// Each update reaches the handlers of its key type in order, up to the first that returns
// true; that result is seen only among handlers of one dispatcher and one key type.
TEST_F(DispatcherTable, DeliversByKeyTypeInOrderUntilAHandlerHidesTheUpdate) {
  const Row rows[] = {
      {"both policy handlers", model::PolicyKey{.name = "p"}, {"pol1:p", "pol2:p"}},
      {"first hides from second", model::PolicyKey{.name = "hide"}, {"pol1:hide"}},
      {"local endpoint through child",
       Wep("here", "e1"),
       {"filter:e1", "local:e1", "after-child:e1"}},
      {"filter hides inside child only",
       Wep("remote", "e2"),
       {"filter:e2", "after-child:e2"}},
      {"child hides, parent goes on", Wep("here", "stop"),
       {"filter:stop", "after-child:stop"}},
      {"other key type unaffected", Hep("h"), {"hep:h"}},
      {"unregistered type dropped", model::TierKey{.name = "t"}, {}},
      {"unregistered resource dropped", model::ResourceKey{.name = "x", .kind = "Profile"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calls_.clear();
    for (UpdateType type : {UpdateType::kNew, UpdateType::kDeleted}) {
      calls_.clear();
      EXPECT_FALSE(root_.OnUpdate(Upd(row.key, type)));
      EXPECT_EQ(calls_, row.calls);
    }
  }
  EXPECT_EQ(root_.NumHandlers(model::PolicyKey{}), 2u);
  EXPECT_EQ(root_.NumHandlers(model::TierKey{}), 0u);
}

// A batch is delivered update by update, in order.
TEST_F(DispatcherTable, BatchesInListOrder) {
  root_.OnUpdates({Upd(model::PolicyKey{.name = "a"}), Upd(model::TierKey{.name = "t"}),
                   Upd(Hep("h")), Upd(model::PolicyKey{.name = "hide"})});
  EXPECT_EQ(calls_, (std::vector<std::string>{"pol1:a", "pol2:a", "hep:h", "pol1:hide"}));
}

// Every status handler sees every status, in registration order, the child's through its
// registration on the root.
TEST_F(DispatcherTable, StatusesReachEveryHandlerInOrder) {
  root_.OnStatusUpdated(SyncStatus::kResync);
  root_.OnDatamodelStatus(SyncStatus::kInSync);
  EXPECT_EQ(calls_, (std::vector<std::string>{"status0:resync", "status1:resync", "status2:resync",
                                              "child-status:resync", "status0:in-sync", "status1:in-sync",
                                              "status2:in-sync", "child-status:in-sync"}));
}

// A key of no type cannot name what to subscribe to; an update without a key reaches nobody.
TEST(Dispatcher, EmptyKeys) {
  Dispatcher d;
  int calls = 0;
  EXPECT_THROW(d.Register(model::Key(), [&](const Update&) { return ++calls, false; }), Panic);
  d.Register(model::PolicyKey{}, [&](const Update&) { return ++calls, false; });
  EXPECT_FALSE(d.OnUpdate(Update{}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(KeyTypeName(model::Key(model::PolicyKey{}).Type()), "model.PolicyKey");
}

// A node asks its record for the dispatchers it registers with: those given come back as they
// are, and a missing one is a wiring fault that names the dispatcher.
TEST(Dispatchers, NamedDispatchersAndMissingOnes) {
  Dispatcher root, local;
  Dispatchers given{.allUpdates = &root, .localEndpoints = &local};
  EXPECT_EQ(&given.AllUpdates(), &root);
  EXPECT_EQ(&given.LocalEndpoints(), &local);
  try {
    given.RemoteEndpoints();
    ADD_FAILURE() << "a missing dispatcher was handed out";
  } catch (const Panic& panic) {
    EXPECT_THAT(panic.what(), ::testing::HasSubstr("remote endpoint dispatcher"));
  }
  EXPECT_THROW(Dispatchers{}.AllUpdates(), Panic);
  EXPECT_THROW(Dispatchers{}.LocalEndpoints(), Panic);
}

}  // namespace
}  // namespace nerova::tovak::dispatcher
