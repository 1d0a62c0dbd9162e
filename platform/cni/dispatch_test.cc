/*
 * Runs the command dispatcher in process on a fake environment and string streams, then compares
 * exit status, printed text and handler calls with exact expectations. The fixture holds the
 * environment, both output streams, the handler table and a log of handlers that ran; a test fills
 * these, runs the plugin and reads them back. Streams and log accumulate across runs, so a test
 * clears whatever it compares afresh after a further run. Expected error objects come from
 * PrintError itself, so these tests pin codes and texts rather than the JSON layout.
 */
#include "platform/cni/dispatch.h"

#include "platform/cni/error.h"
#include "platform/cni/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

namespace nerova::platform::cni {
namespace {

// The highest version here is 1.0.0, which is what makes GC and STATUS fail. Adding "1.1.0" would
// change the outcome of those cases and of IncompatibleVersion.
const PluginInfo kInfo = PluginSupports({"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"});
constexpr std::string_view kAbout = "Example CNI plugin v1";
constexpr std::string_view kConf = R"({"cniVersion":"1.0.0","name":"net1","type":"example"})";

// One in-process plugin run: environment, input, what it printed and which handlers ran.
class CommandDispatch : public ::testing::Test {
 protected:
  // Adds to what is already set, so a test can put extra variables on top of SetCommand. A failed
  // ASSERT leaves just this helper; the calling test goes on.
  void SetEnv(std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
    for (const auto& [name, value] : vars) {
      ASSERT_TRUE(env_->Set(name, value));
    }
  }
  // Sets every variable ADD requires, so the environment checks pass and a test reaches the input,
  // version and handler steps.
  void SetCommand(std::string_view command) {
    SetEnv({{"CNI_COMMAND", command}, {"CNI_CONTAINERID", "abc123"}, {"CNI_NETNS", "/var/run/netns/x"},
            {"CNI_IFNAME", "eth0"}, {"CNI_PATH", "/opt/cni/bin"}});
  }
  // PluginIo holds references, so in must live until Dispatch returns. A test lowers maxStdin to
  // reach the input bound with a small text.
  int RunPlugin(std::string_view stdinText, size_t maxStdin = kMaxStdinBytes) {
    std::istringstream in{std::string(stdinText)};
    const PluginIo io{.env = *env_, .in = in, .out = out_, .err = err_, .maxStdinBytes = maxStdin};
    return Dispatch(io, funcs_, kInfo, kAbout);
  }
  // The handler captures this and must not outlive the fixture; name and outcome are copied
  // because Recorder's parameters are gone when it runs. It prints before returning outcome, so a
  // failing handler leaves its own text ahead of the error object.
  CmdFunc Recorder(std::string name, Result<void> outcome = Ok()) {
    return [this, name, outcome](const CmdArgs& args, std::ostream& out) -> Result<void> {
      calls_.push_back(name);
      seen_ = args;
      out << name << " ran";
      return outcome;
    };
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value.
  std::string ErrorJson(uint32_t code, std::string msg, std::string details = {}) {
    std::ostringstream printed;
    EXPECT_TRUE(PrintError(CniError(code, std::move(msg), std::move(details)), printed));
    return printed.str();
  }

  // Optional so that a table test can swap in an empty environment with emplace() between cases.
  std::optional<os::FakeEnv> env_{std::in_place};
  std::ostringstream out_;
  std::ostringstream err_;
  PluginFuncs funcs_;
  std::vector<std::string> calls_;
  CmdArgs seen_;
};

// Without CNI_COMMAND the plugin describes itself on stderr and succeeds.
TEST_F(CommandDispatch, EmptyCommandPrintsAbout) {
  // CNI_PATH is set to show that the empty command alone selects the about text, whatever else is
  // present.
  SetEnv({{"CNI_COMMAND", ""}, {"CNI_PATH", "/x"}});
  EXPECT_EQ(RunPlugin(kConf), 0);
  EXPECT_EQ(err_.str(),
            "Example CNI plugin v1\nCNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n");
  EXPECT_EQ(out_.str(), "");
}

// ADD gets every CNI_* value and the input bytes, and its output is the plugin's output.
TEST_F(CommandDispatch, AddGetsItsArguments) {
  funcs_.add = Recorder("add");
  SetCommand("ADD");
  SetEnv({{"CNI_ARGS", "IgnoreUnknown=1;K8S_POD_NAME=p"}, {"CNI_NETNS_OVERRIDE", "1"}});
  EXPECT_EQ(RunPlugin(kConf), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"add"});
  // The values follow the field order of CmdArgs. Every field is a string, so reordering the
  // struct would still compile and show up here as a mismatch.
  EXPECT_EQ(seen_, (CmdArgs{"abc123", "/var/run/netns/x", "eth0", "IgnoreUnknown=1;K8S_POD_NAME=p", "/opt/cni/bin",
                            "1", std::string(kConf)}));
  EXPECT_EQ(out_.str(), "add ran");
}

// The checks of the environment, the input and the version, each with its code and text.
TEST_F(CommandDispatch, ChecksBeforeTheHandler) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> env;
    std::string_view stdinText;
    uint32_t code;
    std::string msg, details;
  };
  // Some cases are wrong in two ways to pin the order of checks: container ID "-x" with input "{}"
  // gives 4, not 7, while FOO with "{}" gives 7, not 4, so the network name is checked before the
  // command is looked up. The long interface name has 16 characters, one more than allowed. GC
  // with configuration 1.1.0 fails on the plugin's highest version, 1.0.0; with kConf it fails on
  // the configuration's own.
  const std::vector<Case> cases = {
      {"add needs every variable", {{"CNI_COMMAND", "ADD"}}, kConf, 4,
       "required env variables [CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH] missing", ""},
      {"an empty variable is missing", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", ""}}, kConf, 4,
       "required env variables [CNI_CONTAINERID,CNI_IFNAME,CNI_PATH] missing", ""},
      {"GC needs only the path", {{"CNI_COMMAND", "GC"}}, kConf, 4, "required env variables [CNI_PATH] missing", ""},
      {"container ID before the network name", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", "-x"}, {"CNI_IFNAME", "eth0"}, {"CNI_PATH", "/p"}},
       "{}", 4, "invalid characters in containerID", "-x"},
      {"interface name too long", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", "a"}, {"CNI_IFNAME", "1234567890123456"}, {"CNI_PATH", "/p"}},
       kConf, 4, "interface name is too long", "interface name should be less than 16 characters"},
      {"interface name with unicode space", {{"CNI_COMMAND", "DEL"}, {"CNI_CONTAINERID", "a"}, {"CNI_IFNAME", "eth\u00a00"}, {"CNI_PATH", "/p"}},
       kConf, 4, "interface name contains / or : or whitespace characters", ""},
      {"unknown command with a named network", {{"CNI_COMMAND", "FOO"}}, kConf, 4, "unknown CNI_COMMAND: FOO", ""},
      {"missing network name", {{"CNI_COMMAND", "FOO"}}, "{}", 7, "missing network name", ""},
      {"network name must start plainly", {{"CNI_COMMAND", "FOO"}}, R"({"name":"-net"})", 7,
       "invalid characters found in network name", "-net"},
      {"malformed configuration", {{"CNI_COMMAND", "FOO"}}, R"({"name":"n",)", 6,
       "error unmarshall network config: unexpected end of JSON input", ""},
      {"configuration not an object", {{"CNI_COMMAND", "FOO"}}, "[1]", 6,
       R"(error unmarshall network config: json: cannot unmarshal array into Go value of type struct { Name string "json:\"name\"" })",
       ""},
      {"GC never reaches its version", {{"CNI_COMMAND", "GC"}, {"CNI_PATH", "/p"}}, R"({"name":"n","cniVersion":"1.1.0"})",
       1, "plugin version does not allow GC", ""},
      {"GC on an old configuration", {{"CNI_COMMAND", "GC"}, {"CNI_PATH", "/p"}}, kConf, 1,
       "config version does not allow GC", ""},
      {"STATUS likewise", {{"CNI_COMMAND", "STATUS"}, {"CNI_PATH", "/p"}}, kConf, 1,
       "config version does not allow STATUS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new environment, variables of the previous case would fill in the ones this case
    // expects to be missing.
    env_.emplace();
    out_.str("");
    for (const auto& [name, value] : c.env) {
      ASSERT_TRUE(env_->Set(name, value));
    }
    // Every handler is set, so an empty calls_ proves the command was refused rather than left
    // without a handler.
    funcs_ = {.add = Recorder("add"), .check = Recorder("check"), .del = Recorder("del"), .gc = Recorder("gc"),
              .status = Recorder("status")};
    calls_.clear();
    EXPECT_EQ(RunPlugin(c.stdinText), 1);
    EXPECT_EQ(out_.str(), ErrorJson(c.code, c.msg, c.details));
    EXPECT_TRUE(calls_.empty()) << "no handler runs";
  }
}

// CHECK needs 0.4.0 or later; a command without a handler succeeds silently.
TEST_F(CommandDispatch, CheckVersionsAndMissingHandlers) {
  SetCommand("CHECK");
  // 0.3.1 is in kInfo's list, so this refusal comes from CHECK's own minimum of 0.4.0.
  EXPECT_EQ(RunPlugin(R"({"name":"n","cniVersion":"0.3.1"})"), 1);
  EXPECT_EQ(out_.str(), ErrorJson(1, "config version does not allow CHECK"));

  out_.str("");
  EXPECT_EQ(RunPlugin(R"({"name":"n"})"), 1) << "no version reads as 0.1.0";
  EXPECT_EQ(out_.str(), ErrorJson(1, "config version does not allow CHECK"));

  out_.str("");
  EXPECT_EQ(RunPlugin(kConf), 0);
  EXPECT_EQ(out_.str(), "") << "no CHECK handler: nothing to do";

  funcs_.check = Recorder("check");
  EXPECT_EQ(RunPlugin(kConf), 0);
  // One entry, because the three earlier runs had no handler to record.
  EXPECT_EQ(calls_, std::vector<std::string>{"check"});
}

// A handler's error is printed with the code of the CNI error anywhere in it, else 999.
TEST_F(CommandDispatch, HandlerErrors) {
  SetCommand("ADD");
  // The CNI error sits under two wrappers; its code, msg and details are printed and the texts
  // "ipam" and "assign" are dropped.
  funcs_.add = Recorder("add", Error::Wrap(Error::Wrap(NewCniError(101, "claimed", "10.0.0.5"), "assign"), "ipam"));
  EXPECT_EQ(RunPlugin(kConf), 1);
  EXPECT_EQ(out_.str(), "add ran" + ErrorJson(101, "claimed", "10.0.0.5"));

  out_.str("");
  // No CNI error in this chain, so the text of the whole chain becomes msg.
  funcs_.add = Recorder("add", Error::Wrap(Error::New("disk full"), "writing endpoint"));
  EXPECT_EQ(RunPlugin(kConf), 1);
  EXPECT_EQ(out_.str(), "add ran" + ErrorJson(999, "writing endpoint: disk full"));
}

// VERSION answers without reading input; an oversized input is a CNI error, not a crash.
TEST_F(CommandDispatch, VersionAndInputBound) {
  // No other variable is set: VERSION requires none of them.
  SetEnv({{"CNI_COMMAND", "VERSION"}});
  EXPECT_EQ(RunPlugin("not json at all"), 0);
  EXPECT_EQ(out_.str(), kInfo.Encode());

  out_.str("");
  SetCommand("ADD");
  funcs_.add = Recorder("add");
  // 19 bytes before the padding, 200 of padding and 2 after it make 221, well over the bound of
  // 100.
  const std::string big = R"({"name":"n","pad":")" + std::string(200, 'x') + "\"}";
  EXPECT_EQ(RunPlugin(big, 100), 1);
  EXPECT_EQ(out_.str(), ErrorJson(5, "error reading from stdin: input exceeds 100 bytes"));
  EXPECT_TRUE(calls_.empty());

  out_.str("");
  // The text has no cniVersion, so it reads as 0.1.0, which kInfo lists, and ADD goes through.
  EXPECT_EQ(RunPlugin(big, big.size()), 0) << "exactly at the bound is accepted";
}

// A configuration version outside the list is refused with the list in the details.
TEST_F(CommandDispatch, IncompatibleVersion) {
  SetCommand("DEL");
  funcs_.del = Recorder("del");
  // DEL has no minimum version of its own; 1.1.0 fails because that text is not in the list.
  EXPECT_EQ(RunPlugin(R"({"name":"n","cniVersion":"1.1.0"})"), 1);
  EXPECT_EQ(out_.str(), ErrorJson(1, "incompatible CNI versions",
                                  R"(config is "1.1.0", plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0"])"));
  EXPECT_TRUE(calls_.empty());
}

// When even the error cannot be written, that is said on stderr.
TEST_F(CommandDispatch, UnwritableOutput) {
  // The missing variables cause an error that has to be printed, and the bad stream then makes
  // that printing fail.
  SetEnv({{"CNI_COMMAND", "ADD"}});
  out_.setstate(std::ios::badbit);
  EXPECT_EQ(RunPlugin(kConf), 1);
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(err_.str().rfind("Error writing error JSON to stdout: ", 0), 0u) << err_.str();
}

}  // namespace
}  // namespace nerova::platform::cni
