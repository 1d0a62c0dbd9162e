// platform/validator/builtin_rules.cc: oneof, the four comparisons, unique and ip.

#include "platform/validator/builtin_rules_internal.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/utf8.h"
#include "lib/std/inet/inet.h"
#include "platform/validator/validator.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nerova::platform::validator::internal {
namespace {

// Wide enough for every int64 and uint64 value and parameter, so nothing wraps.
using Wide = __int128;

// Implements each built-in rule as a function from a FieldLevel to a bool, which
// RegisterBuiltinRules attaches to a Validator under its tag name. A value that breaks a rule
// gives false, while a parameter that cannot be read or a field type the rule does not support
// throws a Panic through BadParameter or BadField. The comparisons bring integers, string lengths
// and container sizes to one Wide number and share Holds with the floating-point path.
[[noreturn]] void BadParameter(const FieldLevel& field, std::string_view rule) {
  throw Panic(fmt::format("Bad parameter '{}' of rule '{}' on field '{}'", field.Param(), rule, field.FieldName()));
}

// Being noreturn, it can end a switch branch in Compare or OneOf with no break after it.
[[noreturn]] void BadField(const FieldLevel& field, std::string_view rule) {
  throw Panic(fmt::format("Bad field type for rule '{}' on field '{}'", rule, field.FieldName()));
}

// An optionally signed decimal integer; nothing for anything else or beyond 38 digits.
std::optional<Wide> ParseWide(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // 38 digits always fit, since the largest signed 128-bit value is about 1.7 * 10^38, while 39
  // might not. Leading zeros count towards the limit, and a lone sign leaves an empty text, which
  // is refused.
  if (text.empty() || text.size() > 38) {
    return std::nullopt;
  }
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The whole text must be consumed, so "0.5x" gives nothing. from_chars ignores the locale and
// takes neither leading blanks nor a plus sign, unlike ParseWide.
std::optional<double> ParseDouble(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

enum class Op { kGt, kGte, kLt, kLte };

// With a NaN on either side, all four comparisons are false, so a NaN field fails whichever rule
// is used.
template <class N>
bool Holds(Op op, N value, N bound) {
  switch (op) {
    case Op::kGt:
      return value > bound;
    case Op::kGte:
      return value >= bound;
    case Op::kLt:
      return value < bound;
    case Op::kLte:
      return value <= bound;
  }
  return false;
}

// What gets compared depends on the kind: the number itself, a string's length or a container's
// element count. Only a float field may have a fractional bound; gt=0.5 on an integer or a string
// is a bad parameter.
bool Compare(const FieldLevel& field, Op op, std::string_view rule) {
  const Value value = field.Field();
  Wide size = 0;
  switch (value.Kind()) {
    case Kind::kFloat: {
      const std::optional<double> bound = ParseDouble(field.Param());
      if (!bound) {
        BadParameter(field, rule);
      }
      return Holds(op, value.Float(), *bound);
    }
    case Kind::kInt:
      size = value.Int();
      break;
    case Kind::kUint:
      size = value.Uint();
      break;
    case Kind::kString:
      // Length is counted in characters, not bytes: three two-byte letters count as 3 and satisfy
      // lte=3.
      size = static_cast<Wide>(stdx::gofmt::RuneCount(value.String()));
      break;
    case Kind::kList:
    case Kind::kMap:
      size = static_cast<Wide>(value.Len());
      break;
    case Kind::kBool:
    case Kind::kReference:
    case Kind::kRecord:
      BadField(field, rule);
  }
  const std::optional<Wide> bound = ParseWide(field.Param());
  if (!bound) {
    BadParameter(field, rule);
  }
  return Holds(op, size, *bound);
}

// Words are read only until one matches, so with the parameter "1 x" an integer 1 passes, while 2
// goes on to x and throws. The type is checked per word too, so a parameter without words gives
// false for every kind.
bool OneOf(const FieldLevel& field) {
  const Value value = field.Field();
  const std::string_view words = field.Param();
  for (size_t start = 0; start < words.size();) {
    // Without a further blank, find gives npos and min cuts it to the end. For "a b" blank is 1,
    // then 3, and start becomes 4, which ends the loop.
    const size_t blank = std::min(words.find(' ', start), words.size());
    const std::string_view word = words.substr(start, blank - start);
    start = blank + 1;
    if (word.empty()) {
      continue;
    }
    switch (value.Kind()) {
      case Kind::kString:
        if (value.String() == word) {
          return true;
        }
        break;
      case Kind::kInt:
      case Kind::kUint: {
        const std::optional<Wide> number = ParseWide(word);
        if (!number) {
          BadParameter(field, "oneof");
        }
        // Widening first keeps the signs apart: an int64 of -1 never equals the largest uint64.
        const Wide v = value.Kind() == Kind::kInt ? Wide{value.Int()} : Wide{value.Uint()};
        if (v == *number) {
          return true;
        }
        break;
      }
      case Kind::kBool:
      case Kind::kFloat:
      case Kind::kReference:
      case Kind::kList:
      case Kind::kMap:
      case Kind::kRecord:
        BadField(field, "oneof");
    }
  }
  return false;
}

// Stops at the first key already in the set. With string_view keys the set holds no text of its
// own, so the strings behind the elements must outlive the loop.
template <class Key, class Get>
bool DistinctBy(const std::vector<Value>& elements, Get get) {
  absl::flat_hash_set<Key> seen;
  seen.reserve(elements.size());
  for (const Value& e : elements) {
    if (!seen.insert(get(e)).second) {
      return false;
    }
  }
  return true;
}

// For a map only the values are compared; the keys, distinct anyway, are ignored.
bool Unique(const FieldLevel& field) {
  const Value value = field.Field();
  std::vector<Value> elements;
  if (value.Kind() == Kind::kList) {
    elements.reserve(value.Len());
    for (size_t i = 0; i < value.Len(); ++i) {
      elements.push_back(value.Index(i));
    }
  } else if (value.Kind() == Kind::kMap) {
    value.ForEachEntry([&](std::string_view, const Value& v) { elements.push_back(v); });
  } else {
    BadField(field, "unique");
  }
  // This also keeps front() below from being called on an empty vector.
  if (elements.size() < 2) {
    return true;
  }
  // The first element's kind picks the getter for all of them, which relies on a list or map
  // holding one kind throughout.
  switch (elements.front().Kind()) {
    case Kind::kString:
      return DistinctBy<std::string_view>(elements, [](const Value& v) { return v.String(); });
    case Kind::kInt:
      return DistinctBy<int64_t>(elements, [](const Value& v) { return v.Int(); });
    case Kind::kUint:
      return DistinctBy<uint64_t>(elements, [](const Value& v) { return v.Uint(); });
    case Kind::kBool:
      return DistinctBy<bool>(elements, [](const Value& v) { return v.Bool(); });
    case Kind::kFloat:
    case Kind::kReference:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kRecord:
      break;
  }
  // The remaining kinds are compared pair by pair with Equal, so the cost grows with the square of
  // the size: 4 elements take up to 6 comparisons.
  for (size_t i = 0; i < elements.size(); ++i) {
    for (size_t j = i + 1; j < elements.size(); ++j) {
      if (Equal(elements[i], elements[j])) {
        return false;
      }
    }
  }
  return true;
}

// Unlike the other rules, a field that is not a string simply fails here instead of throwing.
bool IsIP(const FieldLevel& field) {
  const Value value = field.Field();
  return value.Kind() == Kind::kString && stdx::inet::ParseAddress(value.String()).has_value();
}

}  // namespace

void RegisterBuiltinRules(Validator& validator) {
  // The caller gets no result back, so a refused registration becomes a Panic instead of leaving a
  // validator that lacks a rule.
  const auto must = [](Result<void> registered) {
    if (!registered) {
      throw Panic(registered.error().Message());
    }
  };
  must(validator.RegisterTagRule("oneof", OneOf));
  must(validator.RegisterTagRule("gt", [](const FieldLevel& f) { return Compare(f, Op::kGt, "gt"); }));
  must(validator.RegisterTagRule("gte", [](const FieldLevel& f) { return Compare(f, Op::kGte, "gte"); }));
  must(validator.RegisterTagRule("lt", [](const FieldLevel& f) { return Compare(f, Op::kLt, "lt"); }));
  must(validator.RegisterTagRule("lte", [](const FieldLevel& f) { return Compare(f, Op::kLte, "lte"); }));
  must(validator.RegisterTagRule("unique", Unique));
  must(validator.RegisterTagRule("ip", IsIP));
}

}  // namespace nerova::platform::validator::internal
