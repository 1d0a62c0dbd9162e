#pragma once
// platform/validator/tags_internal.h: the parsed form of validation tags and the process-wide
// numbering of rule names. Included only by platform/validator/*.cc and the folder's tests.

#include "platform/validator/type_info.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::validator::internal {

/// A rule name's number, the same in every validator instance for the life of the process.
using RuleId = uint32_t;

/// The numbers of the tags the walk interprets itself.
inline constexpr RuleId kOmitEmptyRule = 0;
inline constexpr RuleId kRequiredRule = 1;

/// The number of name, given out on first sight (thread-safe).
RuleId InternRule(std::string_view name);

/// One rule of a tag: "oneof=Enabled Disabled" is name "oneof", param "Enabled Disabled".
struct TagStep {
  RuleId id = 0;
  std::string name;
  std::string param;
  /// The rule as written, with its parameter.
  std::string tag;
};

/// A field's tags: the rules for the field, and after "dive" those for each element.
struct TagChain {
  std::vector<TagStep> steps;
  /// Present when the tags say dive: the chain applied to every list element or map value.
  std::unique_ptr<TagChain> dive;
  /// "-": the field is not validated at all.
  bool skip = false;
  /// "structonly": a record's fields are not walked, only its struct rule runs.
  bool structOnly = false;
  /// "nostructlevel": neither a record's fields nor its struct rule.
  bool noStructLevel = false;
};

/// Parses tag text: rules separated by ",", each optionally "=param"; empty pieces are skipped.
std::unique_ptr<TagChain> ParseTagChain(std::string_view tags);

}  // namespace nerova::platform::validator::internal
