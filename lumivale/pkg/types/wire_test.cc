// Flow records on the wire against Python's protobuf runtime: what FlowIntoProto writes reads
// there to the same fields, and what Python writes back reads here to an equal record.

#include "lumivale/pkg/types/flow.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <absl/strings/escaping.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace nerova::lumivale::types {
namespace {

// The tier is derived from the kind: empty for Profile, "default" for the rest, EndOfTier and
// undeclared kinds included.
pb::PolicyHit Hit(pb::PolicyKind kind, std::string ns, std::string name, pb::Action action, int64_t index,
                  int64_t rule) {
  pb::PolicyHit hit;
  hit.set_kind(kind);
  hit.set_namespace_(std::move(ns));
  hit.set_name(std::move(name));
  hit.set_tier(kind == pb::Profile ? "" : "default");
  hit.set_action(action);
  hit.set_policy_index(index);
  hit.set_rule_index(rule);
  return hit;
}

struct Case {
  std::string name;
  Flow flow;
};

// Inputs for the round trip, from a fully set flow to one without a key. Undeclared enum numbers
// and negative values are mixed in because they must cross the wire unchanged.
std::vector<Case> Cases() {
  // Lists in index order, as they come back from the wire.
  pb::PolicyTrace trace;
  // Puts a hit inside a hit, so the nested trigger message is carried across as well.
  pb::PolicyHit eot = Hit(pb::EndOfTier, "", "", pb::Deny, 0, -1);
  *eot.mutable_trigger() = Hit(pb::GlobalNetworkPolicy, "", "deny-all", pb::ActionUnspecified, 0, 0);
  *trace.add_enforced_policies() = eot;
  *trace.add_enforced_policies() = Hit(pb::NetworkPolicy, "shop", "allow-web", pb::Allow, 1, 0);
  *trace.add_pending_policies() = Hit(static_cast<pb::PolicyKind>(8), "", "odd", static_cast<pb::Action>(9), -2, 1);
  *trace.add_pending_policies() = Hit(pb::Profile, "", "kns.shop", pb::Pass, 0, 3);

  // The last label holds a two-byte UTF-8 character, so text beyond ASCII makes the trip too.
  std::vector<std::string> srcLabels = {"app=web", "tier=front", "team=caf\xc3\xa9"};
  std::vector<std::string> dstLabels = {"app=db"};
  // Lets one case pass an empty list through ToHandles, while the last two cases leave their label
  // handles at the default.
  std::vector<std::string> none;
  // BytesOut is 2^40, too large for 32 bits, so a narrowed counter would show up as a difference.
  // The int64_t operand is needed because shifting a plain int that far is undefined.
  return {
      {"full",
       Flow{.Key = NewFlowKey({.SourceName = "web-1", .SourceNamespace = "shop", .SourceType = pb::WorkloadEndpoint},
                              {.DestName = "db-0",
                               .DestNamespace = "data",
                               .DestType = pb::WorkloadEndpoint,
                               .DestPort = 5432,
                               .DestServiceName = "db",
                               .DestServiceNamespace = "data",
                               .DestServicePortName = "pg",
                               .DestServicePort = 15432},
                              {.Proto = "tcp", .Reporter = pb::Src, .Action = pb::Deny}, &trace),
            .StartTime = 1700000000,
            .EndTime = 1700000010,
            .SourceLabels = ToHandles(srcLabels),
            .DestLabels = ToHandles(dstLabels),
            .PacketsIn = 10,
            .PacketsOut = 20,
            .BytesIn = 1 << 20,
            .BytesOut = int64_t{1} << 40,
            .NumConnectionsStarted = 1,
            .NumConnectionsCompleted = 2,
            .NumConnectionsLive = 3}},
      {"no hits, no labels",
       Flow{.Key = NewFlowKey({}, {.DestName = "8.8.8.8", .DestType = pb::Network, .DestPort = 53},
                              {.Proto = "udp", .Reporter = pb::Dst, .Action = pb::Allow}, nullptr),
            .SourceLabels = ToHandles(none)}},
      {"undeclared numbers",
       Flow{.Key = NewFlowKey({.SourceType = static_cast<pb::EndpointType>(77)}, {.DestPort = -1},
                              {.Reporter = static_cast<pb::Reporter>(5), .Action = static_cast<pb::Action>(6)}, nullptr),
            .StartTime = -5,
            .NumConnectionsLive = -1}},
      {"no key", Flow{.EndTime = 9}},
  };
}

class FlowWire : public ::testing::Test {
 protected:
  // Finds an interpreter that can import protobuf, then generates the Python classes from
  // api.proto into the temporary directory. A failed ASSERT_OK here keeps the test body from
  // running.
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the protobuf module", "python3-protobuf");
    ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_LUMIVALE_PROTO_DIR, "api.proto", dir_.Path()));
  }

  std::string python_;
  // Holds the generated Python module. The peer script is given this path, so the directory has to
  // last until the process has finished.
  tests::TempDir dir_;
};

// Our JSON of a message, in the form the peer prints.
nlohmann::json OurJson(const pb::Flow& msg) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // By default the printer rewrites underscored field names in camel case; keeping the .proto
  // names lets the keys match the peer's.
  options.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(msg, &text, options).ok());
  // Comparing parsed values rather than text makes key order and spacing irrelevant.
  return nlohmann::json::parse(text);
}

// Each flow written by FlowIntoProto reads in Python to the fields we wrote (the key's empty
// policies included), and Python's encoding of it reads back here to an equal record.
TEST_F(FlowWire, PythonReadsWhatWeWriteAndBack) {
  const std::vector<Case> cases = Cases();
  std::string input;
  std::vector<pb::Flow> sent;
  for (const Case& c : cases) {
    pb::Flow msg;
    FlowIntoProto(c.flow, &msg);
    const std::string bytes = msg.SerializeAsString();
    // One hex line per case keeps input and output in step. A message with no fields set
    // serializes to nothing, so "-" stands in for what would be a blank line.
    input += (bytes.empty() ? "-" : absl::BytesToHexString(bytes)) + "\n";
    sent.push_back(msg);
  }
  // All cases go through a single Python process, with the messages on standard input and the
  // generated module's directory as the argument.
  auto run = tests::RunProcess({python_, std::string(NEROVA_LUMIVALE_TYPES_DIR) + "/testdata/flow_peer.py",
                                dir_.Path().string()},
                               {.stdinText = input});
  // A process that could not be run and a script that ended with an error are told apart; the
  // second prints the script's standard error.
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  std::istringstream lines(run->out);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // A line is JSON, a blank, then hex or "-". The JSON may contain blanks but the last part
    // cannot, so the last blank is the divider.
    const size_t blank = line.rfind(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    const nlohmann::json theirs = nlohmann::json::parse(line.substr(0, blank));
    EXPECT_EQ(theirs, OurJson(sent[i])) << line;
    // The equality above would also hold if both sides lacked the field. This shows that an empty
    // policies message is sent even for flows built without a trace.
    EXPECT_TRUE(theirs["Key"].contains("policies")) << "field 15 is on the wire";

    const std::string hex = line.substr(blank + 1);
    pb::Flow back;
    // Undoes the "-" marker, so an empty encoding is parsed as an empty message.
    ASSERT_TRUE(back.ParseFromString(hex == "-" ? "" : absl::HexStringToBytes(hex)));
    const Flow record = ProtoToFlow(back);
    // A null key does not come back as null: an empty key is written in its place. The expected
    // record therefore borrows the key just read, which leaves the comparison to cover the other
    // fields, such as EndTime 9.
    if (cases[i].flow.Key == nullptr) {
      ASSERT_NE(record.Key, nullptr) << "the empty key written for it comes back";
      EXPECT_EQ(*record.Key, FlowKey());
      Flow want = cases[i].flow;
      want.Key = record.Key;
      EXPECT_EQ(record, want);
    } else {
      EXPECT_EQ(record, cases[i].flow);
    }
  }
}

}  // namespace
}  // namespace nerova::lumivale::types
