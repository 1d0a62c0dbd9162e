#include "lib/std/json/document.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
TEST(DocumentTest, NodesKnowTheirBytes) {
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
TEST(DocumentTest, TopLevelScalars) {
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
TEST(DocumentTest, DepthLimitOffset) {
  const std::string deep = std::string(5, ' ') + std::string(10001, '[') + std::string(10001, ']');
  auto document = Document::Parse(deep);
  ASSERT_FALSE(document);
  const auto* syntax = errors::As<SyntaxError>(document.error());
  ASSERT_NE(syntax, nullptr) << document.error();
  EXPECT_EQ(syntax->Offset(), 5u + 10001u) << document.error();
}

}  // namespace
}  // namespace nerova::stdx::json
