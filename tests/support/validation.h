#pragma once
// tests/support/validation.h: the fields of a validation failure as tests compare them.
//
//   EXPECT_EQ(tests::ValidationFindings(Validate(pool), tests::FindingForm::kNameReason),
//             (std::vector<std::string>{"CIDR (IP pool CIDR is not strictly masked)"}));

#include "lib/errors/errors.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tests {

enum class FindingForm {
  /// "name = 'value' (reason)", as the field prints itself.
  kNameValueReason,
  /// "name (reason)".
  kNameReason,
};

/// Every field of r's ErrorValidation in order, in the given form, leaving out those keep
/// refuses; none when r passes. Any other error is a test failure.
inline std::vector<std::string> ValidationFindings(const Result<void>& r, FindingForm form,
                                                   bool (*keep)(const errors::ErroredField&) = nullptr) {
  if (r) {
    return {};
  }
  const auto* validation = errors::As<errors::ErrorValidation>(r.error());
  if (validation == nullptr) {
    ADD_FAILURE() << "not an ErrorValidation: " << r.error().Message();
    return {};
  }
  std::vector<std::string> out;
  for (const errors::ErroredField& field : validation->ErroredFields()) {
    if (keep != nullptr && !keep(field)) {
      continue;
    }
    out.push_back(form == FindingForm::kNameReason ? field.name + " (" + field.reason + ")" : field.String());
  }
  return out;
}

}  // namespace nerova::tests
