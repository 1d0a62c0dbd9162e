#pragma once
// lib/selector/tokenizer.h: the tokens of the label-selector language.
//
//   Kind          the kind of a token (TokLabel, TokEq, ...), printed by String(Kind).
//   Token         a kind and, for labels, string literals and has(), a value viewing the input.
//   AppendTokens  tokenizes one selector text into a caller's (reusable) list.
//   ValidLabel    whether a text is exactly one label name.
//
//   std::vector<selector::Token> tokens;
//   tokens.reserve(16);
//   if (selector::AppendTokens(tokens, "app == 'web'")) { ... }  // TokLabel(app) TokEq() ...
//
// The tokenizer works on single bytes and never decodes multi-byte characters. Only blanks
// (space and tab) separate tokens; any other byte outside the language is an error where a
// token is expected.

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::selector {

/// The kind of a token. Values outside the list print as "Kind(<n>)".
enum class Kind : int64_t {
  TokNone = 0,           // no token: the previous kind before the first token
  TokLabel = 1,          // a label name
  TokStringLiteral = 2,  // a quoted string
  TokLBrace = 3,         // {
  TokRBrace = 4,         // }
  TokComma = 5,          // ,
  TokEq = 6,             // ==
  TokNe = 7,             // !=
  TokIn = 8,             // in
  TokNot = 9,            // !
  TokNotIn = 10,         // not in
  TokContains = 11,      // contains
  TokStartsWith = 12,    // starts with
  TokEndsWith = 13,      // ends with
  TokAll = 14,           // all()
  TokHas = 15,           // has(<label>)
  TokLParen = 16,        // (
  TokRParen = 17,        // )
  TokAnd = 18,           // &&
  TokOr = 19,            // ||
  TokGlobal = 20,        // global()
  TokEOF = 21,           // end of input
};

/// The kind's name ("TokLabel"), or "Kind(<n>)" for a value outside the list.
std::string String(Kind kind);

/// One token. value is set only for TokLabel (the name), TokStringLiteral (the text between
/// the quotes) and TokHas (the name between the parentheses); it views the tokenized text and
/// is valid only as long as that text is.
struct Token {
  Kind kind = Kind::TokNone;
  std::string_view value;

  /// "<kind name>(<value>)", for example "TokLabel(app)" or "TokEOF()"; a long value is
  /// cut (stdx::gofmt::Excerpt).
  std::string String() const;

  friend bool operator==(const Token&, const Token&) = default;
};

/// "[" + each token's String separated by single blanks + "]"; once the text passes 128
/// bytes the remaining tokens are left out and "... (N tokens)", N counting all of them,
/// stands before the "]".
std::string TokensString(std::span<const Token> tokens);

/// Tokenizes text, appending to tokens (which may already hold tokens; the last of them counts
/// as the previous token). On success the list ends with exactly one TokEOF. On failure the
/// list is emptied (its capacity kept) and the error returned; the messages are fixed texts
/// such as "unterminated string" or "expected operator after label \"a\"".
Result<void> AppendTokens(std::vector<Token>& tokens, std::string_view text);

/// Whether text is one whole label name: 1 to 512 bytes of A-Z a-z 0-9 _ . / -.
bool ValidLabel(std::string_view text);

}  // namespace nerova::selector
