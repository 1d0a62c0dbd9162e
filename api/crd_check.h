#pragma once
// api/crd_check.h: the checks that the resource definitions put on a kind's records, kept as
// data so that every validator applies the same conditions with the same reasons and messages.
//
//   FieldErrorReason   the Kubernetes field-error reason a failed check reports
//   CrdCheck<T>        a condition on one record
//   CrdTransitionCheck<T>  a condition on an update, given the stored and the new record
//
//   inline constexpr CrdCheck<PoolSpec> kPoolChecks[] = {
//       {"ipipMode and vxlanMode not both on", FieldErrorReason::kForbidden,
//        "ipipMode and vxlanMode cannot both be enabled",
//        [](const PoolSpec& s) { return s.ipipMode == "Never" || s.vxlanMode == "Never"; }},
//   };
//
// A check's predicate answers true when the record passes. Predicates are plain functions over
// the record: no state, no allocation of their own beyond what reading the record needs.

#include <span>
#include <string_view>
#include <vector>

namespace nerova::api {

/// The field-error reasons of the Kubernetes API that the resource definitions report.
enum class FieldErrorReason {
  kInvalid,    // "FieldValueInvalid"
  kForbidden,  // "FieldValueForbidden"
  kRequired,   // "FieldValueRequired"
};

/// The reason's wire text, as the API server writes it in a field error's "reason".
constexpr std::string_view FieldErrorReasonText(FieldErrorReason reason) {
  switch (reason) {
    case FieldErrorReason::kInvalid:
      return "FieldValueInvalid";
    case FieldErrorReason::kForbidden:
      return "FieldValueForbidden";
    case FieldErrorReason::kRequired:
      return "FieldValueRequired";
  }
  return "FieldValueInvalid";
}

/// One check of a resource definition on a record of type T.
template <class T>
struct CrdCheck {
  /// A short description of the condition, for test names and debugging.
  std::string_view condition;
  FieldErrorReason reason;
  /// The exact message reported when the check fails.
  std::string_view message;
  /// True when the record passes.
  bool (*holds)(const T&);
};

/// One check of a resource definition on an update: the stored record and the new one.
template <class T>
struct CrdTransitionCheck {
  std::string_view condition;
  FieldErrorReason reason;
  std::string_view message;
  /// True when changing `stored` into `updated` is allowed.
  bool (*holds)(const T& stored, const T& updated);
};

/// The messages of the checks that record fails, in table order; empty when it passes them all.
template <class T>
std::vector<std::string_view> FailedCheckMessages(std::span<const CrdCheck<T>> checks, const T& record) {
  std::vector<std::string_view> failed;
  for (const CrdCheck<T>& check : checks) {
    if (!check.holds(record)) {
      failed.push_back(check.message);
    }
  }
  return failed;
}

}  // namespace nerova::api
