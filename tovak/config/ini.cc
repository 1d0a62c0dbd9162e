/*
 * Turns INI text into a list of sections in one pass, line by line. ParseIni keeps the section
 * being read in an OpenSection, whose Put appends a new key or replaces the value of a known one,
 * and each header starts a fresh one. The first bad line ends the run with its number, and the
 * sections read so far are dropped.
 */
#include "tovak/config/ini_internal.h"

#include "lib/std/gofmt/quote.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <map>

namespace nerova::tovak::config::internal {
namespace {

namespace gofmt = stdx::gofmt;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";


// value without a comment that a ";" after a blank starts.
std::string_view WithoutInlineComment(std::string_view value) {
  // Starts at 1 because the ";" needs a blank before it: "a=;x" keeps the value ";x", while "a=
  // ;x" leaves an empty one. A "#" does not count here, so "a=b # c" keeps "b # c".
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == ';' && absl::ascii_isblank(static_cast<unsigned char>(value[i - 1]))) {
      return value.substr(0, i);
    }
  }
  return value;
}

Error SyntaxError(size_t line, std::string_view reason) { return Error::New(fmt::format("line {}: {}", line, reason)); }

// The section being read, with the position of each of its keys.
struct OpenSection {
  IniSection* section;
  std::map<std::string, size_t, std::less<>> positions = {};

  void Put(std::string_view name, std::string_view value) {
    const auto at = positions.find(name);
    if (at != positions.end()) {
      section->keys[at->second].second = std::string(value);
      return;
    }
    // The stored index stays right because keys only grows: a=1, b=2, a=3 ends as a=3, b=2.
    positions.emplace(std::string(name), section->keys.size());
    section->keys.emplace_back(std::string(name), std::string(value));
  }
};

}  // namespace

Result<std::vector<IniSection>> ParseIni(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<IniSection> sections(1);
  OpenSection open{.section = &sections.back()};
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without a newline, end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find('\0') != std::string_view::npos) {
      // A NUL byte would end the text early for readers that stop there; refuse it instead.
      return SyntaxError(lineNumber, "NUL byte");
    }
    line = gofmt::TrimSpace(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return SyntaxError(lineNumber, "section header without \"]\"");
      }
      const std::string_view rest = gofmt::TrimSpace(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return SyntaxError(lineNumber, "text after a section header");
      }
      sections.push_back(IniSection{.name = std::string(gofmt::TrimSpace(line.substr(1, close - 1))), .keys = {}});
      // push_back may move the sections, so the old pointer must be replaced before the next Put.
      // The empty positions keep a repeated header from merging with its earlier section.
      open = OpenSection{.section = &sections.back()};
      continue;
    }
    // The first of either mark splits the line, so "a:b=c" gives the name "a" and the value "b=c".
    const size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return SyntaxError(lineNumber, "expected a name, \"=\" and a value");
    }
    const std::string_view name = gofmt::TrimSpace(line.substr(0, separator));
    if (name.empty()) {
      return SyntaxError(lineNumber, "no name before the \"=\"");
    }
    const std::string_view value = gofmt::TrimSpace(WithoutInlineComment(line.substr(separator + 1)));
    open.Put(name, value);
  }
  return sections;
}

}  // namespace nerova::tovak::config::internal
