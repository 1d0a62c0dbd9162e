/*
 * Supplies repeatable test values and a way to hand them to another program. SampleGenerator fills
 * a Sample from one random engine, mixing in entries from the fixed lists of awkward strings,
 * numbers and raw texts. AppendTokens then turns a value into tokens, choosing a branch by type at
 * compile time and calling itself for elements; records go through AppendFieldTokens, which
 * follows the entries of JsonFields. The same seed gives the same values only while the order of
 * the draws and the contents of the lists stay as they are.
 */
#pragma once
// lib/std/json/records_testing.h (tests only): the record every field shape is checked on, mirrored field
// for field by the Go struct in testdata/reference.go, and the line format that carries one
// value of it to the Go program so that Go builds the very same value.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/std/json/fields.h"
#include "lib/std/json/traits_internal.h"
#include "lib/std/sortedmap/map.h"

namespace nerova::stdx::json::fixtures {

// Inlined into Sample, so its keys stand at Sample's own level in JSON and its tokens come first
// with no marker of their own.
struct Meta {
  std::string kind;
  std::string apiVersion;

  static constexpr auto JsonFields() {
    return Fields("Meta", Field("kind", &Meta::kind, kOmitEmpty), Field("apiVersion", &Meta::apiVersion, kOmitEmpty));
  }
  bool operator==(const Meta&) const = default;
};

struct Inner {
  std::string name;
  int32_t count = 0;
  std::optional<std::vector<std::string>> tags;
  float weight = 0;

  static constexpr auto JsonFields() {
    return Fields("Inner", Field("name", &Inner::name), Field("count", &Inner::count, kOmitEmpty),
                  Field("tags", &Inner::tags, kOmitEmpty), Field("weight", &Inner::weight));
  }
  bool operator==(const Inner&) const = default;
};

struct Sample {
  Meta meta;
  // flag and flagO share a type, but only flagO has kOmitEmpty, so the pair covers a false that is
  // written and one that is left out.
  bool flag = false;
  bool flagO = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  int64_t i64O = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint64_t u64O = 0;
  float f32 = 0;
  float f32O = 0;
  double f64 = 0;
  double f64O = 0;
  std::string text;
  std::string textO;
  Inner child;
  Inner childO;
  std::optional<int64_t> ptrInt;
  std::optional<int64_t> ptrIntO;
  std::optional<std::string> ptrText;
  std::optional<bool> ptrBool;
  std::optional<Inner> ptrChild;
  std::optional<Inner> ptrChildO;
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<std::string>> namesO;
  std::vector<double> values;
  std::optional<std::vector<Inner>> children;
  std::optional<std::vector<std::vector<int64_t>>> grid;
  std::vector<std::optional<int32_t>> ptrs;
  // Both string maps the codec takes: the kit's compact map and std::map.
  std::optional<sortedmap::StringMap> labels;
  std::optional<std::map<std::string, std::string>> labelsO;
  std::map<std::string, int32_t> counts;
  std::optional<sortedmap::Map<Inner>> childMap;
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> listMap;
  RawJson raw;
  RawJson rawO;

  static constexpr auto JsonFields() {
    // The entry order is also the token order, since AppendFieldTokens walks these entries. A
    // field added or moved here needs the same change in the Go struct, or the tokens would land
    // in the wrong fields.
    return Fields("Sample", Inline(&Sample::meta), Field("flag", &Sample::flag),
                  Field("flagO", &Sample::flagO, kOmitEmpty), Field("i8", &Sample::i8), Field("i16", &Sample::i16),
                  Field("i32", &Sample::i32), Field("i64", &Sample::i64), Field("i64O", &Sample::i64O, kOmitEmpty),
                  Field("u8", &Sample::u8), Field("u16", &Sample::u16), Field("u32", &Sample::u32),
                  Field("u64", &Sample::u64), Field("u64O", &Sample::u64O, kOmitEmpty), Field("f32", &Sample::f32),
                  Field("f32O", &Sample::f32O, kOmitEmpty), Field("f64", &Sample::f64),
                  Field("f64O", &Sample::f64O, kOmitEmpty), Field("text", &Sample::text),
                  Field("textO", &Sample::textO, kOmitEmpty), Field("child", &Sample::child),
                  Field("childO", &Sample::childO, kOmitEmpty), Field("ptrInt", &Sample::ptrInt),
                  Field("ptrIntO", &Sample::ptrIntO, kOmitEmpty), Field("ptrText", &Sample::ptrText),
                  Field("ptrBool", &Sample::ptrBool, kOmitEmpty), Field("ptrChild", &Sample::ptrChild),
                  Field("ptrChildO", &Sample::ptrChildO, kOmitEmpty), Field("names", &Sample::names),
                  Field("namesO", &Sample::namesO, kOmitEmpty), Field("values", &Sample::values),
                  Field("children", &Sample::children), Field("grid", &Sample::grid), Field("ptrs", &Sample::ptrs),
                  Field("labels", &Sample::labels), Field("labelsO", &Sample::labelsO, kOmitEmpty),
                  Field("counts", &Sample::counts), Field("childMap", &Sample::childMap, kOmitEmpty),
                  Field("listMap", &Sample::listMap), Field("raw", &Sample::raw),
                  Field("rawO", &Sample::rawO, kOmitEmpty));
  }
  bool operator==(const Sample&) const = default;
};

// The line format read by testdata/reference.go, one token per value, blank-separated:
//   bool "t"/"f"; integers in decimal; float64 and float32 as the hex of their bits;
//   strings and raw values as "x" and the hex of their bytes (an empty raw value is nil);
//   an optional as "-" or "+" and its value; a list or map as "-" (nil) or its length and then
//   its elements (a map's as key, value); a record as its fields in declaration order.
inline void AppendHex(std::string& out, const void* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Read as unsigned because a plain char of 0xff may be negative and would index before the
  // table.
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
}

// Declared ahead because AppendFieldTokens calls it and is called back for records. Lookup at
// instantiation would not find it for int or std::string, which have no tie to this namespace.
template <class T>
void AppendTokens(std::string& out, const T& value);

template <class T>
void AppendFieldTokens(std::string& out, const T& record) {
  ForEachField<T>([&](const auto& entry) {
    if constexpr (std::remove_cvref_t<decltype(entry)>::kInline) {
      AppendFieldTokens(out, record.*entry.member);
    } else {
      AppendTokens(out, record.*entry.member);
    }
  });
}

template <class T>
void AppendTokens(std::string& out, const T& value) {
  if constexpr (Record<T>) {
    AppendFieldTokens(out, value);
    return;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "t " : "f ";
  } else if constexpr (internal::Integer<T>) {
    // to_string promotes the 8-bit types to int, so 65 is written as digits and not as the letter
    // A.
    out += std::to_string(value) + " ";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    using Bits = std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t>;
    // Printing the bits avoids rounding and keeps -0.0 apart from 0.0: 1.0f gives 3f800000 and
    // -0.0f gives 80000000. The 20-byte buffer holds the widest form, which is 16 digits, a blank
    // and the terminator.
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[20];
    std::snprintf(text, sizeof text, "%0*llx ", static_cast<int>(sizeof(Bits) * 2), static_cast<unsigned long long>(bits));
    out += text;
  } else if constexpr (internal::Text<T>) {
    // The x makes an empty string a token of its own; without it a reader splitting at blanks
    // would miss the value.
    out += "x";
    AppendHex(out, value.data(), value.size());
    out += " ";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    AppendTokens(out, value.text);
  } else if constexpr (internal::Optional<T>) {
    using E = typename internal::OptionalOf<T>::Element;
    // An absent optional gives -, a present 0 gives + 0, and a present empty list gives just 0.
    // Lists and maps need no +, since a length already shows that they are there.
    if (!value.has_value()) {
      out += "- ";
    } else if constexpr (internal::List<E> || internal::StringMap<E>) {
      AppendTokens(out, *value);  // a Go slice or map: nil, or its length and elements
    } else {
      out += "+ ";
      AppendTokens(out, *value);
    }
  } else if constexpr (internal::List<T>) {
    out += std::to_string(value.size()) + " ";
    for (const auto& element : value) {
      AppendTokens(out, static_cast<const typename internal::VectorOf<T>::Element&>(element));
    }
  } else if constexpr (internal::StringMap<T>) {
    out += std::to_string(value.size()) + " ";
    for (const auto& [key, element] : value) {
      AppendTokens(out, key);
      AppendTokens(out, element);
    }
  } else {
    // The condition depends on T, so it fails only when a type without a branch is used, not when
    // the template is parsed.
    static_assert(internal::kAlwaysFalse<T>, "no token form");
  }
}

// Strings that exercise every escaping rule, valid and invalid UTF-8 included.
inline const std::vector<std::string>& TrickyStrings() {
  // Built once on first use and kept until the program ends, so references into it stay valid.
  // Entries are picked by index, so adding or moving one changes what a seed produces.
  static const std::vector<std::string> strings = [] {
    std::vector<std::string> list = {
        "", "plain", "with space", "quote \" backslash \\ slash /", "\n\r\t\b\f", std::string("nul\0in", 6),
        "<script>&amp;</script>", "\u2028\u2029", "a\u2027b\u202ac", "caf\u00e9", "\U0001F600 emoji", "\uFFFD",
        "\x7f del", "\xff", "\xc0\x80", "\xc1\xbf", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80",
        "\xf4\x8f\xbf\xbf", "\xe2\x82", "\xe2\x82x", "\x80\x80", "\xf0\x9f\x98", "\xf0\x9f\x98\x80\x80",
        "\xe0\x9f\x80", "\xe0\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xe2\x80", "\xe2\x80\xa8\xe2\x80",
    };
    for (int c = 0; c < 0x20; ++c) {
      list.push_back(std::string("c") + static_cast<char>(c) + "c");
    }
    return list;
  }();
  return strings;
}

// Doubles at the edges of the shortest-digit and exponent-form rules.
inline const std::vector<double>& TrickyDoubles() {
  // Go's encoder switches to exponent form below 1e-6 and from 1e21 on, so values just under each
  // are listed too. 9007199254740993.0 is 2^53 + 1 and rounds to the entry before it.
  static const std::vector<double> values = {
      0.0, -0.0, 1, -1, 0.1, 0.2, 0.30000000000000004, 1.0 / 3, 2.0 / 3, 100, 123.456, 1e-6, 9.999999999999999e-7,
      1e-7, 1.5e-7, 1e20, 1e21, 9.999999999999999e20, 123456789012345680000.0, 1e22, 1e23, 5e22, 5e-324,
      2.2250738585072014e-308, 2.2250738585072009e-308, 1.7976931348623157e308, -1.7976931348623157e308,
      9007199254740992.0, 9007199254740993.0, 1152921504606846976.0, 18446744073709551616.0, 4.35, 1e-100,
      1.23e-300, 0.000001234, 12345678.9, 1e15, 1e16, 1e17, 123e18,
  };
  return values;
}

inline const std::vector<float>& TrickyFloats() {
  static const std::vector<float> values = {
      0.0f, -0.0f, 1, 0.1f, 0.2f, 1.0f / 3, 16777216.0f, 16777217.0f, 3.4028235e38f, -3.4028235e38f, 1.4e-45f,
      1.17549435e-38f, 1e-6f, 9.9999994e-7f, 1e-7f, 1e21f, 9.999999e20f, 1e20f, 123456.79f, 100, 3.14159265f,
  };
  return values;
}

// Valid JSON texts with blanks and characters the writer must escape.
inline const std::vector<std::string>& RawCorpus() {
  static const std::vector<std::string> values = {
      "{}", "[]", "null", "true", "0", "-0", "1.50", "1e2", "\"x\"", " { \"a\" : [ 1 , 2 , { } ] } ",
      "\n[\t\"<&>\" ,\r\n\"\u2028 \u2029\"]\n", "{\"k\":\"\\u003c\\\"\\\\ \\n\"}",
      "[\"caf\u00e9\", \"\U0001F600\"]", "{\"nested\":{\"deep\":[[[[]]]]}}",
  };
  return values;
}

// Deterministic values of Sample (mt19937_64's sequence is fixed by the standard). With
// validUtf8, strings are well-formed UTF-8, so they read back byte for byte.
class SampleGenerator {
 public:
  explicit SampleGenerator(uint64_t seed, bool validUtf8 = false) : rng_(seed), validUtf8_(validUtf8) {}

  // Statement order is part of the result: the draws share one engine, so adding, removing or
  // moving one changes what follows for a given seed.
  Sample Next() {
    Sample s;
    if (Chance(2)) {
      s.meta.kind = Text();
    }
    if (Chance(2)) {
      s.meta.apiVersion = "v3";
    }
    s.flag = Chance(2);
    s.flagO = Chance(2);
    s.i8 = Int<int8_t>();
    s.i16 = Int<int16_t>();
    s.i32 = Int<int32_t>();
    s.i64 = Int<int64_t>();
    // A forced zero half the time lets kOmitEmpty drop the member often; Int alone gives 0 about
    // once in 40 draws.
    s.i64O = Chance(2) ? 0 : Int<int64_t>();
    s.u8 = Int<uint8_t>();
    s.u16 = Int<uint16_t>();
    s.u32 = Int<uint32_t>();
    s.u64 = Int<uint64_t>();
    s.u64O = Chance(2) ? 0 : Int<uint64_t>();
    s.f32 = Float();
    s.f32O = Chance(2) ? 0 : Float();
    s.f64 = Double();
    s.f64O = Chance(2) ? 0 : Double();
    s.text = Text();
    s.textO = Chance(2) ? "" : Text();
    s.child = MakeInner();
    if (Chance(2)) {
      s.childO = MakeInner();
    }
    if (Chance(2)) {
      s.ptrInt = Chance(3) ? 0 : Int<int64_t>();
    }
    if (Chance(2)) {
      s.ptrIntO = Chance(3) ? 0 : Int<int64_t>();
    }
    if (Chance(2)) {
      s.ptrText = Chance(3) ? "" : Text();
    }
    if (Chance(2)) {
      s.ptrBool = Chance(2);
    }
    if (Chance(2)) {
      s.ptrChild = MakeInner();
    }
    if (Chance(2)) {
      // Present but all defaults, which is not the same as absent: a pointer to an empty struct in
      // Go is still written under omitempty.
      s.ptrChildO = Inner{};
    }
    s.names = Strings();
    s.namesO = Strings();
    // Below runs once, at the start, and gives 0 to 3 elements. Calling it in the loop condition
    // would draw a new limit each round.
    for (int i = Below(4); i > 0; --i) {
      s.values.push_back(Double());
    }
    if (!Chance(3)) {
      // Engaged before it is filled, so a count of 0 leaves a present empty list: one third are
      // nil, two ninths empty, the rest have elements.
      s.children.emplace();
      for (int i = Below(3); i > 0; --i) {
        s.children->push_back(MakeInner());
      }
    }
    if (!Chance(3)) {
      s.grid.emplace(Below(3));
      for (auto& row : *s.grid) {
        for (int i = Below(3); i > 0; --i) {
          row.push_back(Int<int64_t>());
        }
      }
    }
    for (int i = Below(4); i > 0; --i) {
      s.ptrs.push_back(Chance(3) ? std::nullopt : std::optional<int32_t>(Int<int32_t>()));
    }
    // StringMap returns an optional std::map; the assignment converts it to the compact map type,
    // and nil stays nil.
    s.labels = StringMap();
    s.labelsO = StringMap();
    for (int i = Below(4); i > 0; --i) {
      s.counts[Text()] = Int<int32_t>();
    }
    if (!Chance(3)) {
      s.childMap.emplace();
      for (int i = Below(3); i > 0; --i) {
        (*s.childMap)[Text()] = MakeInner();
      }
    }
    if (!Chance(3)) {
      s.listMap.emplace();
      for (int i = Below(3); i > 0; --i) {
        (*s.listMap)[Text()] = Strings();
      }
    }
    if (!Chance(3)) {
      s.raw.text = Pick(RawCorpus());
    }
    if (!Chance(3)) {
      s.rawO.text = Pick(RawCorpus());
    }
    return s;
  }

  std::string Text() {
    if (Chance(2)) {
      for (;;) {
        const std::string& text = Pick(TrickyStrings());
        // Draws again until a string passes; the list has plain ASCII entries, so the loop can
        // end.
        if (!validUtf8_ || ValidUtf8(text)) {
          return text;
        }
      }
    }
    std::string text;
    for (int i = Below(12); i > 0; --i) {
      // Mostly printable ASCII, some arbitrary bytes, so that random UTF-8 faults appear.
      if (!Chance(4)) {
        text.push_back(static_cast<char>(0x20 + Below(0x5f)));
      } else if (validUtf8_) {
        text += Chance(2) ? "\u00e9" : "\U0001F600";
      } else {
        text.push_back(static_cast<char>(rng_()));
      }
    }
    return text;
  }

  double Double() {
    if (Chance(2)) {
      return Pick(TrickyDoubles());
    }
    for (;;) {
      const uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) {
        // The cast to signed comes before the subtraction, which would otherwise wrap below zero.
        // A remainder of 1234567 gives 234.567, and the range is -1000 to 999.999.
        return Chance(2) ? d : static_cast<double>(static_cast<int64_t>(bits % 2000000) - 1000000) / 1000;
      }
    }
  }

  float Float() {
    if (Chance(2)) {
      return Pick(TrickyFloats());
    }
    for (;;) {
      const auto bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) {
        return f;
      }
    }
  }

  template <class I>
  I Int() {
    // One quarter each for the minimum, the maximum, a number from 0 to 9, and the low bits of a
    // draw. For unsigned types the minimum is 0.
    switch (Below(4)) {
      case 0:
        return std::numeric_limits<I>::min();
      case 1:
        return std::numeric_limits<I>::max();
      case 2:
        return static_cast<I>(Below(10));
      default:
        return static_cast<I>(rng_());
    }
  }

  bool Chance(int oneIn) { return Below(oneIn) == 0; }
  // Plain modulo keeps results repeatable across libraries, since the standard does not fix how
  // std::uniform_int_distribution maps the engine's output. n must be positive; the result is 0 to
  // n - 1.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  template <class V>
  const V& Pick(const std::vector<V>& list) {
    return list[rng_() % list.size()];
  }

  Inner MakeInner() {
    Inner inner;
    inner.name = Text();
    inner.count = Chance(2) ? 0 : Int<int32_t>();
    inner.tags = Strings();
    inner.weight = Float();
    return inner;
  }

  // Nil, empty or a few strings.
  std::optional<std::vector<std::string>> Strings() {
    if (Chance(3)) {
      return std::nullopt;
    }
    std::vector<std::string> list;
    for (int i = Below(3); i > 0; --i) {
      list.push_back(Text());
    }
    return list;
  }

  std::optional<std::map<std::string, std::string>> StringMap() {
    if (Chance(3)) {
      return std::nullopt;
    }
    std::map<std::string, std::string> map;
    for (int i = Below(4); i > 0; --i) {
      // The right side of the assignment is evaluated first, so the value is drawn before the key.
      // A repeated key overwrites, and the map may hold fewer members than drawn.
      map[Text()] = Text();
    }
    return map;
  }

  // Enough of a check for the fixed corpus: no byte outside the sequences it uses validly.
  static bool ValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Length 0 marks a refused lead byte. e0, ed and f4 need tighter limits on their second byte
      // and are refused outright, so \xed\x9f\xbf is passed over though it is well formed.
      const size_t length = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe1 && c <= 0xec ? 3 : c == 0xef ? 3
                                                                    : c == 0xf0                ? 4
                                                                                               : 0;
      if (length == 0 || i + length > text.size()) {
        return false;
      }
      for (size_t k = 1; k < length; ++k) {
        // Continuation bytes start with the bits 10: in \xe2\x82x the x is 0x78, which masks to
        // 0x40 and fails.
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
          return false;
        }
      }
      // A second byte under 0x90 encodes a value that fits in fewer bytes, such as
      // \xf0\x8f\xbf\xbf for U+FFFF. The length check above has already shown that i + 1 is inside
      // the text.
      if (c == 0xf0 && static_cast<unsigned char>(text[i + 1]) < 0x90) {
        return false;
      }
      i += length;
    }
    return true;
  }

  std::mt19937_64 rng_;
  bool validUtf8_;
};

}  // namespace nerova::stdx::json::fixtures
