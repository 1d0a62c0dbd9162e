#pragma once
// tovak/config/keywords.h: the keywords that type a parameter in the configuration record's
// tags, each naming a parameter type and, for some, fixed settings.
//
//   NEROVA_TRY(ParamPtr p, NewParamForKeyword("hostname"));
//   p->SchemaDescription();   // String matching regex `^[a-zA-Z0-9_.-]+$`
//
// The keyword's arguments ("int(0:65535)", "file(must-exist)", "oneof(A,B)") are not read
// here: the table builder sets them on the object it gets (IntParam::ranges and the like).
// Patterns are compiled once per process; every "string" parameter shares one.

#include "tovak/config/param.h"

#include <span>
#include <string_view>

namespace nerova::tovak::config {

/// A fresh parameter of the keyword's type with the keyword's fixed settings, its metadata
/// empty; an error for a keyword that is not one of the 37 (compared exactly).
Result<ParamPtr> NewParamForKeyword(std::string_view keyword);

/// Every keyword, in the order of the table.
std::span<const std::string_view> Keywords();

}  // namespace nerova::tovak::config
