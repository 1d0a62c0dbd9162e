/*
 * Feeds the static rule loader JSON texts held in memory and a real file in a temporary folder,
 * then compares the resulting ACL rules in a one-line text form. The helpers wrap one valid rule
 * in a file, so a row can differ from a good file by just the field under test. ReadStaticRules
 * ends the process on a fault, so those cases run as death tests that match the logged line. The
 * last test has no expected values of its own: it compares accept or reject verdicts with those of
 * a Go program given the same texts.
 */
#include "tovak/dataplane/windows/policysets/static_rules.h"

#include "lib/std/gofmt/quote.h"
#include "platform/os/host_files_testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/policysets/policy_sets_testing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets {
namespace {

using platform::log::Level;
using testing::Brief;
using testing::StaticRulesText;
using Texts = std::vector<std::string>;

// The regular expression that matches text literally.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// provider is a whole key-value fragment with its trailing comma, so passing "" leaves the key out
// of the file and the JSON stays well formed. The doubled braces are fmt's escape for single ones.
std::string File(std::string_view rule, std::string_view provider = R"("Provider": "op", )") {
  return fmt::format(R"({{{}"Version": "1", "Rules": [{{"Name": "n", "Rule": {}}}]}})", provider, rule);
}

// Left without its closing brace so that Rule can append more fields; extra must therefore be
// empty or start with a comma.
constexpr std::string_view kGood =
    R"({"Type": "ACL", "ID": "r", "Protocol": 6, "Action": "Allow", "Direction": "In", "RuleType": "Switch", "Priority": 5)";

std::string Rule(std::string_view extra) { return std::string(kGood) + std::string(extra) + "}"; }

// Files that read: the rules in order with "<provider>-<ID>" and everything else copied.
TEST(StaticRules, ReadsValidFiles) {
  struct Row {
    const char* name;
    std::string file;
    Texts want;
  };
  // In the expected text "Switch" rules carry no mark, while a host rule ends in " Host". The two
  // files without rules, one with an empty list and one with null, must both give an empty result.
  const Row rows[] = {
      {"empty rules list", R"({"Provider": "op", "Rules": []})", {}},
      {"version may be empty", R"({"Provider": "op", "Version": "", "Rules": null})", {}},
      {"every field",
       File(Rule(R"(, "LocalAddresses": "10.0.0.1,10.1.0.0/16", "RemoteAddresses": "fd00::/8", )"
                 R"("LocalPorts": "80,8000-8080", "RemotePorts": "0,65535")")),
       {"Allow In 6 L[10.0.0.1,10.1.0.0/16] R[fd00::/8] LP[80,8000-8080] RP[0,65535] id=op-r 5"}},
      {"host rule, protocol copied unchecked",
       File(R"({"Type": "ACL", "ID": "h", "Protocol": 999, "Action": "Block", "Direction": "Out", "RuleType": "Host", "Priority": 1})"),
       {"Block Out 999 L[] R[] LP[] RP[] id=op-h 1 Host"}},
      {"keys in any letter case, unknown keys ignored",
       R"({"provider": "op", "RULES": [{"rule": {"type": "ACL", "id": "k", "protocol": 17, "action": "Allow",
           "direction": "Out", "ruletype": "Switch", "priority": 9, "Comment": "x"}}]})",
       {"Allow Out 17 L[] R[] LP[] RP[] id=op-k 9"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so the count below starts from zero.
    tests::LogCapture logs;
    StaticRulesText reader(row.file);
    EXPECT_EQ(Brief(ReadStaticRules(reader)), row.want);
    // One such line is logged per rule, so the files without rules must log none.
    EXPECT_EQ(logs.Count(Level::kInfo, "Reading static ACL rules"), row.want.size());
  }
}

// Each fault ends the process with exit code 1 and its exact line.
TEST(StaticRulesDeathTest, EachFaultIsFatal) {
  // line may be just a fragment of the log output, because the death test searches for the pattern
  // anywhere in it.
  struct Row {
    std::string file;
    std::string line;
  };
  const std::string convert = R"(msg="Failed to convert static rule to ACL rule.")";
  // The conversion rows follow the order of the checks: each gets past the earlier ones and fails
  // at the next. Values are matched by exact case, so "switch" and "allow" fail although keys may
  // be in any case. In the second row 70000 is above 65535, and the message still names provider
  // and version because they were read before the failure.
  const Row rows[] = {
      {"{", "Failed to unmarshal static rules file <provider , version >."},
      {R"({"Provider": "op", "Version": "7", "Rules": [{"Rule": {"Priority": 70000}}]})",
       "Failed to unmarshal static rules file <provider op, version 7>."},
      {File(Rule(""), ""), "Provider is not specified"},
      {File(R"({"Type": "NAT", "ID": "r", "Priority": 5})"), "Incorrect static rule"},
      {File(R"({"Type": "ACL", "Priority": 5})"), convert + R"( error='Id' is missing)"},
      {File(R"({"Type": "ACL", "ID": "r", "Action": "Allow"})"), convert + R"( error='Priority' should not be zero)"},
      {File(R"({"Type": "ACL", "ID": "r", "Priority": 5, "RuleType": "switch"})"), "'RuleType' switch is invalid"},
      {File(R"({"Type": "ACL", "ID": "r", "Priority": 5, "RuleType": "Host", "Action": "allow"})"),
       convert + " error='Action' allow is invalid"},
      {File(R"({"Type": "ACL", "ID": "r", "Priority": 5, "RuleType": "Host", "Action": "Block", "Direction": "Both"})"),
       "'Direction' Both is invalid"},
      {File(Rule(R"(, "LocalAddresses": "10.0.0.1,10.0.0.300")")), "'LocalAddresses' 10.0.0.1,10.0.0.300 is invalid"},
      {File(Rule(R"(, "RemoteAddresses": "fd00::/129")")), "'RemoteAddresses' fd00::/129 is invalid"},
      {File(Rule(R"(, "RemoteAddresses": "10.0.0.1,")")), "'RemoteAddresses' 10.0.0.1, is invalid"},
      {File(Rule(R"(, "LocalPorts": "70000")")), "'LocalPorts' 70000 is invalid"},
      {File(Rule(R"(, "RemotePorts": "80-")")), "'RemotePorts' 80- is invalid"},
      {File(Rule(R"(, "RemotePorts": "90-80")")), "'RemotePorts' 90-80 is invalid"},
      {File(Rule(R"(, "LocalPorts": "http")")), "'LocalPorts' http is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The statement runs in a child process, so the exit does not end the loop.
    EXPECT_EXIT(
        {
          StaticRulesText reader(row.file);
          (void)ReadStaticRules(reader);
        },
        ::testing::ExitedWithCode(1), Literal(row.line));
  }
}

// The file is looked up beside the executable as the OS reports it; an absent file is no
// rules, a failed look-up a read error.
TEST(StaticRulesDeathTest, FileBesideTheExecutable) {
  tests::TempDir dir;
  platform::os::testing::FakeHostFiles files;
  files.SetExecutableDir(dir.Path().string());
  FileReader reader(std::string(kStaticRulesFile), files);
  {
    tests::LogCapture logs;
    EXPECT_TRUE(ReadStaticRules(reader).empty());
    EXPECT_TRUE(logs.Logged(Level::kInfo, "Ignoring absent static rules file"));
    EXPECT_EQ(logs.Count(Level::kInfo, "Reading static rules file", (dir / "static-rules.json").string()), 1u);
  }
  // The same reader now finds the file, so the earlier absence was not remembered.
  dir.Write("static-rules.json", File(Rule("")));
  EXPECT_EQ(Brief(ReadStaticRules(reader)), (Texts{"Allow In 6 L[] R[] LP[] RP[] id=op-r 5"}));

  platform::os::testing::FakeHostFiles lost;
  // This error is not a NoRulesError, so it is fatal where an absent file is not.
  lost.FailExecutableDir(Error::New("readlink /proc/self/exe: permission denied"));
  FileReader blind(std::string(kStaticRulesFile), lost);
  EXPECT_EXIT((void)ReadStaticRules(blind), ::testing::ExitedWithCode(1),
              Literal("Failed to read static rules file.") + ".*permission denied");

  std::filesystem::create_directory(dir / "sub");
  // The reader was built with the first folder, which still holds a valid file. The exit below
  // shows that the folder is looked up again at each read.
  files.SetExecutableDir((dir / "sub").string());
  // A directory under the file's name exists but cannot be read as a file, which must count as a
  // fault and not as absence.
  std::filesystem::create_directory(dir / "sub" / "static-rules.json");
  EXPECT_EXIT((void)ReadStaticRules(reader), ::testing::ExitedWithCode(1), Literal("Failed to read static rules file."));
}

// Go's encoding/json agrees on which files decode into the records.
TEST(StaticRules, DecodesAsGoDoes) {
  NEROVA_REQUIRE_GO();
  // The integer rows sit on both sides of the range: 65535 and 0, then 65536 and -1. The rest vary
  // types, nulls, a repeated key, trailing text and the empty input.
  const Texts files = {
      File(Rule("")),
      R"({"provider": "op", "RULES": [{"rule": {"TYPE": "ACL"}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"Priority": 65535, "Protocol": 0}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"Priority": 65536}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"Protocol": -1}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"Protocol": 6.5}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"Protocol": "6"}}]})",
      R"({"Provider": "op", "Rules": [{"Rule": {"ID": 5}}]})",
      R"({"Provider": "op", "Rules": {}})",
      R"({"Provider": "op", "Rules": null, "Extra": [1, {"a": null}]})",
      R"({"Provider": "op"} trailing)",
      R"([])",
      R"({"Provider": "op", "Provider": "again"})",
      R"({"Provider": null, "Version": 1})",
      "",
  };
  std::string input;
  // Quoting keeps each text on one line, so even the empty one, sent as "", gets its own verdict
  // line.
  for (const std::string& f : files) input += stdx::gofmt::Quote(f) + "\n";
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string out,
                              tests::RunGoReferenceFile("tovak/dataplane/windows/policysets/testdata/static_rules.go", input));
  std::istringstream lines(out);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string goVerdict;
    ASSERT_TRUE(std::getline(lines, goVerdict));
    // A fresh record per text, since ParseStaticRules leaves what it read before a failure in
    // place.
    StaticEndpointPolicies parsed;
    EXPECT_EQ(ParseStaticRules(f, parsed) ? "ok" : "err", goVerdict);
  }
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::policysets
