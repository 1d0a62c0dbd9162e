#pragma once
// tovak/config/ini_internal.h: the INI reader behind LoadConfigFileData (load.h describes the
// dialect). Included only by tovak/config/*.cc and the folder's tests.

#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::config::internal {

/// One section as it stands in the text: its name ("" before the first header) and its keys in
/// the order of their first appearance, each with its last value.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};

/// The sections of text in file order, the unnamed one first (each header opens a section of
/// its own, even a name seen before), or the first syntax error as "line <n>: <reason>". The
/// text of the offending line is never part of the error.
Result<std::vector<IniSection>> ParseIni(std::string_view text);

}  // namespace nerova::tovak::config::internal
