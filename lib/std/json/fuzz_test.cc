// Bounded, deterministic fuzzing of the decoder: hostile documents must fail cleanly or decode
// to values that encode and read back stably; nothing may crash, hang or throw.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/json/error.h"
#include "lib/std/json/json.h"
#include "lib/std/json/records_testing.h"
#include "lib/std/json/traits_internal.h"

namespace nerova::stdx::json {
namespace {

using fixtures::Sample;

// Values of every JSON type and number form, put at every field to hit each type mismatch.
const std::vector<std::string>& Values() {
  static const std::vector<std::string> values = {
      "null", "true", "false", "0", "-0", "-1", "1.5", "6.0", "1e1", "-0.0", "1e39", "-1e39", "1e-50", "1e308",
      "1e400", "9223372036854775808", "-9223372036854775809", "18446744073709551616", "255", "256", "65536",
      "4294967296", "\"\"", "\"x\"", "\"\\u00e9\\ud83d\\ude00\"", "[]", "{}", "[null]", "[1,\"a\"]", "{\"a\":null}",
      "{\"a\":[1]}", "[[]]", "[{}]", "{\"name\":1}",
  };
  return values;
}

// Fragments spliced into documents by the mutator.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\u0000", "\\\"", "\\/", "\\b",
      "\\f", "\\n", "\\r", "\\t", "\\x", "null", "true", "-", "+", ".", "e", "E+", "0", "00", "0x1", "1e999",
      "123456789012345678901234567890", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x80\xa8", "\xef\xbb\xbf",
      "\xf4\x90\x80\x80", "\xe2\x84\xaa", "\xc5\xbf", std::string(1, '\0'), " ", "\t\n",
  };
  return tokens;
}

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  template <class V>
  const V& Pick(const std::vector<V>& list) {
    return list[Below(list.size())];
  }

  // A random key: a field of Sample or Inner, often with its case changed, or another name.
  std::string Key() {
    static constexpr auto kSample = internal::FlatKeys<Sample>();
    static constexpr auto kInner = internal::FlatKeys<fixtures::Inner>();
    std::string key;
    switch (Below(4)) {
      case 0:
        key = std::string(kInner[Below(kInner.size())]);
        break;
      case 1:
        return "k" + std::to_string(Below(3));
      default:
        key = std::string(kSample[Below(kSample.size())]);
        break;
    }
    if (Below(4) == 0) {
      for (char& c : key) {
        const char lower = static_cast<char>(c | 0x20);
        if (lower >= 'a' && lower <= 'z' && Below(2) == 0) {
          c = static_cast<char>(c ^ 0x20);
        }
      }
    }
    return key;
  }

  // A random JSON value of bounded depth, objects keyed mostly by Sample's and Inner's fields.
  std::string Value(int depth) {
    const size_t kind = depth <= 0 ? 0 : Below(5);
    if (kind <= 2) {
      return Pick(Values());
    }
    std::string out(1, kind == 3 ? '[' : '{');
    for (size_t i = Below(4); i > 0; --i) {
      if (out.size() > 1) {
        out.push_back(',');
      }
      if (kind == 4) {
        out += "\"" + Key() + "\":";
      }
      out += Value(depth - 1);
    }
    out.push_back(kind == 3 ? ']' : '}');
    return out;
  }

  // One to four random edits of text.
  std::string Mutate(std::string text, const std::vector<std::string>& corpus) {
    for (size_t edits = 1 + Below(4); edits > 0; --edits) {
      const size_t at = Below(text.size() + 1);
      switch (Below(9)) {
        case 0:
          if (!text.empty()) {
            text[Below(text.size())] = static_cast<char>(rng_());
          }
          break;
        case 1:
          text.insert(at, 1, static_cast<char>(rng_()));
          break;
        case 2:
          text.insert(at, Pick(Tokens()));
          break;
        case 3:
          text.erase(at, Below(16));
          break;
        case 4:
          text.insert(at, text.substr(Below(text.size() + 1), Below(32)));
          break;
        case 5: {
          const std::string& other = Pick(corpus);
          text.insert(at, other.substr(Below(other.size() + 1), Below(64)));
          break;
        }
        case 6: {
          // A member at some object's start: a duplicate, folded or mistyped field, still valid.
          const size_t brace = text.find('{', at);
          if (brace != std::string::npos) {
            text.insert(brace + 1, "\"" + Key() + "\":" + Value(2) + (text[brace + 1] == '}' ? "" : ","));
          }
          break;
        }
        case 7:
          text += Pick(Tokens());  // trailing material after the value
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

// The documents mutations start from: our encodings of random samples, every value at every
// field (nested too), deep nesting, long strings, every escape, duplicate and folded keys.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  fixtures::SampleGenerator gen(11);
  for (int i = 0; i < 40; ++i) {
    seeds.push_back(*Encode(gen.Next()));
  }
  for (std::string_view key : internal::FlatKeys<Sample>()) {
    for (const std::string& value : Values()) {
      seeds.push_back("{\"" + std::string(key) + "\":" + value + "}");
    }
  }
  for (std::string_view key : internal::FlatKeys<fixtures::Inner>()) {
    for (const std::string& value : Values()) {
      const std::string inner = "{\"" + std::string(key) + "\":" + value + "}";
      seeds.push_back("{\"child\":" + inner + ",\"ptrChild\":" + inner + ",\"children\":[" + inner +
                      "],\"childMap\":{\"k\":" + inner + "}}");
    }
  }
  for (size_t depth : {100, 9999, 10000, 10001}) {
    seeds.push_back(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (size_t i = 0; i < depth; ++i) {
      objects += "{\"raw\":";
    }
    objects += "1" + std::string(depth, '}');
    seeds.push_back(objects);
  }
  seeds.push_back("{\"grid\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
  seeds.push_back("{\"text\":\"" + std::string(70000, 'a') + "\",\"names\":[\"" + std::string(5000, '\\') +
                  "\"]}");
  std::string escapes = "{\"text\":\"";
  for (int i = 0; i < 2000; ++i) {
    escapes += "\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f";
  }
  seeds.push_back(escapes + "\"}");
  seeds.push_back("{\"t\\u0065xt\":\"a\",\"TEXT\":\"b\",\"text\":\"c\",\"\xe2\x84\xaaind\":\"d\",\"te\xc5\xbft\":1}");
  seeds.push_back("{\"labels\":{\"a\":\"1\",\"a\":\"2\",\"\\u003c\":\"\\u2028\"},\"child\":{\"name\":\"x\"},"
                  "\"child\":{\"count\":1},\"ptrs\":[1,null,3],\"ptrs\":[null]}");
  seeds.push_back("{\"text\":\"\xff\xfe\",\"\xc0\x80\":1,\"names\":[\"\xed\xa0\x80\",\"\\ud800\"]}");
  seeds.push_back("{\"f64\":1e308,\"f32\":3.4028235e38,\"i64\":-9223372036854775808,\"u64\":18446744073709551615,"
                  "\"values\":[" + std::string(400, '9') + "]}");
  return seeds;
}

// Decodes text into a fresh Sample, into a filled one and as RawJson: each either fails with
// the codec's own errors or gives a value whose encoding reads back to the same encoding.
void CheckDocument(const std::string& text, const Sample& filled) {
  Sample into = filled;
  for (int pass = 0; pass < 2; ++pass) {
    Result<Sample> decoded = pass == 0 ? Decode<Sample>(text) : [&]() -> Result<Sample> {
      NEROVA_CHECK(DecodeInto(text, into));
      return into;
    }();
    if (!decoded) {
      const Error& error = decoded.error();
      const auto* syntax = errors::As<SyntaxError>(error);
      const auto* mismatch = errors::As<TypeError>(error);
      ASSERT_TRUE(syntax != nullptr || mismatch != nullptr) << error << "\n" << text;
      ASSERT_LE(syntax != nullptr ? syntax->Offset() : mismatch->Offset(), text.size()) << error;
      continue;
    }
    auto first = Encode(*decoded);
    ASSERT_TRUE(first) << first.error() << "\n" << text;
    auto again = Decode<Sample>(*first);
    ASSERT_TRUE(again) << again.error() << "\n" << *first;
    auto second = Encode(*again);
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(*second, *first) << text;
  }
  auto raw = Decode<RawJson>(text);
  if (raw) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    ASSERT_EQ(raw->text, text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin))
        << "only blanks may surround the value";
    auto encoded = Encode(*raw);
    ASSERT_TRUE(encoded) << encoded.error() << "\n" << text;
    auto reread = Decode<RawJson>(*encoded);
    ASSERT_TRUE(reread) << reread.error() << "\n" << *encoded;
    ASSERT_EQ(*Encode(*reread), *encoded);
  }
}

// Mutated and random documents decode without a crash, a sanitizer report or an exception.
TEST(JsonFuzz, HostileDocumentsFailCleanly) {
  const std::vector<std::string> seeds = Seeds();
  fixtures::SampleGenerator gen(12, /*validUtf8=*/true);
  const Sample filled = gen.Next();
  Fuzzer fuzz(13);
  for (const std::string& seed : seeds) {
    ASSERT_NO_FATAL_FAILURE(CheckDocument(seed, filled));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string text = fuzz.Mutate(fuzz.Pick(seeds), seeds);
    ASSERT_NO_FATAL_FAILURE(CheckDocument(text, filled)) << "mutant " << i;
  }
  for (int i = 0; i < 2000; ++i) {
    std::string text = fuzz.Value(6);
    if (i % 2 == 1) {
      text = fuzz.Mutate(text, seeds);
    }
    ASSERT_NO_FATAL_FAILURE(CheckDocument(text, filled)) << "random " << i;
  }
}

}  // namespace
}  // namespace nerova::stdx::json
