/*
 * Checks the rule IDs against a second implementation, a Python script that uses the protobuf
 * runtime. The test converts several rule lists, writes seeds and rules to the script's standard
 * input as hex lines, and compares the IDs it prints with its own, list by list. The Python
 * message classes are generated from the .proto file into a temporary directory first, since the
 * script is given that directory as its argument.
 */
#include "tovak/calc/rule_convert.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/calc/rule_convert_testing.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace ruleconverttesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;

// The rule IDs equal those Python's protobuf runtime computes from the same rules (their
// deterministic encoding, the SHA-224 chain, 16 URL-safe base64 characters), for several
// lists and seeds; Python is a second process, so the IDs do not depend on this one.
TEST(RuleIDs, MatchPythonProtobuf) {
  const std::string python = tests::PythonWith({"google.protobuf"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the protobuf module", "python3-protobuf");
  tests::TempDir dir;
  ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", dir.Path()));

  // Adds what the shared rules lack: an HTTP match, and metadata that is present but empty.
  std::vector<ParsedRule> withHTTP = ThreeRules();
  withHTTP[1].httpMatch = model::HTTPMatch{.methods = std::vector<std::string>{"GET", "PUT"},
                                           .paths = std::vector<api::HTTPPath>{{.exact = "/a"}, {.prefix = "/b/"}}};
  withHTTP[0].metadata = model::RuleMetadata{.annotations = stdx::sortedmap::StringMap{}};
  // The cases include an empty list, the same rules under two seeds, and protocol number 0 with
  // ICMP type 0, where a value equal to the default must still be encoded alike on both sides.
  const std::vector<std::pair<std::vector<ParsedRule>, std::string>> lists = {
      {{}, "pol-in-default/empty"},
      {ThreeRules(), "pol-in-default/web"},
      {ThreeRules(), "prof-out-kns.prod"},
      {withHTTP, "pol-out-default/web"},
      {{ParsedRule{.action = "allow", .protocol = Protocol::FromNumber(0), .icmpType = 0}}, ""},
  };
  // One record per line: S with the seed, R with each rule's text, E to close the list. Hex keeps
  // spaces, quotes and line breaks out of the records; a seed "prof" would be sent as "S
  // 70726f66".
  std::string input;
  std::vector<std::vector<std::string>> ours;
  for (const auto& [rules, seed] : lists) {
    input += "S " + absl::BytesToHexString(seed) + "\n";
    std::vector<pb::Rule> converted = ParsedRulesToProtoRules(rules, seed);
    for (const pb::Rule& r : converted) {
      input += "R " + absl::BytesToHexString(r.ShortDebugString()) + "\n";
    }
    input += "E\n";
    ours.push_back(IDs(converted));
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult run,
      tests::RunProcess({python, std::string(NEROVA_TOVAK_CALC_DIR) + "/testdata/rule_ids.py", dir.Path().string()},
                        {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Blank lines are dropped, the one after the last newline among them. A list without rules
  // therefore has to be answered with "-", or the count below would be one short.
  std::vector<std::string> lines = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  // The loop indexes lines by list number, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i].second);
    const std::vector<std::string> theirs =
        lines[i] == "-" ? std::vector<std::string>{} : std::vector<std::string>(absl::StrSplit(lines[i], ' '));
    EXPECT_EQ(ours[i], theirs);
    for (const std::string& id : ours[i]) {
      // Sixteen base64 characters carry 96 bits, a part of the 224-bit hash, and need no "="
      // padding.
      EXPECT_EQ(id.size(), 16u);
      EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
  }
  EXPECT_NE(ours[1], ours[2]) << "the seed enters every ID";
}

}  // namespace
}  // namespace nerova::tovak::calc
