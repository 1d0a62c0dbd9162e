/*
 * Keeps a table of named flags and fills it from a command line. Defining a flag hands out a
 * pointer into its entry, so callers define flags first, then parse, then read the results through
 * those pointers. Parsing works on a copy of the arguments and takes flags off its front until a
 * step reports the end, a help request or an error; what remains becomes Args(). Values set before
 * an error stay set.
 */
#include "platform/cni/flags/flags.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"

#include <cstdlib>
#include <optional>

namespace nerova::platform::cni::flags {

namespace {

// Indents continuation lines to the usage column: "a\nb" becomes "a", a line feed, four spaces, a
// tab and "b".
std::string ReplaceNewlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') {
      out += "    \t";
    }
  }
  return out;
}

}  // namespace

int ExitCode(ParseOutcome outcome) { return outcome == ParseOutcome::kFailed ? 2 : 0; }

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  // Such names could not be matched: ParseOne refuses a third "-" and cuts the name at "=".
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    throw Panic(stdx::gofmt::Sprintf("flag %q: a flag name is not empty and holds no leading - and no =", name));
  }
  if (flags_.contains(name)) {
    throw Panic(stdx::gofmt::Sprintf("%s flag redefined: %s", name_, name));
  }
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  // Taken before flag is moved into the map. The Flag keeps its heap address, so this reference
  // and the pointers given to callers stay valid as flags are added.
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

const bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  Flag& flag = Define(std::move(name), std::move(usage));
  flag.isBool = true;
  flag.boolValue = value;
  // A false default leaves the text empty, so the usage shows no "(default ...)".
  flag.defaultText = value ? "true" : "";
  return &flag.boolValue;
}

const std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  Flag& flag = Define(std::move(name), std::move(usage));
  // Must come before value is moved into textValue below.
  flag.defaultText = value.empty() ? "" : stdx::gofmt::Quote(value);
  flag.textValue = std::move(value);
  return &flag.textValue;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string usage = flag->usage;
    std::string argName = flag->isBool ? "" : "string";
    // For "a `file` name" the quotes are at 2 and 7, so argName is "file" and the usage reads "a
    // file name". A lone back quote stays as it is.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        argName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + argName + usage.substr(close + 1);
      }
    }
    std::string line = "  -" + name;
    if (!argName.empty()) {
      line += " " + argName;
    }
    // "  -v" is 4 characters, so its usage follows on the same line; "  -on" or a flag with an
    // argument name is longer and puts it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceNewlines(usage);
    if (!flag->defaultText.empty()) {
      line += " (default " + flag->defaultText + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::optional<std::string> FlagSet::ParseOne(std::vector<std::string>& rest, bool& done, bool& help) {
  if (rest.empty()) {
    done = true;
    return std::nullopt;
  }
  // A copy, because erasing the front of rest below would destroy the original.
  const std::string arg = rest.front();
  // Both "" and "-" are too short to be flags; they end the parsing and stay in rest.
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;  // the first argument that is not a flag
    return std::nullopt;
  }
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {
      rest.erase(rest.begin());  // "--" ends the flags
      done = true;
      return std::nullopt;
    }
  }
  std::string name = arg.substr(minuses);
  // Catches "---v" and "-=x". It returns before the erase, so the bad argument stays in Args(),
  // unlike an undefined flag.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return "bad flag syntax: " + arg;
  }
  rest.erase(rest.begin());
  std::optional<std::string> value;
  // The first "=" splits: "name=a=b" gives the name "name" and the value "a=b".
  if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }
  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached only when the lookup failed, so a defined "h" or "help" wins. A value, as in
    // "-h=false", is ignored.
    if (name == "help" || name == "h") {
      help = true;
      return std::nullopt;
    }
    return "flag provided but not defined: -" + name;
  }
  Flag& flag = *found->second;
  if (flag.isBool) {
    // The next argument is not consulted: "-v false" sets v to true and leaves "false" as the
    // first argument that is not a flag.
    if (!value) {
      flag.boolValue = true;
      return std::nullopt;
    }
    auto parsed = stdx::gofmt::ParseBool(*value);
    if (!parsed) {
      return stdx::gofmt::Sprintf("invalid boolean value %q for -%s: parse error", stdx::gofmt::ExcerptOf{*value},
                                  name);
    }
    flag.boolValue = *parsed;
    return std::nullopt;
  }
  if (!value) {
    if (rest.empty()) {
      return "flag needs an argument: -" + name;
    }
    value = rest.front();  // taken as it is, even when it looks like a flag
    rest.erase(rest.begin());
  }
  flag.textValue = *value;
  return std::nullopt;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& arguments, std::ostream& err) {
  std::vector<std::string> rest = arguments;
  for (;;) {
    bool done = false;
    bool help = false;
    std::optional<std::string> failure = ParseOne(rest, done, help);
    if (help) {
      err << Usage();
      args_ = std::move(rest);
      return ParseOutcome::kHelp;
    }
    if (failure) {
      err << *failure << "\n" << Usage();
      args_ = std::move(rest);
      return ParseOutcome::kFailed;
    }
    if (done) {
      args_ = std::move(rest);
      return ParseOutcome::kParsed;
    }
  }
}

void FlagSet::ParseOrExit(const std::vector<std::string>& arguments, std::ostream& err) {
  const ParseOutcome outcome = Parse(arguments, err);
  if (outcome == ParseOutcome::kParsed) {
    return;
  }
  // std::exit does not destroy local objects, so text still buffered in a caller's local stream
  // would be lost without this.
  err.flush();
  std::exit(ExitCode(outcome));
}

}  // namespace nerova::platform::cni::flags
