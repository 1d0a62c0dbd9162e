// Flow keys and records: interning of equal keys, what makes keys differ, the policies text,
// labels joined and split, and the conversions into and out of messages with their failures.

#include "lumivale/pkg/types/flow.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace nerova::lumivale::types {
namespace {

namespace log = platform::log;
using google::protobuf::util::MessageDifferencer;

pb::PolicyHit Hit(int64_t policyIndex, std::string name) {
  pb::PolicyHit hit;
  hit.set_kind(pb::NetworkPolicy);
  hit.set_namespace_("ns");
  hit.set_name(std::move(name));
  hit.set_tier("default");
  hit.set_action(pb::Allow);
  hit.set_policy_index(policyIndex);
  return hit;
}

// A key message with every field set.
pb::FlowKey FullKey() {
  pb::FlowKey k;
  k.set_source_name("web-1");
  k.set_source_namespace("shop");
  k.set_source_type(pb::WorkloadEndpoint);
  k.set_dest_name("db-0");
  k.set_dest_namespace("data");
  k.set_dest_type(pb::NetworkSet);
  k.set_dest_port(5432);
  k.set_dest_service_name("db");
  k.set_dest_service_namespace("data");
  k.set_dest_service_port_name("pg");
  k.set_dest_service_port(15432);
  k.set_proto("tcp");
  k.set_reporter(pb::Src);
  k.set_action(pb::Deny);
  *k.mutable_policies()->add_enforced_policies() = Hit(0, "p");
  *k.mutable_policies()->add_pending_policies() = Hit(1, "q");
  return k;
}

// Equal messages give equal keys made of the very same handles; a change in any one field,
// the policies included, gives another key (and another hash).
TEST(FlowKeys, EveryFieldCounts) {
  const pb::FlowKey base = FullKey();
  const FlowKeyPtr a = ProtoToFlowKey(&base);
  const FlowKeyPtr b = ProtoToFlowKey(&base);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b) << "two records";
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(&a->Source().Value(), &b->Source().Value());
  EXPECT_EQ(&a->Destination().Value(), &b->Destination().Value());
  EXPECT_EQ(&a->Meta().Value(), &b->Meta().Value());
  EXPECT_EQ(&a->Policies().Value(), &b->Policies().Value());
  EXPECT_EQ(std::hash<FlowKey>{}(*a), std::hash<FlowKey>{}(*b));

  const std::vector<std::pair<std::string, std::function<void(pb::FlowKey&)>>> changes = {
      {"source_name", [](pb::FlowKey& k) { k.set_source_name("web-2"); }},
      {"source_namespace", [](pb::FlowKey& k) { k.set_source_namespace(""); }},
      {"source_type", [](pb::FlowKey& k) { k.set_source_type(pb::HostEndpoint); }},
      {"dest_name", [](pb::FlowKey& k) { k.set_dest_name("db-1"); }},
      {"dest_namespace", [](pb::FlowKey& k) { k.set_dest_namespace("shop"); }},
      {"dest_type", [](pb::FlowKey& k) { k.set_dest_type(pb::Network); }},
      {"dest_port", [](pb::FlowKey& k) { k.set_dest_port(-5432); }},
      {"dest_service_name", [](pb::FlowKey& k) { k.set_dest_service_name("db2"); }},
      {"dest_service_namespace", [](pb::FlowKey& k) { k.set_dest_service_namespace("x"); }},
      {"dest_service_port_name", [](pb::FlowKey& k) { k.set_dest_service_port_name("pgs"); }},
      {"dest_service_port", [](pb::FlowKey& k) { k.set_dest_service_port(0); }},
      {"proto", [](pb::FlowKey& k) { k.set_proto("udp"); }},
      {"reporter", [](pb::FlowKey& k) { k.set_reporter(pb::Dst); }},
      {"action", [](pb::FlowKey& k) { k.set_action(static_cast<pb::Action>(9)); }},
      {"hit action", [](pb::FlowKey& k) { k.mutable_policies()->mutable_enforced_policies(0)->set_action(pb::Pass); }},
      {"hit moved to pending",
       [](pb::FlowKey& k) {
         *k.mutable_policies()->add_pending_policies() = k.policies().enforced_policies(0);
         k.mutable_policies()->mutable_enforced_policies()->Clear();
       }},
      {"no policies", [](pb::FlowKey& k) { k.clear_policies(); }},
  };
  std::unordered_set<FlowKey> seen = {*a};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    pb::FlowKey msg = base;
    change(msg);
    const FlowKeyPtr changed = ProtoToFlowKey(&msg);
    EXPECT_NE(*changed, *a);
    EXPECT_TRUE(seen.insert(*changed).second) << "a key of its own";
    pb::FlowKey back;
    FlowKeyIntoProto(*changed, &back);
    pb::FlowKey want = msg;  // what comes back: policies present, both lists sorted
    SortPolicyHits(*want.mutable_policies()->mutable_enforced_policies());
    SortPolicyHits(*want.mutable_policies()->mutable_pending_policies());
    EXPECT_TRUE(MessageDifferencer::Equals(back, want)) << back.ShortDebugString();
  }
}

// The key's getters read the message's fields back through the parts' handles.
TEST(FlowKeys, Getters) {
  const pb::FlowKey msg = FullKey();
  const FlowKeyPtr key = ProtoToFlowKey(&msg);
  EXPECT_EQ(key->SourceName(), "web-1");
  EXPECT_EQ(key->SourceNamespace(), "shop");
  EXPECT_EQ(key->SourceType(), pb::WorkloadEndpoint);
  EXPECT_EQ(key->DestName(), "db-0");
  EXPECT_EQ(key->DestNamespace(), "data");
  EXPECT_EQ(key->DestType(), pb::NetworkSet);
  EXPECT_EQ(key->DestPort(), 5432);
  EXPECT_EQ(key->DestServiceName(), "db");
  EXPECT_EQ(key->DestServiceNamespace(), "data");
  EXPECT_EQ(key->DestServicePortName(), "pg");
  EXPECT_EQ(key->DestServicePort(), 15432);
  EXPECT_EQ(key->Proto(), "tcp");
  EXPECT_EQ(key->Reporter(), pb::Src);
  EXPECT_EQ(key->Action(), pb::Deny);
  EXPECT_EQ(key->Policies().Value(), msg.policies().SerializeAsString());

  tests::LogCapture logs;
  log::WithFields(key->Fields()).Info("flow");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].fields.substr(0, logs.Lines()[0].fields.find("policies=")),
            "destination={db-0 data NetworkSet 5432 db data pg 15432} meta={tcp Src Deny} ");
  EXPECT_NE(logs.Lines()[0].fields.find("source={web-1 shop WorkloadEndpoint}"), std::string::npos);
}

// The same hits in another order are another key, and both decode to the same sorted lists;
// an absent trace and an empty one are the same key, with the empty policies text.
TEST(FlowKeys, PoliciesText) {
  pb::PolicyTrace forward;
  pb::PolicyTrace backward;
  for (int i : {2, 0, 1}) {
    *forward.add_enforced_policies() = Hit(i, "e" + std::to_string(i));
    *forward.add_pending_policies() = Hit(i, "p" + std::to_string(i));
  }
  for (int i : {1, 0, 2}) {
    *backward.add_enforced_policies() = Hit(i, "e" + std::to_string(i));
    *backward.add_pending_policies() = Hit(i, "p" + std::to_string(i));
  }
  const FlowKeyPtr a = NewFlowKey({}, {}, {}, &forward);
  const FlowKeyPtr b = NewFlowKey({}, {}, {}, &backward);
  EXPECT_NE(*a, *b);
  const pb::PolicyTrace da = FlowLogPolicyToProto(a->Policies());
  const pb::PolicyTrace db = FlowLogPolicyToProto(b->Policies());
  EXPECT_TRUE(MessageDifferencer::Equals(da, db)) << da.ShortDebugString() << " / " << db.ShortDebugString();
  for (const auto* list : {&da.enforced_policies(), &da.pending_policies()}) {
    ASSERT_EQ(list->size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(list->Get(i).policy_index(), i);
    }
  }
  EXPECT_EQ(da.enforced_policies(1).name(), "e1");

  const pb::PolicyTrace empty;
  EXPECT_EQ(*NewFlowKey({}, {}, {}, nullptr), *NewFlowKey({}, {}, {}, &empty));
  EXPECT_EQ(NewFlowKey({}, {}, {}, nullptr)->Policies().Value(), "");
  EXPECT_EQ(*NewFlowKey({}, {}, {}, nullptr), FlowKey()) << "the default key";
  const pb::PolicyTrace none = FlowLogPolicyToProto(PoliciesHandle::Make(""));
  EXPECT_EQ(none.enforced_policies_size(), 0);
  EXPECT_EQ(none.pending_policies_size(), 0);
}

// A trace whose text is not UTF-8 cannot be encoded: it is logged and gives no policies; a
// policies text that does not decode is logged and the conversion keeps what was decoded.
TEST(FlowKeys, TraceFailures) {
  tests::LogCapture logs;
  pb::PolicyTrace bad;
  *bad.add_enforced_policies() = Hit(0, "p\xff");
  EXPECT_EQ(NewFlowKey({}, {}, {}, &bad)->Policies().Value(), "");
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to marshal policy trace"));
  pb::PolicyTrace badTrigger;
  *badTrigger.add_pending_policies()->mutable_trigger() = Hit(0, "\xc3");
  EXPECT_EQ(ProtoToFlowLogPolicy(&badTrigger).Value(), "");

  pb::PolicyTrace good;
  *good.add_enforced_policies() = Hit(5, "kept");
  const std::string corrupt = good.SerializeAsString() + "\x12\x05\x0a";  // a cut second list entry
  const FlowKey key(SourceHandle::Make({.SourceName = "s"}), {}, {}, PoliciesHandle::Make(corrupt));
  pb::FlowKey msg;
  msg.mutable_policies()->add_pending_policies()->set_name("stale");
  FlowKeyIntoProto(key, &msg);
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to unmarshal policy trace"));
  EXPECT_EQ(msg.source_name(), "s");
  EXPECT_TRUE(msg.has_policies());
  EXPECT_EQ(msg.policies().enforced_policies_size(), 1) << msg.ShortDebugString();
  for (const pb::PolicyHit& hit : msg.policies().pending_policies()) {
    EXPECT_NE(hit.name(), "stale") << "cleared before decoding";
  }

  const pb::PolicyTrace decoded = FlowLogPolicyToProto(PoliciesHandle::Make(corrupt));
  EXPECT_EQ(decoded.enforced_policies_size(), 1);
  EXPECT_EQ(logs.LinesAt(log::Level::kError).size(), 4u);
}

pb::Flow FullFlow() {
  pb::Flow msg;
  *msg.mutable_key() = FullKey();
  msg.set_start_time(1700000000);
  msg.set_end_time(1700000010);
  for (const char* label : {"b=2", "a=1", "c=x,y"}) {
    msg.add_source_labels(label);
  }
  msg.set_packets_in(1);
  msg.set_packets_out(2);
  msg.set_bytes_in(3);
  msg.set_bytes_out(4);
  msg.set_num_connections_started(5);
  msg.set_num_connections_completed(6);
  msg.set_num_connections_live(-7);
  return msg;
}

// A message becomes a record (its own label lists sorted in place) and the record fills a
// reused message with the same fields, hits sorted and labels split at every ",".
TEST(FlowRecords, ThereAndBack) {
  pb::Flow msg = FullFlow();
  const Flow flow = ProtoToFlow(msg);
  EXPECT_EQ(std::vector<std::string>(msg.source_labels().begin(), msg.source_labels().end()),
            (std::vector<std::string>{"a=1", "b=2", "c=x,y"}))
      << "the message's list is reordered";
  EXPECT_EQ(flow.SourceLabels.Value(), "a=1,b=2,c=x,y");
  EXPECT_EQ(flow.DestLabels.Value(), "");
  EXPECT_EQ(flow.StartTime, 1700000000);
  EXPECT_EQ(flow.NumConnectionsLive, -7);
  EXPECT_EQ(FromHandles(flow.SourceLabels), (std::vector<std::string>{"a=1", "b=2", "c=x", "y"}));
  EXPECT_TRUE(FromHandles(flow.DestLabels).empty());

  pb::Flow target;
  target.add_dest_labels("left over");
  target.set_bytes_in(99);
  FlowIntoProto(flow, &target);
  pb::Flow want = FullFlow();
  want.clear_source_labels();
  for (const char* label : {"a=1", "b=2", "c=x", "y"}) {
    want.add_source_labels(label);
  }
  EXPECT_TRUE(MessageDifferencer::Equals(target, want)) << target.ShortDebugString();

  pb::Flow again = target;
  EXPECT_EQ(ProtoToFlow(again), flow) << "the split label joins back into the same text";
  pb::Flow same = FullFlow();
  EXPECT_EQ(ProtoToFlow(same), flow);
}

// Labels b=2, a=1 are stored as "a=1,b=2"; no labels as the empty text; both come back.
TEST(FlowRecords, Labels) {
  std::vector<std::string> labels = {"b=2", "a=1"};
  const LabelsHandle h = ToHandles(labels);
  EXPECT_EQ(h.Value(), "a=1,b=2");
  EXPECT_EQ(labels, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(FromHandles(h), labels);
  std::vector<std::string> none;
  EXPECT_EQ(ToHandles(none), LabelsHandle());
  EXPECT_TRUE(FromHandles(ToHandles(none)).empty());
  std::vector<std::string> oneEmpty = {""};
  EXPECT_EQ(ToHandles(oneEmpty).Value(), "") << "one empty label reads back as none";
}

// A message without a key gives a record without one; writing it leaves an empty key whose
// policies are present, so field 15 is on the wire (protoc --decode_raw shows "1 { 15: "" }").
TEST(FlowRecords, NoKeyAndFieldFifteen) {
  pb::Flow msg;
  msg.set_start_time(5);
  const Flow flow = ProtoToFlow(msg);
  EXPECT_EQ(flow.Key, nullptr);
  EXPECT_EQ(ProtoToFlowKey(nullptr), nullptr);

  pb::Flow target;
  FlowIntoProto(flow, &target);
  EXPECT_TRUE(target.key().has_policies());

  pb::Flow keyed;
  FlowIntoProto(Flow{.Key = NewFlowKey({}, {}, {}, nullptr)}, &keyed);
  const std::string bytes = keyed.SerializeAsString();
  EXPECT_EQ(bytes, std::string("\x0a\x02\x7a\x00", 4));
  auto run = tests::RunProcess({NEROVA_PROTOC, "--decode_raw"}, {.stdinText = bytes});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "1 {\n  15: \"\"\n}\n") << run->err;
}

// An absent target message is a programming error: a panic-level line, then Panic.
TEST(FlowRecords, AbsentTargetPanics) {
  tests::LogCapture logs;
  EXPECT_THROW(FlowIntoProto(Flow{}, nullptr), Panic);
  EXPECT_THROW(FlowKeyIntoProto(FlowKey(), nullptr), Panic);
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "FlowIntoProto called with nil proto"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "FlowKeyIntoProto called with nil proto"));
}

// Hits sort by policy index; equal indexes keep both hits.
TEST(FlowRecords, SortPolicyHits) {
  google::protobuf::RepeatedPtrField<pb::PolicyHit> hits;
  for (int i : {2, 0, 1, 0, -3}) {
    *hits.Add() = Hit(i, "h");
  }
  SortPolicyHits(hits);
  std::vector<int64_t> order;
  for (const auto& h : hits) {
    order.push_back(h.policy_index());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{-3, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace nerova::lumivale::types
