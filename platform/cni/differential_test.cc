// Runs the test plugin built on this library and its Go twin (testdata/refplugin/main.go, on
// the Go CNI library) with the same environment and input, and compares what they print.

#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace nerova::platform::cni {
namespace {

namespace fs = std::filesystem;

// What one run left behind; an exitCode of -1 with empty texts stands for a process that could not
// be run.
struct PluginRun {
  int exitCode;
  std::string out, err;
};

// The plugin at path in an environment holding only env, with stdinText as input.
PluginRun RunPlugin(const fs::path& path, const std::vector<std::string>& env, const std::string& stdinText) {
  // "env -i" starts from an empty environment, takes the NAME=VALUE arguments that follow as its
  // variables and runs the first argument after them. Without it, variables of the test process, a
  // CNI_COMMAND for instance, would reach the plugin and change its answer.
  std::vector<std::string> argv = {"env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(path.string());
  auto ran = tests::RunProcess(argv, {.stdinText = stdinText, .timeout = std::chrono::seconds(60)});
  if (!ran) {
    // ASSERT macros need a void function, so the failure is recorded here and a placeholder
    // returned. The test still fails even when both runs return the same placeholder.
    ADD_FAILURE() << ran.error();
    return {-1, "", ""};
  }
  return {ran->exitCode, ran->out, ran->err};
}

// One invocation to compare. An empty ourOut means that the Go output is the expected one.
struct Case {
  std::string name;
  std::vector<std::string> env;
  std::string stdinText;
  // Where ours says more than the Go library on purpose: what ours prints instead.
  std::string ourOut{};
};

const std::vector<std::string> kAdd = {"CNI_COMMAND=ADD", "CNI_CONTAINERID=abc", "CNI_IFNAME=eth0",
                                       "CNI_NETNS=/var/run/netns/x", "CNI_PATH=/opt/cni/bin"};
const std::vector<std::string> kCheck = {"CNI_COMMAND=CHECK", "CNI_CONTAINERID=abc", "CNI_IFNAME=eth0",
                                         "CNI_NETNS=/var/run/netns/x", "CNI_PATH=/opt/cni/bin"};
// Leaves out CNI_NETNS, which DEL may lack but ADD and CHECK may not.
const std::vector<std::string> kDel = {"CNI_COMMAND=DEL", "CNI_CONTAINERID=abc", "CNI_IFNAME=eth0",
                                       "CNI_PATH=/opt/cni/bin"};

// Takes the list by value, so the caller's list stays as it was.
std::vector<std::string> With(std::vector<std::string> env, std::string extra) {
  env.push_back(std::move(extra));
  return env;
}

// extra is pasted in unescaped just before the closing brace, so it must begin with a comma. With
// "1.0.0" and ,"ipam":"host-local" the result is
// {"name":"net1","type":"test","cniVersion":"1.0.0","ipam":"host-local"}.
std::string Conf(std::string_view version, std::string_view extra = "") {
  return R"({"name":"net1","type":"test","cniVersion":")" + std::string(version) + "\"" + std::string(extra) + "}";
}

// Addresses in unusual spellings, which both sides must print the same canonical way.
constexpr std::string_view kPrevResult =
    R"(,"prevResult":{"cniVersion":"1.0.0","interfaces":[{"name":"eth0","sandbox":"/ns"}],"ips":[)"
    R"({"interface":0,"address":"2001:DB8:0:0:1:0:0:5/64","gateway":"2001:db8::1"},)"
    R"({"address":"::ffff:10.1.2.3/120","gateway":"::ffff:10.1.2.1"},{"address":"10.9.0.1/0016"},)"
    R"({"address":"::1.2.3.4/96"},{"address":"fd00:0:0:0:0:0:0:0/8"}],)"
    R"("routes":[{"dst":"0.0.0.0/0","gw":"10.1.2.1"},{"dst":"::/0","gw":"2001:db8::1"},{"dst":"10.0.0.0/8"}],)"
    R"("dns":{"nameservers":["10.96.0.10"],"options":["ndots:5","attempts:2"]}})";

std::vector<Case> Cases() {
  // The rows follow the order of the dispatcher's checks only loosely, but each is otherwise
  // complete enough to reach the check it aims at. The malformed names, for example, come with a
  // full ADD environment, since a missing variable would be reported before the input is read.
  std::vector<Case> cases = {
      {"about text", {}, ""},
      {"VERSION", {"CNI_COMMAND=VERSION"}, ""},
      {"ADD without variables", {"CNI_COMMAND=ADD"}, Conf("1.0.0")},
      {"DEL without variables", {"CNI_COMMAND=DEL"}, Conf("1.0.0")},
      {"DEL without netns", kDel, Conf("1.0.0")},
      {"CHECK without netns", {"CNI_COMMAND=CHECK", "CNI_CONTAINERID=a", "CNI_IFNAME=e", "CNI_PATH=/p"}, Conf("1.0.0")},
      {"no cniVersion", kAdd, R"({"name":"net1"})"},
      {"version 1.1.0 refused", kAdd, Conf("1.1.0")},
      {"version 1.0 refused", kAdd, Conf("1.0")},
      {"empty version", kAdd, Conf("")},
      {"missing name", kAdd, R"({"cniVersion":"1.0.0"})"},
      {"name starting with -", kAdd, R"({"cniVersion":"1.0.0","name":"-net"})"},
      {"name with !", kAdd, R"({"cniVersion":"1.0.0","name":"net!"})"},
      {"name not a string", kAdd, R"({"name":5})"},
      {"version not a string", kAdd, R"({"name":"n","cniVersion":5})"},
      {"ipam not an object", kAdd, Conf("1.0.0", R"(,"ipam":"host-local")")},
      {"prevResult not an object", kAdd, Conf("1.0.0", R"(,"prevResult":"x")")},
      {"CNI error from ADD", kAdd, Conf("0.4.0", R"(,"failAdd":{"code":11,"msg":"try later","details":"busy"})")},
      {"plain error from ADD", kAdd, Conf("0.4.0", R"(,"failAdd":{"code":0,"msg":"no addresses left"})")},
      {"CHECK at 0.3.1", kCheck, Conf("0.3.1")},
      {"CHECK at 1.0.0", kCheck, Conf("1.0.0")},
      {"CHECK at 1.1.0", kCheck, Conf("1.1.0")},
      {"CHECK at 0.4.1", kCheck, Conf("0.4.1")},
      {"CHECK with a bad version", kCheck, Conf("abc")},
      {"CHECK with too many parts", kCheck, Conf("1.0.0.0")},
      {"CHECK failing", kCheck, Conf("1.0.0", R"(,"failCheck":{"code":0,"msg":"interface gone"})")},
      {"DEL", kDel, Conf("1.0.0")},
      {"DEL failing", kDel, Conf("1.0.0", R"(,"failDel":{"code":3,"msg":"unknown container","details":"abc"})")},
      {"unknown command without name", {"CNI_COMMAND=FOO"}, "{}"},
      {"prevResult without addresses at 0.2.0", kAdd, Conf("0.2.0", R"(,"prevResult":{"cniVersion":"0.2.0"})")},
  };
  // These configurations carry no prevResult, so what varies between them is the version the
  // result is printed in.
  for (std::string_view version : {"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"}) {
    cases.push_back({"fixed result at " + std::string(version), kAdd, Conf(version)});
  }
  // A prevResult in each form, read and printed at the configuration's version.
  cases.push_back({"prevResult 1.0.0 form", kAdd, Conf("1.0.0", kPrevResult)});
  // In these versions each ips entry carries its own "version" member. "FD00::1" is in capitals so
  // that the gateway's canonical spelling is covered here too.
  for (std::string_view version : {"0.3.0", "0.3.1", "0.4.0"}) {
    cases.push_back({"prevResult at " + std::string(version), kAdd,
                     Conf(version, R"(,"prevResult":{"cniVersion":")" + std::string(version) +
                                       R"(","interfaces":[{"name":"eth0","mac":"0a:58:0a:f4:00:05"}],)"
                                       R"("ips":[{"version":"4","interface":0,"address":"10.0.0.2/24"},)"
                                       R"({"version":"6","address":"fd00::2/64","gateway":"FD00::1"}],)"
                                       R"("routes":[{"dst":"0.0.0.0/0","gw":"10.0.0.1"}]})")});
  }
  // The oldest forms have one ip4 and one ip6 object, with routes inside them, in place of lists.
  // The prevResult names no cniVersion of its own here.
  for (std::string_view version : {"0.1.0", "0.2.0"}) {
    cases.push_back({"prevResult at " + std::string(version), kAdd,
                     Conf(version, R"(,"prevResult":{"ip4":{"ip":"10.0.0.2/24","gateway":"10.0.0.1",)"
                                   R"("routes":[{"dst":"0.0.0.0/0"}]},"ip6":{"ip":"fd00::2/64"},"dns":{"domain":"x"}})")});
  }
  // The entry claims version "6" for an IPv4 address, which shows whether the stated version or
  // one worked out from the address is used.
  cases.push_back({"prevResult keeps its own IP versions", kAdd,
                   Conf("0.3.1", R"(,"prevResult":{"cniVersion":"0.3.1","ips":[{"version":"6","address":"10.0.0.2/24"}]})")});
  // Each text breaks the JSON grammar in its own way: cut short, a bad escape, a number without
  // digits after its point or exponent, a leading zero, a raw control byte, or no document at all.
  // The error text is compared too, so the fault must be described in the same words.
  for (std::string_view text :
       {R"({"name":"n",)", R"({"name":"n" x})", R"([1,2,tru)", R"({"a":"\x"})", R"({"a":1.})", R"({"a":-})", R"({"a":1e})",
        R"({"a":"\u12g4"})", R"({} x)", R"({"a" 1})", R"({"a":[1 2]})", R"({,})", R"({'a':1})", "", "   ", "\xff",
        "{\"a\":\"\x01\"}", R"({"a":nul})", R"({"a":falsy})", R"({"a":01})", R"({"a":.5})"}) {
    cases.push_back({"malformed " + std::string(text), kAdd, std::string(text)});
  }
  // These are valid JSON, so they pass the syntax check and are judged by their kind. " [1] " has
  // blanks around it because the kind is read from the first non-blank byte, and null is not
  // refused for its kind as the others are.
  for (std::string_view text : {"[]", R"("x")", "-5", "true", "null", " [1] "}) {
    cases.push_back({"not an object " + std::string(text), kAdd, std::string(text)});
  }
  // DEL is used because it checks the container ID without needing a namespace. "-a" and "_a" fail
  // on their first character only, as both characters are allowed later on, which "a.b-c_d" shows.
  for (std::string_view id : {"a.b-c_d", "-a", "a b", "a/b", "_a"}) {
    cases.push_back({"container ID " + std::string(id), With({"CNI_COMMAND=DEL", "CNI_IFNAME=eth0", "CNI_PATH=/p"},
                                                              "CNI_CONTAINERID=" + std::string(id)),
                     Conf("1.0.0")});
  }
  // The first two names stand on either side of the limit, 15 and 16 bytes. U+2003 and U+0085 are
  // spaces outside ASCII, 0xff is not valid UTF-8, and 0xc0 0xa0 is an overlong form of the space
  // character, so the names also test how bytes are decoded before the whitespace check.
  for (std::string_view name : {"123456789012345", "1234567890123456", ".", "..", "a:b", "a/b", "a b", "a\tb",
                                "e\u2003x", "e\xffx", "e\xc0\xa0x", "e\u0085x"}) {
    cases.push_back({"interface name " + std::string(name),
                     With({"CNI_COMMAND=DEL", "CNI_CONTAINERID=abc", "CNI_PATH=/p"}, "CNI_IFNAME=" + std::string(name)),
                     Conf("1.0.0")});
  }
  // A bad address in a prevResult: ours also names the member holding it.
  cases.push_back({"prevResult with a bad address", kAdd,
                   Conf("1.0.0", R"(,"prevResult":{"cniVersion":"1.0.0","ips":[{"address":"10.1.2.3"}]})"),
                   "{\n    \"code\": 999,\n"
                   "    \"msg\": \"could not parse prevResult: ips[0].address: invalid CIDR address: 10.1.2.3\"\n}"});
  return cases;
}

// Both plugins print the same bytes and exit alike for every case.
TEST(CniDifferential, SameAnswersAsTheGoLibrary) {
  NEROVA_REQUIRE_GO_CNI();
  // The Go twin, built on the Go CNI library.
  auto reference = tests::BuildGoProgramFile("platform/cni/testdata/refplugin/main.go");
  ASSERT_TRUE(reference) << reference.error();
  const fs::path ours = NEROVA_CNI_TEST_PLUGIN;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Both plugins get the same environment and input, one after the other, so a difference can
    // only come from the programs themselves.
    const PluginRun want = RunPlugin(*reference, c.env, c.stdinText);
    const PluginRun got = RunPlugin(ours, c.env, c.stdinText);
    EXPECT_EQ(got.exitCode, want.exitCode);
    // A case with its own ourOut is excused from matching Go's stdout only; its exit code and
    // stderr are still held to the Go run.
    EXPECT_EQ(got.out, c.ourOut.empty() ? want.out : c.ourOut) << "Go printed:\n" << want.out;
    EXPECT_EQ(got.err, want.err);
  }
}

// The results this system builds are in the "1.1.0" form, which the Go library does not know: its
// newest form, "1.0.0", has the same members, so the two printings differ in the version text only.
TEST(CniDifferential, ResultAt110DiffersFromTheGoLibraryOnlyInItsVersion) {
  NEROVA_REQUIRE_GO_CNI();
  auto reference = tests::BuildGoProgramFile("platform/cni/testdata/refplugin/main.go");
  ASSERT_TRUE(reference) << reference.error();
  // The empty view adds nothing to the configuration and gives the fixed result; the other run
  // prints the prevResult with its unusual address spellings.
  for (std::string_view prevResult : {std::string_view(), kPrevResult}) {
    SCOPED_TRACE(prevResult.empty() ? "fixed result" : "prevResult");
    // cniVersion stays at "1.0.0" so that both sides accept the configuration, while printVersion
    // asks for the newer form in the output.
    const std::string conf = Conf("1.0.0", R"(,"printVersion":"1.1.0")" + std::string(prevResult));
    const PluginRun want = RunPlugin(*reference, kAdd, conf);
    const PluginRun got = RunPlugin(NEROVA_CNI_TEST_PLUGIN, kAdd, conf);
    // Both must succeed first: an error document would make the version replacement below
    // pointless. The outputs are added to the message to show why a run failed.
    ASSERT_EQ(want.exitCode, 0) << want.out << want.err;
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    std::string expected = want.out;
    const std::string goVersion = "\"cniVersion\": \"1.0.0\"";
    const size_t at = expected.find(goVersion);
    // This has to stop the test, because replace throws when given npos as its position.
    ASSERT_NE(at, std::string::npos) << expected;
    // Just one occurrence is replaced below, so a second one would leave a "1.0.0" in the expected
    // text and blur the cause of the mismatch.
    EXPECT_EQ(expected.find(goVersion, at + 1), std::string::npos) << "one version member";
    expected.replace(at, goVersion.size(), "\"cniVersion\": \"1.1.0\"");
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.err, want.err);
  }
}

}  // namespace
}  // namespace nerova::platform::cni
