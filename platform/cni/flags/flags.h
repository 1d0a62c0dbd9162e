#pragma once
// platform/cni/flags/flags.h: command-line flags read the way Go's flag package reads them,
// for the plugin entries, whose command lines the container runtime and scripts already use.
//
//   FlagSet set("Nerova");
//   const bool* version = set.Bool("v", false, "Display version");
//   set.ParseOrExit(arguments, std::cerr);        // error or -h: usage, then exit 2 or 0
//   if (*version) { ... }
//
// Accepted: "-name", "--name", "-name=value", and for a text flag also "-name value". A
// boolean flag takes a value only after "=" ("-v=false"), as strconv.ParseBool reads it.
// Parsing stops at the first argument that is not a flag ("-" counts as one that is not)
// and after "--". "-h" and "-help", unless defined, ask for the usage.

#include "lib/std/errors/errors.h"

#include <map>
#include <optional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::cni::flags {

/// What Parse made of the arguments.
enum class ParseOutcome {
  kParsed,  // flags set; Args() holds the rest
  kHelp,    // -h or -help: the usage was written
  kFailed,  // a bad or undefined flag: its error and the usage were written
};

/// The exit code Go's flag package ends the process with for outcome: 0 for kHelp, 2 for
/// kFailed (and 0 for kParsed).
int ExitCode(ParseOutcome outcome);

/// A named set of flags. Not safe for concurrent use. The pointers it hands out live as long
/// as the set.
class FlagSet {
 public:
  /// name appears in the usage's first line, "Usage of <name>:".
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  /// Defines a boolean flag with its default value and usage text. Panics when name is
  /// empty or already defined (a programming error).
  const bool* Bool(std::string name, bool value, std::string usage);
  /// Defines a text flag. A back-quoted word in usage names its argument in the usage
  /// ("a `file` name" prints "-name file"); otherwise "string" does.
  const std::string* String(std::string name, std::string value, std::string usage);

  /// Parses arguments (those after the program's name). On kHelp and kFailed, writes to err
  /// what Go's flag package writes: the error line (kFailed only) and the usage.
  ParseOutcome Parse(const std::vector<std::string>& arguments, std::ostream& err);
  /// Parse, then ends the process with ExitCode() unless the flags parsed.
  void ParseOrExit(const std::vector<std::string>& arguments, std::ostream& err);

  /// The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  /// "Usage of <name>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    bool boolValue = false;
    std::string textValue;
    std::string usage;
    std::string defaultText;  // as the usage prints it; empty for the zero value
  };
  Flag& Define(std::string name, std::string usage);
  // The error of one argument, or nothing; consumes what it uses from the front of rest.
  // Sets done when parsing stops.
  std::optional<std::string> ParseOne(std::vector<std::string>& rest, bool& done, bool& help);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace nerova::platform::cni::flags
