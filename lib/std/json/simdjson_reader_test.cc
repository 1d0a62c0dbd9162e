// The fast reader against the reference reader: for every input, the same tree or the same
// error, over the tree's checked-in fuzz corpora and JSON test data and a generated corpus of
// the texts where two tokenizers are most likely to part.

#include "lib/std/json/document_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/json/document_testing.h"
#include "lib/std/json/error.h"
#include "tests/support/golden.h"

namespace nerova::stdx::json::internal {
namespace {

// What a reader gave, in a form two readers can be compared by.
std::string Outcome(const Result<Document>& read) {
  if (!read) {
    return "error: " + read.error().Message();
  }
  std::string out;
  for (const std::string& line : testing::TreeLines(*read)) {
    out += line + "\n";
  }
  return out;
}

// Checks one input: the fast reader's tree is the reference's, its limit errors are the
// reference's, and Parse gives the reference's answer either way. The fast reader may refuse a
// text the reference reads (nesting deeper than its walk, exponents of twenty digits and more):
// Parse then gives the reference's tree.
// Returns whether the fast reader read it.
bool ExpectSameReading(const std::string& text, const DecodeOptions& options = {}) {
  SCOPED_TRACE(::testing::Message() << "input (" << text.size() << " bytes): " << text.substr(0, 200));
  const Result<Document> reference = ReadWithNlohmann(text, options);
  std::unique_ptr<char[]> padded(new char[text.size() + kPadding]);
  std::memcpy(padded.get(), text.data(), text.size());
  FastRead fast = ReadWithSimdjson(text, padded.get(), options);
  if (fast.document) {
    EXPECT_TRUE(reference) << "only the fast reader accepts it: " << reference.error();
    if (reference) {
      EXPECT_EQ(testing::TreeLines(*fast.document), testing::TreeLines(*reference));
    }
  } else if (fast.error) {
    EXPECT_FALSE(reference) << "the fast reader passed a limit the reference did not: " << *fast.error;
    if (!reference) {
      EXPECT_EQ(fast.error->Message(), reference.error().Message());
    }
  }
  EXPECT_EQ(Outcome(Document::Parse(text, options)), Outcome(reference));
  return fast.document.has_value();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fuzz corpora and every JSON file kept as test data in the tree.
std::vector<std::filesystem::path> CorpusFiles() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  const fs::path root = tests::SourceDir();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with("build") || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) {
      continue;
    }
    const std::string path = it->path().lexically_relative(root).string();
    const bool fuzzSeed = path.find("testdata/") != std::string::npos && path.find("fuzz") != std::string::npos;
    const bool jsonData = path.find("testdata/") != std::string::npos && it->path().extension() == ".json";
    if (fuzzSeed || jsonData) {
      files.push_back(it->path());
    }
  }
  return files;
}

// The checked-in corpora, whole and cut short at every eighth byte.
TEST(SimdjsonReader, MatchesTheReferenceOverCheckedInCorpora) {
  const std::vector<std::filesystem::path> files = CorpusFiles();
  ASSERT_GT(files.size(), 20u) << "the corpora were not found under " << tests::SourceDir();
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string text = ReadFile(file);
    ExpectSameReading(text);
    for (size_t cut = 1; cut < text.size() && cut < 4096; cut += 8) {
      ExpectSameReading(text.substr(0, cut));
    }
  }
}

std::string Nest(size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) {
    out += open;
  }
  out += inner;
  for (size_t i = 0; i < depth; ++i) {
    out += close;
  }
  return out;
}

// Nesting around the fast walk's depth and Go's limit, in arrays, objects and both.
TEST(SimdjsonReader, MatchesTheReferenceOnDeepNesting) {
  for (size_t depth : {size_t{1}, kFastWalkDepth - 1, kFastWalkDepth, kFastWalkDepth + 1, size_t{1025},
                       kMaxDepth, kMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(ExpectSameReading(Nest(depth, "[", "]", "")), depth <= kFastWalkDepth);
    ExpectSameReading(Nest(depth, "{\"a\":", "}", "1"));
    ExpectSameReading(Nest(depth / 2, "[{\"k\" : ", "} ]", "null"));
    ExpectSameReading(Nest(depth, "[", "", ""));
  }
}

// Each escape and each raw byte inside a string and a key; invalid UTF-8 of every kind.
TEST(SimdjsonReader, MatchesTheReferenceOnEscapesAndBytes) {
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    ExpectSameReading("\"\\" + byte + "\"");
    ExpectSameReading("[\"a" + byte + "b\"]");
    ExpectSameReading("{\"k" + byte + "\":1}");
    ExpectSameReading("[1" + byte + "]");
    ExpectSameReading(byte);
  }
  const char* const strings[] = {
      R"("\u0000\u001f\u0020\u007f\u0080\u07ff\u0800\uffff")",
      R"("\ud83d\ude00\uD83D\uDE00")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800\ud800")",
      R"("\ud800\")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\uD834\uDD1E tail")",
      R"("\"\\\/\b\f\n\r\t")",
      R"({"\u0061":1,"a":2,"\"":3,"\\":4})",
      R"({"abcdefgh":1,"abcdefg\"":2,"abcdefgh\\":3,"abcdefghijklmnopq":4,"abcdefghijklmno\n":5})",
      R"({"\\abcdefghijklmnop\"":1,"a\"bcdefgh\"ijklmnop":2,"":3})",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"\xC0\x80\"",          // overlong NUL
      "\"\xC1\xBF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong slash
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xF8\x88\x80\x80\x80\"",
      "\"\xC3\"",              // truncated sequence
      "\"\xE2\x82\"",
      "\"\x80\"",              // lone continuation byte
      "\"\xFF\xFE\"",
      "{\"\xFF\":1}",
      "[\"ok\",\"\xE2\x80\xA8\xE2\x80\xA9\"]",
  };
  for (const char* text : strings) {
    ExpectSameReading(text);
  }
}

// Number literals: forms, ranges, negative zero and malformed ones.
TEST(SimdjsonReader, MatchesTheReferenceOnNumbers) {
  const char* const numbers[] = {
      "0", "-0", "-0.0", "0.0", "-0e0", "1", "-1", "12345678901234567890", "18446744073709551615",
      "18446744073709551616", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "-123456789012345678901234567890",
      "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "1e400", "-1e400", "1e-400",
      "4.9e-324", "2.4703282292062327e-324", "2.2250738585072011e-308", "0.1", "1.5", "6.0", "1e1", "1E+2",
      "1e-2", "123.456e-7", "3.4028235e38", "0.000000000000000000000000000000000000000000001",
      "00", "01", "-01", "1.", ".5", "-.5", "+1", "1e", "1e+", "1E-", "-", "--1", "1.2.3", "0x10", "1_000",
      "Infinity", "NaN", "-Infinity", "1ee2", "1e2e3", "0.e1",
      "0.095516841470569191344775808", "-0.095516841470569191344775808", "1e-400841467440737095516",
      "1e99999999999999999999", "0.1e-99999999999999999999", "9999999999999999999", "-9999999999999999999",
      "1000000000000000000", "-1000000000000000000", "-999999999999999999", "-00", "12a", "-1-",
      "1234567890123456789", "9876543210987654321", "-9223372036854775807", "12345678", "87654321",
      "90000000", "123456789", "1234567", "1234567a", "12345678a", "1234567812345678:",
  };
  for (const char* number : numbers) {
    SCOPED_TRACE(number);
    ExpectSameReading(number);
    ExpectSameReading(std::string("[") + number + "]");
    ExpectSameReading(std::string("{\"n\": ") + number + " }");
  }
  ExpectSameReading("[" + std::string(400, '9') + "]");
  ExpectSameReading("[1." + std::string(800, '0') + "1]");
}

// Literals, blanks, separators, duplicates and what may follow the value.
TEST(SimdjsonReader, MatchesTheReferenceOnStructure) {
  const std::string texts[] = {
      "", " ", "\n\t\r ", "true", "false", "null", "tru", "nul", "nulll", "True", "NULL", "truex", "[true false]",
      "[nul]", "{\"a\":tru}", "[]", "[ ]", "{}", "{ }", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{,}", "{\"a\"}",
      "{\"a\" 1}", "{\"a\":}", "{1:1}", "{\"a\":1 \"b\":2}", "[1]]", "[[1]", "{\"a\":1}}", "}", "]", ":", ",",
      "\"a\" \"b\"", "{} {}", "1 2", "{} x", "[] ", "\"a\"b", "1\x0b", "\x0c[]", "\xC2\xA0[]", "[1,\xC2\xA0 2]",
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", std::string("{} \0 {}", 6), std::string("1\0", 2), std::string("\0", 1),
      std::string("[\"a\0\"]", 6), "{\"a\":1,\"a\":2,\"A\":3,\"a\":{\"b\":[]}}", "[[],[[]],{},{\"\":\"\"}]",
      " {\"a\" : [ 1 , 2 ] , \"b\" : { } } ", "/* c */ {}", "{} // c", "'a'", "[\"\t\"]", "[\"\n\"]",
  };
  for (const std::string& text : texts) {
    ExpectSameReading(text);
  }
}

// Where one token ends and the next begins: bytes that would start another token right after a
// scalar, a string or a key, blanks of every kind between tokens, and misplaced separators.
TEST(SimdjsonReader, MatchesTheReferenceAtTokenBoundaries) {
  const char* const texts[] = {
      R"(1"a")", R"([1"a"])", R"({"a":1"b":2})", R"({"a":1"b"})", R"([true"x"])", R"([null""])", "truefalse",
      "[truefalse]", "[1true]", "[1-2]", "[-]", "[1{}]", "[1[]]", R"(["a"1])", R"(["a""b"])", R"(["a"true])",
      R"({"a""b":1})", R"({"a":"b""c":1})", R"({"a":"b"c})", R"(["a"b])", R"("a"1)", R"("a" 1)", R"(1 "a")",
      "{\"a\" \n\t\r: \r\n\t1 \n,\t\"b\"\r:[ ] \n}", R"([ "a" , "b\"" ,"c\\"	])", R"({"k\"" :1})",
      R"({"k\\":"v\\"})", R"({"\\" "a":1})", R"({"a\"b" "c":1})", R"({"a":1,"b"})", R"({"a":1,"b":})",
      R"({"a":1,"b" 2})", R"({true:1})", R"({null:1})", R"({[]:1})", R"({{}:1})", R"({"a"::1})", R"({"a":1::})",
      "[1,,2]", "[1:2]", R"({"a",1})", R"(["a":1])", "[}", "{]", R"({"a":1])", "[1}", R"(" a ")", " \"a\" ",
      "\"a\"\n", "1 ", " 1", "-1 ", "[-0 ]", "[ true ,false\n,null\t]", "[true ]x", "{} ]", R"([1]")",
      R"("\u0041"")", R"(["\u0041","\"""])", R"({"\u0041" :"\u0042" , "c":"d"})",
      R"({"k":"a\n"x""})", R"(["a\n"x""])", R"(["\n""" ])", R"({"a\n"x"":1})", R"("\n"1"")",
  };
  for (const char* text : texts) {
    ExpectSameReading(text);
  }
}

// Texts of growing sizes, past the size a thread's index is first made for and past the size it
// keeps (a text that large gets an index of its own), then a small one again on the kept index.
TEST(SimdjsonReader, MatchesTheReferenceOnLargeTexts) {
  const auto text = [](size_t members) {
    std::string out = "{";
    for (size_t i = 0; i < members; ++i) {
      out += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":[\"v\\u00e9\",-" + std::to_string(i) + ",true]";
    }
    return out + "}";
  };
  for (size_t members : {size_t{2000}, size_t{3000}, size_t{9000}, size_t{40000}, size_t{3}}) {
    SCOPED_TRACE(members);
    EXPECT_TRUE(ExpectSameReading(text(members)));
  }
}

// A document with something of everything, cut short at every byte and with every byte
// replaced by a few troublesome ones.
TEST(SimdjsonReader, MatchesTheReferenceOnTruncationsAndMutations) {
  const std::string rich =
      " {\"a\" : [1, -2.5e3 ,\"x\\\"y\\\\\", true,false , null,[ ],{ }] ,\r\n"
      "\"k\\u00e9y\":{\"s\":\"caf\xC3\xA9\",\"n\":[0, -0, 1e2, 18446744073709551616]},\"a\":\"plain\"}\n ";
  EXPECT_TRUE(ExpectSameReading(rich)) << "the fast reader reads a valid document itself";
  for (size_t cut = 0; cut <= rich.size(); ++cut) {
    ExpectSameReading(rich.substr(0, cut));
  }
  for (size_t at = 0; at < rich.size(); ++at) {
    for (char c : {'"', '\\', '}', ',', '\0', '\x01', '\xff', '0'}) {
      std::string mutant = rich;
      mutant[at] = c;
      ExpectSameReading(mutant);
    }
  }
}

// Texts simdjson refuses while indexing, before any value is read, still end in the reference's
// error at the offset Go gives.
TEST(SimdjsonReader, ItsRefusalsEndInTheReferenceError) {
  struct Case {
    std::string text;
    size_t offset;
  };
  const Case cases[] = {
      {"[\"a\tb\"]", 4},  {"{\"a\nb\":1}", 4}, {"[1,2,\"\xff\"]", 7},
      {"[\"abc", 5},      {"\"\x01\"", 2},      {"{\"a\":[1,2,3],\"b\":\"\x1f\"}", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<char[]> padded(new char[c.text.size() + kPadding]);
    std::memcpy(padded.get(), c.text.data(), c.text.size());
    const FastRead fast = ReadWithSimdjson(c.text, padded.get(), {});
    EXPECT_FALSE(fast.document || fast.error || fast.tooDeep) << "simdjson refuses it";
    auto document = Document::Parse(c.text);
    ASSERT_FALSE(document);
    const auto* syntax = errors::As<SyntaxError>(document.error());
    ASSERT_NE(syntax, nullptr) << document.error();
    EXPECT_EQ(syntax->Offset(), c.offset) << document.error();
    EXPECT_EQ(document.error().Message(), ReadWithNlohmann(c.text, {}).error().Message());
  }
}

// Both readers stop at the same number of values, with the same error.
TEST(SimdjsonReader, MatchesTheReferenceAtTheValueLimit) {
  const DecodeOptions options{.maxValues = 5};
  EXPECT_TRUE(ExpectSameReading("[1,2,3,4]", options));
  for (const std::string text : {"[1,2,3,4]", "[1,2,3,4,5]", "{\"a\":1,\"b\":[2]}", "{\"a\":1,\"b\":[2,3]}",
                                 "[1,2,3,4,5,x]", "[1,2,3,x]", "\"s\"", "[[[[[]]]]]"}) {
    ExpectSameReading(text, options);
  }
}

}  // namespace
}  // namespace nerova::stdx::json::internal
