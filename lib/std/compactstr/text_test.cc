#include "lib/std/compactstr/text.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nerova::stdx::compactstr {
namespace {

// Texts on both sides of the inline limit, with NULs and high bytes, read back as the bytes
// they were made from, after copies, moves, swaps and assignments in every direction.
TEST(CompactText, HoldsItsBytesInBothForms) {
  const std::vector<std::string> texts = {
      "", "a", "fifteen bytes!!", "sixteen bytes!!!", std::string("nul\0inside", 10),
      "\xff\xfe high", std::string(300, 'x'), "(app == 'web') && (nerova.dev/namespace == 'ns-1')",
  };
  static_assert(sizeof(Text) == 16);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Text made(text);
    EXPECT_EQ(made.size(), text.size());
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.c_str()[made.size()], '\0') << "c_str ends in a NUL";
    EXPECT_EQ(std::string(made), text);
    EXPECT_EQ(made.empty(), text.empty());

    Text copy = made;
    EXPECT_EQ(copy, made);
    Text moved = std::move(copy);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty()) << "a moved-from text is empty";  // NOLINT: read after move on purpose

    for (const std::string& other : texts) {
      Text a(text);
      Text b(other);
      a.swap(b);
      EXPECT_EQ(a, other);
      EXPECT_EQ(b, text);
      a = b;  // long over short, short over long
      EXPECT_EQ(a, text);
      b = other;
      EXPECT_EQ(b, other);
      b = b.view().substr(b.size() / 2);  // from its own bytes
      EXPECT_EQ(b, other.substr(other.size() / 2));
      a = std::move(b);
      EXPECT_EQ(a, other.substr(other.size() / 2));
    }
    Text cleared(text);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(cleared.c_str()[0], '\0');
  }
}

// Comparisons order by bytes as std::string does, against every kind of string operand, and
// the string members answer as std::string's.
TEST(CompactText, ComparesAndReadsAsAString) {
  const std::vector<std::string> texts = {"", "a", "ab", "b", "\x01", "\xff", "sixteen bytes!!!", "sixteen bytes!!?"};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const Text a(x);
      const Text b(y);
      EXPECT_EQ(a == b, x == y);
      EXPECT_EQ(a < b, x < y) << x << " < " << y;
      EXPECT_EQ(a == y, x == y);
      EXPECT_EQ(y == a, x == y);
      EXPECT_EQ(a < std::string_view(y), x < y);
      EXPECT_EQ(a == y.c_str(), x == y);
      EXPECT_EQ(a + b, x + y);
    }
  }
  const Text selector("app == 'web' && tier == 'db'");
  EXPECT_TRUE(selector.starts_with("app"));
  EXPECT_TRUE(selector.ends_with('\''));
  EXPECT_EQ(selector.find("tier"), std::string("app == 'web' && tier == 'db'").find("tier"));
  EXPECT_EQ(selector.substr(4, 2), "==");
  EXPECT_THROW((void)selector.substr(100), std::out_of_range);
  std::ostringstream printed;
  printed << selector;
  EXPECT_EQ(printed.str(), selector.view());
  const std::unordered_set<Text> set = {Text("a"), Text("sixteen bytes!!!")};
  EXPECT_TRUE(set.contains(Text("sixteen bytes!!!")));
}

// JSON and Go formatting treat a text exactly as a std::string.
TEST(CompactText, EncodesAndPrintsAsAGoString) {
  for (const std::string& text : {std::string(""), std::string("a\"<b>\n\xe2\x80\xa8"), std::string(40, 'q')}) {
    EXPECT_EQ(json::Encode(Text(text)).value(), json::Encode(text).value());
    EXPECT_EQ(gofmt::Sprintf("%v|%q|%x", Text(text), Text(text), Text(text)), gofmt::Sprintf("%v|%q|%x", text, text, text));
    const std::string encoded = json::Encode(text).value();
    EXPECT_EQ(json::Decode<Text>(encoded).value(), text);
  }
  EXPECT_EQ(json::Decode<Text>("7").error().Message(), json::Decode<std::string>("7").error().Message());
  EXPECT_EQ(gofmt::Sprintf("%T %d", Text("a"), Text("a")), gofmt::Sprintf("%T %d", std::string("a"), std::string("a")));
}

}  // namespace
}  // namespace nerova::stdx::compactstr
