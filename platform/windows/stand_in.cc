/*
 * Models a small part of PowerShell in memory so that firewall scripts can run without Windows.
 * Run records the call, then answers with a start error, a canned result, the computer information
 * table or the result of Interpret. Interpret splits the script with Parse, ties each statement to
 * a known cmdlet with Bind and lets Apply read or change the rule list. That list outlives a run,
 * so later scripts see the rules earlier ones left. One mutex guards the shared state.
 */
#include "platform/windows/stand_in.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/format.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/sim_root.h"
#include "platform/windows/powershell.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <mutex>
#include <span>

namespace nerova::platform::windows {

namespace internal {

// A statement bound to one of the modelled cmdlets: its parameters by canonical name.
struct Call {
  std::string cmdlet;  // as written, for messages
  std::string key;     // lower case, for dispatch
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Param(std::string_view name) const {
    // An exact comparison is enough because Bind stores canonical names. No value means the
    // parameter was not given, which differs from one given as ''.
    for (const auto& [param, value] : params) {
      if (param == name) {
        return value;
      }
    }
    return std::nullopt;
  }
};

}  // namespace internal

namespace {

using internal::Call;

using stdx::gofmt::Sprintf;

struct Token {
  std::string text;
  bool quoted = false;  // a single-quoted literal, never a parameter name or a cmdlet
};
using Statement = std::vector<Token>;

// The length of the single quotation mark at s[i] (the ASCII one or U+2018..U+201B), or 0.
size_t QuoteMarkAt(std::string_view s, size_t i) {
  if (s[i] == '\'') {
    return 1;
  }
  // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8. The size test keeps both later bytes
  // inside s; the caller must keep i itself below s.size().
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(s[i + 2]);
    if (third >= 0x98 && third <= 0x9B) {
      return 3;
    }
  }
  return 0;
}

// Splits a script into statements of words and single-quoted literals. Every other piece of
// PowerShell syntax (double quotes, variables, sub-expressions, pipes, escapes) is refused.
Result<std::vector<Statement>> Parse(std::string_view script) {
  std::vector<Statement> statements(1);
  size_t i = 0;
  while (i < script.size()) {
    const char c = script[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == ';' || c == '\n') {
      // An empty statement is reused, so ";;" or blank lines between commands create no statement
      // without tokens.
      if (!statements.back().empty()) {
        statements.emplace_back();
      }
      ++i;
      continue;
    }
    if (size_t q = QuoteMarkAt(script, i); q > 0) {
      // The literal is pushed even when it is empty, so '' still counts as an argument. The
      // closing mark need not be of the same kind as the opening one.
      Token token{"", true};
      i += q;
      for (;;) {
        if (i >= script.size()) {
          return Error::New("ParserError: The string is missing the terminator: '.");
        }
        if (size_t end = QuoteMarkAt(script, i); end > 0) {
          if (i + end < script.size()) {
            // In 'it''s' the marks at 3 and 4 form a pair: one is kept and i moves to 5. The mark
            // at 6 has no partner and ends the literal.
            if (size_t again = QuoteMarkAt(script, i + end); again > 0) {
              token.text.append(script.substr(i, end));  // a doubled mark stands for one
              i += end + again;
              continue;
            }
          }
          i += end;
          break;
        }
        token.text += script[i++];
      }
      statements.back().push_back(std::move(token));
      continue;
    }
    Token token;
    // The first character is no blank, separator or quotation mark, so this loop takes at least
    // one character or returns an error. Without that the outer loop could stand still.
    while (i < script.size()) {
      const char w = script[i];
      if (w == ' ' || w == '\t' || w == '\r' || w == ';' || w == '\n' || QuoteMarkAt(script, i) > 0) {
        break;
      }
      if (std::string_view("\"$`()[]{}|&<>@,#").find(w) != std::string_view::npos) {
        return Error::New(Sprintf("ParserError: the stand-in does not model %q in %q", std::string(1, w), script));
      }
      token.text += w;
      ++i;
    }
    statements.back().push_back(std::move(token));
  }
  // Drops the empty statement left by a trailing separator or an empty script. Bind relies on this
  // when it calls front().
  if (statements.back().empty()) {
    statements.pop_back();
  }
  return statements;
}

// The value of one of the choices, in the choice's own case, or nothing.
std::optional<std::string> Choose(std::string_view value, std::span<const std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (stdx::ascii::EqualsIgnoreCase(value, choice)) {
      // Returns the listed spelling, so "inbound" comes back as "Inbound" and later code can
      // compare with ==.
      return std::string(choice);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Choose(std::string_view value, std::initializer_list<std::string_view> choices) {
  return Choose(value, std::span<const std::string_view>(choices.begin(), choices.size()));
}

// The parameters each modelled cmdlet takes.
std::optional<std::vector<std::string_view>> ParametersOf(std::string_view cmdletKey) {
  if (cmdletKey == "remove-netfirewallrule" || cmdletKey == "get-netfirewallrule") {
    return std::vector<std::string_view>{"DisplayName", "ErrorAction"};
  }
  if (cmdletKey == "new-netfirewallrule") {
    return std::vector<std::string_view>{"DisplayName", "Direction", "Profile", "Action",
                                         "LocalPort",   "Protocol",  "ErrorAction"};
  }
  return std::nullopt;
}

// Binds "-Name value" pairs to the cmdlet's parameters; the error is PowerShell's wording.
Result<Call> Bind(const Statement& statement) {
  const Token& head = statement.front();
  if (head.quoted) {
    return Error::New("The stand-in runs only cmdlets, not literals.");
  }
  Call call{head.text, stdx::ascii::ToLower(head.text), {}};
  const auto allowed = ParametersOf(call.key);
  if (!allowed) {
    return Error::New(Sprintf(
        "The term '%s' is not recognized as the name of a cmdlet, function, script file, or operable program.",
        head.text));
  }
  // Tokens after the cmdlet name are read in pairs, so a valid name left over at the end is
  // reported as missing its argument.
  for (size_t k = 1; k < statement.size(); k += 2) {
    const Token& name = statement[k];
    if (name.quoted || name.text.size() < 2 || name.text[0] != '-') {
      return Error::New(Sprintf("A positional parameter cannot be found that accepts argument '%s'.", name.text));
    }
    auto canonical = Choose(std::string_view(name.text).substr(1), *allowed);
    if (!canonical) {
      return Error::New(Sprintf("A parameter cannot be found that matches parameter name '%s'.", name.text.substr(1)));
    }
    if (k + 1 >= statement.size()) {
      return Error::New(Sprintf("Missing an argument for parameter '%s'.", *canonical));
    }
    // Looks up the canonical name, so -displayname and -DisplayName in one statement count as a
    // duplicate.
    if (call.Param(*canonical)) {
      return Error::New(
          Sprintf("Cannot bind parameter because parameter '%s' is specified more than once.", *canonical));
    }
    call.params.emplace_back(*canonical, statement[k + 1].text);
  }
  return call;
}

// The rule a New-NetFirewallRule call describes, or the error Windows gives for its values.
Result<FirewallRule> RuleOf(const Call& call) {
  FirewallRule rule;
  rule.displayName = call.Param("DisplayName").value_or("");
  struct Choice {
    std::string_view param;
    std::string* field;
    std::vector<std::string_view> choices;
  };
  // Each entry ties a parameter to the field it fills. A parameter that was not given is skipped,
  // and its field keeps the default from FirewallRule.
  const Choice choices[] = {{"Direction", &rule.direction, {"Inbound", "Outbound"}},
                            {"Profile", &rule.profile, {"Any", "Domain", "Private", "Public"}},
                            {"Action", &rule.action, {"Allow", "Block"}},
                            {"Protocol", &rule.protocol, {"TCP", "UDP", "Any"}}};
  for (const Choice& choice : choices) {
    if (auto value = call.Param(choice.param)) {
      auto chosen = Choose(*value, choice.choices);
      if (!chosen) {
        return Error::New(Sprintf("Cannot validate argument on parameter '%s'. The argument \"%s\" does not belong "
                                  "to the set of allowed values.",
                                  choice.param, *value));
      }
      *choice.field = *chosen;
    }
  }
  if (auto port = call.Param("LocalPort")) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be a number in range: "9091x" stops early, "70000" parses but is too
    // large, and a number beyond int sets ec.
    if (ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535) {
      return Error::New(Sprintf("The port %q is not valid: ports are numbers from 1 to 65535.", *port));
    }
    rule.localPort = value;
  }
  // Protocol defaults to "Any", so -LocalPort without -Protocol fails here. The test needs both
  // fields filled in, so it has to follow the assignments above.
  if (rule.localPort && rule.protocol != "TCP" && rule.protocol != "UDP") {
    return Error::New("The port can only be set with -Protocol TCP or UDP.");
  }
  return rule;
}

void PrintRule(std::string& out, const FirewallRule& r, std::string_view id) {
  out += Sprintf(
      "\nName                  : %s\nDisplayName           : %s\nEnabled               : True\n"
      "Profile               : %s\nDirection             : %s\nAction                : %s\n"
      "LocalPort             : %s\nProtocol              : %s\n",
      id, r.displayName, r.profile, r.direction, r.action,
      r.localPort ? std::to_string(*r.localPort) : std::string("Any"), r.protocol);
}

}  // namespace

Result<os::ProcessResult> PowershellStandIn::Run(const Context& ctx, const std::string& absPath,
                                                 const std::vector<std::string>& args) {
  std::string script;
  // The first two arguments are the switches, so {"-NoProfile", "-NonInteractive", "a", "b"} gives
  // the script "a b". With fewer than three arguments it stays empty.
  for (size_t i = 2; i < args.size(); ++i) {
    if (i > 2) {
      script += ' ';
    }
    script += args[i];
  }
  {
    // The enclosing block releases the lock before the wait below. Holding mu_ there would block
    // the getters and setters until the context ends.
    std::lock_guard lock(mu_);
    invocations_.push_back({absPath, args});
    // A failed start is returned as an error, whereas wrong switches give a process result with
    // exit code 1, because the program did start.
    if (absPath != kPowershellPath || absent_) {
      return Error::Make<os::PathError>("fork/exec", absPath, ENOENT);
    }
    if (args.size() < 2 || args[0] != "-NoProfile" || args[1] != "-NonInteractive") {
      return os::ProcessResult{1, "", "the stand-in expects -NoProfile -NonInteractive before the script\n"};
    }
    scripts_.push_back(script);
    // A hanging run is recorded in scripts_ but takes no canned answer, so the queue keeps it for
    // the next run that does not hang.
    if (!hang_) {
      if (!scripted_.empty()) {
        const ScriptedRun run = scripted_.front();
        scripted_.erase(scripted_.begin());
        return os::ProcessResult{run.exitCode, run.standardOutput, run.standardError};
      }
      const ScriptedRun run = script == kComputerInfoScript ? ComputerInfo() : Interpret(script);
      return os::ProcessResult{run.exitCode, run.standardOutput, run.standardError};
    }
  }
  ctx.Wait();
  return *ctx.Err();
}

ScriptedRun PowershellStandIn::Interpret(const std::string& script) {
  // Statements that succeeded keep their effect on rules_ when a later one fails, and exitCode
  // stays 1 after a failure even if later statements succeed.
  ScriptedRun run;
  auto parsed = Parse(script);
  if (!parsed) {
    run.exitCode = 1;
    run.standardError = parsed.error().Message() + "\n";
    return run;
  }
  for (const Statement& statement : *parsed) {
    auto call = Bind(statement);
    if (!call) {
      run.exitCode = 1;
      run.standardError += statement.front().text + " : " + call.error().Message() + "\n";
      continue;  // PowerShell reports the error and goes on with the next statement
    }
    auto ran = Apply(*call, run.standardOutput);
    if (!ran) {
      run.exitCode = 1;
      run.standardError += call->cmdlet + " : " + ran.error().Message() + "\n";
      // Covers failures from Apply only. A statement that Bind refused has no Call to read an
      // ErrorAction from, so the script goes on after it.
      if (stdx::ascii::EqualsIgnoreCase(call->Param("ErrorAction").value_or(""), "Stop")) {
        break;  // a terminating error ends the script
      }
    }
  }
  return run;
}

ScriptedRun PowershellStandIn::ComputerInfo() {
  // Counted before anything can fail, so a run that finds no readable file still uses up a line.
  const size_t run = computerInfoRuns_++;
  auto fail = [](const std::string& why) {
    return ScriptedRun{1, "", "Get-ComputerInfo : the simulated host has no computer information: " + why + "\r\n"};
  };
  auto root = os::SimulationRoot(os::ProcessEnv());
  if (!root) {
    return fail(root.error().Message());
  }
  auto text = os::ReadFile(*root + "/windows/computer-info");
  if (!text) {
    return fail(text.error().Message());
  }
  std::vector<std::string> lines;
  // A final line feed adds no extra line, since rest is empty by then. A blank line in the middle
  // is kept and uses up one run.
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.empty()) {
    return fail("the file is empty");
  }
  // With two lines, runs 0, 1 and 2 pick indexes 0, 1 and 1. The test for an empty list above
  // keeps size() - 1 from wrapping around.
  const std::string& line = lines[std::min(run, lines.size() - 1)];
  if (line == "none") {
    return ScriptedRun{};
  }
  if (line.starts_with("exit ")) {
    int code = 1;
    // from_chars leaves code alone when it finds no number, so "exit x" gives status 1.
    std::from_chars(line.data() + 5, line.data() + line.size(), code);
    return ScriptedRun{code, "", "Get-ComputerInfo : the simulated host refused the command\r\n"};
  }
  // Each value stands under its column, padded as PowerShell pads a table.
  static constexpr std::string_view kHeaders[] = {"WindowsVersion", "OsBuildNumber", "OsHardwareAbstractionLayer"};
  std::string header;
  std::string rule;
  for (std::string_view h : kHeaders) {
    header += std::string(h) + " ";
    rule += std::string(h.size(), '-') + " ";
  }
  std::string row;
  size_t column = 0;
  for (std::string_view rest = line; !rest.empty();) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    std::string cell(value);
    // "10" under WindowsVersion is padded to 14 characters, then gets the separating blank. Longer
    // values are not cut, and the last column is not padded. The test on column also keeps the
    // index into kHeaders in range when a line holds extra values.
    if (column + 1 < std::size(kHeaders) && cell.size() < kHeaders[column].size()) {
      cell.resize(kHeaders[column].size(), ' ');
    }
    row += cell + " ";
    ++column;
  }
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') {
      s.pop_back();
    }
    return s;
  };
  return ScriptedRun{0, "\r\n" + trim(header) + "\r\n" + trim(rule) + "\r\n" + trim(row) + "\r\n\r\n\r\n", ""};
}

Result<void> PowershellStandIn::Apply(const Call& call, std::string& out) {
  bool silent = false;
  if (auto action = call.Param("ErrorAction")) {
    // Checked before any cmdlet acts, so a bad ErrorAction leaves rules_ unchanged.
    auto chosen = Choose(*action, {"SilentlyContinue", "Ignore", "Continue", "Stop"});
    if (!chosen) {
      return Error::New(Sprintf("Cannot bind parameter 'ErrorAction'. Cannot convert value \"%s\".", *action));
    }
    // Silences only the case of no matching rule; values that RuleOf refuses are reported whatever
    // the action.
    silent = *chosen == "SilentlyContinue" || *chosen == "Ignore";
  }
  const auto displayName = call.Param("DisplayName");
  if (!displayName && call.key != "get-netfirewallrule") {
    return Error::New("The stand-in requires -DisplayName.");  // Windows would act on every rule
  }
  auto matches = [&](const FirewallRule& r) { return !displayName || stdx::ascii::EqualsIgnoreCase(r.displayName, *displayName); };
  auto notFound = [&]() -> Result<void> {
    if (silent) {
      return Ok();
    }
    return Error::New(Sprintf("No MSFT_NetFirewallRule objects found with property 'DisplayName' equal to '%s'.  "
                              "Verify the value of the property and retry.",
                              displayName.value_or("")));
  };
  if (call.key == "remove-netfirewallrule") {
    return std::erase_if(rules_, matches) == 0 ? notFound() : Ok();
  }
  if (call.key == "get-netfirewallrule") {
    bool any = false;
    for (size_t n = 0; n < rules_.size(); ++n) {
      if (matches(rules_[n])) {
        PrintRule(out, rules_[n], Sprintf("{rule-%d}", n + 1));
        any = true;
      }
    }
    return any ? Ok() : notFound();
  }
  // Only New-NetFirewallRule gets this far, since Bind refuses cmdlets that ParametersOf does not
  // list. RuleOf comes first so that a refused value adds no rule.
  NEROVA_TRY(const FirewallRule rule, RuleOf(call));
  rules_.push_back(rule);
  PrintRule(out, rule, Sprintf("{rule-%d}", nextRuleId_++));
  return Ok();
}

std::vector<Invocation> PowershellStandIn::Invocations() const {
  // The copy is made under the lock, so the caller can read it while other threads call Run.
  std::lock_guard lock(mu_);
  return invocations_;
}

std::vector<std::string> PowershellStandIn::Scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}

std::vector<FirewallRule> PowershellStandIn::FirewallRules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

void PowershellStandIn::AddRuleForTest(FirewallRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void PowershellStandIn::SetAbsentForTest(bool absent) {
  std::lock_guard lock(mu_);
  absent_ = absent;
}

void PowershellStandIn::ScriptNextRunForTest(ScriptedRun run) {
  std::lock_guard lock(mu_);
  // Answers queue up in call order. A run that reaches the queue takes one, ahead of both the
  // computer information and the interpreter.
  scripted_.push_back(std::move(run));
}

void PowershellStandIn::SetHangForTest(bool hang) {
  std::lock_guard lock(mu_);
  // Read once per run, so clearing it does not release a run that is already waiting on its
  // context.
  hang_ = hang;
}

}  // namespace nerova::platform::windows
