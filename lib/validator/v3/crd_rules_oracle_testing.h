/*
 * Judges one object in three ways and requires the same answer from each: the hand-written check
 * tables, the schema registry that runs the rule expressions, and Validate. Compare decodes the
 * object, gives Validate and the registry a copy each, and hands the copy defaulted by the
 * registry to the caller's oracle, which collects verdicts through Failed. RuleMessages supplies
 * the texts by which findings unrelated to rule expressions are filtered out of all three answers.
 * The fixture switches CRD validation on for the length of a test, so comparisons have to run
 * inside a RuleOracle test.
 */
#pragma once
// lib/validator/v3/crd_rules_oracle_testing.h: what the comparisons of the definitions' rule
// expressions with the landed check tables share (the folder's tests only).

#include "api/crd_check.h"
#include "lib/errors/errors.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "lib/validator/v3/crd_rules_testing.h"
#include "lib/validator/v3/validator.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"
#include "platform/validator/validator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace nerova::validator::v3::testing {

// (message, reason) pairs.
using Verdicts = std::set<std::pair<std::string, std::string>>;

// The messages of kind's rule expressions.
inline const std::set<std::string>& RuleMessages(std::string_view kind) {
  // Built on the first call and kept for the life of the process, so the returned references stay
  // valid. The transparent comparator lets find take the string_view without building a string.
  static const auto* const kMessages = [] {
    auto* messages = new std::map<std::string, std::set<std::string>, std::less<>>();
    auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
    EXPECT_TRUE(crds) << crds.error().Message();
    // If the definitions do not load, the failure is recorded above and the loop runs over an
    // empty list instead of reading a value that is not there.
    for (const platform::crd::CustomResourceDefinition& d : crds ? *crds : std::vector<platform::crd::CustomResourceDefinition>{}) {
      auto schema = platform::crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
      if (!schema) {
        continue;
      }
      // A null rule set leaves the kind out of the map, and the lookup below then answers with the
      // empty set.
      if (auto rules = platform::cel::RuleSet::Build(*schema)) {
        for (const platform::cel::RuleSet::Rule* rule : rules->All()) {
          (*messages)[d.names.kind].insert(rule->message);
        }
      }
    }
    return messages;
  }();
  static const std::set<std::string> kNone;
  const auto it = kMessages->find(kind);
  return it != kMessages->end() ? it->second : kNone;
}

// A check states what must hold, so a verdict is recorded when holds returns false.
template <class T>
void Failed(Verdicts& out, std::span<const api::CrdCheck<T>> checks, const T& record) {
  for (const api::CrdCheck<T>& check : checks) {
    if (!check.holds(record)) {
      out.insert({std::string(check.message), std::string(api::FieldErrorReasonText(check.reason))});
    }
  }
}

// Template deduction does not look through the conversion from array to span, so this overload
// deduces the length of a plain table and passes it on.
template <class T, size_t N>
void Failed(Verdicts& out, const api::CrdCheck<T> (&checks)[N], const T& record) {
  Failed(out, std::span<const api::CrdCheck<T>>(checks), record);
}

// The reason a finding's body names.
inline std::string ReasonOf(std::string_view body) {
  // The body is matched by the error type's text at its start. A body of another type comes back
  // whole, so it shows up in the comparison as a mismatch instead of being dropped.
  for (const platform::k8s::field::ErrorType type : {platform::k8s::field::ErrorType::kInvalid, platform::k8s::field::ErrorType::kForbidden, platform::k8s::field::ErrorType::kRequired}) {
    if (body.starts_with(platform::k8s::field::ErrorTypeText(type))) {
      return std::string(platform::k8s::field::ErrorTypeReason(type));
    }
  }
  return std::string(body);
}

class RuleOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switching off first gives each test the same change from off to on, whatever state it was
    // entered in.
    SetCRDValidationEnabled(false);
    SetCRDValidationEnabled(true);
  }
  // The switch outlives a test, so it is turned off again for whatever runs next in the process.
  // GoogleTest calls this after a failed assertion in the test body too.
  void TearDown() override { SetCRDValidationEnabled(false); }

  // Compares on c's object, decoded into T: the table's verdicts on the defaulted record, the
  // registry's findings on the record and the reasons Validate gives.
  template <class T>
  void Compare(const RuleCase& c, const std::function<Verdicts(const T&)>& oracle) {
    SCOPED_TRACE(fmt::format("{} ({})", c.name, c.kind));
    const internal::RecordCodec* codec = internal::CodecOf(c.kind);
    // A fatal assertion here returns from Compare only; the caller's loop goes on with its next
    // case.
    ASSERT_NE(codec, nullptr);
    T record;
    ASSERT_TRUE(codec->decode(c.json, &record));
    const std::set<std::string>& messages = RuleMessages(c.kind);

    // Validate takes the record by mutable reference, so it works on a copy and the registry below
    // starts from the record as decoded.
    T viaValidate = record;
    const Result<void> validated = Validate(viaValidate);
    std::set<std::string> validateMessages;
    if (!validated) {
      const auto* failure = errors::As<errors::ErrorValidation>(validated.error());
      ASSERT_NE(failure, nullptr) << validated.error().Message();
      for (const errors::ErroredField& f : failure->ErroredFields()) {
        // Fields refused for reasons other than a rule expression are ignored, so a case may also
        // break plain schema limits.
        if (messages.contains(f.reason)) {
          validateMessages.insert(f.reason);
        }
      }
    }

    static const internal::CRDSchemaRegistry kRegistry(internal::EmbeddedCRDSource());
    T viaRegistry = record;
    Verdicts registry;
    // The registry gets the record as an untyped pointer with its type beside it, and writes the
    // defaults into viaRegistry while validating.
    for (const internal::SchemaFinding& f : kRegistry.DefaultAndValidate(c.kind, &viaRegistry, platform::validator::TypeOf<T>())) {
      if (messages.contains(f.detail)) {
        registry.insert({f.detail, ReasonOf(f.body)});
      }
    }

    Verdicts table;
    // This has to follow the registry call: the oracle reads viaRegistry, which holds the defaults
    // only by then. Verdicts whose message no rule expression of the kind carries are left out, so
    // the comparison covers the checks that have a counterpart among the rules.
    for (auto& verdict : oracle(viaRegistry)) {
      if (messages.contains(verdict.first)) {
        table.insert(verdict);
      }
    }
    EXPECT_EQ(registry, table) << "the schema layer and the check tables";
    // Validate's fields are compared by message alone, so the pairs are reduced to their messages
    // first.
    std::set<std::string> tableMessages;
    for (const auto& [message, _] : table) {
      tableMessages.insert(message);
    }
    EXPECT_EQ(validateMessages, tableMessages) << "Validate and the check tables";
    // The expected findings guard against all three ways being wrong alike. Only their messages
    // count here, not their paths or types.
    std::set<std::string> wanted;
    for (const Finding& f : c.want) {
      wanted.insert(f.message);
    }
    EXPECT_EQ(tableMessages, wanted) << "the check tables and the expected findings";
  }
};

}  // namespace nerova::validator::v3::testing
