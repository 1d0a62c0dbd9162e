/*
 * Supplies the functions templates can use from the start: logic, comparison, indexing, slicing,
 * escaping, printing, length and calls. MakeBuiltins ties each name to a body and a parameter
 * list, and Builtins builds that table once and shares it. The bodies read their first operands
 * without counting them, so whoever invokes an entry must first hold the arguments to its
 * parameter list, as Call does. PrepareArg does the type half of that check, and Index uses it for
 * map keys too. Failures travel back as errors in the Result.
 */
#include "platform/gotemplate/builtins_internal.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/gotemplate/format_internal.h"

#include <string>
#include <vector>

namespace nerova::platform::gotemplate::internal {

namespace gofmt = stdx::gofmt;

namespace {

// ---- Comparison ----

enum class BasicKind { kInvalid, kBool, kInt, kFloat, kString };

// Nil, lists, maps, functions and objects all fall under kInvalid; Equal then separates them
// further, while Less refuses them.
BasicKind Basic(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
      return BasicKind::kInt;
    case Kind::kFloat:
      return BasicKind::kFloat;
    case Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

const char kBadComparisonType[] = "invalid type for comparison";
const char kBadComparison[] = "incompatible types for comparison";

// Go's Type name of a non-basic value, for the comparison messages.
Value TypeText(const Value& v) { return Value(v.TypeName()); }

// Compares a with each of the others and stops at the first match, so operands after it are not
// checked: eq 1 1 "x" is true, while eq 1 "x" 1 fails on the string.
Result<bool> Equal(const Value& a, std::span<const Value> others) {
  if (others.empty()) {
    return Error::New("missing argument for comparison");
  }
  const BasicKind k1 = Basic(a);
  for (const Value& b : others) {
    const BasicKind k2 = Basic(b);
    bool truth = false;
    if (k1 != k2) {
      // Kinds that differ are an error unless one side is nil; nil is merely unequal to a basic
      // value, and the loop moves on to the next operand.
      if (!a.IsNil() && !b.IsNil()) {
        return Error::New(kBadComparison);
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = a.AsBool() == b.AsBool();
          break;
        case BasicKind::kInt:
          truth = a.AsInt() == b.AsInt();
          break;
        case BasicKind::kFloat:
          truth = a.AsFloat() == b.AsFloat();
          break;
        case BasicKind::kString:
          truth = a.AsString() == b.AsString();
          break;
        case BasicKind::kInvalid:
          // With no basic kind on either side, nil equals only nil. Settling this first keeps nil
          // out of the type comparison below.
          if (a.IsNil() || b.IsNil()) {
            truth = a.IsNil() == b.IsNil();
            break;
          }
          if (a.TypeName() != b.TypeName()) {
            const Value args[] = {a, TypeText(a), TypeText(b), b};
            return Error::New(Sprintf("non-comparable types %s: %v, %s: %v", args));
          }
          if (a.GetKind() == Kind::kObject) {
            // Objects are equal by identity: two separate objects with the same content are not.
            truth = a.ObjectPtr() == b.ObjectPtr();
            break;
          }
          const Value args[] = {b, TypeText(b)};
          return Error::New(Sprintf("non-comparable type %s: %v", args));
      }
    }
    if (truth) {
      return true;
    }
  }
  return false;
}

Result<bool> Less(const Value& a, const Value& b) {
  const BasicKind k1 = Basic(a);
  const BasicKind k2 = Basic(b);
  // A value without a basic kind is refused first; then differing kinds (bool against int
  // is "incompatible"); two bools have no order.
  if (k1 == BasicKind::kInvalid || k2 == BasicKind::kInvalid) {
    return Error::New(kBadComparisonType);
  }
  if (k1 != k2) {
    return Error::New(kBadComparison);
  }
  switch (k1) {
    case BasicKind::kBool:
      return Error::New(kBadComparisonType);
    case BasicKind::kInt:
      return a.AsInt() < b.AsInt();
    case BasicKind::kFloat:
      return a.AsFloat() < b.AsFloat();
    // Only strings are left here, as values without a basic kind were refused above.
    default:
      return a.AsString() < b.AsString();
  }
}

// An error or a true from Less is already the answer. Only a false goes on to Equal, which cannot
// fail at that point because Less has found both kinds basic and the same.
Result<bool> LessOrEqual(const Value& a, const Value& b) {
  auto lt = Less(a, b);
  if (!lt || *lt) {
    return lt;
  }
  return Equal(a, std::span<const Value>(&b, 1));
}

// ---- Indexing ----

// An index in [0, limit]. index then refuses limit itself with its own text, and slice
// takes it as the end.
Result<int64_t> IndexArg(const Value& index, size_t limit) {
  if (index.IsNil()) {
    return Error::New("cannot index slice/array with nil");
  }
  if (index.GetKind() != Kind::kInt) {
    return Error::New("cannot index slice/array with type " + index.TypeName());
  }
  const int64_t x = index.AsInt();
  // The sign is tested first, so the cast to unsigned sees no negative number.
  if (x < 0 || static_cast<uint64_t>(x) > limit) {
    return Error::New("index out of range: " + std::to_string(x));
  }
  return x;
}

// Go checks an index against the length only after the range test above, so an index
// equal to the length fails with the reflection package's text.
Result<size_t> ElementIndex(const Value& index, size_t length, const char* lengthError) {
  auto x = IndexArg(index, length);
  if (!x) {
    return x.error();
  }
  // For length 3, index 3 passes IndexArg and fails here with lengthError, while 4 has already
  // failed there with "index out of range: 4".
  if (static_cast<size_t>(*x) == length) {
    return Error::New(lengthError);
  }
  return static_cast<size_t>(*x);
}

// Applies the indexes from left to right, each to the result of the one before, so index x 1 2
// means x[1][2]. With no index at all, the item itself comes back.
Result<Value> Index(std::span<const Value> args) {
  Value item = args[0];
  if (item.IsNil()) {
    return Error::New("index of untyped nil");
  }
  for (const Value& index : args.subspan(1)) {
    switch (item.GetKind()) {
      // Reached when an earlier step produced nil, for example through a missing map key; a nil
      // first operand was refused above with its own text.
      case Kind::kNil:
        return Error::New("index of nil pointer");
      case Kind::kList: {
        auto x = ElementIndex(index, item.AsList().size(), "reflect: slice index out of range");
        if (!x) {
          return x.error();
        }
        // The element lives inside the list that item holds, so it is copied out before item is
        // overwritten.
        Value next = item.AsList()[*x];
        item = std::move(next);
        break;
      }
      case Kind::kString: {
        auto x = ElementIndex(index, item.AsString().size(), "reflect: string index out of range");
        if (!x) {
          return x.error();
        }
        // Yields the byte as a number, not a character. Going through unsigned char keeps bytes
        // from 0x80 up positive: 0xC3 gives 195.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.AsString()[*x])));
        break;
      }
      case Kind::kMap: {
        // Maps have string keys only, so an index of another type, or nil, is refused here, and
        // AsString below has a string to read.
        auto key = PrepareArg(index, Type::kString);
        if (!key) {
          return key.error();
        }
        const Map& map = item.AsMap();
        auto it = map.find(key->AsString());
        // A missing key is no error; it yields nil.
        Value next = it == map.end() ? Value() : it->second;
        item = std::move(next);
        break;
      }
      default:
        return Error::New("can't index item of type " + item.TypeName());
    }
  }
  return item;
}

// Takes up to three indexes and returns the part from the first up to, but not including, the
// second: slice "hello" 1 3 gives "el".
Result<Value> Slice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.IsNil()) {
    return Error::New("slice of untyped nil");
  }
  const auto indexes = args.subspan(1);
  if (indexes.size() > 3) {
    return Error::New("too many slice indexes: " + std::to_string(indexes.size()));
  }
  size_t length = 0;
  if (item.GetKind() == Kind::kString) {
    if (indexes.size() == 3) {
      return Error::New("cannot 3-index slice a string");
    }
    length = item.AsString().size();
  } else if (item.GetKind() == Kind::kList) {
    length = item.AsList().size();
  } else {
    return Error::New("can't slice item of type " + item.TypeName());
  }
  // Indexes left out keep these defaults, the whole item: start 0, with end and capacity at the
  // length.
  int64_t idx[3] = {0, static_cast<int64_t>(length), static_cast<int64_t>(length)};
  for (size_t i = 0; i < indexes.size(); ++i) {
    // The length itself is a valid bound here, so slice "abc" 3 gives an empty string rather than
    // an error.
    auto x = IndexArg(indexes[i], length);
    if (!x) {
      return x.error();
    }
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) {
    return Error::New("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  }
  // The third index is only checked for order; the result is a copy and carries no capacity.
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return Error::New("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  }
  const auto from = static_cast<size_t>(idx[0]);
  const auto to = static_cast<size_t>(idx[1]);
  if (item.GetKind() == Kind::kString) {
    // Positions count bytes, so a cut can fall inside a multi-byte character.
    return Value(item.AsString().substr(from, to - from));
  }
  const List& list = item.AsList();
  // A string list is rebuilt as one, not as a general list, because IsAssignable tells the two
  // apart and the result must still fit a kStringList parameter.
  if (item.IsStringList()) {
    std::vector<std::string> part;
    for (size_t i = from; i < to; ++i) {
      part.push_back(list[i].AsString());
    }
    return Value::StringList(std::move(part));
  }
  return Value(List(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to)));
}

// ---- Escaping ----

// The text html, js and urlquery escape: one string as is, otherwise the operands printed
// as by print, with a nil operand written as "<no value>".
std::string EscapeInput(std::span<const Value> args) {
  if (args.size() == 1 && args[0].GetKind() == Kind::kString) {
    return args[0].AsString();
  }
  // The operands are read-only, so nil is replaced in a copy.
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    if (v.IsNil()) {
      v = Value("<no value>");
    }
  }
  return Sprint(printable, false);
}

// Works in one pass over the bytes, so the & of an entity written here is not escaped again. Bytes
// of multi-byte UTF-8 characters are all 0x80 or above, match no case and pass through unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void AppendUnicodeEscape(std::string& out, char32_t r) {
  out += gofmt::Sprintf("\\u%04X", static_cast<int64_t>(r));
}

// ASCII is handled byte by byte; anything else is decoded as a whole character, since whether it
// is printable can't be told from one byte.
std::string JsEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        // These have no special meaning inside a script string but do in the HTML around it.
        // Written as escapes, a </script> in the text no longer appears literally in the page.
        case '<':
        case '>':
        case '&':
        case '=':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < ' ') {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const auto decoded = gofmt::DecodeRune(s.substr(i));
    if (gofmt::IsPrint(decoded.rune)) {
      // Printable characters keep their original bytes instead of being encoded again.
      out += s.substr(i, decoded.size);
    } else {
      AppendUnicodeEscape(out, decoded.rune);
    }
    i += decoded.size;
  }
  return out;
}

// Keeps letters, digits and - _ . ~, writes a space as + and any other byte as % with two hex
// digits: "a b&c" becomes a+b%26c. A multi-byte character gives one such group per byte, so é
// becomes %C3%A9.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- call ----

Result<Value> Call(std::span<const Value> args) {
  const Value& fn = args[0];
  if (fn.IsNil()) {
    return Error::New("call of nil");
  }
  if (fn.GetKind() != Kind::kFunction) {
    return Error::New("non-function of type " + fn.TypeName());
  }
  const Function& f = fn.AsFunction();
  const auto given = args.subspan(1);
  // params lists only the fixed parameters, so for a variadic function its size is the least
  // number of arguments, and otherwise the exact one.
  const size_t numFixed = f.params.size();
  if (f.variadic) {
    if (given.size() < numFixed) {
      return Error::New("wrong number of args: got " + std::to_string(given.size()) + " want at least " +
                        std::to_string(numFixed));
    }
  } else if (given.size() != numFixed) {
    return Error::New("wrong number of args: got " + std::to_string(given.size()) + " want " + std::to_string(numFixed));
  }
  std::vector<Value> argv;
  argv.reserve(given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    // Arguments past the fixed ones share the variadic type. Reading it is valid because the count
    // check lets extra arguments through only when it is set.
    const Type type = i < numFixed ? f.params[i] : *f.variadic;
    auto prepared = PrepareArg(given[i], type);
    if (!prepared) {
      // Numbered from 0 without the function itself, so in call f "x" the string is arg 0.
      return Error::New("arg " + std::to_string(i) + ": " + prepared.error().Message());
    }
    argv.push_back(std::move(*prepared));
  }
  // The function sees a span over argv, which ends with this call, so it must copy whatever it
  // wants to keep.
  return f.call(argv);
}

// Leaves the variadic type unset, which makes Call demand exactly as many arguments as params has.
Function Fixed(std::vector<Type> params, std::function<Result<Value>(std::span<const Value>)> call) {
  return Function{std::move(params), std::nullopt, std::move(call)};
}

// Here params gives the minimum, and any further arguments may be of any type, nil included.
Function Variadic(std::vector<Type> params, std::function<Result<Value>(std::span<const Value>)> call) {
  return Function{std::move(params), Type::kAny, std::move(call)};
}

FuncMap MakeBuiltins() {
  FuncMap m;
  // and and or are evaluated by the executor; these calls give the same answer.
  m["and"] = Variadic({Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    for (const Value& v : args) {
      if (!Truth(v)) {
        return v;
      }
    }
    return args.back();
  });
  m["or"] = Variadic({Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    for (const Value& v : args) {
      if (Truth(v)) {
        return v;
      }
    }
    return args.back();
  });
  // The function to call arrives as an ordinary kAny operand, so a nil gets as far as Call and is
  // refused there in its own words.
  m["call"] = Variadic({Type::kAny}, Call);
  m["html"] = Variadic({}, [](std::span<const Value> args) -> Result<Value> { return Value(HtmlEscape(EscapeInput(args))); });
  m["js"] = Variadic({}, [](std::span<const Value> args) -> Result<Value> { return Value(JsEscape(EscapeInput(args))); });
  m["urlquery"] =
      Variadic({}, [](std::span<const Value> args) -> Result<Value> { return Value(QueryEscape(EscapeInput(args))); });
  m["index"] = Variadic({Type::kAny}, Index);
  m["slice"] = Variadic({Type::kAny}, Slice);
  m["len"] = Fixed({Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    const Value& v = args[0];
    switch (v.GetKind()) {
      case Kind::kNil:
        // Go words this so only for a nil read out of an interface; for nil itself or a
        // missing value it fails with a reflection panic's text. Every nil reads the same
        // here.
        return Error::New("len of nil pointer");
      case Kind::kString:
        // Counts bytes, not characters: "é" has length 2.
        return Value(static_cast<int64_t>(v.AsString().size()));
      case Kind::kList:
        return Value(static_cast<int64_t>(v.AsList().size()));
      case Kind::kMap:
        return Value(static_cast<int64_t>(v.AsMap().size()));
      default:
        return Error::New("len of type " + v.TypeName());
    }
  });
  m["not"] = Fixed({Type::kAny}, [](std::span<const Value> args) -> Result<Value> { return Value(!Truth(args[0])); });
  m["print"] = Variadic({}, [](std::span<const Value> args) -> Result<Value> { return Value(Sprint(args, false)); });
  m["println"] = Variadic({}, [](std::span<const Value> args) -> Result<Value> { return Value(Sprint(args, true)); });
  // The first parameter is declared a string, which is what allows AsString here without a check.
  m["printf"] = Variadic({Type::kString}, [](std::span<const Value> args) -> Result<Value> {
    return Value(Sprintf(args[0].AsString(), args.subspan(1)));
  });
  // Only one operand is required by the declaration, so eq with a single operand gets as far as
  // Equal and fails with its "missing argument" text.
  m["eq"] = Variadic({Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = Equal(args[0], args.subspan(1));
    if (!r) {
      return r.error();
    }
    return Value(*r);
  });
  // Takes exactly two operands, unlike eq, so Equal always has one value to compare with.
  m["ne"] = Fixed({Type::kAny, Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = Equal(args[0], args.subspan(1));
    if (!r) {
      return r.error();
    }
    return Value(!*r);
  });
  m["lt"] = Fixed({Type::kAny, Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = Less(args[0], args[1]);
    if (!r) {
      return r.error();
    }
    return Value(*r);
  });
  m["le"] = Fixed({Type::kAny, Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = LessOrEqual(args[0], args[1]);
    if (!r) {
      return r.error();
    }
    return Value(*r);
  });
  // Computed as the opposite of a <= b. The error is passed on before the negation, as a failed
  // comparison has no truth value to invert.
  m["gt"] = Fixed({Type::kAny, Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = LessOrEqual(args[0], args[1]);
    if (!r) {
      return r.error();
    }
    return Value(!*r);
  });
  // Computed as the opposite of a < b, so ge and lt refuse the same operands with the same
  // messages.
  m["ge"] = Fixed({Type::kAny, Type::kAny}, [](std::span<const Value> args) -> Result<Value> {
    auto r = Less(args[0], args[1]);
    if (!r) {
      return r.error();
    }
    return Value(!*r);
  });
  return m;
}

}  // namespace

// Tests the exact type and converts nothing: an int does not fit kFloat, and a string list fits
// kStringList but not kList. Nil fits only kAny, so PrepareArg deals with nil before asking.
bool IsAssignable(const Value& value, Type type) {
  switch (type) {
    case Type::kAny:
      return true;
    case Type::kBool:
      return value.GetKind() == Kind::kBool;
    case Type::kInt:
      return value.GetKind() == Kind::kInt;
    case Type::kFloat:
      return value.GetKind() == Kind::kFloat;
    case Type::kString:
      return value.GetKind() == Kind::kString;
    case Type::kStringList:
      return value.GetKind() == Kind::kList && value.IsStringList();
    case Type::kList:
      return value.GetKind() == Kind::kList && !value.IsStringList();
    case Type::kMap:
      return value.GetKind() == Kind::kMap;
  }
  return false;
}

// Gives the container types an empty container and the rest plain nil. PrepareArg asks only after
// CanBeNil has agreed, so from there the default case stands for kAny.
Value ZeroOf(Type type) {
  switch (type) {
    case Type::kStringList:
      return Value::StringList({});
    case Type::kList:
      return Value(List{});
    case Type::kMap:
      return Value(Map{});
    default:
      return Value();
  }
}

// Bools, numbers and strings have no nil form, so a nil passed for one of them is an error, not a
// zero value.
bool CanBeNil(Type type) { return type == Type::kAny || type == Type::kStringList || type == Type::kList || type == Type::kMap; }

// Built on the first call, which C++ makes thread-safe for a local static. The map is never
// deleted, so the reference stays valid even while other statics are destroyed at exit.
const FuncMap& Builtins() {
  static const FuncMap* const kBuiltins = new FuncMap(MakeBuiltins());
  return *kBuiltins;
}

// Fits one argument to a parameter type. Nil for a list or map parameter becomes an empty
// container, so the function needs no nil check of its own; for kAny it stays nil.
Result<Value> PrepareArg(const Value& value, Type type) {
  if (value.IsNil()) {
    if (CanBeNil(type)) {
      return ZeroOf(type);
    }
    return Error::New("value is nil; should be of type " + std::string(TypeName(type)));
  }
  if (!IsAssignable(value, type)) {
    return Error::New("value has type " + value.TypeName() + "; should be " + std::string(TypeName(type)));
  }
  return value;
}

}  // namespace nerova::platform::gotemplate::internal
