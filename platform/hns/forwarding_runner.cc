/*
 * Intercepts one PowerShell command and carries it out on the host interfaces it was given. Run
 * rebuilds the script from its arguments, the parser accepts it only if every word fits, and a
 * script it rejects goes to the wrapped runner with its arguments unchanged.
 */
#include "platform/hns/forwarding_runner.h"

#include "lib/std/ascii/ascii.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace nerova::platform::hns {

namespace {

// The interface index of a forwarding command, or nothing for any other script.
std::optional<int32_t> ForwardingIndex(const std::string& script) {
  std::istringstream in(script);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  constexpr std::string_view kWant[] = {"Set-NetIPInterface", "-ifIndex", "", "-AddressFamily", "IPv4",
                                        "-Forwarding",        "Enabled"};
  if (words.size() != std::size(kWant)) {
    return std::nullopt;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    // Word 2 is the index, which has no fixed text and is parsed below.
    if (i != 2 && !stdx::ascii::EqualsIgnoreCase(words[i], kWant[i])) {
      return std::nullopt;
    }
  }
  int32_t index = 0;
  const std::string& digits = words[2];
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The whole word must be a number that fits: "12x" stops early and "99999999999" is out of
  // range, so both count as another script.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

Result<os::ProcessResult> SimulatedForwardingRunner::Run(const Context& ctx, const std::string& absPath,
                                                         const std::vector<std::string>& args) {
  std::string script;
  for (size_t i = 0; i < args.size(); ++i) {
    // These switches are dropped only in the first two positions; later on they stay in the script
    // and prevent a match.
    if (i < 2 && (args[i] == "-NoProfile" || args[i] == "-NonInteractive")) {
      continue;
    }
    script += (script.empty() ? "" : " ") + args[i];
  }
  const std::optional<int32_t> index = ForwardingIndex(script);
  if (!index) {
    return next_.Run(ctx, absPath, args);
  }
  auto enabled = host_.EnableForwarding(*index);
  if (!enabled) {
    // The failure becomes exit code 1 with text on standard error, not an Error, so callers handle
    // it like a real cmdlet's.
    return os::ProcessResult{1, "", "Set-NetIPInterface : " + enabled.error().Message() + "\r\n"};
  }
  return os::ProcessResult{0, "", ""};
}

}  // namespace nerova::platform::hns
