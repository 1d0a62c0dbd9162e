/*
 * Turns selector text into a flat token list in one left-to-right pass. AppendTokens skips blanks,
 * picks a branch by the next byte and cuts the matched bytes off its view of the text, until the
 * text is empty or a branch fails. The kind of the last token decides how a word is read: after a
 * label it must be an operator, elsewhere it is has(), all(), global() or a label. Values are
 * views into the input, so nothing is copied. The functions in internal do the cutting, and the
 * String functions print the result.
 */
#include "lib/selector/tokenizer.h"

#include "lib/selector/tokenizer_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"

#include <cstddef>

namespace nerova::selector {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum: entry 6 is "TokEq"
// because Kind::TokEq is 6.
constexpr std::string_view kKindNames[] = {
    "TokNone",   "TokLabel",    "TokStringLiteral", "TokLBrace",     "TokRBrace",   "TokComma",
    "TokEq",     "TokNe",       "TokIn",            "TokNot",        "TokNotIn",    "TokContains",
    "TokStartsWith", "TokEndsWith", "TokAll",       "TokHas",        "TokLParen",   "TokRParen",
    "TokAnd",    "TokOr",       "TokGlobal",        "TokEOF",
};

// Keyword forms that begin an operation; no blank may stand before the "(".
constexpr std::string_view kHasOpen = "has(";
constexpr std::string_view kAllOpen = "all(";
constexpr std::string_view kGlobalOpen = "global(";

// Empties the whole list, including tokens the caller had put there before the call.
Result<void> Fail(std::vector<Token>& tokens, Error error) {
  tokens.clear();
  return error;
}

// After a label, one of the operator words must follow.
bool CutOperatorWord(std::string_view& text, Kind& kind) {
  // The words are tried only as whole words, so "in" does not match the start of "instance". kind
  // is written only on a match.
  if (internal::CutPrefixCheckBreak(text, "contains")) {
    kind = Kind::TokContains;
  } else if (internal::CutMultiWordPrefixCheckBreak(text, {"starts", "with"})) {
    kind = Kind::TokStartsWith;
  } else if (internal::CutMultiWordPrefixCheckBreak(text, {"ends", "with"})) {
    kind = Kind::TokEndsWith;
  } else if (internal::CutMultiWordPrefixCheckBreak(text, {"not", "in"})) {
    kind = Kind::TokNotIn;
  } else if (internal::CutPrefixCheckBreak(text, "in")) {
    kind = Kind::TokIn;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string String(Kind kind) {
  const auto value = static_cast<int64_t>(kind);
  // Kind has a signed underlying type, so a cast value such as -1 must be caught as well before it
  // is used as an index.
  if (value >= 0 && value < static_cast<int64_t>(std::size(kKindNames))) {
    return std::string(kKindNames[value]);
  }
  return "Kind(" + std::to_string(value) + ")";
}

std::string Token::String() const {
  std::string out = selector::String(kind);
  out.push_back('(');
  out.append(stdx::gofmt::Excerpt(value));
  out.push_back(')');
  return out;
}

std::string TokensString(std::span<const Token> tokens) {
  std::string out = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    // The length is tested before a token is added, so the text may pass the limit by one whole
    // token. The blank is already in place, which gives "TokLabel(...) ... (4 tokens)]".
    if (out.size() > stdx::gofmt::kExcerptBytes) {
      out += "... (" + std::to_string(tokens.size()) + " tokens)";
      break;
    }
    out += tokens[i].String();
  }
  out.push_back(']');
  return out;
}

namespace internal {

Result<CutResult> CutIdentifier(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && IdentifierChar(text[n])) {
    ++n;
  }
  if (n == 0) {
    return Error::New("expected identifier");
  }
  // Tested on the complete run, so 513 identifier bytes are an error and are not split into a
  // label of 512 and another of 1.
  if (n > kMaxLabelLength) {
    return Error::New("label too long: " + stdx::gofmt::Excerpt(text.substr(0, n)));
  }
  return CutResult{text.substr(0, n), text.substr(n)};
}

bool CutPrefixCheckBreak(std::string_view& text, std::string_view word) {
  // The starts_with test must stay first: substr throws when its start lies past the end of the
  // text.
  if (!text.starts_with(word) || !IsWordBoundary(text.substr(word.size()))) {
    return false;
  }
  text.remove_prefix(word.size());
  return true;
}

bool CutMultiWordPrefixCheckBreak(std::string_view& text, std::initializer_list<std::string_view> words) {
  // Works on a copy, so a mismatch at a later word leaves the caller's text whole.
  std::string_view rest = text;
  for (std::string_view word : words) {
    if (!rest.starts_with(word)) {
      return false;
    }
    // The blanks are optional, so "notin" and "not in" both match. They are cut after the last
    // word too, so the boundary test sees the byte behind them: starts with "x" passes, while
    // starts with x does not.
    rest = TrimWhitespace(rest.substr(word.size()));
  }
  if (!IsWordBoundary(rest)) {
    return false;
  }
  text = rest;
  return true;
}

}  // namespace internal

bool ValidLabel(std::string_view text) {
  auto cut = internal::CutIdentifier(text);
  return cut && cut->rest.empty();
}

Result<void> AppendTokens(std::vector<Token>& tokens, std::string_view text) {
  for (;;) {
    const size_t startLength = text.size();
    text = internal::TrimWhitespace(text);
    if (text.empty()) {
      tokens.push_back({Kind::TokEOF, {}});
      return Ok();
    }
    // Read again on each pass; on the first one it may be a token the caller supplied.
    const Kind previous = tokens.empty() ? Kind::TokNone : tokens.back().kind;
    const char c = text.front();
    switch (c) {
      case '!':
        if (text.size() > 1 && text[1] == '=') {
          tokens.push_back({Kind::TokNe, {}});
          text.remove_prefix(2);
        } else {
          tokens.push_back({Kind::TokNot, {}});
          text.remove_prefix(1);
        }
        break;
      case '"':
      case '\'': {
        // Only the same quote character closes the string and there are no escapes, so "it's" in
        // double quotes is one literal. For 'ab' close is 3: the value is the 2 bytes from index
        // 1, and 4 bytes are removed.
        const size_t close = text.find(c, 1);
        if (close == std::string_view::npos) {
          return Fail(tokens, Error::New("unterminated string"));
        }
        tokens.push_back({Kind::TokStringLiteral, text.substr(1, close - 1)});
        text.remove_prefix(close + 1);
        break;
      }
      case '&':
      case '|':
      case '=': {
        if (text.size() < 2 || text[1] != c) {
          return Fail(tokens, Error::New(c == '&' ? "expected &&" : c == '|' ? "expected ||" : "expected =="));
        }
        tokens.push_back({c == '&' ? Kind::TokAnd : c == '|' ? Kind::TokOr : Kind::TokEq, {}});
        text.remove_prefix(2);
        break;
      }
      case '(':
        tokens.push_back({Kind::TokLParen, {}});
        text.remove_prefix(1);
        break;
      case ')':
        tokens.push_back({Kind::TokRParen, {}});
        text.remove_prefix(1);
        break;
      case '{':
        tokens.push_back({Kind::TokLBrace, {}});
        text.remove_prefix(1);
        break;
      case '}':
        tokens.push_back({Kind::TokRBrace, {}});
        text.remove_prefix(1);
        break;
      case ',':
        tokens.push_back({Kind::TokComma, {}});
        text.remove_prefix(1);
        break;
      default:
        // Only a label directly before forces an operator. In "a contains x" the word x follows
        // TokContains and becomes a label, and "in" at the start of a text is a label as well.
        if (previous == Kind::TokLabel) {
          Kind op = Kind::TokNone;
          if (!CutOperatorWord(text, op)) {
            // The message is built before Fail runs, while tokens.back() still exists.
            return Fail(tokens,
                        Error::New("expected operator after label " + stdx::gofmt::QuoteExcerpt(tokens.back().value)));
          }
          tokens.push_back({op, {}});
          break;
        }
        // The call forms must be tried before the plain label; otherwise "has(x)" would give a
        // label, a parenthesis, a label and a parenthesis, as "Has(x)" does.
        if (text.starts_with(kHasOpen)) {
          text = internal::TrimWhitespace(text.substr(kHasOpen.size()));
          auto cut = internal::CutIdentifier(text);
          if (!cut) {
            return Fail(tokens, std::move(cut).error());
          }
          text = internal::TrimWhitespace(cut->rest);
          if (text.empty() || text.front() != ')') {
            return Fail(tokens, Error::New("no closing ')' after has("));
          }
          tokens.push_back({Kind::TokHas, cut->identifier});
          text.remove_prefix(1);
          break;
        }
        if (text.starts_with(kAllOpen) || text.starts_with(kGlobalOpen)) {
          // Decided before text is cut, because the error message and the token kind still need it
          // once the keyword is gone.
          const bool all = text.starts_with(kAllOpen);
          text = internal::TrimWhitespace(text.substr(all ? kAllOpen.size() : kGlobalOpen.size()));
          if (text.empty() || text.front() != ')') {
            return Fail(tokens, Error::New(all ? "no closing ')' after all(" : "no closing ')' after global("));
          }
          tokens.push_back({all ? Kind::TokAll : Kind::TokGlobal, {}});
          text.remove_prefix(1);
          break;
        }
        {
          // Any byte that no case above handles also ends up here; the empty identifier run then
          // gives "expected identifier".
          auto cut = internal::CutIdentifier(text);
          if (!cut) {
            return Fail(tokens, std::move(cut).error());
          }
          tokens.push_back({Kind::TokLabel, cut->identifier});
          text = cut->rest;
        }
        break;
    }
    // A safety stop: every branch above consumes at least one byte.
    if (text.size() >= startLength) {
      return Fail(tokens, Error::New("infinite loop detected in tokenizer"));
    }
  }
}

}  // namespace nerova::selector
