/*
 * Runs ExecuteCommandLine in-process with slots that write down their call instead of doing the
 * work, and compares exit status, both streams and recorded calls with tables of expected text.
 * Execute first resets the process-wide standard logger, then runs the words and hands back what
 * was gathered; while a slot runs, Record reads that same logger to see which formatter the tree
 * has put there by then. That shared logger is why the reset comes before every run and why the
 * fixture puts it back afterwards. The tables cover leaves that run, command lines that are
 * refused, the flows hint and the help texts.
 */
#include "cmd/nerova-windows/tree.h"

#include "lib/logrusr/formatter.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cmd::nerova_windows {
namespace {

namespace log = platform::log;

// The log component a slot found installed when it was called: "-" when the formatter is still
// the one the test put in place.
std::string InstalledComponent() {
  // The logger hands out its formatter by base type, so the cast tells whether it is a logrusr
  // one. Another kind gives a text that matches no expected row, so the test fails with a readable
  // difference instead of dereferencing null.
  auto formatter = std::dynamic_pointer_cast<logrusr::Formatter>(log::StandardLogger().GetFormatter());
  if (formatter == nullptr) {
    return "(another formatter)";
  }
  // "untouched" is the name Execute installs before each run. It has to stay a name that no leaf
  // uses, or a leaf that set it would look like one that set nothing.
  return formatter->Component() == "untouched" ? "-" : formatter->Component();
}

// The brackets make an empty list visible as "[]" and show where the words stop and the next
// recorded value starts.
std::string Words(const std::vector<std::string>& words) { return "[" + absl::StrJoin(words, " ") + "]"; }

// Slots that record each call as one line: the slot, the values it was given and the log
// component installed before it ran.
class Recording {
 public:
  // The lambdas capture this, so they write to the object they were built in. A copied or moved
  // Recording would carry slots that still point at the old one; the fixture therefore holds it as
  // a member, built in place and not moved.
  Recording() {
    slots_.tovak = [this](const TovakRun& run) {
      Record(fmt::format("tovak {} {} {} {}", run.configFile, run.version, run.buildDate, run.gitRevision));
    };
    slots_.confd = [this](const ConfdFlags& f) {
      Record(fmt::format("confd runOnce={} keepStageFile={} confdir={}", f.runOnce, f.keepStageFile, f.confdir));
    };
    slots_.cniInstall = [this](std::string_view version) { Record(fmt::format("cniInstall {}", version)); };
    // The words are recorded as the slot receives them, including the command path in front. This
    // is how the rows show that flags after plugin or ipam arrive unparsed.
    slots_.cniPlugin = [this](const PluginRun& run) {
      Record(fmt::format("cniPlugin {} {}", Words(run.args), run.version));
    };
    slots_.ipamPlugin = [this](const PluginRun& run) {
      Record(fmt::format("ipamPlugin {} {}", Words(run.args), run.version));
    };
    slots_.init = [this](bool bestEffort) { Record(fmt::format("init bestEffort={}", bestEffort)); };
    slots_.startup = [this](bool complete) { Record(fmt::format("startup completeStartup={}", complete)); };
    slots_.shutdown = [this] { Record("shutdown"); };
    slots_.nodeServices = [this] { Record("nodeServices"); };
    slots_.monitorAddresses = [this] { Record("monitorAddresses"); };
    slots_.allocateTunnelAddrs = [this](bool runOnce) { Record(fmt::format("allocateTunnelAddrs runOnce={}", runOnce)); };
    slots_.monitorToken = [this] { Record("monitorToken"); };
    slots_.completeStartup = [this] { Record("completeStartup"); };
    slots_.hostpathInit = [this] { Record("hostpathInit"); };
    // The six booleans are recorded by position, and the rows below turn on one at a time, so two
    // flags wired to each other's field show up as a true in the wrong place. The "ns" is plain
    // text after the raw tick count: the default of 30s has to come out as 30000000000.
    slots_.health = [this](const HealthFlags& h) {
      Record(fmt::format("health {} {} {} {} {} {} {}ns", h.birdReady, h.bird6Ready, h.tovakReady, h.tovakLive,
                         h.birdLive, h.bird6Live, h.thresholdTime.count()));
    };
    slots_.statusReport = [this] { Record("statusReport"); };
    slots_.statusShow = [this] { Record("statusShow"); };
    // Besides the words, this records whether log output goes to the standard error writer at the
    // moment of the call. Execute has just installed a NullWriter, so "stderr" can appear only if
    // the output was switched during the run, before the slot was reached.
    slots_.bpf = [this](const std::vector<std::string>& argv) {
      Record(fmt::format("bpf {} output={}", Words(argv),
                         log::StandardLogger().GetOutput() == log::StderrWriter() ? "stderr" : "other"));
    };
    slots_.flows = [this](int64_t num) { Record(fmt::format("flows num={}", num)); };
    slots_.version = [this] { Record("version"); };
  }

  struct Run {
    // A value that no test expects, until Execute stores the real exit status.
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
  };

  // Runs args with the formatter and output reset to the test's own.
  Run Execute(const std::vector<std::string>& args) {
    // The logger outlives a run, so without this reset a leaf that installs no formatter would
    // show the one left by the row before: "cni install" after a confd row would record "confd"
    // instead of "-". The NullWriter does the same for the output that the bpf slot looks at.
    log::StandardLogger().SetFormatter(std::make_shared<logrusr::Formatter>("untouched"));
    log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
    // One Recording serves all rows of a test, so calls from the previous row must go first, or
    // the comparison with a single expected call would fail from the second row on.
    calls_.clear();
    Run run;
    // Both functions append to the local run by reference, so they must not be used after Execute
    // returns. Appending also means that the tests see the complete text of a stream, not how it
    // was divided into writes.
    const Streams streams{.out = [&](std::string_view text) { run.out += text; },
                          .err = [&](std::string_view text) { run.err += text; }};
    run.status = ExecuteCommandLine(args, slots_, streams);
    run.calls = calls_;
    return run;
  }

 private:
  // The component is read here, inside the slot, and not after the run. A formatter installed only
  // after the slot had returned would therefore still be recorded as "-".
  void Record(std::string call) { calls_.push_back(call + " | " + InstalledComponent()); }

  Slots slots_;
  std::vector<std::string> calls_;
};

class CommandTree : public ::testing::Test {
 protected:
  // The logger belongs to the whole process, so tests that run later would otherwise inherit the
  // NullWriter and lose their log lines, or log under the last leaf's component. The state set
  // here is fixed, not the one found before the test.
  void TearDown() override {
    log::StandardLogger().SetFormatter(std::make_shared<logrusr::Formatter>(""));
    log::StandardLogger().SetOutput(log::StderrWriter());
  }
  Recording recording_;
};

// The three values stand in the order in which the tovak slot records them. They are read from the
// build information, so the expected row holds whatever the binary was stamped with.
std::string Build() {
  return fmt::format("{} {} {}", pkg::buildinfo::Version(), pkg::buildinfo::BuildDate(),
                     pkg::buildinfo::GitRevision());
}

// Every leaf reaches its own slot with the values of its flags (defaults when not given) after
// the log component of the table is installed; the leaves without one leave the formatter as it is.
TEST_F(CommandTree, EveryLeafCallsItsSlot) {
  // An owned string, so that the rows can join it to string literals with +.
  const std::string v(pkg::buildinfo::Version());
  struct Row {
    std::vector<std::string> args;
    // The complete recorded line: the slot and its values, then " | " and the component.
    std::string call;
  };
  // Some rows pin down parsing rules. The last of repeated flags wins: "--run-once --run-once=f"
  // gives false, and "--num 5 -n -2" gives -2. The word after -n is its value even when it starts
  // with a dash, "0x10" is read as 16, and "1m30s" becomes 90000000000ns. For init the component
  // follows the flag's value, not its presence: "--best-effort=false" still installs "init". The
  // bpf slot gets "nerova-bpf" in front of its words, where the cni slots get the command path.
  const std::vector<Row> rows = {
      {{"component", "tovak"}, "tovak /etc/nerova/tovak.cfg " + Build() + " | tovak"},
      {{"component", "confd"}, "confd runOnce=false keepStageFile=false confdir=/etc/nerova/confd | confd"},
      {{"component", "confd", "--run-once", "--keep-stage-file", "--confdir", "/tmp/c"},
       "confd runOnce=true keepStageFile=true confdir=/tmp/c | confd"},
      {{"component", "confd", "--run-once=false", "--confdir=/x"},
       "confd runOnce=false keepStageFile=false confdir=/x | confd"},
      {{"component", "confd", "--run-once", "--run-once=f", "--keep-stage-file=T"},
       "confd runOnce=false keepStageFile=true confdir=/etc/nerova/confd | confd"},
      {{"component", "cni", "install"}, "cniInstall " + v + " | -"},
      {{"component", "cni", "plugin", "-x", "--y", "version", "-h", "--", "z"},
       "cniPlugin [component cni plugin -x --y version -h -- z] " + v + " | -"},
      {{"component", "cni", "plugin"}, "cniPlugin [component cni plugin] " + v + " | -"},
      {{"component", "cni", "ipam", "--help", "-n", "3"}, "ipamPlugin [component cni ipam --help -n 3] " + v + " | -"},
      {{"component", "node", "init"}, "init bestEffort=false | init"},
      {{"component", "node", "init", "--best-effort"}, "init bestEffort=true | init-best-effort"},
      {{"component", "node", "init", "--best-effort=false"}, "init bestEffort=false | init"},
      {{"component", "node", "startup"}, "startup completeStartup=false | startup"},
      {{"component", "node", "startup", "--complete-startup"}, "startup completeStartup=true | startup"},
      {{"component", "node", "shutdown"}, "shutdown | shutdown"},
      {{"component", "node", "node-services"}, "nodeServices | node-services"},
      {{"component", "node", "monitor-addresses"}, "monitorAddresses | monitor-addresses"},
      {{"component", "node", "allocate-tunnel-addrs"}, "allocateTunnelAddrs runOnce=false | tunnel-ip-allocator"},
      {{"component", "node", "allocate-tunnel-addrs", "--run-once"},
       "allocateTunnelAddrs runOnce=true | tunnel-ip-allocator"},
      {{"component", "node", "allocate-tunnel-addrs", "--run-once=false"},
       "allocateTunnelAddrs runOnce=false | tunnel-ip-allocator"},
      {{"component", "node", "monitor-token"}, "monitorToken | cni-config-monitor"},
      {{"component", "node", "complete-startup"}, "completeStartup | complete-startup"},
      {{"component", "node", "hostpath-init"}, "hostpathInit | hostpath-init"},
      // In the health checks' order: bird-ready, bird6-ready, tovak-ready, tovak-live, bird-live,
      // bird6-live, threshold-time.
      {{"component", "node", "health"}, "health false false false false false false 30000000000ns | -"},
      {{"component", "node", "health", "--threshold-time=45s"},
       "health false false false false false false 45000000000ns | -"},
      {{"component", "node", "health", "--threshold-time", "1m30s"},
       "health false false false false false false 90000000000ns | -"},
      {{"component", "node", "health", "--bird-ready"}, "health true false false false false false 30000000000ns | -"},
      {{"component", "node", "health", "--bird6-ready"}, "health false true false false false false 30000000000ns | -"},
      {{"component", "node", "health", "--tovak-ready"}, "health false false true false false false 30000000000ns | -"},
      {{"component", "node", "health", "--tovak-live"}, "health false false false true false false 30000000000ns | -"},
      {{"component", "node", "health", "--bird-live"}, "health false false false false true false 30000000000ns | -"},
      {{"component", "node", "health", "--bird6-live"}, "health false false false false false true 30000000000ns | -"},
      {{"component", "node", "status", "report"}, "statusReport | status-reporter"},
      {{"component", "node", "status", "show"}, "statusShow | -"},
      {{"component", "node", "bpf"}, "bpf [nerova-bpf] output=stderr | -"},
      {{"component", "node", "bpf", "map", "-x", "--dump", "version"},
       "bpf [nerova-bpf map -x --dump version] output=stderr | -"},
      {{"component", "node", "flows", "-n", "-1"}, "flows num=-1 | -"},
      {{"component", "node", "flows", "-n=3"}, "flows num=3 | -"},
      {{"component", "node", "flows", "-n7"}, "flows num=7 | -"},
      {{"component", "node", "flows", "--num=0x10"}, "flows num=16 | -"},
      {{"component", "node", "flows", "--num", "5", "-n", "-2"}, "flows num=-2 | -"},
      {{"component", "node", "version"}, "version | -"},
      {{"version"}, "version | -"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrJoin(row.args, " "));
    Recording::Run run = recording_.Execute(row.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Comparing with a list of one also fails when a second slot ran or when none did.
    EXPECT_EQ(run.calls, std::vector<std::string>{row.call});
  }
}

// Command lines the tree does not take are reported twice on the error stream, the parser's line
// then the entry point's, with status 1 and no slot run.
TEST_F(CommandTree, RefusesWhatItDoesNotTake) {
  struct Row {
    std::vector<std::string> args;
    // The text without the "Error: " prefix and the newline, which the loop adds to both lines.
    std::string message;
  };
  // A boolean does not take the next word as its value, so in "--run-once false" the word "false"
  // is left over and refused as an unknown command. A flag counts only at its own command: -n
  // belongs to flows and is unknown when it follows component. 99999999999999999999 is well formed
  // but above the int64 maximum of 9223372036854775807, hence "out of range" and not "invalid
  // syntax". A flag with a short form is named by both, as "-n, --num".
  const std::vector<Row> rows = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"nerova-windows\""},
      {{"component", "frob"}, "unknown command \"frob\" for \"nerova-windows component\""},
      {{"component", "node", "status", "report", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"component", "node", "status", "report", "--y"}, "unknown flag: --y"},
      {{"component", "node", "status", "report", "--y=1"}, "unknown flag: --y"},
      {{"version", "now"}, "unknown command \"now\" for \"nerova-windows version\""},
      // A sibling's name after a leaf is a word of that leaf, not a second command.
      {{"component", "node", "status", "report", "show"},
       "unknown command \"show\" for \"nerova-windows component node status report\""},
      {{"component", "node", "health", "version"},
       "unknown command \"version\" for \"nerova-windows component node health\""},
      {{"component", "-n", "3", "node", "flows"}, "unknown shorthand flag: 'n' in -n"},
      {{"component", "node", "health", "--threshold-time=abc"},
       "invalid argument \"abc\" for \"--threshold-time\" flag: time: invalid duration \"abc\""},
      {{"component", "node", "flows", "-n", "x"},
       "invalid argument \"x\" for \"-n, --num\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"component", "node", "flows", "--num=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --num\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"component", "confd", "--run-once=maybe"},
       "invalid argument \"maybe\" for \"--run-once\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"component", "confd", "--run-once", "false"}, "unknown command \"false\" for \"nerova-windows component confd\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrJoin(row.args, " "));
    Recording::Run run = recording_.Execute(row.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + row.message + "\nError: " + row.message + "\n");
    EXPECT_TRUE(run.calls.empty());
  }
  // A value flag at the end of the line: the parser's own message, in both lines.
  Recording::Run missing = recording_.Execute({"component", "node", "flows", "-n"});
  EXPECT_EQ(missing.status, 1);
  // This must stop the test, not just record a failure. With no newline, find gives npos, npos + 1
  // wraps to 0 and first would be empty; for an empty error stream the equality below would then
  // hold without proving anything.
  ASSERT_NE(missing.err.find('\n'), std::string::npos);
  // Keeps the newline, so that first + first is exactly the two lines expected. The wording after
  // "Error: " is left open here.
  const std::string first = missing.err.substr(0, missing.err.find('\n') + 1);
  EXPECT_EQ(missing.err, first + first);
  EXPECT_TRUE(first.starts_with("Error: ")) << first;
}

// flows without a count, or with 0, prints its hint on the output stream and ends with 1.
TEST_F(CommandTree, FlowsWithoutACountPrintsTheHint) {
  // Leaving the flag out and giving 0 must end the same way. Unlike a refusal, this status 1 comes
  // with an empty error stream.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"component", "node", "flows"}, {"component", "node", "flows", "-n", "0"}}) {
    SCOPED_TRACE(absl::StrJoin(args, " "));
    Recording::Run run = recording_.Execute(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Specify --num (-n) with a positive number to fetch flows, or negative to watch\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.calls.empty());
  }
}

// Blanks collapsed, so a line is compared without its padding.
std::string Squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A blank is kept only after a character that is neither a blank nor a newline, so indentation
    // goes and each run of blanks shrinks to one: "  -n, --num int   Number" becomes "-n, --num
    // int Number". Newlines are kept, so line breaks and empty lines still count, while column
    // widths do not.
    if (c != ' ' || (!out.empty() && out.back() != ' ' && out.back() != '\n')) {
      out += c;
    }
  }
  return out;
}

// Each command's help (with -h or --help, and for groups also when no subcommand is given)
// names its help text, its usage and its children in the table's order or its flags with their
// defaults; nothing runs.
TEST_F(CommandTree, HelpOfEveryCommand) {
  struct Row {
    std::string path;  // below the root
    std::string help;
    std::vector<std::string> lines;  // the children or the flags, blanks collapsed
  };
  // The plugin, ipam and bpf leaves have no row, because they hand -h and --help on to their slot
  // like any other word. The order of lines matters, since the complete text is compared; for
  // health it is the listing order, which differs from the order its slot records.
  const std::vector<Row> rows = {
      {"", "Nerova Windows",
       {"component Run Nerova components (internal use by the operator)", "version Print version information"}},
      {"component", "Run Nerova components (internal use by the operator)",
       {"tovak Run the Tovak policy agent", "confd Run the confd configuration daemon", "cni CNI plugin operations",
        "node Nerova node lifecycle operations"}},
      {"component tovak", "Run the Tovak policy agent", {}},
      {"component confd", "Run the confd configuration daemon",
       {"--run-once Run confd in oneshot mode", "--keep-stage-file Keep stage file when running confd",
        "--confdir string Confd configuration directory (default \"/etc/nerova/confd\")"}},
      {"component cni", "CNI plugin operations",
       {"install Install the Nerova CNI plugin on the host", "plugin Run the Nerova CNI plugin",
        "ipam Run the Nerova CNI IPAM plugin"}},
      {"component cni install", "Install the Nerova CNI plugin on the host", {}},
      {"component node", "Nerova node lifecycle operations",
       {"init Do privileged initialisation of a new node", "startup Do non-privileged start-up routine",
        "shutdown Do shutdown routine",
        "node-services Run consolidated node services (complete-startup, tunnel-ip-allocator, monitor-addresses, "
        "node-status-reporter, cni-config-monitor)",
        "monitor-addresses Monitor change in node IP addresses",
        "allocate-tunnel-addrs Configure tunnel addresses for this node",
        "monitor-token Watch for Kubernetes token changes, update CNI config",
        "complete-startup Update the NetworkUnavailable condition in Kubernetes on successful startup",
        "hostpath-init Initialize hostpaths for non-root access", "health Run node health checks",
        "status Node status operations", "bpf BPF debug tools", "flows Fetch or watch node flow logs",
        "version Print version information"}},
      {"component node init", "Do privileged initialisation of a new node",
       {"--best-effort Report errors but do not fail if an error occurs during initialisation"}},
      {"component node startup", "Do non-privileged start-up routine",
       {"--complete-startup Mark the node as available immediately after startup"}},
      {"component node shutdown", "Do shutdown routine", {}},
      {"component node node-services",
       "Run consolidated node services (complete-startup, tunnel-ip-allocator, monitor-addresses, "
       "node-status-reporter, cni-config-monitor)",
       {}},
      {"component node monitor-addresses", "Monitor change in node IP addresses", {}},
      {"component node allocate-tunnel-addrs", "Configure tunnel addresses for this node",
       {"--run-once Run in oneshot mode"}},
      {"component node monitor-token", "Watch for Kubernetes token changes, update CNI config", {}},
      {"component node complete-startup",
       "Update the NetworkUnavailable condition in Kubernetes on successful startup",
       {}},
      {"component node hostpath-init", "Initialize hostpaths for non-root access", {}},
      {"component node health", "Run node health checks",
       {"--tovak-live Run tovak liveness checks", "--tovak-ready Run tovak readiness checks",
        "--bird-ready Run BIRD readiness checks", "--bird6-ready Run BIRD6 readiness checks",
        "--bird-live Run BIRD liveness checks", "--bird6-live Run BIRD6 liveness checks",
        "--threshold-time duration Threshold time for bird readiness (default 30s)"}},
      {"component node status", "Node status operations",
       {"report Run node status reporter", "show Print out node status"}},
      {"component node status report", "Run node status reporter", {}},
      {"component node status show", "Print out node status", {}},
      {"component node flows", "Fetch or watch node flow logs",
       {"-n, --num int Number of flows to fetch (negative = watch forever)"}},
      {"component node version", "Print version information", {}},
      {"version", "Print version information", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // For the root the path is empty, and SkipEmpty turns it into no words at all. Without it the
    // split would give one empty word, which would be passed on as a command name.
    std::vector<std::string> args = absl::StrSplit(row.path, ' ', absl::SkipEmpty());
    // The paths that have children. Only these also get the form without a help flag, because a
    // leaf called that way would run its slot instead of printing help. A new group has to be
    // added here as well as to the rows.
    const bool group = row.path.empty() || row.path == "component" || row.path == "component cni" ||
                       row.path == "component node" || row.path == "component node status";
    // Two copies of the words, one for each help flag. For "component cni" the forms end up as
    // "component cni -h", "component cni --help" and "component cni".
    std::vector<std::vector<std::string>> forms{args, args};
    forms[0].push_back("-h");
    forms[1].push_back("--help");
    if (group) {
      forms.push_back(args);
    }
    const std::string command = row.path.empty() ? "nerova-windows" : "nerova-windows " + row.path;
    // The usage line ends in one of three ways: " [command]" for a group, " [flags]" for a leaf
    // with flags, and nothing for a plain leaf, which has no further section either. The help
    // flags themselves are not expected in any listing.
    std::string expected = row.help + "\n\nUsage:\n  " + command;
    if (group) {
      expected += " [command]\n\nAvailable Commands:\n";
    } else if (!row.lines.empty()) {
      expected += " [flags]\n\nFlags:\n";
    } else {
      expected += "\n";
    }
    for (const std::string& line : row.lines) {
      expected += line + "\n";
    }
    for (const auto& form : forms) {
      SCOPED_TRACE(absl::StrJoin(form, " "));
      Recording::Run run = recording_.Execute(form);
      EXPECT_EQ(run.status, 0);
      // Both sides are squeezed, since the expected text has an indented usage line of its own.
      // Equality of the complete text also catches a child or flag that is listed but has no line
      // in the row.
      EXPECT_EQ(Squeezed(run.out), Squeezed(expected));
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.calls.empty());
    }
  }
  // "help" names the command its words name.
  Recording::Run help = recording_.Execute({"help", "component", "node", "flows"});
  // Only the start of the text is checked here; the full help of flows is compared in its row
  // above. The word "help" works although the root's listing does not show it.
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Fetch or watch node flow logs\n")) << help.out;
}

}  // namespace
}  // namespace nerova::cmd::nerova_windows
