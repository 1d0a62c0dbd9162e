// lib/apiconfig/yaml_json.cc: strict conversion of a YAML (or JSON) configuration document
// into the JSON the record decoder reads.
//
// Two passes over the text: an event pass that refuses a key repeated in one map (the node
// loader would keep both), then a walk of the loaded nodes along the record's field
// descriptors that refuses unknown keys and types each scalar by the field it fills.

#include "lib/apiconfig/load_internal.h"

#include "lib/apiconfig/config.h"
#include "lib/std/compactstr/text.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/writer.h"
#include "lib/std/sortedmap/map.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace nerova::apiconfig::internal {
namespace {

namespace json = stdx::json;

// Bounds on what aliases may expand to, and on nesting where no field type bounds it.
constexpr size_t kMaxNodes = size_t{1} << 18;
// Compared with depth > kMaxDepth, where the root is depth 0, so level 256 still passes and level
// 257 fails. Convert and Untargeted recurse with the nesting, so this limit also bounds their use
// of the stack.
constexpr int kMaxDepth = 256;

std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) {
    return "the document";
  }
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// Finds the first key that a map of the first document repeats.
class RepeatedKeyFinder final : public YAML::EventHandler {
 public:
  // Holds the message of the first repeat only; Node leaves it alone once set. Parsing still runs
  // to the end of the document, so read it after HandleNextDocument returns.
  std::optional<std::string> found;

  // YAML::EventHandler
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, kNullKey); }
  // An alias carries no text here, but it must still reach Node, since it fills one key or value
  // slot and skipping it would swap keys and values for the rest of the map. Repeats made through
  // aliases are left to Converter::FirstTime.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, std::nullopt); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
    Node(mark, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    // The collection is reported to its parent before its own frame is pushed. In the other order
    // it would count as its own first key, and the parent would lose track of whether a key or a
    // value comes next.
    Node(mark, std::nullopt);
    frames_.push_back({.isMap = false});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(mark, std::nullopt);
    frames_.push_back({.isMap = true});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  // Stands for a null key in the key sets. The leading NUL keeps it apart from a quoted "null",
  // and the explicit length 5 is needed because a plain C string would end at that NUL.
  static constexpr std::string_view kNullKey{"\0null", 5};

  struct Frame {
    bool isMap = false;
    // Nodes of a map arrive as key, value, key, value, so this starts true and flips on each node.
    // It has no meaning in a sequence's frame.
    bool atKey = true;
    std::set<std::string, std::less<>> keys{};
  };

  // One node of the current collection; scalar is its text, none for collections and aliases.
  void Node(const YAML::Mark& mark, std::optional<std::string_view> scalar) {
    if (frames_.empty() || !frames_.back().isMap) {
      return;
    }
    Frame& frame = frames_.back();
    // Only scalars in key position enter the set. In {a: 1, b: a} the second "a" arrives with
    // atKey false and is not taken for a repeat. Keys compare by text alone, so 1 and "1" in one
    // map are a repeat.
    if (frame.atKey && scalar && !frame.keys.emplace(*scalar).second && !found) {
      const std::string shown = *scalar == kNullKey ? "null" : stdx::gofmt::QuoteExcerpt(*scalar);
      found = fmt::format("{}: key {} is repeated", Where(mark), shown);
    }
    // Runs for values, collections and aliases too, and after a repeat as well, so the alternation
    // stays in step.
    frame.atKey = !frame.atKey;
  }

  // The open collections, innermost last; empty at the top level. Start and end events must push
  // and pop in pairs, and a map's key set goes away with its frame.
  std::vector<Frame> frames_;
};

// These traits choose the branch in Converter::Convert. A type that matches none of them, and is
// neither a record nor a text type, falls through to Untargeted.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V>
struct IsStringMap<stdx::sortedmap::Map<V>> : std::true_type {};

// True when text has only characters of digits and at least one that is not an underscore: "1_0"
// passes, "_" and "" do not. Callers put '_' in digits where separators are allowed.
bool AllDigits(std::string_view text, std::string_view digits) {
  return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos &&
         text.find_first_not_of('_') != std::string_view::npos;
}

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') {
      out += c;
    }
  }
  return out;
}

// A YAML integer's digits in base, as a JSON integer literal; none when it overflows.
std::optional<std::string> IntegerLiteral(bool negative, std::string_view digits, int base) {
  // Value is at most UINT64_MAX before each step, so value * base + d with base 16 or less fits
  // 128 bits and cannot wrap before the check below sees it.
  unsigned __int128 value = 0;
  for (char c : digits) {
    if (c == '_') {
      continue;
    }
    // The caller has already checked the digits. Setting bit 0x20 lowers a letter, so 'F' becomes
    // 'f' and gives 5 + 10 = 15; "1F" in base 16 is then 1 * 16 + 15 = 31.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > UINT64_MAX) {
      return std::nullopt;
    }
  }
  std::string out = fmt::format("{}", static_cast<uint64_t>(value));
  // A negative zero loses its sign, so -0x0 gives "0".
  return negative && out != "0" ? "-" + out : out;
}

// How a plain (unquoted, untagged) scalar reads in YAML 1.1, as JSON: "null", "true"/"false",
// a number literal, or none for a text.
std::optional<std::string> ResolvePlain(std::string_view text) {
  // Only these exact spellings count, so "yES" stays a text.
  static const std::set<std::string_view> kTrue = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE",
                                                   "on", "On", "ON"};
  static const std::set<std::string_view> kFalse = {"n", "N", "no", "No", "NO", "false", "False", "FALSE",
                                                    "off", "Off", "OFF"};
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return "null";
  }
  if (kTrue.count(text) != 0) {
    return "true";
  }
  if (kFalse.count(text) != 0) {
    return "false";
  }
  // The sign is taken off once for all number forms below. JSON has no leading plus, so '+' is
  // dropped and only '-' is remembered.
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') &&
      AllDigits(body.substr(2), "0123456789abcdefABCDEF_")) {
    return IntegerLiteral(negative, body.substr(2), 16);
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B') && AllDigits(body.substr(2), "01_")) {
    return IntegerLiteral(negative, body.substr(2), 2);
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O') &&
      AllDigits(body.substr(2), "01234567_")) {
    return IntegerLiteral(negative, body.substr(2), 8);
  }
  // A leading zero means octal: "0123" gives 1 * 64 + 2 * 8 + 3 = 83. "089" fails here on its
  // digits and fails the decimal test on its leading zero, so it ends as a text.
  if (body.size() > 1 && body[0] == '0' && AllDigits(body.substr(1), "01234567_")) {
    return IntegerLiteral(negative, body.substr(1), 8);
  }
  // Decimal digits are copied, not computed, so their length is not limited here and the decoder
  // sees the full number: "1_000" gives "1000". The prefixed forms go through IntegerLiteral
  // instead, where an overflow yields none and the scalar is written as a text.
  if (AllDigits(body, "0123456789_") && body[0] != '_' && (body[0] != '0' || body.size() == 1)) {
    std::string digits = WithoutUnderscores(body);
    return negative && digits != "0" ? "-" + digits : digits;
  }
  // A float: digits with a point and/or an exponent.
  const size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? std::string_view() : body.substr(e + 1);
  const size_t point = mantissa.find('.');
  // With neither a point nor an exponent this is an ordinary word.
  if (point == std::string_view::npos && e == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const bool wholeOk = whole.empty() || (whole[0] != '_' && AllDigits(whole, "0123456789_"));
  const bool fractionOk = fraction.empty() || AllDigits(fraction, "0123456789_");
  // At least one digit is needed on either side of the point: ".5" and "1." pass, "." does not.
  // ".inf" and ".nan" fail on their letters and stay texts, which suits JSON, as it has no literal
  // for them.
  if (!wholeOk || !fractionOk || (WithoutUnderscores(whole).empty() && WithoutUnderscores(fraction).empty())) {
    return std::nullopt;
  }
  std::string expSign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    expSign = exponent[0] == '-' ? "-" : "";
    exponent.remove_prefix(1);
  }
  // An exponent mark needs digits after it, so "1e" and "1e+" are texts.
  if (e != std::string_view::npos && (exponent.empty() || exponent.find_first_not_of("0123456789") != std::string_view::npos)) {
    return std::nullopt;
  }
  // JSON allows neither leading zeros nor a missing whole part, so both are repaired here:
  // "-007.50e+3" becomes "-7.50e3" and ".5" becomes "0.5".
  std::string digits = WithoutUnderscores(whole);
  const size_t nonZero = digits.find_first_not_of('0');
  digits = nonZero == std::string::npos ? "0" : digits.substr(nonZero);
  std::string out = negative ? "-" + digits : digits;
  if (const std::string frac = WithoutUnderscores(fraction); !frac.empty()) {
    out += "." + frac;
  }
  if (e != std::string_view::npos) {
    out += "e" + expSign + std::string(exponent);
  }
  return out;
}

// yaml-cpp tags a plain scalar "?" and a quoted one "!", which is how quoting can still be told
// after loading.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }
bool IsExplicitText(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

// Writes the loaded nodes as JSON straight into the caller's string, with the C++ field type as a
// template argument choosing how each node is read. The first problem goes into failure and ends
// the walk, leaving the string cut off, so the caller must check failure before using it.
class Converter {
 public:
  explicit Converter(std::string& out) : writer_(out) {}

  std::optional<Error> failure;

  template <class T>
  void Convert(const YAML::Node& node, int depth) {
    // Callers loop on without testing failure after each element; this check makes the remaining
    // calls return at once and keeps the first error.
    if (failure || !Count(node, depth)) {
      return;
    }
    if (!node.IsDefined() || node.IsNull()) {
      writer_.Null();
    } else if constexpr (json::Record<T>) {
      if (node.IsMap()) {
        ConvertRecord<T>(node, depth);
      } else {
        Untargeted(node, depth);
      }
    } else if constexpr (IsOptional<T>::value) {
      // Unwraps at the same depth, as no nesting is added, though the node is counted a second
      // time towards kMaxNodes.
      Convert<typename T::value_type>(node, depth);
    } else if constexpr (IsVector<T>::value) {
      if (!node.IsSequence()) {
        Untargeted(node, depth);
        return;
      }
      Out() += '[';
      bool first = true;
      for (const YAML::Node& item : node) {
        Out() += first ? "" : ",";
        first = false;
        Convert<typename T::value_type>(item, depth + 1);
      }
      Out() += ']';
    } else if constexpr (IsStringMap<T>::value) {
      if (!node.IsMap()) {
        Untargeted(node, depth);
        return;
      }
      Out() += '{';
      bool first = true;
      std::set<std::string, std::less<>> seen;
      for (const auto& member : node) {
        Out() += first ? "" : ",";
        first = false;
        // The key is already written when a repeat is found. That does no harm, since the failure
        // makes the output useless anyway.
        if (!Key(member.first) || !FirstTime(seen, member.first)) {
          return;
        }
        Convert<typename T::mapped_type>(member.second, depth + 1);
      }
      Out() += '}';
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, stdx::compactstr::Text> ||
                         std::is_same_v<T, SecretString>) {
      if (node.IsScalar()) {
        writer_.String(node.Scalar());  // a text setting keeps what was written, "0123" or "yes"
      } else {
        Untargeted(node, depth);
      }
    } else {
      Untargeted(node, depth);
    }
  }

 private:
  std::string& Out() { return writer_.Out(); }

  // Must run once before a node is converted. It counts visits, not distinct nodes, so a node
  // reached through two aliases counts twice; this is what stops a small document whose aliases
  // multiply from growing without limit.
  bool Count(const YAML::Node& node, int depth) {
    if (++nodes_ > kMaxNodes) {
      failure = Error::New("the document is too large once its aliases are expanded");
      return false;
    }
    if (depth > kMaxDepth) {
      failure = Error::New(fmt::format("{}: the document nests too deeply", Where(node.Mark())));
      return false;
    }
    return true;
  }

  // Keys are written as their text and never resolved, so a key yes stays "yes" and 1 becomes "1".
  // A null key is not a scalar node and is refused.
  bool Key(const YAML::Node& key) {
    if (!key.IsScalar()) {
      failure = Error::New(fmt::format("{}: a map key must be a scalar", Where(key.Mark())));
      return false;
    }
    writer_.String(key.Scalar());
    Out() += ':';
    return true;
  }

  // The event pass catches keys written twice; a key that an alias repeats shows only here.
  bool FirstTime(std::set<std::string, std::less<>>& seen, const YAML::Node& key) {
    if (seen.insert(key.Scalar()).second) {
      return true;
    }
    failure =
        Error::New(fmt::format("{}: key {} is repeated", Where(key.Mark()), stdx::gofmt::QuoteExcerpt(key.Scalar())));
    return false;
  }

  template <class T>
  void ConvertRecord(const YAML::Node& node, int depth) {
    Out() += '{';
    bool first = true;
    std::set<std::string, std::less<>> seen;
    for (const auto& member : node) {
      if (!member.first.IsScalar()) {
        failure = Error::New(fmt::format("{}: a map key must be a scalar", Where(member.first.Mark())));
        return;
      }
      if (!FirstTime(seen, member.first)) {
        return;
      }
      const std::string& key = member.first.Scalar();
      // Taken before the comma, so that the resize below removes it when the key names no field.
      const size_t mark = Out().size();
      Out() += first ? "" : ",";
      if (!ConvertField<T>(key, member.second, depth)) {
        Out().resize(mark);
        if (!failure) {
          failure = Error::New(
              fmt::format("{}: unknown field {}", Where(member.first.Mark()), stdx::gofmt::QuoteExcerpt(key)));
        }
        return;
      }
      first = false;
      // The key was known but its value failed; the error set deeper down is kept as it is.
      if (failure) {
        return;
      }
    }
    Out() += '}';
  }

  // Writes key and value when key names a field of T (exactly); false when it names none.
  template <class T>
  bool ConvertField(std::string_view key, const YAML::Node& value, int depth) {
    bool found = false;
    json::ForEachField<T>([&](const auto& entry) {
      using Entry = std::remove_cvref_t<decltype(entry)>;
      // ForEachField visits all fields and cannot be stopped from here, so the fields after a
      // match are skipped by this test.
      if (found) {
        return;
      }
      // An inline member has no key of its own: its fields are looked up as if they belonged to T,
      // at the same depth, and land in the same JSON object.
      if constexpr (Entry::kInline) {
        found = ConvertField<typename Entry::MemberType>(key, value, depth);
      } else if (entry.key == key) {
        found = true;
        writer_.String(key);
        Out() += ':';
        Convert<typename Entry::MemberType>(value, depth + 1);
      }
    });
    return found;
  }

  // A value whose field type does not shape it: scalars as YAML reads them, maps as objects,
  // sequences as arrays. The decoder then reports a value that does not fit its field.
  void Untargeted(const YAML::Node& node, int depth) {
    if (node.IsScalar()) {
      std::optional<std::string> literal;
      if (!IsExplicitText(node)) {
        literal = ResolvePlain(node.Scalar());
      }
      // A scalar with some other tag may still read as a number or boolean, but not as null: !x ~
      // is written as the text "~". Quoted scalars have no literal here, so "true" in quotes stays
      // a text.
      if (literal && (IsPlain(node) || *literal != "null")) {
        Out() += *literal;
      } else {
        writer_.String(node.Scalar());
      }
      return;
    }
    if (node.IsSequence()) {
      Out() += '[';
      bool first = true;
      for (const YAML::Node& item : node) {
        Out() += first ? "" : ",";
        first = false;
        // Untargeted does not count the node it is given, so each child is counted here before the
        // recursion. The outermost node was counted by Convert.
        if (failure || !Count(item, depth + 1)) {
          return;
        }
        if (item.IsNull()) {
          writer_.Null();
        } else {
          Untargeted(item, depth + 1);
        }
      }
      Out() += ']';
      return;
    }
    if (node.IsMap()) {
      Out() += '{';
      bool first = true;
      for (const auto& member : node) {
        Out() += first ? "" : ",";
        first = false;
        if (!Key(member.first) || failure || !Count(member.second, depth + 1)) {
          return;
        }
        if (member.second.IsNull()) {
          writer_.Null();
        } else {
          Untargeted(member.second, depth + 1);
        }
      }
      Out() += '}';
      return;
    }
    writer_.Null();
  }

  json::Writer writer_;
  // Visits so far, over the whole conversion and not per branch.
  size_t nodes_ = 0;
};

}  // namespace

// The repeat check comes first, because its error would be lost once the nodes are loaded. Both
// passes parse the text anew and read its first document. YAML errors from either pass or from the
// walk are returned with their position, and the JSON is returned only when the walk left no
// failure.
Result<std::string> ConfigYamlToJson(std::string_view document) {
  YAML::Node root;
  try {
    std::istringstream in{std::string(document)};
    YAML::Parser parser(in);
    RepeatedKeyFinder finder;
    parser.HandleNextDocument(finder);
    if (finder.found) {
      return Error::New(*finder.found);
    }
    root = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}: {}", Where(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: cannot read the document: {}", e.what()));
  }
  std::string out;
  Converter converter(out);
  try {
    converter.Convert<NerovaAPIConfig>(root, 0);
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}: {}", Where(e.mark), e.msg));
  }
  if (converter.failure) {
    return *converter.failure;
  }
  return out;
}

}  // namespace nerova::apiconfig::internal
