#pragma once
// platform/gotemplate/template.h: text templates in the language of Go's text/template.
//
//   Template t("bird.cfg");
//   t.Funcs(funcs);                          // before Parse: names must be known to parse
//   if (auto r = t.Parse(source); !r) ...    // "template: bird.cfg:3: unexpected EOF"
//   Result<std::string> out = t.Execute(data);
//   t.Execute(out, data, {.maxOutputBytes = 1 << 20});   // a runaway template ends with an error
//
// The language: actions between "{{" and "}}" with "{{- " and " -}}" trimming white space;
// pipelines of commands joined by "|"; variables ($x := ..., $x = ..., $ for the data);
// .Field, method and map-key access; if / else if / else, range over lists and maps (keys
// in sorted order) with break and continue, with / else, define, template and block;
// comments {{/* ... */}}; the built-in functions and, call, html, index, slice, js, len,
// not, or, print, printf, println, urlquery, eq, ge, gt, le, lt and ne, with Go's rules
// for truth, comparison and formatting.
//
// Errors carry Go's texts: parse errors "template: NAME:LINE: why"; execution errors
// "template: NAME:LINE:COL: executing \"NAME\" at <node>: why", where a function's own
// error reads "error calling FN: its message". Unlike Go, whose stacks grow, nesting is
// bounded: 256 levels of parentheses and bodies per template ("max expression depth
// exceeded"), 256 nested {{template}} calls and 1000 bodies in all during one execution.
//
// A parsed Template is immutable during Execute, so several threads may execute it at once.

#include "lib/std/errors/errors.h"
#include "platform/gotemplate/value.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::gotemplate {

namespace internal {
struct Tree;
}  // namespace internal

/// An execution failure; its message is the full Go-style text. The error a function
/// returned, if any, is its cause.
class ExecError : public stdx::errors::ErrorInfo {
 public:
  ExecError(std::string templateName, std::string message, std::optional<Error> cause)
      : templateName_(std::move(templateName)), message_(std::move(message)) {
    if (cause) {
      cause_.push_back(std::move(*cause));
    }
  }
  /// The text given, in Go's words: "template: <file>:<line>:<col>: executing "<name>" at
  /// <<node>>: <problem>", "template: <name>: <problem>" before any node, or "template: no
  /// template "<name>" associated with template "<set>"".
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override { return cause_; }
  /// The template being executed when the failure happened.
  const std::string& TemplateName() const { return templateName_; }

 private:
  std::string templateName_;
  std::string message_;
  std::vector<Error> cause_;
};

/// Bounds on one execution.
struct ExecuteOptions {
  /// The most bytes one execution may write; 0: no bound. A template that would write more
  /// (a runaway loop or recursion) ends with an ExecError "... output exceeds N bytes", and
  /// out holds what was written before, within the bound.
  size_t maxOutputBytes = 0;
};

/// A set of named templates sharing one function map; the set is named after its main
/// template.
class Template {
 public:
  /// An empty set whose main template is called name.
  explicit Template(std::string name);

  /// Adds functions (replacing ones of the same name). Call before Parse: parsing refuses
  /// names that are neither built-ins nor in the map.
  Template& Funcs(FuncMap funcs);

  /// Parses text as the body of the main template; {{define}} and {{block}} add named
  /// templates. May be called again to add or replace definitions; a body of nothing but
  /// white space and definitions leaves an existing main body alone.
  Result<void> Parse(std::string_view text);

  /// Runs the main template with data as "." and "$", appending to out. On failure out
  /// holds what was written before it.
  Result<void> Execute(std::string& out, const Value& data, const ExecuteOptions& options = {}) const;
  /// The same, returning the text.
  Result<std::string> Execute(const Value& data, const ExecuteOptions& options = {}) const;
  /// Runs the template called name.
  Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                               const ExecuteOptions& options = {}) const;

  /// The main template's name.
  const std::string& Name() const { return name_; }
  /// Whether a template called name is defined.
  bool Defined(std::string_view name) const;
  /// The names of the defined templates, sorted.
  std::vector<std::string> DefinedNames() const;

 private:
  std::string name_;
  FuncMap funcs_;
  std::map<std::string, std::shared_ptr<const internal::Tree>, std::less<>> trees_;
};

}  // namespace nerova::platform::gotemplate
