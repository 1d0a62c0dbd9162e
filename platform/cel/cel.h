#pragma once
// platform/cel/cel.h: the rule expressions of resource definition schemas.
//
//   Program   one compiled rule: parsed, checked against the schema node it sits on
//   Compile   a rule text to its program; anything outside the language below is refused
//   Outcome   what one evaluation gave: true, false, a runtime error, or the cost limit hit
//
//   NEROVA_TRY(Program rule, Compile("!has(self.cidr) || isCIDR(self.cidr)", specSchema));
//   Outcome out = rule.Evaluate(spec, nullptr, 1'000'000);
//   if (out.error) { ... }  else if (!out.passed) { ... }
//
// The language is the part of the common expression language that our rules use:
//   literals     true, false, decimal integers, quoted texts ('..' or ".." with \\ \' \" \n \t
//                \r escapes), lists [a, b]
//   variables    self (the value of the schema node) and oldSelf (its stored value on an update)
//   operators    a.f  has(a.f)  == != < <= > >=  in  && || !  c ? a : b  + (integers, texts)
//                - (integers)
//   macros       list.all(x, p)  list.exists(x, p) (over a map: its keys)
//   functions    size() int() type(), with the type names int, string, bool, list, map
//                text.contains startsWith endsWith matches (RE2) indexOf lastIndexOf substring
//                isIP ip() ip.family()  isCIDR cidr() cidr.ip() masked() prefixLength()
//                containsIP() containsCIDR()
// Texts index and count by code point. Integer arithmetic that overflows is a runtime error.
// The address functions take IPv4 and IPv6 texts without zones, leading zeros or IPv4-mapped
// IPv6 forms.
//
// Cost: every evaluated node costs one unit; work on texts adds one unit per ten characters
// (rounded up) of each text it reads, and work on lists one unit per element it visits. An
// evaluation stops as soon as its cost passes its limit.
//
// A Program is read only after compilation, so one may be evaluated on any number of threads.

#include "lib/std/errors/errors.h"
#include "platform/crd/schema.h"
#include "platform/crd/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::cel {

namespace internal {
struct Node;
}

/// The result of one evaluation.
struct Outcome {
  /// The rule held. False when it did not, and on any error.
  bool passed = false;
  /// A runtime error (a missing field, a bad address text, a result that is not a boolean,
  /// the cost limit); none when the rule ran to a boolean.
  std::optional<std::string> error{};
  /// The error is the cost limit being passed.
  bool costExceeded = false;
  /// Units spent, at most one node past the limit.
  int64_t cost = 0;
};

/// The message of an evaluation stopped by its cost limit.
inline constexpr std::string_view kCostLimitMessage = "operation cancelled: actual cost limit exceeded";

struct CompileOptions {
  /// The schema node is an object's root: self.metadata offers the name and generateName the
  /// API server keeps, whatever the node's schema says of metadata.
  bool resourceRoot = false;
};

class Program {
 public:
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();

  /// Whether the rule reads oldSelf, and so only runs on an update.
  bool UsesOldSelf() const { return usesOldSelf_; }
  const std::string& Text() const { return text_; }

  /// Evaluates with self bound to self and oldSelf to previous (null when there is none; a
  /// rule that reads it then gives a runtime error). Stops once the cost passes limit.
  Outcome Evaluate(const crd::Value& self, const crd::Value* previous, int64_t limit) const;

 private:
  friend Result<Program> Compile(std::string_view, const crd::Schema*, CompileOptions);
  Program() = default;

  std::string text_;
  std::unique_ptr<internal::Node> root_;
  int slots_ = 0;
  bool usesOldSelf_ = false;
};

/// Parses and checks text against schema, the node the rule sits on (null: self of any type).
/// Refuses, naming the place in the text, syntax errors, anything outside the language above,
/// unknown fields of typed objects, calls whose argument types cannot fit, and rules whose
/// result cannot be a boolean.
Result<Program> Compile(std::string_view text, const crd::Schema* schema, CompileOptions options = {});

}  // namespace nerova::platform::cel
