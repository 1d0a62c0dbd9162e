// What the converters publish through a watcher syncer, checked by the legacy v1 validator that
// the policy agent's validation filter applies to every v1 value.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/policy.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "api/host_endpoint.h"
#include "api/network_policy.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/watchersyncer/watchersyncer.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/syncers/recorder.h"
#include "tests/support/syncers/cluster.h"
#include "vunda/pkg/validator/v1/validator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tests::syncers {
namespace {

using namespace std::chrono_literals;
namespace api = nerova::backend::api;
namespace model = nerova::backend::model;
namespace v3 = nerova::api;
namespace v1 = nerova::vunda::pkg::validator::v1;
using v3::numorstring::Protocol;


// The legacy validator's verdict on a v1 value; nothing for values it does not check (texts,
// flags, label maps and the v3 resources that pass through).
std::optional<Result<void>> ValidateV1(const model::Value& value) {
  // Get gives null unless the value holds exactly the asked type, so at most one branch runs. A
  // converted type without a branch here falls through to nullopt, and the cluster test then skips
  // it without failing; a new v1 type with a validator needs its own line.
  if (const auto* v = value.Get<model::HostEndpoint>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::WorkloadEndpoint>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::Policy>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::ProfileRules>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::NetworkSet>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::IPPool>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::Tier>()) return v1::Validate(*v);
  if (const auto* v = value.Get<model::Wireguard>()) return v1::Validate(*v);
  return std::nullopt;
}

// Everything the agent's syncer delivers for pairs, once in sync.
std::map<std::string, api::Update> SyncOf(const std::vector<model::KVPair>& pairs) {
  // The store is filled before the syncer starts, so the pairs belong to the initial snapshot and
  // waiting for in-sync is enough to see them. A Put after Start would race with that wait.
  auto backend = std::make_shared<tests::backend::InMemoryClient>();
  for (const model::KVPair& kv : pairs) {
    backend->Put(kv);
  }
  // The recorder is the consumer at the far end of the syncer. It hands back the updates under the
  // text form of their keys, which is why the tests look values up by strings such as
  // "HostEndpoint(node=node1, name=eth0)".
  auto recorder = std::make_shared<Recorder>();
  auto syncer = nerova::backend::watchersyncer::New(backend, AgentResourceTypes(), recorder);
  syncer->Start();
  // Blocks until the syncer reports in sync. The map is held by value, so it can still be read
  // after Stop and after the backend and recorder are gone.
  std::map<std::string, api::Update> held = recorder->WaitInSync();
  syncer->Stop();
  return held;
}

// Wraps a v3 object as the backend would store it, under a resource key built from the object's
// own metadata. The caller must pass the kind that belongs to T, since nothing here compares the
// two.
template <class T>
model::KVPair Pair(std::string_view kind, T object) {
  // The name and namespace are copied into the key before the object is moved into the value
  // below; building the key after that move would read emptied strings.
  model::ResourceKey key{.name = object.metadata.name, .namespaceName = object.metadata.namespaceName,
                         .kind = std::string(kind)};
  return {.key = std::move(key), .value = model::Value::Make(std::move(object))};
}

// A host endpoint whose ports name their protocols by number (as resource validation allows)
// reaches the consumer and passes the legacy validator, which accepts only the protocol names.
TEST(ConvertedValues, PortProtocolNumbersPassTheLegacyValidator) {
  // Checks the premise first: an unconverted port with protocol number 6 must be refused. If the
  // validator accepted numbers, the rest of the test would pass even with no conversion taking
  // place.
  ASSERT_FALSE(v1::Validate(model::EndpointPort{.name = "ssh", .protocol = Protocol::FromNumber(6), .port = 22}))
      << "the legacy validator refuses a protocol number";
  // The ports give the protocol in three ways: the number 6, the name "17" made of digits, and the
  // number 132. After conversion they must read tcp, udp and sctp, so both the numeric form and
  // digits held as a name are covered.
  v3::HostEndpoint hep{.metadata = {.name = "eth0"},
                       .spec = {.node = "node1",
                                .interfaceName = "eth0",
                                .ports = std::vector<v3::EndpointPort>{
                                    {.name = "ssh", .protocol = Protocol::FromNumber(6), .port = 22},
                                    {.name = "dns", .protocol = Protocol::FromName("17"), .port = 53},
                                    {.name = "sig", .protocol = Protocol::FromNumber(132), .port = 2905}}}};
  std::map<std::string, api::Update> held = SyncOf({Pair("HostEndpoint", hep)});
  // The converted key is made of the node from the spec and the name from the metadata, unlike the
  // resource key that Pair built.
  const auto found = held.find("HostEndpoint(node=node1, name=eth0)");
  // Fatal checks here and for the type below, because the lines after them dereference the
  // results.
  ASSERT_NE(found, held.end()) << "the host endpoint reached the consumer";
  const auto* v1Hep = found->second.value.Get<model::HostEndpoint>();
  ASSERT_NE(v1Hep, nullptr);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(v1::Validate(*v1Hep)) << v1::Validate(*v1Hep).error().Message();
  std::vector<std::string> protocols;
  for (const model::EndpointPort& port : *v1Hep->ports) {
    protocols.push_back(port.protocol.String());
  }
  // Compared as an ordered list, so the conversion must also keep the ports in the order of the
  // spec.
  EXPECT_EQ(protocols, (std::vector<std::string>{"tcp", "udp", "sctp"}));
}

// Every v1 value converted from a cluster of every kind passes the legacy validator.
TEST(ConvertedValues, ClusterPassesTheLegacyValidator) {
  std::vector<model::KVPair> pairs = SyntheticCluster({.endpoints = 300});
  pairs.push_back(Pair("GlobalNetworkPolicy",
                       v3::GlobalNetworkPolicy{
                           .metadata = {.name = "g1"},
                           .spec = {.tier = "t1",
                                    .order = 5,
                                    .egress = std::vector<v3::Rule>{{.action = "Pass",
                                                                     .protocol = Protocol::FromName("UDP"),
                                                                     .destination = {.nets = std::vector<std::string>{
                                                                                         "10.1.2.3/16"}}}},
                                    .selector = "all()",
                                    .serviceAccountSelector = "role == 'db'",
                                    .namespaceSelector = "has(team)"}}));
  // The tier that policy g1 names.
  pairs.push_back(Pair("Tier", v3::Tier{.metadata = {.name = "t1"}, .spec = {.order = 100, .defaultAction = "Pass"}}));
  // The ingress rule has nothing but an action, so the validator also sees a rule whose other
  // fields are unset. The labels to apply travel with the same profile.
  pairs.push_back(Pair("Profile", v3::Profile{.metadata = {.name = "kns.ns0"},
                                              .spec = {.ingress = std::vector<v3::Rule>{{.action = "Allow"}},
                                                       .labelsToApply = stdx::sortedmap::StringMap{{"team", "a"}}}}));
  pairs.push_back(Pair("StagedNetworkPolicy",
                       v3::StagedNetworkPolicy{.metadata = {.name = "s1", .namespaceName = "ns0"},
                                               .spec = {.stagedAction = "Set", .selector = "app == 'web-1'"}}));
  // A host endpoint with an expected IP and an upper-case protocol name, where the test above uses
  // numbers.
  pairs.push_back(Pair("HostEndpoint",
                       v3::HostEndpoint{.metadata = {.name = "eth1"},
                                        .spec = {.node = "node0",
                                                 .expectedIPs = std::vector<std::string>{"192.168.0.1"},
                                                 .ports = std::vector<v3::EndpointPort>{
                                                     {.name = "https", .protocol = Protocol::FromName("TCP"), .port = 443}}}}));

  std::map<std::string, api::Update> held = SyncOf(pairs);
  size_t checked = 0;
  for (const auto& [key, update] : held) {
    // An empty verdict means that the value has no legacy validator; a verdict holding an error
    // means that it was refused. Only the second fails the test.
    std::optional<Result<void>> verdict = ValidateV1(update.value);
    if (!verdict) {
      continue;
    }
    ++checked;
    EXPECT_TRUE(*verdict) << key << ": " << verdict->error().Message();
  }
  // Guards against a loop that checks nothing. Exactly 300 checked values would still fail: at
  // least one more than the number of endpoints asked for is needed.
  EXPECT_GT(checked, 300u) << "the endpoints, policies, sets, pools, tier, profile and host endpoint were checked";
}

}  // namespace
}  // namespace nerova::tests::syncers
