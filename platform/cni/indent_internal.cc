/*
 * Lays out JSON in one pass without parsing it: a flag tells string text from structure and a
 * depth counter sets the indent, so brackets must balance and white space outside strings would be
 * copied as it is.
 */
#include "platform/cni/indent_internal.h"

namespace nerova::platform::cni::internal {

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) {
      out += indent;
    }
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // An escape is copied together with the character after it, so the quote in \" does not end
      // the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty pair is copied whole and leaves depth alone, so no newline lands between its
        // brackets.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

Result<void> WriteAll(std::ostream& out, std::string_view text, std::string_view what) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    return Error::New("writing " + std::string(what) + ": write failed");
  }
  return Ok();
}

}  // namespace nerova::platform::cni::internal
