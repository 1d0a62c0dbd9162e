/*
 * Hands out the release name, build time and source revision as fixed texts, and joins them into
 * the three lines that PrintVersion writes to standard output.
 */
#include "pkg/buildinfo/buildinfo.h"

#include <unistd.h>

#include "pkg/buildinfo/values.inc"

namespace nerova::pkg::buildinfo {

std::string_view Version() { return NEROVA_BUILD_VERSION; }
std::string_view BuildDate() { return NEROVA_BUILD_DATE; }
std::string_view GitRevision() { return NEROVA_BUILD_REVISION; }

std::string VersionText() {
  std::string text;
  auto line = [&](std::string_view label, std::string_view value) {
    text += label;
    text += ' ';
    text += value;
    text += '\n';
  };
  line("Version:     ", Version());
  line("Build date:  ", BuildDate());
  line("Git commit:  ", GitRevision());
  return text;
}

void PrintVersion() {
  const std::string text = VersionText();
  size_t written = 0;
  // write may take just part of the text, so the loop goes on behind the bytes already taken; an
  // error or a zero result ends it quietly.
  while (written < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) {
      return;
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace nerova::pkg::buildinfo
