#include "tovak/serviceindex/service_index.h"

#include "lib/backend/model/resource.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/serviceindex/service_index_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::serviceindex {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using testing::Port;
using testing::Recorder;
using testing::Slice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Texts(const std::vector<IPSetMember>& members) {
  std::vector<std::string> out;
  for (const IPSetMember& m : members) {
    out.push_back(m.ToProtobufFormat());
  }
  return out;
}

// The members of one slice, for a set with ports and one without: protocols from the exact
// texts UDP and SCTP, TCP for anything else; entries without a number give nothing; texts that
// are no address are skipped; a network text counts only without ports; endpoints that are not
// ready count; the order is endpoint, port entry, address, with repeats kept.
TEST(MembersFromEndpointSlice, FollowsEndpointsPortsAndAddresses) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> endpoints;
    std::vector<platform::k8s::discovery::EndpointPort> ports;
    std::vector<std::string> withPorts;
    std::vector<std::string> withoutPorts;
  };
  const std::vector<Row> rows = {
      {"protocols", {{"10.0.0.1"}}, {Port(80), Port(53, "UDP"), Port(9, "SCTP"), Port(81, "udp"), Port(82, "TCP")},
       {"10.0.0.1,tcp:80", "10.0.0.1,udp:53", "10.0.0.1,sctp:9", "10.0.0.1,tcp:81", "10.0.0.1,tcp:82"},
       {"10.0.0.1/32"}},
      {"order and repeats", {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1"}}, {Port(80), Port(443)},
       {"10.0.0.1,tcp:80", "10.0.0.2,tcp:80", "10.0.0.1,tcp:443", "10.0.0.2,tcp:443", "10.0.0.1,tcp:80",
        "10.0.0.1,tcp:443"},
       {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.1/32"}},
      {"entry without a number", {{"10.0.0.1"}}, {{.name = "all"}, Port(80)}, {"10.0.0.1,tcp:80"}, {"10.0.0.1/32"}},
      {"no port entries", {{"10.0.0.1"}}, {}, {}, {"10.0.0.1/32"}},
      {"port outside 16 bits", {{"10.0.0.1"}}, {Port(65536), Port(-1), Port(65535)}, {"10.0.0.1,tcp:65535"},
       {"10.0.0.1/32"}},
      {"addresses of every form", {{"fd00::1", "::ffff:10.0.0.7", "10.1.0.0/16", "10.2.0.9/32", "db.example", ""}},
       {Port(80)}, {"fd00::1,tcp:80", "10.0.0.7,tcp:80"},
       {"fd00::1/128", "10.0.0.7/32", "10.1.0.0/16", "10.2.0.9/32"}},
      {"network text with host bits", {{"10.3.0.9/24"}}, {Port(80)}, {}, {"10.3.0.0/24"}},
      {"no endpoints", {}, {Port(80)}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto slice = Slice("ns", "s", "svc", row.endpoints, row.ports);
    EXPECT_EQ(Texts(MembersFromEndpointSlice(slice.get(), true)), row.withPorts);
    EXPECT_EQ(Texts(MembersFromEndpointSlice(slice.get(), false)), row.withoutPorts);
  }
  EXPECT_THAT(MembersFromEndpointSlice(nullptr, true), IsEmpty());
  EndpointSlice nulls;  // endpoints, addresses and ports null
  nulls.endpoints.emplace().emplace_back();
  EXPECT_THAT(MembersFromEndpointSlice(&nulls, true), IsEmpty());
  EXPECT_THAT(MembersFromEndpointSlice(&nulls, false), IsEmpty());
}

// The service of a slice is its namespace and its service-name label; "svcnoport" IDs hold
// addresses only.
TEST(ServiceIndex, NamesServicesAndSetKinds) {
  EXPECT_EQ(ServiceNameOf(*Slice("prod", "web-abc", "web", {}, {})), "prod/web");
  EXPECT_EQ(ServiceNameOf(*Slice("prod", "web-abc", std::nullopt, {}, {})), "prod/");
  EXPECT_TRUE(IPSetData{.id = "svc:abc"}.IncludePorts());
  EXPECT_FALSE(IPSetData{.id = "svcnoport:abc"}.IncludePorts());
}

// A slice stored before its service has a set is only cached; activation emits its members,
// and a second activation of the same set changes nothing.
TEST(ServiceIndex, FillsNewSetsFromCachedSlices) {
  ServiceIndex index;
  Recorder events(index);
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.1"}, {"10.0.0.2"}}, {Port(80)}));
  index.UpdateEndpointSlice(Slice("prod", "db-1", "db", {{"10.0.1.1"}}, {Port(5432)}));
  EXPECT_THAT(events.Take(), IsEmpty());

  index.UpdateIPSet("svc:web", "prod/web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+svc:web 10.0.0.1,tcp:80", "+svc:web 10.0.0.2,tcp:80"));
  index.UpdateIPSet("svcnoport:web", "prod/web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+svcnoport:web 10.0.0.1/32", "+svcnoport:web 10.0.0.2/32"));
  index.UpdateIPSet("svc:web", "prod/web");
  EXPECT_THAT(events.Take(), IsEmpty());
  // The same service name in another namespace is another service.
  index.UpdateIPSet("svc:other-web", "dev/web");
  EXPECT_THAT(events.Take(), IsEmpty());
  EXPECT_THAT(events.Faults(), IsEmpty());
}

// Members are counted across slices and endpoints: one address in two slices is added once and
// leaves only when neither gives it; a changed slice adds its new members before removing its
// dropped ones, and members it keeps emit nothing.
TEST(ServiceIndex, CountsMembersAcrossSlices) {
  ServiceIndex index;
  Recorder events(index);
  index.UpdateIPSet("svc:web", "prod/web");
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.1", "10.0.0.2"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), ElementsAre("+svc:web 10.0.0.1,tcp:80", "+svc:web 10.0.0.2,tcp:80"));
  index.UpdateEndpointSlice(Slice("prod", "web-2", "web", {{"10.0.0.1"}, {"10.0.0.1"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), IsEmpty());
  EXPECT_EQ(index.ActiveIPSet("svc:web")->memberToRefCount.at(MembersFromEndpointSlice(
                Slice("x", "y", "z", {{"10.0.0.1"}}, {Port(80)}).get(), true)[0]),
            3u);

  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.2", "10.0.0.3"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), ElementsAre("+svc:web 10.0.0.3,tcp:80"));
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.4"}}, {Port(80)}));
  EXPECT_THAT(events.Take(),
              ElementsAre("+svc:web 10.0.0.4,tcp:80", "-svc:web 10.0.0.2,tcp:80", "-svc:web 10.0.0.3,tcp:80"));

  index.DeleteEndpointSlice("web-2", "prod");
  EXPECT_THAT(events.Take(), ElementsAre("-svc:web 10.0.0.1,tcp:80"));
  index.DeleteEndpointSlice("web-2", "prod");  // no longer known
  index.DeleteEndpointSlice("never-seen", "prod");
  EXPECT_THAT(events.Take(), IsEmpty());
  EXPECT_EQ(index.NumServicesWithSlices(), 1u);
  index.DeleteEndpointSlice("web-1", "prod");
  EXPECT_THAT(events.Take(), ElementsAre("-svc:web 10.0.0.4,tcp:80"));
  EXPECT_EQ(index.NumServicesWithSlices(), 0u);
  EXPECT_EQ(index.NumEndpointSlices(), 0u);
  EXPECT_THAT(index.ActiveIPSet("svc:web")->memberToRefCount, IsEmpty());
  EXPECT_THAT(events.Faults(), IsEmpty());
}

// A slice relabelled onto another service leaves its old service's sets as if deleted and
// joins the new one's as new: no count is released where it was never taken, the old sets keep
// nothing of it, and a later activation for the old service finds nothing of it.
TEST(ServiceIndex, MovesRelabelledSlicesBetweenServices) {
  ServiceIndex index;
  Recorder events(index);
  index.UpdateIPSet("svc:a", "prod/a");
  index.UpdateIPSet("svc:b", "prod/b");
  index.UpdateEndpointSlice(Slice("prod", "s-1", "a", {{"10.0.0.1"}}, {Port(80)}));
  index.UpdateEndpointSlice(Slice("prod", "s-2", "b", {{"10.0.0.9"}}, {Port(80)}));
  events.Take();

  index.UpdateEndpointSlice(Slice("prod", "s-1", "b", {{"10.0.0.1"}, {"10.0.0.9"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), ElementsAre("-svc:a 10.0.0.1,tcp:80", "+svc:b 10.0.0.1,tcp:80"));
  EXPECT_THAT(index.ActiveIPSet("svc:a")->memberToRefCount, IsEmpty());
  for (const auto& [member, count] : index.ActiveIPSet("svc:b")->memberToRefCount) {
    EXPECT_EQ(count, member.Addr().String() == "10.0.0.9" ? 2u : 1u) << member.String();
  }

  index.UpdateIPSet("svcnoport:a", "prod/a");
  EXPECT_THAT(events.Take(), IsEmpty());
  // Back to a label-less service, then deleted: each step releases only what it counted.
  index.UpdateIPSet("svc:none", "prod/");
  index.UpdateEndpointSlice(Slice("prod", "s-1", std::nullopt, {{"10.0.0.2"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), ElementsAre("-svc:b 10.0.0.1,tcp:80", "+svc:none 10.0.0.2,tcp:80"));
  index.DeleteEndpointSlice("s-1", "prod");
  EXPECT_THAT(events.Take(), ElementsAre("-svc:none 10.0.0.2,tcp:80"));
  EXPECT_EQ(index.NumServicesWithSlices(), 1u);
  EXPECT_THAT(events.Shadow("svc:b"), UnorderedElementsAre(MembersFromEndpointSlice(
                                          Slice("x", "y", "z", {{"10.0.0.9"}}, {Port(80)}).get(), true)[0]));
  EXPECT_THAT(events.Faults(), IsEmpty());
}

// Deactivating a set removes each of its members once and forgets it; an unknown ID is ignored
// with a warning; one ID for two services is an internal fault.
TEST(ServiceIndex, DeactivatesSets) {
  ServiceIndex index;
  Recorder events(index);
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}}, {Port(80)}));
  index.UpdateIPSet("svcnoport:web", "prod/web");
  events.Take();
  index.DeleteIPSet("svcnoport:web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-svcnoport:web 10.0.0.1/32", "-svcnoport:web 10.0.0.2/32"));
  EXPECT_EQ(index.ActiveIPSet("svcnoport:web"), nullptr);
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.0.3"}}, {Port(80)}));
  EXPECT_THAT(events.Take(), IsEmpty());

  {
    tests::LogCapture logs;
    index.DeleteIPSet("svcnoport:web");
    EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Delete of unknown IP set, ignoring"));
  }
  index.UpdateIPSet("svc:x", "prod/web");
  EXPECT_THROW(index.UpdateIPSet("svc:x", "prod/db"), Panic);
  EXPECT_THAT(events.Faults(), IsEmpty());
}

// Slices reach the index as datastore updates of the kind "KubernetesEndpointSlice"; other
// resource keys are ignored, and the later handlers still see every update.
TEST(ServiceIndex, TakesEndpointSliceUpdatesFromTheDispatcher) {
  ServiceIndex index;
  Recorder events(index);
  dispatcher::Dispatcher dispatcher;
  index.RegisterWith({.allUpdates = &dispatcher});
  int later = 0;
  dispatcher.Register(model::ResourceKey{}, [&](const backend::api::Update&) {
    ++later;
    return false;
  });
  index.UpdateIPSet("svc:web", "prod/web");

  auto put = [](model::ResourceKey key, auto value) {
    backend::api::Update u;
    u.key = std::move(key);
    u.value = model::Value::Share(std::move(value));
    u.updateType = backend::api::UpdateType::kUpdated;
    return u;
  };
  const model::ResourceKey sliceKey{.name = "web-1", .namespaceName = "prod", .kind = "KubernetesEndpointSlice"};
  dispatcher.OnUpdate(put(sliceKey, Slice("prod", "web-1", "web", {{"10.0.0.1"}}, {Port(80)})));
  EXPECT_THAT(events.Take(), ElementsAre("+svc:web 10.0.0.1,tcp:80"));
  // A service object of the same name is not a slice.
  dispatcher.OnUpdate(put(model::ResourceKey{.name = "web-1", .namespaceName = "prod", .kind = "KubernetesService"},
                          Slice("prod", "web-1", "web", {{"10.0.0.2"}}, {Port(80)})));
  EXPECT_THAT(events.Take(), IsEmpty());
  backend::api::Update deletion;
  deletion.key = sliceKey;
  deletion.updateType = backend::api::UpdateType::kDeleted;
  dispatcher.OnUpdate(deletion);
  EXPECT_THAT(events.Take(), ElementsAre("-svc:web 10.0.0.1,tcp:80"));
  EXPECT_EQ(later, 3);
}

// OnAlive is called at most once per 100 ms: on the first report, then once the clock has
// moved on 100 ms, however many slices and members are handled in between.
TEST(ServiceIndex, ReportsLivenessAtMostEvery100ms) {
  stdx::clock::FakeClock clock;
  ServiceIndex index({.clock = &clock});
  int alive = 0;
  index.OnAlive = [&] { ++alive; };
  std::vector<std::vector<std::string>> endpoints;
  for (int i = 0; i < 50; ++i) {
    endpoints.push_back({"10.0.0." + std::to_string(i)});
  }
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", endpoints, {Port(80), Port(81)}));
  index.UpdateIPSet("svc:web", "prod/web");  // 100 members, time stands still
  EXPECT_EQ(alive, 1);
  index.UpdateIPSet("svcnoport:web", "prod/web");
  clock.Advance(std::chrono::milliseconds(99));
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.1.1"}}, {Port(80)}));
  EXPECT_EQ(alive, 1);
  clock.Advance(std::chrono::milliseconds(1));
  index.UpdateEndpointSlice(Slice("prod", "web-1", "web", {{"10.0.1.2"}}, {Port(80)}));  // two sets
  EXPECT_EQ(alive, 2);
  clock.Advance(std::chrono::milliseconds(150));
  index.DeleteEndpointSlice("web-1", "prod");
  EXPECT_EQ(alive, 3);
}

}  // namespace
}  // namespace nerova::tovak::serviceindex
