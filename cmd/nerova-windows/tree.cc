/*
 * Turns the process's words into one slot call. TreeOf describes the commands as plain data, Build
 * mirrors that data into a CLI11 parser, and ExecuteCommandLine parses, follows the chain of
 * parsed commands, converts the last one's flags and runs its action. CLI11 only splits the words:
 * flag values are collected as text and converted here, and unknown words and help requests are
 * handled here too, so that the messages and exit statuses are this file's own. The parser nodes
 * point into the command data and the actions refer to the slots, so both must outlive the run.
 */
#include "cmd/nerova-windows/tree.h"

#include "lib/logrusr/formatter.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/strconv.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nerova::cmd::nerova_windows {
namespace {

namespace log = platform::log;
namespace buildinfo = pkg::buildinfo;
namespace gofmt = stdx::gofmt;

// The kind decides which FlagValue alternative a flag holds: bool, int64_t, nanoseconds or
// std::string. Convert and ZeroOf must agree on it, because Invocation::Get asks for exactly that
// type; a new kind needs a case in both and in TypeName.
enum class FlagKind { kBool, kInt, kDuration, kText };

// The text members are views, so they have to refer to storage that outlives the tree, as the
// string literals in TreeOf do. A shortName of 0 means the flag has only its long form.
struct FlagSpec {
  std::string_view name;
  FlagKind kind;
  /// As it would be written on the command line; "" is the kind's zero.
  std::string_view defaultValue;
  std::string_view help;
  char shortName = 0;
};

using FlagValue = std::variant<bool, int64_t, std::chrono::nanoseconds, std::string>;

// What the command line gave one leaf.
struct Invocation {
  std::map<std::string_view, FlagValue, std::less<>> values;
  // The untouched words after a leaf that parses none.
  std::vector<std::string> args;

  // The name must be a flag of the leaf's own spec and T the type of its kind; another T makes
  // std::get throw. InvocationOf stores a value for each declared flag, given or not, so an action
  // need not check for presence.
  template <class T>
  const T& Get(std::string_view name) const {
    auto it = values.find(name);
    assert(it != values.end() && "a flag of the leaf");
    return std::get<T>(it->second);
  }
  bool Bool(std::string_view name) const { return Get<bool>(name); }
};

// A leaf's action; it returns the process's exit status.
using Action = std::function<int(const Invocation&, const Streams&)>;

// A command is a group or a leaf, told apart by action alone: ExecuteCommandLine prints the help
// of a command without one and runs the others. The initialisers in TreeOf must follow the order
// of these members, as designated initialisers require.
struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::vector<FlagSpec> flags{};
  /// Installed as the log formatter's component before the action; "" leaves it unchanged.
  std::string_view logComponent{};
  /// The component goes through the shared formatter set-up (with its caller hook).
  bool sharedLogSetup = false;
  /// Every word after the command is the action's, none is parsed.
  bool notParsed = false;
  /// None: a group.
  Action action{};
  std::vector<CommandSpec> children{};
};

// Replaces the standard logger's formatter as a whole, so it has to run before the component logs
// its first line.
void InstallComponent(std::string_view component) {
  log::StandardLogger().SetFormatter(std::make_shared<logrusr::Formatter>(std::string(component)));
}

// An action that runs fn and then lets the process end with 0.
template <class Fn>
Action Then0(Fn fn) {
  return [fn = std::move(fn)](const Invocation& in, const Streams&) {
    fn(in);
    return 0;
  };
}

// The plugin gets the process's words after the program name, its command's path included, so
// that its own flag parsing stops at once at "component", as when it is started by that path.
PluginRun PluginRunOf(std::string_view command, const Invocation& in) {
  // For example, "component cni ipam -v" arrives here with in.args holding "-v" and gives
  // {"component", "cni", "ipam", "-v"}.
  std::vector<std::string> args = {"component", "cni", std::string(command)};
  args.insert(args.end(), in.args.begin(), in.args.end());
  return PluginRun{.args = std::move(args), .version = std::string(buildinfo::Version())};
}

// The tree of the command table; the actions call into slots, which must outlive it.
CommandSpec TreeOf(const Slots& s) {
  // This one spec is copied into two places, under the root and under "component node". Both
  // copies call the same slot; only the path that Build gives them differs.
  const auto version = CommandSpec{
      .name = "version", .help = "Print version information", .action = Then0([&s](const Invocation&) { s.version(); })};
  auto component = CommandSpec{
      .name = "component",
      .help = "Run Nerova components (internal use by the operator)",
      .children = {
          {.name = "tovak",
           .help = "Run the Tovak policy agent",
           .logComponent = "tovak",
           .action = Then0([&s](const Invocation&) {
             // The configuration path is fixed here; the command has no flag that changes it.
             s.tovak(TovakRun{.configFile = "/etc/nerova/tovak.cfg",
                              .version = std::string(buildinfo::Version()),
                              .buildDate = std::string(buildinfo::BuildDate()),
                              .gitRevision = std::string(buildinfo::GitRevision())});
           })},
          {.name = "confd",
           .help = "Run the confd configuration daemon",
           .flags = {{"run-once", FlagKind::kBool, "", "Run confd in oneshot mode"},
                     {"keep-stage-file", FlagKind::kBool, "", "Keep stage file when running confd"},
                     {"confdir", FlagKind::kText, "/etc/nerova/confd", "Confd configuration directory"}},
           .logComponent = "confd",
           .action = Then0([&s](const Invocation& in) {
             s.confd(ConfdFlags{.runOnce = in.Bool("run-once"),
                                .keepStageFile = in.Bool("keep-stage-file"),
                                .confdir = in.Get<std::string>("confdir")});
           })},
          {.name = "cni",
           .help = "CNI plugin operations",
           .children = {{.name = "install",
                         .help = "Install the Nerova CNI plugin on the host",
                         .action = Then0([&s](const Invocation&) { s.cniInstall(buildinfo::Version()); })},
                        {.name = "plugin",
                         .help = "Run the Nerova CNI plugin",
                         .notParsed = true,
                         .action = Then0([&s](const Invocation& in) { s.cniPlugin(PluginRunOf("plugin", in)); })},
                        {.name = "ipam",
                         .help = "Run the Nerova CNI IPAM plugin",
                         .notParsed = true,
                         .action = Then0([&s](const Invocation& in) { s.ipamPlugin(PluginRunOf("ipam", in)); })}}},
          {.name = "node",
           .help = "Nerova node lifecycle operations",
           .children = {
               {.name = "init",
                .help = "Do privileged initialisation of a new node",
                .flags = {{"best-effort", FlagKind::kBool, "",
                           "Report errors but do not fail if an error occurs during initialisation"}},
                .action = Then0([&s](const Invocation& in) {
                  // The component name depends on the flag, so the spec sets no logComponent and
                  // the formatter is installed here, ahead of the slot, whose log lines then carry
                  // it.
                  const bool bestEffort = in.Bool("best-effort");
                  InstallComponent(bestEffort ? "init-best-effort" : "init");
                  s.init(bestEffort);
                })},
               {.name = "startup",
                .help = "Do non-privileged start-up routine",
                .flags = {{"complete-startup", FlagKind::kBool, "", "Mark the node as available immediately after startup"}},
                .logComponent = "startup",
                .action = Then0([&s](const Invocation& in) { s.startup(in.Bool("complete-startup")); })},
               {.name = "shutdown",
                .help = "Do shutdown routine",
                .logComponent = "shutdown",
                .action = Then0([&s](const Invocation&) { s.shutdown(); })},
               {.name = "node-services",
                .help = "Run consolidated node services (complete-startup, tunnel-ip-allocator, monitor-addresses, "
                        "node-status-reporter, cni-config-monitor)",
                .logComponent = "node-services",
                .sharedLogSetup = true,
                .action = Then0([&s](const Invocation&) { s.nodeServices(); })},
               {.name = "monitor-addresses",
                .help = "Monitor change in node IP addresses",
                .logComponent = "monitor-addresses",
                .action = Then0([&s](const Invocation&) { s.monitorAddresses(); })},
               {.name = "allocate-tunnel-addrs",
                .help = "Configure tunnel addresses for this node",
                .flags = {{"run-once", FlagKind::kBool, "", "Run in oneshot mode"}},
                .logComponent = "tunnel-ip-allocator",
                .action = Then0([&s](const Invocation& in) { s.allocateTunnelAddrs(in.Bool("run-once")); })},
               {.name = "monitor-token",
                .help = "Watch for Kubernetes token changes, update CNI config",
                .logComponent = "cni-config-monitor",
                .action = Then0([&s](const Invocation&) { s.monitorToken(); })},
               {.name = "complete-startup",
                .help = "Update the NetworkUnavailable condition in Kubernetes on successful startup",
                .logComponent = "complete-startup",
                .action = Then0([&s](const Invocation&) { s.completeStartup(); })},
               {.name = "hostpath-init",
                .help = "Initialize hostpaths for non-root access",
                .logComponent = "hostpath-init",
                .action = Then0([&s](const Invocation&) { s.hostpathInit(); })},
               {.name = "health",
                .help = "Run node health checks",
                .flags = {{"tovak-live", FlagKind::kBool, "", "Run tovak liveness checks"},
                          {"tovak-ready", FlagKind::kBool, "", "Run tovak readiness checks"},
                          {"bird-ready", FlagKind::kBool, "", "Run BIRD readiness checks"},
                          {"bird6-ready", FlagKind::kBool, "", "Run BIRD6 readiness checks"},
                          {"bird-live", FlagKind::kBool, "", "Run BIRD liveness checks"},
                          {"bird6-live", FlagKind::kBool, "", "Run BIRD6 liveness checks"},
                          {"threshold-time", FlagKind::kDuration, "30s", "Threshold time for bird readiness"}},
                .action = Then0([&s](const Invocation& in) {
                  // The fields follow the declaration order in HealthFlags, not the order of the
                  // flags above, which is the one the help prints.
                  s.health(HealthFlags{.birdReady = in.Bool("bird-ready"),
                                       .bird6Ready = in.Bool("bird6-ready"),
                                       .tovakReady = in.Bool("tovak-ready"),
                                       .tovakLive = in.Bool("tovak-live"),
                                       .birdLive = in.Bool("bird-live"),
                                       .bird6Live = in.Bool("bird6-live"),
                                       .thresholdTime = in.Get<std::chrono::nanoseconds>("threshold-time")});
                })},
               {.name = "status",
                .help = "Node status operations",
                .children = {{.name = "report",
                              .help = "Run node status reporter",
                              .logComponent = "status-reporter",
                              .action = Then0([&s](const Invocation&) { s.statusReport(); })},
                             {.name = "show",
                              .help = "Print out node status",
                              .action = Then0([&s](const Invocation&) { s.statusShow(); })}}},
               {.name = "bpf",
                .help = "BPF debug tools",
                .notParsed = true,
                .action = Then0([&s](const Invocation& in) {
                  // Set before the slot runs, so that what the standard logger writes during the
                  // command goes to standard error.
                  log::StandardLogger().SetOutput(log::StderrWriter());
                  // The first entry stands where a program name would: "component node bpf -x --y"
                  // gives {"nerova-bpf", "-x", "--y"}.
                  std::vector<std::string> argv{"nerova-bpf"};
                  argv.insert(argv.end(), in.args.begin(), in.args.end());
                  s.bpf(argv);
                })},
               {.name = "flows",
                .help = "Fetch or watch node flow logs",
                .flags = {{"num", FlagKind::kInt, "", "Number of flows to fetch (negative = watch forever)", 'n'}},
                .action = [&s](const Invocation& in, const Streams& streams) {
                  // This action is written without Then0 because it can end with 1. A missing
                  // --num reads as 0, just like an explicit "-n 0", and both get the hint on
                  // standard output without reaching the slot.
                  const int64_t num = in.Get<int64_t>("num");
                  if (num == 0) {
                    streams.out("Specify --num (-n) with a positive number to fetch flows, or negative to watch\n");
                    return 1;
                  }
                  s.flows(num);
                  return 0;
                }},
               version,
           }},
      }};
  return CommandSpec{.name = "nerova-windows", .help = "Nerova Windows", .children = {std::move(component), version}};
}

// One command of the parser with what it collects.
struct CommandNode {
  // Points into the tree made by TreeOf, which must stay in place and unchanged while the nodes
  // are in use.
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::string path;
  // Null for a leaf that parses none of its words, since a help flag there belongs to the
  // component.
  CLI::Option* help = nullptr;
  // Per flag, the texts it was given, in order (a bare boolean gives "true").
  std::map<std::string_view, std::vector<std::string>, std::less<>> texts;
  // Held by pointer so that a node keeps its address when the vector grows.
  std::vector<std::unique_ptr<CommandNode>> children;
};

// Gives the name list CLI11 expects: "-n,--num" with a short name, "--confdir" without one.
std::string FlagNames(const FlagSpec& flag) {
  std::string names = flag.shortName != 0 ? fmt::format("-{},", flag.shortName) : std::string();
  return names + "--" + std::string(flag.name);
}

// Sets up app for spec, then does the same for each child, extending the path by one word:
// "nerova-windows component" becomes "nerova-windows component node". The path is used in refusals
// and usage lines.
std::unique_ptr<CommandNode> Build(const CommandSpec& spec, CLI::App* app, std::string path) {
  auto node = std::make_unique<CommandNode>();
  node->spec = &spec;
  node->app = app;
  node->path = std::move(path);
  // CLI11's built-in help flag throws during the parse, and ExecuteCommandLine would report that
  // as a refused command line. It is removed here and replaced below by an ordinary counted flag;
  // its empty group keeps it out of CLI11's own help.
  app->set_help_flag();
  // Words the parser does not know are kept in remaining() instead of raising an error, so that
  // ExecuteCommandLine can refuse them in its own wording.
  app->allow_extras();
  if (spec.notParsed) {
    // From the first word it does not recognise, the parser leaves everything in remaining(), and
    // InvocationOf hands those words to the action.
    app->prefix_command();
  } else {
    node->help = app->add_flag("-h,--help")->group("");
  }
  for (const FlagSpec& flag : spec.flags) {
    // The parser keeps a reference to this vector and fills it during the parse. Map entries do
    // not move when others are added, so the reference stays valid; the entry also exists for a
    // flag that is never given.
    std::vector<std::string>& texts = node->texts[flag.name];
    if (flag.kind == FlagKind::kBool) {
      app->add_flag(FlagNames(flag), texts);
    } else {
      // Each occurrence takes exactly one word, and repeats are gathered instead of refused: "-n 1
      // -n 2" collects "1" and "2", of which InvocationOf uses the last.
      app->add_option(FlagNames(flag), texts)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
  if (!spec.children.empty()) {
    // Zero is allowed so that a bare group can print its help. At most one child can be parsed,
    // which is why ParsedChild may stop at the first it finds.
    app->require_subcommand(0, 1);
  }
  for (const CommandSpec& child : spec.children) {
    CLI::App* sub = app->add_subcommand(std::string(child.name), std::string(child.help));
    node->children.push_back(Build(child, sub, node->path + " " + std::string(child.name)));
  }
  return node;
}

// The parsed subcommand of node, if any.
const CommandNode* ParsedChild(const CommandNode& node) {
  for (const auto& child : node.children) {
    if (child->app->parsed()) {
      return child.get();
    }
  }
  return nullptr;
}

// Why word is not taken by the command at path.
std::string Unexpected(std::string_view word, std::string_view path) {
  // "--foo=1" is reported as "--foo", and "-xyz" as 'x' in "-xyz". A lone "-" or "--" is too short
  // to name a flag and falls through to the unknown command message.
  if (word.size() > 2 && word.substr(0, 2) == "--") {
    return fmt::format("unknown flag: {}", word.substr(0, word.find('=')));
  }
  if (word.size() > 1 && word[0] == '-' && word != "--") {
    return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
  }
  return fmt::format("unknown command \"{}\" for \"{}\"", word, path);
}

// The leading space belongs to the result, so a boolean adds nothing after its name while the
// others read like "--num int".
std::string TypeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kInt:
      return " int";
    case FlagKind::kDuration:
      return " duration";
    case FlagKind::kText:
      return " string";
  }
  return "";
}

std::string DefaultNote(const FlagSpec& flag) {
  if (flag.defaultValue.empty()) {
    return "";
  }
  if (flag.kind == FlagKind::kText) {
    return fmt::format(" (default \"{}\")", flag.defaultValue);
  }
  return fmt::format(" (default {})", flag.defaultValue);
}

std::string HelpOf(const CommandSpec& spec, std::string_view path) {
  std::string out = fmt::format("{}\n\nUsage:\n", spec.help);
  if (!spec.children.empty()) {
    // The name column is at least 11 wide, so "component" is padded by two, and it grows for
    // longer names: "allocate-tunnel-addrs" makes it 21 under "component node".
    size_t width = 11;
    for (const CommandSpec& child : spec.children) {
      width = std::max(width, child.name.size());
    }
    out += fmt::format("  {} [command]\n\nAvailable Commands:\n", path);
    for (const CommandSpec& child : spec.children) {
      out += fmt::format("  {:<{}} {}\n", child.name, width, child.help);
    }
    return out;
  }
  // Such a leaf has no help flag, so this text is reached through the "help" command or through a
  // help flag given to a command above it.
  if (spec.notParsed) {
    return out + fmt::format("  {} [args]\n", path);
  }
  if (spec.flags.empty()) {
    return out + fmt::format("  {}\n", path);
  }
  out += fmt::format("  {} [flags]\n\nFlags:\n", path);
  // The left column is built in full first, because its width is known only after the longest
  // entry. The four spaces stand in for "-n, " to keep the long names aligned; "
  // --threshold-time duration" makes the health column 29 wide.
  std::vector<std::string> lefts;
  size_t width = 0;
  for (const FlagSpec& flag : spec.flags) {
    lefts.push_back(fmt::format("{}--{}{}", flag.shortName != 0 ? fmt::format("-{}, ", flag.shortName) : "    ",
                                flag.name, TypeName(flag.kind)));
    width = std::max(width, lefts.back().size());
  }
  for (size_t i = 0; i < spec.flags.size(); ++i) {
    out += fmt::format("  {:<{}}   {}{}\n", lefts[i], width, spec.flags[i].help, DefaultNote(spec.flags[i]));
  }
  return out;
}

// The value of text for flag, or the refusal's message.
Result<FlagValue> Convert(const FlagSpec& flag, std::string_view text) {
  // Wraps the converter's message with the text and the flag's names: "x" for num begins with
  // invalid argument "x" for "-n, --num" flag, followed by the cause.
  auto refused = [&](const Error& cause) {
    const std::string names = flag.shortName != 0 ? fmt::format("-{}, --{}", flag.shortName, flag.name)
                                                  : fmt::format("--{}", flag.name);
    return Error::New(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", text, names, cause.Message()));
  };
  switch (flag.kind) {
    case FlagKind::kBool: {
      auto value = gofmt::ParseBool(text);
      if (!value) {
        return refused(value.error());
      }
      return FlagValue(*value);
    }
    case FlagKind::kInt: {
      auto value = gofmt::ParseInt(text, 0, 64);
      if (!value) {
        return refused(value.error());
      }
      return FlagValue(*value);
    }
    case FlagKind::kDuration: {
      auto value = gofmt::ParseDuration(text);
      if (!value) {
        return refused(value.error());
      }
      return FlagValue(*value);
    }
    case FlagKind::kText:
      return FlagValue(std::string(text));
  }
  return Error::New("unknown flag kind");
}

// Each value is spelled with its exact type, so that the variant holds the same alternative
// Convert would give for that kind.
FlagValue ZeroOf(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return false;
    case FlagKind::kInt:
      return int64_t{0};
    case FlagKind::kDuration:
      return std::chrono::nanoseconds{0};
    case FlagKind::kText:
      return std::string();
  }
  return false;
}

// The values of node's flags: the last text given each, else its default.
Result<Invocation> InvocationOf(const CommandNode& node) {
  Invocation in;
  for (const FlagSpec& flag : node.spec->flags) {
    // The lookup cannot miss, because Build made an entry for each flag of the spec.
    const std::vector<std::string>& texts = node.texts.find(flag.name)->second;
    std::string_view text = texts.empty() ? flag.defaultValue : std::string_view(texts.back());
    if (flag.shortName != 0 && !texts.empty() && text.starts_with('=')) {
      text.remove_prefix(1);  // "-n=5": the parser keeps the "=" of a short flag's value
    }
    // Only a flag that is absent and has no default takes the zero. A default such as "30s" is
    // converted like typed text, and an empty text that was really given goes to Convert as well,
    // which may refuse it.
    if (texts.empty() && text.empty()) {
      in.values.emplace(flag.name, ZeroOf(flag.kind));
      continue;
    }
    NEROVA_TRY(FlagValue value, Convert(flag, text));
    in.values.emplace(flag.name, std::move(value));
  }
  if (node.spec->notParsed) {
    in.args = node.app->remaining();
  }
  return in;
}

// Reports a refused command line: the parser's own line, then the entry point's.
int Reject(const Streams& streams, std::string_view message) {
  streams.err(fmt::format("Error: {}\n", message));
  streams.err(fmt::format("Error: {}\n", message));
  return 1;
}

// The help the root's "help" command asks for: that of the command its words name, as far as
// they name one.
std::string HelpFor(const CommandNode& root, const std::vector<std::string>& words) {
  // The walk stops at the first word that names no child: "help component node frobnicate" prints
  // the help of "component node", and no words, or "help help", print the root's.
  const CommandNode* node = &root;
  for (const std::string& word : words) {
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const auto& child) { return child->spec->name == word; });
    if (it == node->children.end()) {
      break;
    }
    node = it->get();
  }
  return HelpOf(*node->spec, node->path);
}

}  // namespace

Streams ProcessStreams() {
  // The text is written as it stands, so callers supply their own line ends. What Write returns is
  // dropped and does not affect the exit status.
  return Streams{
      .out = [](std::string_view text) { (void)log::StdoutWriter()->Write(text); },
      .err = [](std::string_view text) { (void)log::StderrWriter()->Write(text); },
  };
}

// The words come without the program name, and the result is the process's exit status: 1 for a
// refused command line, 0 for help, otherwise what the action returns. A slot may also end the
// process itself, in which case this does not return.
int ExecuteCommandLine(const std::vector<std::string>& args, const Slots& slots, const Streams& streams) {
  const CommandSpec tree = TreeOf(slots);
  CLI::App app{std::string(tree.help), std::string(tree.name)};
  std::unique_ptr<CommandNode> root = Build(tree, &app, std::string(tree.name));
  // Added straight to the parser and not to the tree, so it appears in no command list and has no
  // CommandNode. Its extra words name the command whose help is wanted.
  CLI::App* help = app.add_subcommand("help", "Help about any command")->group("");
  help->allow_extras();
  help->set_help_flag();

  // CLI11 takes its words from the back of the vector, so they are passed last word first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Reached for errors the parser still raises itself, such as "-n" without a value; the message
    // is then CLI11's.
    return Reject(streams, e.what());
  }
  // Handled before the check for leftover words, since the words left on "help" are its arguments.
  if (help->parsed()) {
    streams.out(HelpFor(*root, help->remaining()));
    return 0;
  }

  // The parsed commands, root first; every word left over is refused, the first one named.
  std::vector<const CommandNode*> chain{root.get()};
  // For "component node flows" the chain ends up as root, component, node, flows.
  while (const CommandNode* child = ParsedChild(*chain.back())) {
    chain.push_back(child);
  }
  bool helpAsked = false;
  for (const CommandNode* node : chain) {
    // Checked from the root down, so the outermost stray word is the one named, with the path of
    // the command that was left with it. This comes before help: "version now --help" is refused.
    if (!node->spec->notParsed && !node->app->remaining().empty()) {
      return Reject(streams, Unexpected(node->app->remaining().front(), node->path));
    }
    // A help flag anywhere on the chain counts, but the help printed is that of the last command:
    // "component --help node" describes "component node".
    helpAsked = helpAsked || (node->help != nullptr && node->help->count() > 0);
  }
  const CommandNode& command = *chain.back();
  if (helpAsked || !command.spec->action) {
    streams.out(HelpOf(*command.spec, command.path));
    return 0;
  }
  // Flags are converted only once help is ruled out, so "health --threshold-time=abc --help"
  // prints the help and does not refuse the duration.
  auto in = InvocationOf(command);
  if (!in) {
    return Reject(streams, in.error().Message());
  }

  // The formatter changes only after the flags were accepted and before the action can log. A leaf
  // with neither setting keeps the current formatter; "init" installs its own in its action.
  if (command.spec->sharedLogSetup) {
    logrusr::ConfigureFormatter(command.spec->logComponent);
  } else if (!command.spec->logComponent.empty()) {
    InstallComponent(command.spec->logComponent);
  }
  return command.spec->action(*in, streams);
}

}  // namespace nerova::cmd::nerova_windows
