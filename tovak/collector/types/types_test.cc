/*
 * Exercises the collector's value types through their public functions, comparing exact texts and
 * results. The tests follow tuples, counters, updates, metadata, timeouts and envelopes. A fake
 * endpoint supplies chosen keys to the metadata tests, a temporary folder stands in for the
 * kernel's timeout files, and captured logs show which settings were refused. The envelope tests
 * walk the event variant and the protobuf descriptor, so they cover new payload cases without a
 * list of names.
 */
#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/inet/inet.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/types/envelope.h"
#include "tovak/collector/types/metadata.h"
#include "tovak/collector/types/metric_update.h"
#include "tovak/collector/types/packet_info.h"
#include "tovak/collector/types/timeouts.h"
#include "tovak/collector/types/tuple.h"

#include <absl/strings/match.h>
#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace nerova::tovak::collector::types {
namespace {

namespace log = platform::log;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so pass only valid address literals. IPv4 comes back in
// the 16-byte form that Tuple and GetMetadata expect.
Address16 Addr(std::string_view text) { return stdx::inet::ParseAddress(text)->bytes; }

TEST(TupleTest, ReverseSwapsEndsAndKeepsProtocol) {
  Tuple t = MakeTuple(Addr("10.0.0.1"), Addr("10.0.0.2"), 6, 1234, 80);
  Tuple r = t.Reverse();
  EXPECT_EQ(r, MakeTuple(Addr("10.0.0.2"), Addr("10.0.0.1"), 6, 80, 1234));
  // Reversing twice must restore the original, which would fail if only the addresses or only the
  // ports were swapped.
  EXPECT_EQ(r.Reverse(), t);
  EXPECT_EQ(t.String(), "src=10.0.0.1 dst=10.0.0.2 proto=6 sport=1234 dport=80");
  EXPECT_EQ(t.WithSourcePort(9).GetSourcePort(), 9);
  EXPECT_EQ(t.GetSourcePort(), 1234) << "WithSourcePort changed the receiver";
  // Shows both address forms in one tuple: native IPv6 stays in colon notation, while the mapped
  // address prints dotted.
  EXPECT_EQ(MakeTuple(Addr("fe80::1"), Addr("::ffff:1.2.3.4"), 17, 1, 2).String(),
            "src=fe80::1 dst=1.2.3.4 proto=17 sport=1 dport=2");
}

TEST(TupleTest, SetKeepsNonZeroValuesAndCopiesByTheSameRule) {
  Tuple a = MakeTuple(Addr("10.0.0.1"), Addr("10.0.0.2"), 6, 1, 2);
  Tuple b = a.Reverse();
  Set s;
  s.Add(a);
  // The entry already exists with 0 from Add, so this goes through the overwrite branch, not the
  // insertion.
  s.AddWithValue(a, 5);
  EXPECT_EQ(s.Value(a), 5) << "a value of 0 is replaced";
  s.AddWithValue(a, 7);
  EXPECT_EQ(s.Value(a), 5) << "a non-zero value is kept";
  s.Add(a);
  EXPECT_EQ(s.Value(a), 0) << "Add resets the value";
  // Leaves a at 0 and b at 7, so the copy below has to carry over both a zero and a non-zero
  // entry.
  s.AddWithValue(b, 7);
  Set c = s.Copy();
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Contains(a));
  EXPECT_EQ(c.Value(a), 0);
  EXPECT_EQ(c.Value(b), 7);
  // Erasing from the copy and then looking in the source proves that the two own separate maps.
  c.Discard(b);
  EXPECT_FALSE(c.Contains(b));
  EXPECT_TRUE(s.Contains(b)) << "the copy shares nothing";
}

TEST(CounterTest, SetAcrossASourceReset) {
  struct Step {
    int64_t total;
    bool changed;
    int64_t absolute, delta;
  };
  Counter c;
  // ResetAndSet puts 100 in both fields. Clearing the delta afterwards makes 100 a pure baseline,
  // so the first step counts only the 50 above it.
  c.ResetAndSet(100);
  c.ResetDelta();
  // The steps share one counter, so their order matters. 150 adds 50 and its repeat adds nothing;
  // 20 is below 150 and adds all 20, making 70; 25 adds the ordinary difference of 5, making 75.
  for (const Step& step :
       {Step{150, true, 150, 50}, Step{150, false, 150, 50}, Step{20, true, 20, 70}, Step{25, true, 25, 75}}) {
    EXPECT_EQ(c.Set(step.total), step.changed) << step.total;
    EXPECT_EQ(c.Absolute(), step.absolute) << step.total;
    EXPECT_EQ(c.Delta(), step.delta) << step.total;
  }
  // Adding zero reports no change and must leave both fields as they were, which the text on the
  // next line confirms.
  EXPECT_FALSE(c.Increase(0));
  EXPECT_EQ(c.String(), "absolute=25 delta=75");
  EXPECT_TRUE(c.Increase(5));
  EXPECT_EQ(c.String(), "absolute=30 delta=80");
  c.Reset();
  EXPECT_EQ(c, Counter());
}

TEST(MetricUpdateTest, TextsAndLastRuleID) {
  Update u;
  // With no rules and no unknown rule set, the result is null, so callers have to allow for that.
  EXPECT_EQ(u.GetLastRuleID(), nullptr);
  auto unknown = std::make_shared<const calc::RuleID>(
      calc::NewRuleID("", "__PROFILE__", "__PROFILE__", "", -1, rules::RuleDir::kIngress, rules::RuleAction::kDeny));
  u.UnknownRuleID = unknown;
  EXPECT_EQ(u.GetLastRuleID(), unknown);
  auto hit = std::make_shared<const calc::RuleID>(calc::NewRuleID("GlobalNetworkPolicy", "default", "p", "", 0,
                                                                  rules::RuleDir::kIngress, rules::RuleAction::kAllow));
  u.RuleIDs = {hit};
  // UnknownRuleID is still set here, so this also shows that a real rule ID takes precedence over
  // it.
  EXPECT_EQ(u.GetLastRuleID(), hit);
  EXPECT_EQ(String(UpdateType::kReport), "report");
  // A value outside the enumerators falls to "expire", because only kReport is tested for.
  EXPECT_EQ(String(static_cast<UpdateType>(7)), "expire");
  EXPECT_TRUE(absl::StartsWith(u.String(),
                               "MetricUpdate: type=report tuple={src=:: dst=:: proto=0 sport=0 dport=0}, "
                               "srcEp={<unknown>} dstEp={<unknown>} isConnection={false}"))
      << u.String();
  Value v;
  v.Increment(2, 100);
  v.Increment(1, 50);
  EXPECT_EQ(v.String(), "delta=3 deltaBytes=150");
  // The number 80 does not appear in the text; what follows the colon is the port's name.
  ServiceInfo svc{{"ns1", "web", "http", "TCP"}, 80};
  EXPECT_EQ(svc.String(), "ns1/web:http");
  svc.ServicePortName.port = "";
  EXPECT_EQ(svc.String(), "ns1/web");
  // The blank before the second colon, with none after it, is part of the exact format.
  EXPECT_EQ((ConntrackCounters{3, 4}.String()), "Packets: 3, Bytes :4");
}

// An endpoint record with the key and generate-name a test chooses.
class FakeEndpoint final : public calc::EndpointData {
 public:
  // One key argument is enough for most cases; the generate-name defaults to empty, which makes
  // the aggregated name equal the plain name.
  FakeEndpoint(backend::model::Key key, std::string generateName = "")
      : key_(std::move(key)), generateName_(std::move(generateName)) {}
  // GetMetadata reads only the key and the generate-name, so null match data is enough here.
  const calc::MatchData* EgressMatchData() const override { return nullptr; }
  const std::string& GenerateName() const override { return generateName_; }
  const calc::MatchData* IngressMatchData() const override { return nullptr; }
  bool IsHostEndpoint() const override { return key_.Get<backend::model::HostEndpointKey>() != nullptr; }
  bool IsLocal() const override { return false; }
  const backend::model::Key& Key() const override { return key_; }
  const stdx::uniquelabels::Map& Labels() const override { return labels_; }

 private:
  backend::model::Key key_;
  std::string generateName_;
  stdx::uniquelabels::Map labels_;
};

TEST(MetadataTest, EndpointsAndAddresses) {
  using backend::model::HostEndpointKey;
  using backend::model::NetworkSetKey;
  using backend::model::WorkloadEndpointKey;
  struct Case {
    std::string name;
    // Null selects the branch in which the address alone decides the result.
    std::shared_ptr<FakeEndpoint> ep;
    std::string addr;
    Metadata want;
  };
  const Case cases[] = {
      {"private 192.168", nullptr, "192.168.4.5", {"net", "-", "-", "pvt"}},
      {"private 10/8", nullptr, "10.255.0.1", {"net", "-", "-", "pvt"}},
      {"private 172.16/12 top", nullptr, "172.31.255.255", {"net", "-", "-", "pvt"}},
      {"public 172.32", nullptr, "172.32.0.1", {"net", "-", "-", "pub"}},
      {"public 8.8.8.8", nullptr, "8.8.8.8", {"net", "-", "-", "pub"}},
      {"IPv6 is public", nullptr, "fd00::1", {"net", "-", "-", "pub"}},
      {"host endpoint",
       std::make_shared<FakeEndpoint>(HostEndpointKey{"node1", "eth0"}),
       "10.0.0.1",
       {"hep", "-", "eth0", "node1"}},
      {"workload endpoint",
       std::make_shared<FakeEndpoint>(WorkloadEndpointKey{"node1", "k8s", "ns1/pod-1", "eth0"}),
       "10.0.0.1",
       {"wep", "ns1", "pod-1", "pod-1"}},
      {"generate-name",
       std::make_shared<FakeEndpoint>(WorkloadEndpointKey{"node1", "k8s", "ns1/web-abc", "eth0"}, "web-"),
       "10.0.0.1",
       {"wep", "ns1", "web-abc", "web-*"}},
      {"namespaced network set",
       std::make_shared<FakeEndpoint>(NetworkSetKey{"ns1/set1"}),
       "10.0.0.1",
       {"ns", "ns1", "set1", "set1"}},
      {"global network set",
       std::make_shared<FakeEndpoint>(NetworkSetKey{"set1"}),
       "10.0.0.1",
       {"ns", "-", "set1", "set1"}},
  };
  for (const Case& c : cases) {
    auto got = GetMetadata(c.ep.get(), Addr(c.addr));
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Splitting on "/" has to give exactly two parts; these give one, three and, for the empty text,
  // fewer than two. The message repeats the workload ID unchanged.
  for (std::string workload : {"pod-1", "ns1/pod/1", ""}) {
    FakeEndpoint ep(WorkloadEndpointKey{"node1", "k8s", workload, "eth0"});
    auto got = GetMetadata(&ep, Addr("10.0.0.1"));
    ASSERT_FALSE(got.ok()) << workload;
    EXPECT_EQ(got.error().Message(), "could not parse name " + workload);
  }
  // A profile key is a valid key but none of the three kinds GetMetadata handles, so it reaches
  // the final error. Only the prefix is compared, which leaves the key and type texts free.
  FakeEndpoint other(backend::model::ProfileKey{"p"});
  auto got = GetMetadata(&other, Addr("10.0.0.1"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(absl::StartsWith(got.error().Message(), "unknown key ")) << got.error().Message();
}

TEST(MetadataTest, HelpersOverLabelsAndNames) {
  struct NameCase {
    std::string in, ns, name;
  };
  // "/x" has an empty first part and so gives an empty namespace, not "-"; the dash is reserved
  // for names without a "/". The empty name takes that second path.
  for (const NameCase& c : {NameCase{"set1", "-", "set1"}, NameCase{"ns1/set1", "ns1", "set1"},
                            NameCase{"a/b/c", "a", "b"}, NameCase{"", "-", ""}, NameCase{"/x", "", "x"}}) {
    EXPECT_EQ(ExtractNamespaceFromNetworkSet(c.in), std::make_pair(c.ns, c.name)) << c.in;
  }
  // The last three numbers have no name in the switch and come back in decimal, the negative one
  // with its sign.
  std::pair<int, std::string> protos[] = {{1, "icmp"},   {4, "ipip"},   {6, "tcp"}, {17, "udp"}, {50, "esp"},
                                          {58, "icmp6"}, {132, "sctp"}, {47, "47"}, {0, "0"},    {-1, "-1"}};
  for (const auto& [n, text] : protos) {
    EXPECT_EQ(ProtoToString(n), text);
  }
  // Compared without order, because the hash map's iteration order is not defined.
  EXPECT_THAT(FlattenLabels({{"app", "web"}, {"tier", "1"}}), testing::UnorderedElementsAre("app=web", "tier=1"));
  EXPECT_EQ(GetLabels(nullptr).Len(), 0u);
  // Length alone would not tell an empty map from a nil one, so both are checked.
  EXPECT_FALSE(GetLabels(nullptr).IsNil());

  // Each label tests one rule: app is shared and kept, tier differs in value and is dropped, and
  // the orchestrator label is equal in both but lies under the system domain. "nerova.devx" only
  // resembles that domain and must survive.
  auto a = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{
      {"app", "web"}, {"nerova.dev/orchestrator", "k8s"}, {"nerova.devx", "1"}, {"tier", "1"}});
  auto b = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{
      {"app", "web"}, {"nerova.dev/orchestrator", "k8s"}, {"nerova.devx", "1"}, {"tier", "2"}});
  EXPECT_EQ(IntersectAndFilterLabels(a, b).String(), "map[app:web nerova.devx:1]");
}

// GoogleTest builds a new fixture for each test, so files and captured log lines do not carry over
// from one to the next.
class TimeoutsTest : public testing::Test {
 protected:
  void Write(const std::string& file, const std::string& text) { dir_.Write(file, text); }
  // The slash is required because GetTimeouts joins folder and file name by plain concatenation.
  std::string Dir() const { return dir_.Path().string() + "/"; }

  tests::TempDir dir_;
  tests::LogCapture logs_;
};

TEST_F(TimeoutsTest, DefaultsSettingsAndKernelFiles) {
  // The blanks on both sides check the trimming; the expected result is 120 seconds.
  Write("nf_conntrack_tcp_timeout_time_wait", " 120 \n");
  Write("nf_conntrack_generic_timeout", "abc\n");
  // An existing but empty file opens without error and then fails at the first line, a different
  // path from the absent syn_sent file.
  Write("nf_conntrack_icmp_timeout", "");
  Timeouts t = GetTimeouts({{"UDPTimeout", "90s"},
                            {"TCPFinsSeen", "Auto"},
                            {"GenericTimeout", "Auto"},
                            {"ICMPTimeout", "Auto"},
                            {"TCPSynSent", "Auto"},
                            {"TCPResetSeen", "Auto"},
                            {"TCPEstablished", "auto"},
                            {"CreationGracePeriod", "1m30s"},
                            {"NoSuchTimeout", "10s"}},
                           Dir());
  // Starts from the defaults, so the fields not assigned below are checked to have stayed
  // unchanged.
  Timeouts want;
  want.UDPTimeout = seconds(90);
  want.TCPFinsSeen = seconds(120);
  want.CreationGracePeriod = seconds(90);
  EXPECT_EQ(t, want);
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Not a valid BPF conntrack timeout, skipping", "value=\"NoSuchTimeout\""),
            1u);
  // The log shows the parsed duration, 120 seconds as "2m0s", not the text of the file.
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "BPF conntrack timeout set from nf_conntrack_tcp_timeout_time_wait",
                        "name=\"TCPFinsSeen\" value=\"2m0s\""),
            1u);
  // Damaged, empty and absent files, no kernel file and a wrong case all keep the default.
  for (std::string_view name : {"GenericTimeout", "ICMPTimeout", "TCPSynSent", "TCPResetSeen", "TCPEstablished"}) {
    // Each refused setting must warn exactly once. The name is matched in the log fields, because
    // the message itself carries only the default.
    size_t n = 0;
    for (const auto& line : logs_.LinesAt(log::Level::kWarning)) {
      n += absl::StartsWith(line.message, "Not a valid BPF conntrack timeout value, using default ") &&
           absl::StrContains(line.fields, "value=\"" + std::string(name) + "\"");
    }
    EXPECT_EQ(n, 1u) << name;
  }
  // 10m0s is the default of GenericTimeout, whose file holds text that is not a number.
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Not a valid BPF conntrack timeout value, using default 10m0s"));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "BPF conntrack timers"));
}

TEST_F(TimeoutsTest, TheAgentsDefaultSettingOnAHostWithoutKernelFiles) {
  Timeouts t = GetTimeouts({{"CreationGracePeriod", "10s"},
                            {"TCPSynSent", "20s"},
                            {"TCPEstablished", "1h"},
                            {"TCPFinsSeen", "Auto"},
                            {"TCPResetSeen", "40s"},
                            {"UDPTimeout", "60s"},
                            {"GenericTimeout", "10m"},
                            {"ICMPTimeout", "5s"}},
                           Dir() + "missing/");
  // TCPFinsSeen cannot be read from the missing folder and keeps 30 seconds; the other settings
  // spell out the defaults, so the whole struct equals a fresh one.
  EXPECT_EQ(t, Timeouts());
  // One warning means that the seven plain durations were accepted and only the "Auto" entry was
  // refused.
  EXPECT_EQ(logs_.LinesAt(log::Level::kWarning).size(), 1u);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Not a valid BPF conntrack timeout value, using default 30s"));
}

// Every Event alternative but the marker, wrapped, sets the case of its message type.
template <size_t... I>
void WrapEveryEventAlternative(std::index_sequence<I...>, std::set<int>& cases) {
  (
      [&] {
        using Alt = std::variant_alternative_t<I + 1, calc::EventVariant>;
        using M = typename Alt::element_type;
        // A default-constructed message is enough, since the payload field is chosen by type and
        // not by content.
        calc::Event event(std::make_shared<const M>());
        auto env = WrapPayloadWithEnvelope(event, 42);
        // A failing ASSERT returns from the lambda only, so the remaining alternatives are still
        // tried.
        ASSERT_TRUE(env.ok()) << M::descriptor()->full_name();
        EXPECT_EQ((*env)->sequence_number(), 42u);
        const auto* field = pb::ToDataplane::descriptor()->FindFieldByNumber((*env)->payload_case());
        ASSERT_NE(field, nullptr) << M::descriptor()->full_name();
        // Maps the case number back to its field, which proves that the message landed in the
        // field of its own type.
        EXPECT_EQ(field->message_type(), M::descriptor());
        cases.insert((*env)->payload_case());
      }(),
      ...);
}

TEST(EnvelopeTest, EveryPayloadCaseOfTheEnvelope) {
  std::set<int> fromEvents;
  // The sequence is one shorter than the variant and its indexes are shifted by one, so
  // alternative 0 is left out.
  WrapEveryEventAlternative(std::make_index_sequence<std::variant_size_v<calc::EventVariant> - 1>(), fromEvents);
  std::set<int> fromDescriptor;
  const auto* payload = pb::ToDataplane::descriptor()->FindOneofByName("payload");
  for (int i = 0; i < payload->field_count(); ++i) {
    const auto* field = payload->field(i);
    fromDescriptor.insert(field->number());
    // New returns an object the caller owns, hence the unique_ptr. The generated factory supplies
    // the compiled class, whose descriptor is the same object that the lookup table uses as its
    // key.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(field->message_type())->New());
    auto env = WrapPayloadWithEnvelope(m.get(), 1);
    ASSERT_TRUE(env.ok()) << field->name();
    EXPECT_EQ((*env)->payload_case(), field->number()) << field->name();
  }
  // Comparing whole sets catches a gap in either direction, which walking one side alone would
  // miss.
  EXPECT_EQ(fromEvents, fromDescriptor) << "every payload case is an event and every event a payload case";
  // Pins the size of the protocol, so adding or removing a payload case means changing this number
  // too.
  EXPECT_EQ(fromDescriptor.size(), 33u);

  // The earlier messages were empty; this one carries a field, to show that the content is copied
  // and not just the case set.
  pb::VXLANTunnelEndpointRemove remove;
  remove.set_node("node1");
  auto env = WrapPayloadWithEnvelope(calc::MakeEvent(remove), 7);
  ASSERT_TRUE(env.ok());
  ASSERT_EQ((*env)->payload_case(), pb::ToDataplane::kVtepRemove);
  EXPECT_EQ((*env)->vtep_remove().node(), "node1");

  // The marker has no protobuf message behind it, so the event overload returns its error before
  // any lookup.
  auto notReady = WrapPayloadWithEnvelope(calc::Event(calc::DatastoreNotReady{}), 1);
  ASSERT_FALSE(notReady.ok());
  EXPECT_TRUE(absl::StartsWith(notReady.error().Message(), "unknown message type: ")) << notReady.error().Message();
  // A real protobuf message that is no payload field, so it gets past the null check and fails in
  // the table lookup.
  pb::Rule rule;
  auto notPayload = WrapPayloadWithEnvelope(&rule, 1);
  ASSERT_FALSE(notPayload.ok());
  EXPECT_TRUE(absl::StartsWith(notPayload.error().Message(), "unknown message type: ")) << notPayload.error().Message();
  // The cast gives null the type of the message overload's parameter, which makes the choice of
  // overload explicit.
  EXPECT_FALSE(WrapPayloadWithEnvelope(static_cast<const google::protobuf::Message*>(nullptr), 1).ok());
}

}  // namespace
}  // namespace nerova::tovak::collector::types
