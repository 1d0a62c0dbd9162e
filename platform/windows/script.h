#pragma once
// platform/windows/script.h: PowerShell command lines built from typed arguments.
//
//   auto cmd = Command("New-NetFirewallRule")
//                  .Text("DisplayName", name)     // -DisplayName 'name', quotes doubled
//                  .Word("Direction", "inbound")  // -Direction inbound, a constant word
//                  .Number("LocalPort", port)     // -LocalPort 9091
//                  .Build();                      // Result<std::string>
//
// Values that come from outside are only ever inserted as single-quoted literals, so no
// value can end the literal, start another command or expand a variable. Parameters that
// take wildcards (-DisplayName of the firewall cmdlets) still read "*", "?" and "[" in a
// literal as patterns.

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::windows {

/// text as a PowerShell single-quoted literal: 'text', with every single quotation mark
/// (the ASCII one and the typographic ones PowerShell also takes) doubled. Text holding a
/// control character or invalid UTF-8 is refused with an error that does not echo it.
Result<std::string> QuoteLiteral(std::string_view text);

/// One cmdlet call with named parameters, written in the order they were added.
class Command {
 public:
  /// cmdlet must be a constant Verb-Noun name (letters, digits, '-'); anything else panics.
  explicit Command(std::string_view cmdlet);

  /// -param 'value': value quoted by QuoteLiteral.
  Command& Text(std::string_view param, std::string_view value);
  /// -param 123.
  Command& Number(std::string_view param, int64_t value);
  /// -param word: word must be a constant of letters and digits; anything else panics.
  Command& Word(std::string_view param, std::string_view word);

  /// The command text, or the error of the first value QuoteLiteral refused. The error
  /// names the cmdlet and the parameter only, never a value.
  Result<std::string> Build() const;

 private:
  std::string cmdlet_;
  std::string text_;
  std::vector<Error> errors_;
};

/// The commands joined with ";" into one script.
std::string JoinScript(const std::vector<std::string>& commands);

}  // namespace nerova::platform::windows
