// The JSON form of label maps: byte order of names, Go's string escaping, nil against empty,
// and reading back.

#include "lib/std/uniquelabels/map.h"

#include "lib/std/hash/encoding.h"
#include "lib/std/json/error.h"
#include "lib/std/json/json.h"
#include "tests/support/go_reference.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::stdx::uniquelabels {
namespace {

using namespace std::string_literals;

struct JsonCase {
  const char* name;
  std::optional<StringMap> labels;
  const char* json;
};

// Fixed forms: nil and empty, name order, the HTML escapes, controls, non-ASCII, U+2028 and
// invalid UTF-8.
TEST(MapJson, WritesGoForm) {
  const JsonCase cases[] = {
      {"nil", std::nullopt, "null"},
      {"empty", StringMap{}, "{}"},
      {"sorted", StringMap{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {"byte order", StringMap{{"\xc3\xa9", "e"}, {"Z", "z"}, {"a", "A"}}, "{\"Z\":\"z\",\"a\":\"A\",\"\xc3\xa9\":\"e\"}"},
      {"html", StringMap{{"x", "<b>&</b>"}}, R"({"x":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"quote and backslash", StringMap{{"q\"", "a\\b"}}, R"({"q\"":"a\\b"})"},
      {"controls", StringMap{{"c", "\n\r\t\b\f\x01\x1f\x7f"s}}, "{\"c\":\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\"}"},
      {"line separators", StringMap{{"s", "a\u2028b\u2029"}}, R"({"s":"a\u2028b\u2029"})"},
      {"invalid utf-8", StringMap{{"bad\xff", "\xc3(\xed\xa0\x80"}}, R"({"bad\ufffd":"\ufffd(\ufffd\ufffd\ufffd"})"},
      {"empty texts", StringMap{{"", ""}}, R"({"":""})"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Map labels = Make(c.labels);
    EXPECT_EQ(labels.MarshalJSON(), c.json);
    auto viaCodec = json::Encode(labels);
    ASSERT_TRUE(viaCodec) << viaCodec.error();
    EXPECT_EQ(*viaCodec, c.json);
  }
}

std::string Hex(std::string_view bytes) { return "x" + hash::HexEncode(bytes); }

// Our output equals Go's json.Marshal of the same map[string]string, for a table of texts used
// as values and as names, and for one map holding all of them as names.
TEST(MapJson, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> texts = {
      "", "plain", "app.kubernetes.io/name", "<script>", "a&b", "x>y", "say \"hi\"", "back\\slash",
      "\x00"s, "\x01\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f", "\x7f", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa", "\xef\xbf\xbd", "\xff", "\xc3",
      "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80",
      "\xf0\x9f\x98", "ok\x80tail", std::string(300, 'v') + "<"};
  std::vector<std::optional<StringMap>> sets = {std::nullopt, StringMap{}};
  StringMap allNames;
  for (const std::string& text : texts) {
    sets.push_back(StringMap{{"name", text}, {text + "!", "value"}});
    allNames.emplace(text, "v");
  }
  sets.push_back(allNames);

  std::string requests;
  std::vector<std::string> ours;
  for (const auto& labels : sets) {
    if (!labels.has_value()) {
      requests += "nil";
    }
    for (const auto& [name, value] : labels.value_or(StringMap{})) {
      requests += Hex(name) + "=" + Hex(value) + " ";
    }
    requests += "\n";
    ours.push_back(Make(labels).MarshalJSON());
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/uniquelabels/testdata/labels_json.go", requests);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> theirs = tests::SplitLines(*goOut);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << "set " << i;
  }
}

// Reading: null gives nil (also over a present Map), {} an empty non-nil Map, members are
// interned, the later duplicate wins, a null value reads as "" (as Go reads it).
TEST(MapJson, Reads) {
  Map labels = Make(StringMap{{"old", "1"}});
  ASSERT_TRUE(labels.UnmarshalJSON("null"));
  EXPECT_TRUE(labels.IsNil());

  ASSERT_TRUE(labels.UnmarshalJSON(" {} "));
  EXPECT_FALSE(labels.IsNil());
  EXPECT_EQ(labels.Len(), 0u);
  EXPECT_EQ(labels.MarshalJSON(), "{}");

  ASSERT_TRUE(labels.UnmarshalJSON(R"({"b":"2","a":"x\u003c","b":"3","n":null})"));
  EXPECT_TRUE(labels.EquivalentTo(StringMap{{"a", "x<"}, {"b", "3"}, {"n", ""}}));
  ASSERT_TRUE(labels.GetHandle(uniquestr::Make("a")).has_value());
  EXPECT_TRUE(*labels.GetHandle(uniquestr::Make("a")) == uniquestr::Make("x<"));

  auto list = json::Decode<std::vector<Map>>(R"([null,{},{"k":"v"}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].IsNil());
  EXPECT_TRUE(!(*list)[1].IsNil() && (*list)[1].Len() == 0);
  EXPECT_TRUE((*list)[2].EquivalentTo(StringMap{{"k", "v"}}));
}

// A failed read returns the error and leaves the Map as it was.
TEST(MapJson, FailedReadLeavesMapUnchanged) {
  const Map before = Make(StringMap{{"keep", "me"}});
  const char* bad[] = {"", "{", R"({"a":1})", R"(["a"])", R"("text")", R"({"a":{"b":"c"}})", "{} x"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Map labels = before;
    auto read = labels.UnmarshalJSON(text);
    EXPECT_FALSE(read);
    EXPECT_TRUE(labels.SameAs(before));
  }
  Map labels = before;
  auto read = labels.UnmarshalJSON(R"({"a":1})");
  ASSERT_FALSE(read);
  const auto* typeError = errors::As<json::TypeError>(read.error());
  ASSERT_NE(typeError, nullptr) << read.error();
  EXPECT_EQ(typeError->Type(), "string");
}

// Reading does not go through the recent-map cache: it neither returns nor replaces a cached Map.
TEST(MapJson, ReadingBypassesCache) {
  const StringMap set = {{"read", "bypass"}, {"cache", "yes"}};
  const Map made = Make(set);
  Map read;
  ASSERT_TRUE(read.UnmarshalJSON(made.MarshalJSON()));
  EXPECT_TRUE(read.Equals(made));
  EXPECT_FALSE(read.SameAs(made));
  EXPECT_TRUE(Make(set).SameAs(made));
}

}  // namespace
}  // namespace nerova::stdx::uniquelabels
