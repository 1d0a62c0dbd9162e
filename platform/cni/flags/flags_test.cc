/*
 * Compares the flag set with a Go program run over the same argument lists, and pins usage text,
 * exit codes and definition errors in separate tests. The lists go to the reference one per line,
 * and each line it prints is matched with one built here from the C++ result. Results pair up by
 * position, so the flags defined here and the line format must stay in step with the reference
 * program.
 */
#include "platform/cni/flags/flags.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nerova::platform::cni::flags {
namespace {

// Neighbouring entries probe opposite sides of a rule: "-v=T" and "-v=1" are valid booleans while
// "-v=tRue" is not; "-name -v" takes "-v" as the value; "-h -x" and "-x -h" show that the first
// flag decides the outcome.
const std::vector<std::vector<std::string>> kArgumentLists = {
    {}, {"-v"}, {"--v"}, {"-v=true"}, {"-v=false", "-t"}, {"-x"}, {"-h"}, {"-help"}, {"--help"},
    {"-v=maybe"}, {"-v=tRue"}, {"-v=T"}, {"-v=1"}, {"-on=false"}, {"---v"}, {"-=x"}, {"-"}, {"--", "-v"},
    {"plugin", "-v"}, {"component", "cni", "plugin"}, {"-v", "false"}, {"-name"}, {"-name", "val", "rest"},
    {"-name=", "x"}, {"--name=a=b"}, {"-name", "-v"}, {"-plain", "p", "-t", "--", "-x"}, {"-h=false"},
    {"-help=1"}, {"-t", "-x", "-v"}, {"-v", "-v=0"}, {"-h", "-x"}, {"-x", "-h"}, {"-a b"}, {"-upgrade", "x"},
    {"-\xff"}, {""}, {"-v", ""}};

// One line per argument list, in the reference program's form.
std::string Describe(const std::vector<std::string>& arguments) {
  // A new set for each list, so no value carries over from the one before.
  FlagSet set("Nerova");
  const bool* v = set.Bool("v", false, "Display version");
  const bool* t = set.Bool("t", false, "Test datastore connection");
  const bool* upgrade = set.Bool("upgrade", false, "Upgrade from host-local");
  // Defaults to true so that "-on=false" has a visible effect and the usage has a boolean default
  // to print.
  const bool* on = set.Bool("on", true, "on by default");
  // One flag covers a back-quoted argument name, a usage of two lines and a quoted default.
  const std::string* name = set.String("name", "def", "a `file` name\nsecond line");
  const std::string* plain = set.String("plain", "", "plain text");
  std::ostringstream out;
  const ParseOutcome outcome = set.Parse(arguments, out);
  const char* outcomeText = outcome == ParseOutcome::kParsed ? "parsed" : outcome == ParseOutcome::kHelp ? "help" : "failed";
  std::string rest = "[";
  // The leftover arguments are compared for parsed lists only; help and failure print "[]".
  if (outcome == ParseOutcome::kParsed) {
    for (size_t i = 0; i < set.Args().size(); ++i) {
      // Quoting keeps an empty argument visible: "-v" followed by "" gives [""], not [].
      rest += (i > 0 ? " " : "") + stdx::gofmt::Quote(set.Args()[i]);
    }
  }
  rest += "]";
  // The usage spans several lines; %q escapes its line feeds, so each list still yields exactly
  // one line.
  return stdx::gofmt::Sprintf("%s v=%t t=%t upgrade=%t on=%t name=%q plain=%q args=%s out=%q\n", outcomeText, *v, *t,
                              *upgrade, *on, *name, *plain, rest, out.str());
}

// The reference program's input form: each argument Go-quoted, tab-separated.
std::string QuotedList(const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Quoting escapes tabs and line feeds inside an argument, which leaves them free to separate
    // arguments and lists.
    out += (i > 0 ? "\t" : "") + stdx::gofmt::Quote(arguments[i]);
  }
  return out;
}

// Values, rest, error texts and usage match Go's flag package for every argument list.
TEST(FlagSet, MatchesGoFlagPackage) {
  NEROVA_REQUIRE_GO();
  std::string input;
  for (const auto& arguments : kArgumentLists) {
    input += QuotedList(arguments) + "\n";
  }
  auto go = tests::RunGoReferenceFile("platform/cni/flags/testdata/flagset.go", input);
  ASSERT_TRUE(go) << go.error();
  std::istringstream goLines(*go);
  std::string goLine;
  for (const auto& arguments : kArgumentLists) {
    SCOPED_TRACE(QuotedList(arguments));
    // Stops if the reference printed too few lines; going on would compare later lists with a
    // stale goLine.
    ASSERT_TRUE(std::getline(goLines, goLine));
    EXPECT_EQ(Describe(arguments), goLine + "\n");
  }
}

// The plugin entry's set: its usage text, and the exit codes of help and of a bad flag.
TEST(FlagSet, PluginEntryUsageAndExitCodes) {
  FlagSet set("Nerova");
  set.Bool("v", false, "Display version");
  set.Bool("t", false, "Test datastore connection");
  // t comes before v although it was defined later, because the flags are kept in name order.
  EXPECT_EQ(set.Usage(), "Usage of Nerova:\n  -t\tTest datastore connection\n  -v\tDisplay version\n");
  std::ostringstream err;
  const ParseOutcome bad = set.Parse({"-x"}, err);
  EXPECT_EQ(bad, ParseOutcome::kFailed);
  EXPECT_EQ(ExitCode(bad), 2);
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\n" + set.Usage());
  // err still holds the text of the failed parse; only the exit code is checked here.
  EXPECT_EQ(ExitCode(set.Parse({"-help"}, err)), 0);
  EXPECT_EQ(ExitCode(ParseOutcome::kParsed), 0);

  FlagSet ipam("nerova-ipam");
  ipam.Bool("v", false, "Display version");
  ipam.Bool("upgrade", false, "Upgrade from host-local");
  // "  -upgrade" is longer than 4 characters, so its usage moves to the next line, while that of v
  // stays beside it.
  EXPECT_EQ(ipam.Usage(),
            "Usage of nerova-ipam:\n  -upgrade\n    \tUpgrade from host-local\n  -v\tDisplay version\n");
}

// ParseOrExit ends the process with Go's codes: 0 after help, 2 after a bad flag.
TEST(FlagSetDeathTest, ParseOrExitEndsTheProcess) {
  auto run = [](std::vector<std::string> arguments) {
    FlagSet set("Nerova");
    set.Bool("v", false, "Display version");
    std::ostringstream err;
    set.ParseOrExit(arguments, err);
    // 42 is a code ParseOrExit does not use, so seeing it proves that the call returned.
    std::exit(42);  // parsed: the caller goes on
  };
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-v=x"}), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(42), "");
}

// Defining a flag twice, or with a malformed name, is a programming error.
TEST(FlagSet, BadDefinitionsPanic) {
  FlagSet set("Nerova");
  set.Bool("v", false, "Display version");
  // A different default and usage do not matter; the name alone makes it a redefinition.
  EXPECT_THROW(set.Bool("v", true, "again"), Panic);
  EXPECT_THROW(set.String("", "", "empty"), Panic);
  EXPECT_THROW(set.String("a=b", "", "equals"), Panic);
}

}  // namespace
}  // namespace nerova::platform::cni::flags
