/*
 * Drives the event sequencer through its public calls and checks which events a flush emits and in
 * what order. Updates are staged by the On... calls and nothing is emitted until a flush, so a
 * test that needs something to be removable first stages it and flushes once. The fixture supplies
 * the sequencer, a recorder of emitted events and the configuration record that config updates are
 * applied to. Other cases cover calls that must panic, config updates that change nothing, and a
 * config value that ends the process.
 */
#include "tovak/calc/event_sequencer.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/event_sequencer_testing.h"
#include "tovak/calc/event_testing.h"
#include "tovak/config/config.h"
#include "tovak/types/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
namespace log = platform::log;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every one of the 26 steps in one flush, in order.
TEST_F(EventSequencerFixture, OneFlushRunsEveryStepInOrder) {
  // What is to be removed later must have been sent first.
  seq_.OnIPSetAdded("s:gone", pb::IPSetUpdate::NET);
  // Sent in the first flush so that the member added later travels as an IPSetDeltaUpdate and not
  // inside an IPSetUpdate.
  seq_.OnIPSetAdded("s:delta", pb::IPSetUpdate::NET);
  seq_.OnPolicyActive(Policy("gone"), kRules);
  seq_.OnProfileActive(Profile("gone"), kRules);
  seq_.OnEndpointTierUpdate(Wep("gone"), WepValue("cali0"), {}, std::nullopt, NoTiers());
  seq_.OnServiceAccountUpdate(Msg<pb::ServiceAccountUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnNamespaceUpdate(Msg<pb::NamespaceUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.9.0.0/26"); }));
  seq_.OnVTEPUpdate(Msg<pb::VXLANTunnelEndpointUpdate>([](auto& m) { m.set_node("gone"); }));
  // Only the first key is set, so the expected list has the IPv4 WireGuard events and no V6 ones.
  seq_.OnWireguardUpdate("gone", Wireguard("k4", ""));
  seq_.OnHostMetadataUpdate("gone", HostInfo{});
  auto pool = std::make_shared<model::IPPool>();
  pool->cidr = net::MustParseCIDR("10.9.0.0/16");
  seq_.OnIPPoolUpdate(PoolKey("10.9.0.0/16"), pool);
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("gone"); }));
  Flush();

  // From here one change of each kind is staged, with "gone" items removed and "new" ones added. A
  // single item per kind keeps the expected list free of hash-map iteration order.
  seq_.OnDatastoreNotReady();
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  seq_.OnIPSetAdded("s:new", pb::IPSetUpdate::NET);
  seq_.OnIPSetMemberAdded("s:delta", Member("10.0.0.1"));
  seq_.OnPolicyActive(Policy("new"), kRules);
  seq_.OnProfileActive(Profile("new"), kEmptyRules);
  seq_.OnEndpointTierUpdate(Wep("new"), WepValue("cali1"), {}, std::nullopt, NoTiers());
  // An empty value stands for the endpoint's removal.
  seq_.OnEndpointTierUpdate(Wep("gone"), model::Value(), {}, std::nullopt, NoTiers());
  seq_.OnProfileInactive(Profile("gone"));
  seq_.OnPolicyInactive(Policy("gone"));
  seq_.OnIPSetRemoved("s:gone");
  seq_.OnServiceAccountRemove(types::ServiceAccountID{.name = "gone"});
  seq_.OnServiceAccountUpdate(Msg<pb::ServiceAccountUpdate>([](auto& m) { m.mutable_id()->set_name("new"); }));
  seq_.OnNamespaceRemove(types::NamespaceID{.name = "gone"});
  seq_.OnNamespaceUpdate(Msg<pb::NamespaceUpdate>([](auto& m) { m.mutable_id()->set_name("new"); }));
  seq_.OnRouteRemove("10.9.0.0/26");
  seq_.OnVTEPRemove("gone");
  seq_.OnVTEPUpdate(Msg<pb::VXLANTunnelEndpointUpdate>([](auto& m) { m.set_node("new"); }));
  seq_.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.8.0.0/26"); }));
  seq_.OnWireguardRemove("gone");
  seq_.OnWireguardUpdate("new", Wireguard("k4", ""));
  seq_.OnHostMetadataRemove("gone");
  seq_.OnHostMetadataUpdate("new", HostInfo{.asnumber = "64512"});
  seq_.OnIPPoolRemove(PoolKey("10.9.0.0/16"));
  // A new object, because the earlier one was handed to the sequencer as shared const data.
  pool = std::make_shared<model::IPPool>();
  pool->cidr = net::MustParseCIDR("10.8.0.0/16");
  seq_.OnIPPoolUpdate(PoolKey("10.8.0.0/16"), pool);
  seq_.OnEncapUpdate({.IPIPEnabled = true});
  // A null config still has to produce a GlobalBGPConfigUpdate.
  seq_.OnGlobalBGPConfigUpdate(nullptr);
  seq_.OnServiceRemove(Msg<pb::ServiceRemove>([](auto& m) { m.set_name("gone"); }));
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("new"); }));

  seq_.Flush();
  std::vector<std::string> types;
  for (const Event& e : recorder_.events) {
    types.emplace_back(EventTypeName(e));
  }
  recorder_.Take();  // checks the steps never go back
  // The list has 29 events for 26 steps, because the service account, namespace and service steps
  // each emit a remove and an update: 26 + 3 = 29. A new step needs an entry here at its place in
  // the flush order.
  EXPECT_THAT(types,
              ElementsAre("DatastoreNotReady", "ConfigUpdate", "IPSetUpdate", "IPSetDeltaUpdate", "ActivePolicyUpdate",
                          "ActiveProfileUpdate", "WorkloadEndpointUpdate", "WorkloadEndpointRemove",
                          "ActiveProfileRemove", "ActivePolicyRemove", "IPSetRemove", "ServiceAccountRemove",
                          "ServiceAccountUpdate", "NamespaceRemove", "NamespaceUpdate", "RouteRemove",
                          "VXLANTunnelEndpointRemove", "VXLANTunnelEndpointUpdate", "RouteUpdate",
                          "WireguardEndpointRemove", "WireguardEndpointUpdate", "HostMetadataRemove",
                          "HostMetadataUpdate", "IPAMPoolRemove", "IPAMPoolUpdate", "Encapsulation",
                          "GlobalBGPConfigUpdate", "ServiceRemove", "ServiceUpdate"));
}

TEST_F(EventSequencerFixture, MisusesArePanics) {
  // Created before the first misuse so that it catches every panic message checked at the end.
  tests::LogCapture logs;
  // The IP set checks come before any change of state, so the same sequencer can go on being used
  // after each throw.
  EXPECT_THROW(seq_.OnIPSetRemoved("s:unknown"), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberAdded("s:unknown", Member("10.0.0.1")), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberRemoved("s:unknown", Member("10.0.0.1")), Panic);
  // The flush makes the set count as sent, which is what turns the next add into a misuse.
  seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
  Flush();
  EXPECT_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET), Panic);
  // A set pending removal may be added again.
  seq_.OnIPSetRemoved("s:a");
  // The pending removal makes this legal: the add cancels it, although the set is still marked as
  // sent.
  EXPECT_NO_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET));
  // A host endpoint value under a workload endpoint key.
  EXPECT_THROW(
      seq_.OnEndpointTierUpdate(Wep("web"), model::Value::Make(model::HostEndpoint{}), {}, std::nullopt, NoTiers()),
      Panic);
  // A panic both throws and logs, so the texts are checked as well; they tell apart misuses that
  // throw the same type.
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "OnIPSetAdded called for existing IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "IPSetRemoved called for unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member added to unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member removed from unknown IP set"));
}

// Configuration through the real record.

TEST_F(EventSequencerFixture, ConfigUpdateSentOnlyWhenValuesChangeAndSecretsAreHidden) {
  // Captures from the start, since the loop at the end inspects the log lines of both flushes.
  tests::LogCapture logs;
  const ConfigMap global{{"LogSeverityScreen", "Debug"}, {"ClusterSecretToken", "hunter2"}};
  // Replaced by the next call before any flush, so "Warning" must never show up in the result.
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Warning"}}, {}, {});
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});  // only the later maps count
  std::vector<Event> first;
  // Collects the raw events, because the test needs the message's contents and not just a summary.
  seq_.SetCallback([&](const Event& e) { first.push_back(e); });
  seq_.Flush();
  ASSERT_EQ(first.size(), 1u);
  auto update = std::get<EventOf<pb::ConfigUpdate>>(first[0]);
  // The record holds the parsed form "DEBUG", while the message carries the value as it was given,
  // "Debug".
  EXPECT_EQ(config_.LogSeverityScreen, "DEBUG");
  EXPECT_EQ(update->config().at("LogSeverityScreen"), "Debug");
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Config changed. Sending ConfigUpdate message."));

  first.clear();
  // The same maps again: the flush compares the resulting values, so staging an update isn't
  // enough to send one.
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});
  seq_.Flush();
  EXPECT_THAT(first, IsEmpty()) << "unchanged values send nothing";
  int possible = 0;
  for (const auto& line : logs.Lines()) {
    // The token's value must appear neither in the message text nor in the structured fields of
    // any line.
    EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
    EXPECT_EQ(line.fields.find("hunter2"), std::string::npos) << line.fields;
    if (line.message == "Possible config update.") {
      ++possible;
      // The key itself stays visible with its value replaced, so a log reader can still see that
      // the setting was present.
      EXPECT_NE(line.fields.find("ClusterSecretToken:<redacted>"), std::string::npos) << line.fields;
    }
  }
  // One line for each of the two flushes, although OnConfigUpdate was called three times.
  EXPECT_EQ(possible, 2);
}

// The calls are made in the opposite order to the expected events, which shows that the flush
// order decides and not the call order.
TEST_F(EventSequencerFixture, NotReadyMarkerComesFirst) {
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  seq_.OnDatastoreNotReady();
  std::vector<std::string> flushed = Flush();
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], "DatastoreNotReady");
  // Compares only the first 12 characters, the length of "ConfigUpdate", so anything after the
  // type name is ignored.
  EXPECT_EQ(flushed[1].substr(0, 12), "ConfigUpdate");
}

using EventSequencerDeathTest = EventSequencerFixture;

TEST_F(EventSequencerDeathTest, InvalidConfigUpdateEndsTheProcess) {
  // In this style googletest runs the test again from its start in a fresh child process, so the
  // staging below happens there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Staging a bad value has no effect yet; parsing it during the flush is what fails.
  seq_.OnConfigUpdate({{"MetadataPort", "not-a-port"}}, {}, {});
  // The flush runs in the child only. The child has to exit with code 1 and write the given text
  // to stderr.
  EXPECT_EXIT(seq_.Flush(), ::testing::ExitedWithCode(1), "Failed to parse config update");
}

}  // namespace
}  // namespace nerova::tovak::calc
