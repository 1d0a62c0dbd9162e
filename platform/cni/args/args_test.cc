/*
 * Exercises LoadArgs and AddIgnoreUnknownArgs, mostly by turning each outcome into one line of
 * text that can be compared. Describe loads a text into a PodArgs and prints either the error or
 * the fields; the Go comparison runs it over kTexts and matches the lines by position against
 * those of a Go program given the same texts. The remaining tests fix a few messages word for
 * word, check that a failed load leaves its record alone, and check how CNI_ARGS is rewritten
 * through a fake environment.
 */
#include "platform/cni/args/args.h"

#include "lib/std/gofmt/quote.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace nerova::platform::cni::args {
namespace {

// Holds all three member kinds that Field accepts: bool, optional IP and string. Because
// IgnoreUnknown is a member here, its value is set through the field list and not through
// LoadArgs's separate check for records without it.
struct PodArgs {
  bool ignoreUnknown = false;
  std::optional<IP> ip;
  std::string podName;
  std::string podNamespace;
  std::string infraContainerID;

  static constexpr auto CniArgsFields() {
    return stdx::fields::Fields("PodArgs", Field("IgnoreUnknown", &PodArgs::ignoreUnknown), Field("IP", &PodArgs::ip),
                                Field("K8S_POD_NAME", &PodArgs::podName),
                                Field("K8S_POD_NAMESPACE", &PodArgs::podNamespace),
                                Field("K8S_POD_INFRA_CONTAINER_ID", &PodArgs::infraContainerID));
  }
};

// A record without a member for IgnoreUnknown still honours the key.
struct TestArgs {
  std::string testNamespace;

  static constexpr auto CniArgsFields() {
    return stdx::fields::Fields("TestArgs", Field("CNI_TEST_NAMESPACE", &TestArgs::testNamespace));
  }
};

// One line per text, in the reference program's form.
std::string Describe(std::string_view text) {
  // A fresh record for each text, so no value from an earlier text can show up in a later line.
  PodArgs a;
  auto loaded = LoadArgs(text, a);
  if (!loaded) {
    return "error " + loaded.error().Message() + "\n";
  }
  using stdx::gofmt::Quote;
  // An unset IP prints as an empty quoted string, so "IP=" and a text without IP give the same
  // line. Strings are quoted to keep odd bytes visible and the output on one line.
  return std::string("ok ignore=") + (a.ignoreUnknown ? "true" : "false") +
         " ip=" + Quote(a.ip ? a.ip->String() : "") + " name=" + Quote(a.podName) +
         " namespace=" + Quote(a.podNamespace) + " infra=" + Quote(a.infraContainerID) + "\n";
}

// Several texts differ only in order, because the first faulty pair decides the error while
// unknown keys wait until the end. "A=B;IP=bad" therefore reports the IP, although A=B comes
// first, and "noeq;IgnoreUnknown=yes" and its reverse give different errors.
const std::vector<std::string> kTexts = {
    "", "A=B", "IgnoreUnknown=1;A=B", "A=B;IgnoreUnknown=1", "K8S_POD_NAME=x;K8S_POD_NAME=y",
    "K8S_POD_NAME=web;K8S_POD_NAMESPACE=prod;K8S_POD_INFRA_CONTAINER_ID=abc", "IP=10.0.0.1", "IP=bad", "IP=",
    "noeq", "a=b=c", "K8S_POD_NAME=a=b", ";", "K8S_POD_NAME=x;", "IgnoreUnknown=yes", "IgnoreUnknown=True;X=1",
    "IgnoreUnknown=TRUE;X=1", "IgnoreUnknown=tRuE;X=1", "IgnoreUnknown=0;X=1", "IgnoreUnknown=;X=1",
    "IgnoreUnknown= 1", "IgnoreUnknown=t", "ignoreunknown=1;X=1", "k8s_pod_name=x", "A=1;B=2",
    "X=\"q\"\t\xff", "=v", " K8S_POD_NAME=x", "IgnoreUnknown=1;noeq", "IgnoreUnknown=1;IgnoreUnknown=0;Z=1",
    "IgnoreUnknown=0;IgnoreUnknown=1;Z=1", "X=1;Y;IgnoreUnknown=1", "noeq;IgnoreUnknown=yes",
    "IgnoreUnknown=yes;noeq", "Z=1;IgnoreUnknown=1=2", "Z=1;IP=bad;IgnoreUnknown=1", "A=B;IP=bad",
    "IP=1.2.3.4/24", "IP=01.2.3.4", "IP=1.2.3.256", "IP=1.2.3", "IP=1.2.3.4.5", "IP=::1", "IP=::",
    "IP=::ffff:1.2.3.4", "IP=::1.2.3.4", "IP=2001:DB8:0:0:1:0:0:1", "IP=2001:db8:0:0:0:1:0:0",
    "IP=0:0:0:0:0:0:0:1", "IP=1:2:3:4:5:6:7::", "IP=1:2:3:4:5:6:1.2.3.4", "IP=1:2:3:4:5:6:7:1.2.3.4",
    "IP=1::2::3", "IP=fe80::1%eth0", "IP=1:2:3:4:5:6:7:8:9", "IP=1:2:3:4:5:6:7:8::", "IP=12345::1",
    "IP=:1", "IP=1:", "IP=1:2:3:4:5:6:7:8", "IP=a:0:0:b:0:0:0:c", "IP=1.2.3.4;IP=", "IP=[::1]",
    "IgnoreUnknown=1;IgnoreUnknown=yes", "IgnoreUnknown=yes;IgnoreUnknown=1", "A=1;IgnoreUnknown=0;IgnoreUnknown=1",
    "IgnoreUnknown=1;", "IgnoreUnknown=1;A=1;B", "IP=::ffff:10.0.0.1", "IP=0.0.0.0", "IP=::ffff:0:0",
    "IP=::1:2:3:4:5:6:7", "IP=1:0:0:2:0:0:0:0", "IP=0:0:1:0:0:1:0:0", "IP=1.2.3.04", "IP= 1.2.3.4",
    "K8S_POD_NAME=\xc3\xa9;X=\xe2\x82\xac", "IP=1.2.3.4;K8S_POD_NAME=x=y;IgnoreUnknown=1"};

// Our loader gives the Go library's loader's answer, error texts included, for every text.
TEST(LoadArgs, MatchesGoLoader) {
  NEROVA_REQUIRE_GO_CNI();
  auto binary = tests::BuildGoProgramFile("platform/cni/args/testdata/loadargs.go");
  ASSERT_TRUE(binary) << binary.error();

  std::string input;
  std::string ours;
  for (const std::string& text : kTexts) {
    // Quoting puts each text on a line of its own, even the empty one and those holding a tab or
    // the byte 0xff.
    input += stdx::gofmt::Quote(text) + "\n";
    ours += Describe(text);
  }
  auto go = tests::RunProcess({binary->string()}, {.stdinText = input, .env = tests::GoEnvironment()});
  ASSERT_TRUE(go) << go.error();
  ASSERT_EQ(go->exitCode, 0) << go->err;
  std::istringstream goLines(go->out);
  std::istringstream ourLines(ours);
  std::string goLine;
  std::string ourLine;
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(stdx::gofmt::Quote(text));
    // A missing line ends the test, since nothing is left to pair up; a differing line only
    // records a failure, so one run shows every mismatch.
    ASSERT_TRUE(std::getline(goLines, goLine));
    ASSERT_TRUE(std::getline(ourLines, ourLine));
    EXPECT_EQ(ourLine, goLine);
  }
}

// The messages callers and the runtime see, pinned also where Go is not installed.
TEST(LoadArgs, Messages) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // In the second case A=1 and B="2" are collected while K8S_POD_NAME between them is accepted, so
  // the message lists just those two, in text order.
  constexpr Case kCases[] = {
      {"K8S_POD_NAME=x;bogus", "error ARGS: invalid pair \"bogus\"\n"},
      {"A=1;K8S_POD_NAME=x;B=\"2\"", "error ARGS: unknown args [\"A=1\" \"B=\\\"2\\\"\"]\n"},
      {"IP=10.0.0.300", "error ARGS: error parsing value of pair \"IP=10.0.0.300\": invalid IP address: 10.0.0.300\n"},
      {"IgnoreUnknown=1;Other=1;IP=fd00:0::0:1",
       "ok ignore=true ip=\"fd00::1\" name=\"\" namespace=\"\" infra=\"\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(c.text), c.want);
  }
}

// A failed load leaves the record as it was; a record without an IgnoreUnknown member still
// checks and honours the key.
TEST(LoadArgs, RecordChangedOnlyOnSuccess) {
  PodArgs pod;
  pod.podName = "before";
  // The new name reaches only LoadArgs's working copy: Unknown=1 fails the load before that copy
  // is moved into pod.
  EXPECT_FALSE(LoadArgs("K8S_POD_NAME=after;Unknown=1", pod));
  EXPECT_EQ(pod.podName, "before");

  TestArgs test;
  ASSERT_TRUE(LoadArgs("IgnoreUnknown=1;K8S_POD_NAME=x;CNI_TEST_NAMESPACE=ns", test));
  EXPECT_EQ(test.testNamespace, "ns");
  // The same record is strict again, because the flag belongs to the text being loaded and is not
  // remembered from the call before.
  auto strict = LoadArgs("K8S_POD_NAME=x", test);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "ARGS: unknown args [\"K8S_POD_NAME=x\"]");
  // With no member to take it, the value is still parsed into a throwaway bool, so "maybe" fails
  // just as it would for PodArgs.
  auto badFlag = LoadArgs("IgnoreUnknown=maybe", test);
  ASSERT_FALSE(badFlag);
  EXPECT_EQ(badFlag.error().Message(),
            "ARGS: error parsing value of pair \"IgnoreUnknown=maybe\": boolean unmarshal error: invalid input maybe");
}

// "IgnoreUnknown=1" goes in front of CNI_ARGS, keeping the old value whole after a ";".
TEST(AddIgnoreUnknownArgs, PrependsTheKey) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // An unset and an empty variable must give the same result, without a trailing ";". In the last
  // case the old IgnoreUnknown=0 stays behind the new pair, and as the last occurrence it still
  // decides a later load.
  const Case kCases[] = {{std::nullopt, "IgnoreUnknown=1"},
                         {"", "IgnoreUnknown=1"},
                         {"K8S_POD_NAME=a;X=b=c", "IgnoreUnknown=1;K8S_POD_NAME=a;X=b=c"},
                         {"IgnoreUnknown=0", "IgnoreUnknown=1;IgnoreUnknown=0"}};
  for (const Case& c : kCases) {
    os::FakeEnv env;
    if (c.before) {
      ASSERT_TRUE(env.Set("CNI_ARGS", *c.before));
    }
    ASSERT_TRUE(AddIgnoreUnknownArgs(env));
    EXPECT_EQ(env.Get("CNI_ARGS"), c.after);
  }
  os::FakeEnv failing;
  // Makes the change itself fail, to show that the environment's error comes back with no text
  // added.
  failing.FailChangesForTest(Error::New("read-only environment"));
  auto failed = AddIgnoreUnknownArgs(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "read-only environment");
}

}  // namespace
}  // namespace nerova::platform::cni::args
