/*
 * Supplies sample inputs and a running environment to the parameterised IPAM client tests. The
 * pair builders put fixed sample values under keys made from the caller's text, so a test can
 * write a pair through a client and compare it with what the server holds. For each test the
 * fixture starts its own server and points a clientset at it. The group parameter then selects the
 * REST client, the resource ids and the configuration's resource name, so a test body need not
 * name a group.
 */
#pragma once
// lib/backend/k8s/resources/ipam_clients_testing.h: what the IPAM key-space clients' tests share:
// pairs of each IPAM kind, the rows of the kinds deleted in two writes, the next watch event, and
// the test API server on HTTP with a clientset on it, run in each backing group. Test code only.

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

namespace nerova::backend::k8s::resources::testing {

using namespace std::chrono_literals;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;
using tests::k8s_apiserver::ResourceId;

using Group = TestGroup;
inline const Group& kCRD = kCRDGroup;
inline const Group& kPrimary = kPrimaryGroup;

inline net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

// The state is "confirmed" whatever deleted says, so the flag alone marks an affinity as being
// deleted.
inline model::KVPair AffinityPair(std::string_view host, std::string_view cidr, std::string_view type = "host",
                           bool deleted = false) {
  return {.key = model::BlockAffinityKey{.cidr = Prefix(cidr), .host = std::string(host), .affinityType = std::string(type)},
          .value = model::Value::Make(model::BlockAffinity{.state = "confirmed", .deleted = deleted})};
}

inline model::AllocationBlock Block(std::string_view cidr, uint64_t sequenceNumber = 0) {
  model::AllocationBlock block;
  block.cidr = std::string(cidr);
  block.affinity = "host:node-1";
  // Positions 0 and 2 are empty and 1 and 3 hold 0, so the free list below names exactly 2 and 0;
  // change the two together. There are four entries whatever the cidr, even for a /26.
  block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt, 0};
  block.unallocated = std::vector<int64_t>{2, 0};
  block.sequenceNumber = sequenceNumber;
  return block;
}

inline model::KVPair BlockPair(std::string_view cidr, uint64_t sequenceNumber = 0) {
  return {.key = model::BlockKey{.cidr = Prefix(cidr)}, .value = model::Value::Make(Block(cidr, sequenceNumber))};
}

inline model::KVPair HandlePair(std::string_view id, int64_t count = 1) {
  model::IPAMHandle handle;
  // The one entry is filed under this cidr whatever the id. ConcurrentReadModifyWrite increments
  // and reads back the same map key, so the two texts have to match.
  handle.block = stdx::sortedmap::Map<int64_t>{{"10.0.5.0/26", count}};
  return {.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(std::move(handle))};
}

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  // A success gives false, so an expectation also fails when the call was not refused at all.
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
  // Borrowed from the caller of TwoWriteRows, so the client has to outlive the row.
  K8sResourceClient* client;
  model::KVPair kv;
  std::string resource;
  std::string objectName;
  std::string wasDeleted;
};

inline std::vector<TwoWriteRow> TwoWriteRows(K8sResourceClient& affinities, K8sResourceClient& blocks,
                                      K8sResourceClient& handles) {
  return {
      {"affinity", &affinities, AffinityPair("node-1", "10.0.5.0/26"), "blockaffinities", "node-1-10-0-5-0-26",
       "Resource was deleted"},
      {"block", &blocks, BlockPair("10.0.5.0/26"), "ipamblocks", "10-0-5-0-26", "Resource was deleted"},
      {"handle", &handles, HandlePair("h1"), "ipamhandles", "h1", "resource was deleted"},
  };
}

class IPAMClients : public ::testing::TestWithParam<Group> {
 public:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, platform::k8s::client::Clientset::New(config, {.qps = 0}));
  }

  const Group& G() const { return GetParam(); }
  RestClientPtr Rest() const { return clients_->RestFor(G().group, G().version); }
  ResourceId Id(std::string resource) const { return {G().group, G().version, std::move(resource)}; }
  // Looks in the server's own store, bypassing the client under test.
  std::optional<Json> Stored(std::string_view resource, std::string_view name) const {
    return server_.Stored(Id(std::string(resource)), "", name);
  }
  std::string ConfigResource() const { return G().V3() ? "ipamconfigurations" : "ipamconfigs"; }

  // Declared before clients_, so it is destroyed after it and the clientset never outlives the
  // server through this fixture.
  ApiServer server_;
  std::shared_ptr<platform::k8s::client::Clientset> clients_;
  const Context ctx_ = Context::Background();
};

}  // namespace nerova::backend::k8s::resources::testing
