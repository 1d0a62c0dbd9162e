#include "lib/std/uniquestr/uniquestr.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/error.h"
#include "lib/std/json/json.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nerova::stdx::uniquestr {
namespace {

using namespace std::string_literals;

// Equal texts share one handle and one stored copy; different texts, the empty text, texts
// with NUL bytes and long texts keep their own.
TEST(UniqueStr, EqualTextsShareOneHandle) {
  const std::string texts[] = {"app", "tier", "a\0b"s, "a\0c"s, std::string(100000, 'x'), "ap"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 10));
    const Handle a = Make(text);
    const Handle b = Make(std::string(text));  // a different buffer
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.Value(), text);
    EXPECT_EQ(a.Value().data(), b.Value().data()) << "one canonical copy";
    EXPECT_NE(a.Value().data(), text.data()) << "the table keeps its own copy";
    for (const std::string& other : texts) {
      EXPECT_EQ(Make(other) == a, other == text) << "vs " << other.substr(0, 10);
    }
  }
  EXPECT_TRUE(Handle() == Make(""));
  EXPECT_EQ(Handle().Value(), "");
}

// Canonical copies never move while the table grows, and Find never adds.
TEST(UniqueStr, CopiesStayPutAndFindDoesNotAdd) {
  const Handle first = Make("stays-put");
  const char* where = first.Value().data();
  std::vector<Handle> more;
  for (int i = 0; i < 20000; ++i) {
    more.push_back(Make("growth-" + std::to_string(i)));
  }
  EXPECT_EQ(Make("stays-put").Value().data(), where);
  EXPECT_EQ(first.Value(), "stays-put");
  EXPECT_EQ(more[1234].Value(), "growth-1234");

  const size_t before = GetStats().entries;
  EXPECT_FALSE(Find("never-made-by-anyone").has_value());
  EXPECT_EQ(GetStats().entries, before);
  ASSERT_TRUE(Find("growth-7").has_value());
  EXPECT_TRUE(*Find("growth-7") == more[7]);
  EXPECT_TRUE(Find("").has_value());

  const Stats stats = GetStats();
  EXPECT_GE(stats.entries, 20001u);
  EXPECT_GE(stats.arenaBytes, stats.textBytes + 4 * stats.entries);
  EXPECT_GT(stats.tableBytes, 0u);
}

// Handles work as keys of absl and std hash sets, by identity.
TEST(UniqueStr, HashesByIdentity) {
  absl::flat_hash_set<Handle> set = {Make("x"), Make("y"), Make("x")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Make(std::string("x"))));
  EXPECT_EQ(std::hash<Handle>{}(Make("y")), std::hash<Handle>{}(Make("y")));
}

// The list form is "[a b c]", "[]" for none, in list order.
TEST(UniqueStr, HandleSliceStringer) {
  const std::vector<Handle> handles = {Make("c"), Make("a"), Make(""), Make("b b")};
  EXPECT_EQ(HandleSliceStringer(handles).String(), "[c a  b b]");
  EXPECT_EQ(HandleSliceStringer({}).String(), "[]");
}

// A text of 4 GiB or more is refused with a Panic (checked without allocating it).
TEST(UniqueStr, HugeTextPanics) {
  const char byte = 'x';
  const std::string_view huge(&byte, size_t{1} << 32);  // never read: the size check comes first
  EXPECT_THROW(Make(huge), Panic);
}

// JSON and text forms: a handle is its text, escaped as Go escapes strings; reading interns.
TEST(UniqueStr, JsonAndTextForms) {
  auto written = json::Encode(std::vector<Handle>{Make("a<b"), Make("\xff")});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, R"(["a\u003cb","\ufffd"])");
  EXPECT_EQ(Make("plain").MarshalText(), "plain");

  auto read = json::Decode<std::vector<Handle>>(R"(["app","x\u0026y"])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0] == Make("app"));
  EXPECT_TRUE((*read)[1] == Make("x&y"));

  Handle kept = Make("kept");
  ASSERT_TRUE(json::DecodeInto("null", kept));
  EXPECT_EQ(kept.Value(), "kept") << "null leaves the handle as it was";

  auto wrong = json::Decode<Handle>("12");
  ASSERT_FALSE(wrong);
  const auto* typeError = errors::As<json::TypeError>(wrong.error());
  ASSERT_NE(typeError, nullptr) << wrong.error();
  EXPECT_EQ(typeError->Value(), "number");

  Handle fromText;
  fromText.UnmarshalText("from-text");
  EXPECT_TRUE(fromText == Make("from-text"));
}

// Threads interning overlapping texts at once all get the same canonical handles.
TEST(UniqueStr, ConcurrentMakeAgrees) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 2000;
  std::vector<std::vector<Handle>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &got] {
        for (int i = 0; i < kTexts; ++i) {
          const int k = (i * (t + 1)) % kTexts;  // each thread walks the texts in its own order
          got[t].push_back(Make("concurrent-" + std::to_string(k)));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      const int k = (i * (t + 1)) % kTexts;
      ASSERT_TRUE(got[t][i] == *Find("concurrent-" + std::to_string(k))) << "thread " << t << " text " << k;
      ASSERT_EQ(got[t][i].Value(), "concurrent-" + std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace nerova::stdx::uniquestr
