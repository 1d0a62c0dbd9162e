/*
 * Runs small shell scripts as plugins and checks what the executor and the delegation calls make
 * of their output, exit status and standard error. Plugin writes a script into the fixture's bin
 * folder, Env builds the environment whose CNI_PATH leads there, and exec_ runs it while its sink
 * gathers standard error in copiedStderr_. One test also feeds the same plugin and configuration
 * pairs to a Go program and compares the answers line by line. The last two tests call DelegateEnv
 * and DecodeVersionInfo directly and start no process.
 */
#include "platform/cni/invoke/invoke.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/os/file.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <utility>

namespace nerova::platform::cni::invoke {
namespace {

// A folder of fake plugins (shell scripts) and an executor whose stderr copy is kept.
class FakePlugins : public ::testing::Test {
 protected:
  // The "#!/bin/sh" line lets the file be executed by its path alone. The chmod sets the mode
  // exactly, whatever the umask; 0644 gives a file that exists but can't be run.
  std::string Plugin(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_.Write("bin/" + name, "#!/bin/sh\n" + body).string();
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Bin() const { return (dir_ / "bin").string(); }
  // The environment of a delegation: CNI_PATH on the fake plugins, nothing inherited.
  std::vector<std::string> Env() const {
    // Each value is a probe. The missing first folder makes every lookup go on to the second,
    // VERSION must be replaced by the delegated command, and CNI_ARGS holds "=" and ";" inside its
    // value, so a split at the wrong "=" would show. PATH lets the scripts find tools such as cat.
    return {"CNI_PATH=/nonexistent:" + Bin(), "CNI_COMMAND=VERSION", "CNI_ARGS=IgnoreUnknown=1;A=b=c", "PATH=/bin:/usr/bin"};
  }

  tests::TempDir dir_;
  std::string copiedStderr_;
  os::SubprocessRunner runner_;
  // Declared last because it keeps a pointer to runner_ and its sink writes to copiedStderr_.
  // Members are destroyed in reverse order, so both outlive it.
  DefaultExec exec_{runner_, [this](std::string_view chunk) { copiedStderr_ += chunk; }};
};

// The plugin is looked up in absolute folders only; names are never paths.
TEST_F(FakePlugins, FindInPath) {
  const std::string good = Plugin("good", "exit 0\n");
  Plugin("plain", "exit 0\n", 0644);
  std::filesystem::create_directories(dir_ / "bin/folder");
  const auto cwd = std::filesystem::current_path();
  // From the folder above bin, the relative entry "bin" would lead to the good plugin if it were
  // followed, so the failure below proves that it is skipped.
  std::filesystem::current_path(dir_.Path());
  auto relative = FindInPath("good", {"bin", "", "."});
  // The current folder belongs to the whole process, so it is restored before the first assertion
  // that could leave the test early.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(relative) << *relative;
  // The two spaces are the empty entry: the folders are joined by single spaces, with nothing
  // between "bin" and ".".
  EXPECT_EQ(relative.error().Message(), "failed to find plugin \"good\" in path [bin  .]");

  // The trailing slash must not be doubled in the answer, which is compared with the path
  // "bin/good" as it was written.
  auto found = FindInPath("good", {"/nonexistent", Bin() + "/"});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, good);
  struct Case {
    std::string plugin;
    std::vector<std::string> paths;
    std::string error;
  };
  // The last three names reach the search and match nothing: "plain" has no execute bit, "folder"
  // is a directory, and the name with a NUL would match "good" if it were cut there as a C string.
  // Its length of 6 is given (4 + NUL + 1) because the literal would otherwise end at the NUL.
  const Case kCases[] = {
      {"", {Bin()}, "no plugin name provided"},
      {"good", {}, "no paths provided"},
      {"../bin/good", {Bin()}, "invalid plugin name: ../bin/good"},
      {"/bin/sh", {Bin()}, "invalid plugin name: /bin/sh"},
      {"plain", {Bin()}, "failed to find plugin \"plain\" in path [" + Bin() + "]"},
      {"folder", {Bin()}, "failed to find plugin \"folder\" in path [" + Bin() + "]"},
      {std::string("good\0x", 6), {Bin()}, "failed to find plugin \"good\\x00x\" in path [" + Bin() + "]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plugin);
    // Goes through the executor's method, while the calls above use the free function; both must
    // follow the same rules.
    auto r = exec_.FindInPath(c.plugin, c.paths);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A plugin gets exactly the environment and standard input given; its stderr is copied out.
TEST_F(FakePlugins, ExecPluginEnvironmentAndStreams) {
  // The script prints one line of variables, then its standard input, and logs to standard error.
  // HOME is not passed, so the third field stays empty unless this process's environment leaks in.
  const std::string path = Plugin("echo", "echo \"$CNI_COMMAND|$CNI_ARGS|$HOME\"; cat; echo 'plugin log' >&2\n");
  auto out = exec_.ExecPlugin(Context::Background(), path, "{\"stdin\":true}", {"CNI_COMMAND=ADD", "CNI_ARGS=a=b"});
  ASSERT_TRUE(out) << out.error();
  // The configuration has no newline at its end and none is added: the output comes back byte for
  // byte.
  EXPECT_EQ(*out, "ADD|a=b|\n{\"stdin\":true}");
  EXPECT_EQ(copiedStderr_, "plugin log\n");
}

// Each way a plugin can fail gives the error a Go plugin's caller sees, with a CniError.
TEST_F(FakePlugins, ExecPluginFailures) {
  struct Case {
    std::string name;
    std::string body;
    uint32_t code;
    std::string message;
  };
  // The cases follow the order in which a message is chosen. An error object on standard output
  // wins, even with code 0 or with text on standard error; other output is quoted with the parse
  // failure; with no output the standard error is quoted; with neither, the exit status or signal
  // is named. In "killed", $$ is the shell's own process id.
  const Case kCases[] = {
      {"errjson", "echo 'to stderr' >&2\necho '{\"code\":7,\"msg\":\"bad thing\",\"details\":\"more\"}'\nexit 1\n", 7,
       "bad thing; more"},
      {"codezero", "echo '{\"code\":0,\"msg\":\"zero\"}'\nexit 1\n", 0, "zero"},
      {"garbage", "echo 'not json'\nexit 3\n", 0,
       "netplugin failed but error parsing its diagnostic message \"not json\\n\": "},
      {"silent", "echo 'only stderr' >&2\nexit 1\n", 0, "netplugin failed: \"only stderr\\n\""},
      {"nothing", "exit 3\n", 0, "netplugin failed with no error message: exit status 3"},
      {"killed", "kill -KILL $$\n", 0, "netplugin failed with no error message: signal: killed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = exec_.ExecPlugin(Context::Background(), Plugin(c.name, c.body), "", {});
    ASSERT_FALSE(out) << *out;
    const CniError* cni = FindCniError(out.error());
    ASSERT_NE(cni, nullptr) << out.error();
    EXPECT_EQ(cni->Code(), c.code);
    // Only the start is compared, since the "garbage" message goes on with the JSON decoder's own
    // words.
    EXPECT_EQ(out.error().Message().substr(0, c.message.size()), c.message);
  }
}

// A missing plugin is a start failure, not an exit status; a plugin that never ends is
// killed with the context; one printing without end is killed at the bound.
TEST_F(FakePlugins, ExecPluginRunnerFaults) {
  // The path is passed straight to ExecPlugin without a lookup, so the failure comes from starting
  // the process.
  auto missing = exec_.ExecPlugin(Context::Background(), Bin() + "/missing", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "netplugin failed with no error message: fork/exec " + Bin() + "/missing: no such file or directory");
  // One error must answer to both types: the PathError is the cause, and the CniError is what
  // callers of a plugin look for.
  EXPECT_NE(errors::As<os::PathError>(missing.error()), nullptr);
  EXPECT_NE(FindCniError(missing.error()), nullptr);

  // The deadline of 100 ms is far below the 30 s sleep. With "exec" the sleep takes the place of
  // the shell, so the process that is killed is the sleeper itself and no child is left behind
  // holding the output open.
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto hung = exec_.ExecPlugin(ctx, Plugin("hang", "exec sleep 30\n"), "", {"PATH=/bin:/usr/bin"});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(errors::Is(hung.error(), stdx::context::DeadlineExceeded())) << hung.error();

  // This context has no deadline, so only the bound of 1 << 20 (1048576) output bytes can end the
  // plugin.
  auto chatty = exec_.ExecPlugin(Context::Background(), Plugin("chatty", "exec yes\n"), "", {"PATH=/bin:/usr/bin"});
  ASSERT_FALSE(chatty);
  EXPECT_NE(errors::As<os::OutputLimitError>(chatty.error()), nullptr) << chatty.error();
}

// Delegation finds the plugin on CNI_PATH, sets CNI_COMMAND, keeps the rest of the
// environment, and decodes the result at its own version or else the configuration's.
TEST_F(FakePlugins, DelegateCommands) {
  // Reads its whole input, logs the command and arguments it was given, then answers by command.
  // ADD names a version other than the configuration's, DEL prints nothing, and CHECK falls to the
  // last branch, which fails with an error object.
  Plugin("ipam", R"(cat > /dev/null
echo "$CNI_COMMAND $CNI_ARGS" >&2
case "$CNI_COMMAND" in
ADD) echo '{"cniVersion":"0.3.1","ips":[{"version":"4","address":"10.1.2.3/24","gateway":"10.1.2.1"}]}' ;;
DEL) exit 0 ;;
*) echo '{"code":4,"msg":"unknown"}'; exit 1 ;;
esac
)");
  Plugin("bare", "echo '{\"ips\":[{\"version\":\"4\",\"address\":\"10.9.0.1/16\"}]}'\n");
  Plugin("notjson", "echo 'xx'\n");
  const std::string conf = R"({"cniVersion":"0.4.0","name":"net","ipam":{"type":"ipam"}})";

  auto added = DelegateAdd(Context::Background(), "ipam", conf, exec_, Env());
  ASSERT_TRUE(added) << added.error();
  // The configuration says 0.4.0, so 0.3.1 shows that the result's own version comes first.
  EXPECT_EQ(ResultVersion(*added), "0.3.1");
  auto current = ToCurrentResult(*added);
  ASSERT_TRUE(current) << current.error();
  ASSERT_EQ(current->ips.size(), 1u);
  EXPECT_EQ(current->ips[0].address, "10.1.2.3/24");
  // The script prints nothing for DEL; success shows that empty output is not decoded as a result.
  EXPECT_TRUE(DelegateDel(Context::Background(), "ipam", conf, exec_, Env()));
  auto checked = DelegateCheck(Context::Background(), "ipam", conf, exec_, Env());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(), "unknown");
  // One line per call, in call order: VERSION from Env was replaced each time, and CNI_ARGS
  // arrived whole.
  EXPECT_EQ(copiedStderr_, "ADD IgnoreUnknown=1;A=b=c\nDEL IgnoreUnknown=1;A=b=c\nCHECK IgnoreUnknown=1;A=b=c\n");

  auto bare = DelegateAdd(Context::Background(), "bare", conf, exec_, Env());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(ResultVersion(*bare), "0.4.0") << "a result naming no version takes the configuration's";
  Plugin("emptyversion", "echo '{\"cniVersion\":\"\",\"ips\":[{\"version\":\"4\",\"address\":\"10.9.0.1/16\"}]}'\n");
  auto emptyVersion = DelegateAdd(Context::Background(), "emptyversion", conf, exec_, Env());
  ASSERT_TRUE(emptyVersion) << emptyVersion.error();
  // Encoded again to see the version member itself: the 22 characters compared run up to and
  // including the comma after "0.4.0".
  auto encoded = EncodeResult(*emptyVersion);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(encoded->substr(0, 22), R"({"cniVersion":"0.4.0",)") << "an empty cniVersion is replaced, not kept";

  auto notJson = DelegateAdd(Context::Background(), "notjson", conf, exec_, Env());
  ASSERT_FALSE(notJson);
  EXPECT_EQ(notJson.error().Message().substr(0, 30), "failed to unmarshal raw result");
  // The ipam script discards its input, so the cut-off configuration can only be refused on this
  // side, when its version is read.
  auto badConf = DelegateAdd(Context::Background(), "ipam", "{", exec_, Env());
  ASSERT_FALSE(badConf);
  EXPECT_EQ(badConf.error().Message().substr(0, 38), "decoding version from network config: ");
  // An empty CNI_PATH must give no folders at all. If it gave one empty folder, the message would
  // be "failed to find plugin".
  auto noPath = DelegateAdd(Context::Background(), "ipam", conf, exec_, {"CNI_PATH="});
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().Message(), "no paths provided");
  auto unknown = DelegateDel(Context::Background(), "nope", conf, exec_, Env());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "failed to find plugin \"nope\" in path [/nonexistent " + Bin() + "]");
}

// One line per delegation, in the reference program's form.
std::string DescribeAdd(const Result<AnyResult>& added) {
  using stdx::gofmt::Quote;
  if (!added) {
    // A failure that no plugin caused, such as a lookup that finds nothing, may hold no CniError
    // and is told by its message alone. Quoting escapes newlines, which keeps each answer on one
    // line.
    const CniError* cni = FindCniError(added.error());
    if (cni == nullptr) {
      return "error " + Quote(added.error().Message()) + "\n";
    }
    return stdx::gofmt::Sprintf("error code=%d msg=%q details=%q\n", cni->Code(), cni->Msg(), cni->Details());
  }
  auto json = EncodeResult(*added);
  if (!json) {
    return "marshal error " + Quote(json.error().Message()) + "\n";
  }
  return "ok " + std::string(ResultVersion(*added)) + " " + *json + "\n";
}

// Delegated ADDs give the Go library's answers: its failure texts and codes for each way a
// plugin can fail, and the result read at the right version when the plugin names none (or an
// empty or non-text one). (Texts of JSON syntax errors are the decoder's own, and not compared.)
TEST_F(FakePlugins, AddMatchesGoDelegation) {
  NEROVA_REQUIRE_GO_CNI();
  struct Fake {
    std::string name;
    std::string body;
  };
  // The fakes from "bare" to "arrres" print results with a missing, empty or numeric version, or
  // no object at all; "unknownver" names a version as text, but "9.9.9".
  const Fake kFakes[] = {
      {"errjson", "echo '{\"code\":7,\"msg\":\"bad thing\",\"details\":\"more\"}'; exit 1"},
      {"codezero", "echo '{\"code\":0,\"msg\":\"zero\"}'; exit 1"},
      {"silent", "exit 3"},
      {"onlystderr", "echo 'only stderr' >&2; exit 1"},
      {"killed", "kill -KILL $$"},
      {"explicit", "echo '{\"cniVersion\":\"0.3.1\",\"ips\":[{\"version\":\"4\",\"address\":\"10.1.2.3/24\"}]}'"},
      {"bare", "echo '{\"ips\":[{\"version\":\"4\",\"address\":\"10.9.0.1/16\"}]}'"},
      {"emptyver", "echo '{\"cniVersion\":\"\",\"ips\":[{\"version\":\"4\",\"address\":\"10.0.0.1/24\"}]}'"},
      {"numver", "echo '{\"cniVersion\":1,\"dns\":{\"nameservers\":[\"10.0.0.53\"]}}'"},
      {"nullres", "echo 'null'"},
      {"arrres", "echo '[1]'"},
      {"unknownver", "echo '{\"cniVersion\":\"9.9.9\"}'"},
  };
  for (const Fake& fake : kFakes) {
    Plugin(fake.name, fake.body + "\n");
  }
  const std::string conf040 = R"({"cniVersion":"0.4.0","name":"net"})";
  const std::string conf100 = R"({"cniVersion":"1.0.0","name":"net"})";
  const std::string confNone = R"({"name":"net"})";
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Fake& fake : kFakes) {
    calls.emplace_back(fake.name, conf040);
  }
  // These results name no usable version, so they run again under a newer configuration and under
  // one without a version. With the two calls below that makes 12 + 4 * 2 + 2 = 22 calls.
  for (const std::string name : {"bare", "emptyver", "nullres", "numver"}) {
    calls.emplace_back(name, conf100);
    calls.emplace_back(name, confNone);
  }
  // No script of this name was written, so the lookup itself fails; the next call has a
  // configuration whose version is a number.
  calls.emplace_back("missing", conf040);
  calls.emplace_back("explicit", R"({"cniVersion":7})");

  auto binary = tests::BuildGoProgramFile("platform/cni/invoke/testdata/delegate.go");
  ASSERT_TRUE(binary) << binary.error();

  std::string input;
  std::string ours;
  for (const auto& [plugin, conf] : calls) {
    // Quoting escapes tabs and newlines, so the tab and the newline added here are the only
    // separators the Go program meets.
    input += stdx::gofmt::Quote(plugin) + "\t" + stdx::gofmt::Quote(conf) + "\n";
    ours += DescribeAdd(DelegateAdd(Context::Background(), plugin, conf, exec_, Env()));
  }
  std::vector<std::string> env = tests::GoEnvironment();
  // The same folders in the same order as Env gives, since they appear in the text of lookup
  // failures.
  env.push_back("CNI_PATH=/nonexistent:" + Bin());
  auto go = tests::RunProcess({binary->string()}, {.stdinText = input, .env = env});
  ASSERT_TRUE(go) << go.error();
  ASSERT_EQ(go->exitCode, 0) << go->err;
  std::istringstream goLines(go->out);
  std::istringstream ourLines(ours);
  std::string goLine;
  std::string ourLine;
  for (const auto& [plugin, conf] : calls) {
    SCOPED_TRACE(plugin + " with " + conf);
    // Both texts hold one line per call in the order of calls. Stopping at a missing line keeps
    // the rest from being compared with an old one.
    ASSERT_TRUE(std::getline(goLines, goLine));
    ASSERT_TRUE(std::getline(ourLines, ourLine));
    EXPECT_EQ(ourLine, goLine);
  }
}

// CNI_COMMAND is replaced where it stands or added; nothing else changes.
TEST(DelegateEnv, SetsTheCommand) {
  // CNI_COMMANDX begins with the same letters but is another variable, so the name must be matched
  // up to its "=". The replaced entry keeps its place in the list.
  EXPECT_EQ(DelegateEnv({"A=1", "CNI_COMMAND=ADD", "CNI_COMMANDX=1"}, "DEL"),
            (std::vector<std::string>{"A=1", "CNI_COMMAND=DEL", "CNI_COMMANDX=1"}));
  EXPECT_EQ(DelegateEnv({"A=1"}, "ADD"), (std::vector<std::string>{"A=1", "CNI_COMMAND=ADD"}));
}

// Version answers decode as the Go library decodes them.
TEST(DecodeVersionInfo, Answers) {
  struct Case {
    std::string json;
    std::vector<std::string> supported;
    std::string error;
  };
  // An empty error marks a case that must decode. Only "0.2.0" gets a default list: "0.1.0"
  // without one is refused, and an empty list is refused just like an absent one.
  const Case kCases[] = {
      {R"({"cniVersion":"0.4.0","supportedVersions":["0.3.0","0.4.0"]})", {"0.3.0", "0.4.0"}, ""},
      {R"({"cniVersion":"0.2.0"})", {"0.1.0", "0.2.0"}, ""},
      {R"({"cniVersion":"0.1.0"})", {}, "decoding version info: missing field supportedVersions"},
      {R"({"cniVersion":"0.3.0","supportedVersions":[]})", {}, "decoding version info: missing field supportedVersions"},
      {R"({})", {}, "decoding version info: missing field cniVersion"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto info = DecodeVersionInfo(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->supportedVersions, c.supported);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Message(), c.error);
    }
  }
  auto bad = DecodeVersionInfo("xx");
  ASSERT_FALSE(bad);
  // The 22 characters are the fixed prefix; what follows is the JSON decoder's own text.
  EXPECT_EQ(bad.error().Message().substr(0, 22), "decoding version info:");
}

}  // namespace
}  // namespace nerova::platform::cni::invoke
