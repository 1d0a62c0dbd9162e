#include "lib/std/json/document.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/gofmt/quote.h"
#include "lib/std/json/error.h"

namespace nerova::stdx::json {
namespace {

// One node of a parsed document as the tests see it: its input bytes, where they start, and
// for strings and keys the decoded text.
struct Seen {
  std::string source;
  size_t offset = 0;
  std::string text;

  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{" << seen.source << " @" << seen.offset << " '" << seen.text << "'}";
}

// Every node of the document (keys included) in input order.
std::vector<Seen> Walk(const Document& document) {
  const internal::Node* root = &document.Root().GetNode();
  std::vector<Seen> out;
  for (uint32_t i = 0; i < root->span; ++i) {
    const internal::Node& node = root[i];
    Seen seen{.source = std::string(document.Source(node)), .offset = node.sourceBegin, .text = ""};
    if (node.kind == Kind::kString) {
      seen.text = std::string(document.Text(node));
    }
    out.push_back(std::move(seen));
  }
  return out;
}

// Each value's and key's bytes and offset are found exactly, around blanks, separators and
// escapes, and strings without escapes are read from the input itself.
TEST(Document, NodesKnowTheirBytes) {
  const std::string text =
      " \t{\"a\" : [1, -2.5e3 ,\"x\\\"y\\\\\", true,false , null,[ ],{ }] ,\r\n"
      "\"k\\u00e9y\":{\"s\":\"caf\xC3\xA9\",\"n\":[0]},\"a\":\"plain\"}\n ";
  auto document = Document::Parse(text);
  ASSERT_TRUE(document) << document.error();
  const std::vector<Seen> want = {
      {text.substr(2, text.size() - 4), 2, ""},
      {"\"a\"", 3, "a"},
      {"[1, -2.5e3 ,\"x\\\"y\\\\\", true,false , null,[ ],{ }]", 9, ""},
      {"1", 10, ""},
      {"-2.5e3", 13, ""},
      {"\"x\\\"y\\\\\"", 21, "x\"y\\"},
      {"true", 31, ""},
      {"false", 36, ""},
      {"null", 44, ""},
      {"[ ]", 49, ""},
      {"{ }", 53, ""},
      {"\"k\\u00e9y\"", 61, "k\xC3\xA9y"},
      {"{\"s\":\"caf\xC3\xA9\",\"n\":[0]}", 72, ""},
      {"\"s\"", 73, "s"},
      {"\"caf\xC3\xA9\"", 77, "caf\xC3\xA9"},
      {"\"n\"", 85, "n"},
      {"[0]", 89, ""},
      {"0", 90, ""},
      {"\"a\"", 94, "a"},
      {"\"plain\"", 98, "plain"},
  };
  EXPECT_EQ(Walk(*document), want);

  const Value root = document->Root();
  EXPECT_EQ(root.Size(), 3u) << "a duplicate member is kept, in input order";
  std::vector<std::string> keys;
  root.ForEachMember([&](std::string_view key, const Value&) { keys.emplace_back(key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "k\xC3\xA9y", "a"}));
  const internal::Node& plain = (&root.GetNode())[19];
  EXPECT_TRUE(plain.textInSource) << "a string without escapes is a view of the input";
  EXPECT_FALSE((&root.GetNode())[5].textInSource) << "a string with escapes is decoded into the store";
}

// Scalars at the top level, with and without blanks, end where their literal ends.
TEST(Document, TopLevelScalars) {
  struct Case {
    std::string text;
    std::string source;
    size_t offset;
  };
  const Case cases[] = {
      {"0", "0", 0},           {" 12.5e-1 ", "12.5e-1", 1}, {"\t\"\"\n", "\"\"", 1},
      {"\"\\\\\"", "\"\\\\\"", 0}, {"true ", "true", 0},     {" false", "false", 1},
      {"null", "null", 0},     {"[]", "[]", 0},             {"{}", "{}", 0},
  };
  for (const Case& c : cases) {
    auto document = Document::Parse(c.text);
    ASSERT_TRUE(document) << c.text << ": " << document.error();
    EXPECT_EQ(document->Root().Raw(), c.source) << c.text;
    EXPECT_EQ(document->Root().Offset(), c.offset) << c.text;
  }
}

// The depth limit is reported at the byte after the bracket that goes one level too deep.
TEST(Document, DepthLimitOffset) {
  const std::string deep = std::string(5, ' ') + std::string(10001, '[') + std::string(10001, ']');
  auto document = Document::Parse(deep);
  ASSERT_FALSE(document);
  const auto* syntax = errors::As<SyntaxError>(document.error());
  ASSERT_NE(syntax, nullptr) << document.error();
  EXPECT_EQ(syntax->Offset(), 5u + 10001u) << document.error();
}

// A syntax error quotes at most an excerpt of the input, in valid UTF-8, however long the token
// it stopped at and whatever bytes it holds.
TEST(Document, SyntaxErrorsQuoteABoundedExcerpt) {
  const std::string texts[] = {
      "[\"" + std::string(100000, 'a') + "\x01\"]",
      "[\"" + std::string(100000, '\xff') + "\"]",
      "[1" + std::string(100000, '0') + "e99999]",
      "[\"\xc3\"]",
      "tru" + std::string(1000, '\xe9'),
  };
  for (const std::string& text : texts) {
    auto document = Document::Parse(text);
    ASSERT_FALSE(document);
    const std::string message = document.error().Message();
    SCOPED_TRACE(message);
    EXPECT_LT(message.size(), 400u);
    for (size_t at = 0; at < message.size();) {
      const gofmt::DecodedRune rune = gofmt::DecodeRune(std::string_view(message).substr(at));
      ASSERT_FALSE(rune.rune == 0xFFFD && rune.size == 1) << "an invalid byte at " << at;
      at += rune.size;
    }
  }
}

// Texts and trees over the options' bounds are refused with a LimitError naming the bound; the
// defaults hold for every caller that gives none.
TEST(Document, SizeAndValueLimits) {
  struct Case {
    std::string name;
    std::string text;
    DecodeOptions options;
    std::string error;  // empty: the text is read
  };
  std::string zeros = "[0";
  for (int i = 0; i < 1000; ++i) {
    zeros += ",0";
  }
  zeros += "]";  // 1,002 values: the array and its 1,001 elements
  const Case cases[] = {
      {"at the byte limit", "[1,2]", {.maxInputBytes = 5}, ""},
      {"over the byte limit", "[1,2] ", {.maxInputBytes = 5}, "json: input of 6 bytes is over the limit of 5 bytes"},
      {"at the value limit", zeros, {.maxValues = 1002}, ""},
      {"over the value limit", zeros, {.maxValues = 1001}, "json: input holds more than 1001 values"},
      {"keys count as values", R"({"a":1,"b":2})", {.maxValues = 4}, "json: input holds more than 4 values"},
      {"the limit is met before a later syntax error", "[0,0,0,x]", {.maxValues = 3},
       "json: input holds more than 3 values"},
      {"a syntax error before the limit", "[x,0,0,0]", {.maxValues = 3}, "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Document::Parse(c.text, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(document) << document.error();
      continue;
    }
    ASSERT_FALSE(document);
    if (c.error == "syntax") {
      EXPECT_NE(errors::As<SyntaxError>(document.error()), nullptr) << document.error();
      continue;
    }
    ASSERT_NE(errors::As<LimitError>(document.error()), nullptr) << document.error();
    EXPECT_EQ(document.error().Message(), c.error);
  }

  const std::string huge(kDefaultMaxInputBytes + 1, ' ');
  auto refused = Document::Parse(huge);
  ASSERT_FALSE(refused);
  const auto* limit = errors::As<LimitError>(refused.error());
  ASSERT_NE(limit, nullptr) << refused.error();
  EXPECT_EQ(limit->GetBound(), LimitError::Bound::kInputBytes);
  EXPECT_EQ(limit->Size(), huge.size());
}

// A caller's own buffer is read in place: grown once to hold the padding when it lacks it, left
// where it is when it has room, and read to the same tree as a copied text.
TEST(Document, ParsePaddedReadsInPlace) {
  const std::string text = R"({"a":[1,"x\"y"],"b":{"c":null}})";
  auto copied = Document::Parse(text);
  ASSERT_TRUE(copied) << copied.error();

  std::string tight = text;
  tight.shrink_to_fit();
  auto grown = Document::ParsePadded(tight);
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_GE(tight.capacity(), tight.size() + kPadding);
  EXPECT_EQ(Walk(*grown), Walk(*copied));
  EXPECT_EQ(grown->Root().Raw().data(), tight.data()) << "the tree refers to the caller's buffer";

  std::string roomy = text;
  roomy.reserve(text.size() + kPadding);
  const char* before = roomy.data();
  auto inPlace = Document::ParsePadded(roomy);
  ASSERT_TRUE(inPlace) << inPlace.error();
  EXPECT_EQ(roomy.data(), before) << "a buffer with room is not moved";
  EXPECT_EQ(Walk(*inPlace), Walk(*copied));

  std::string broken = "[1,";
  auto refused = Document::ParsePadded(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), Document::Parse("[1,").error().Message());
}

}  // namespace
}  // namespace nerova::stdx::json
