/*
 * Builds a repeatable set of broken and intact JSON documents and checks that JsonSyntaxFault
 * gives the same text for each as a Go reference program. The whole set goes to Go in one run, one
 * document per line, and the answers are matched back purely by position, so both loops must walk
 * the documents in the same order.
 */
#include "lib/std/json/go_syntax.h"

#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::stdx::json {
namespace {

// Documents mutated from valid configurations, with the fragments that reach each fault.
std::vector<std::string> MutatedDocuments() {
  const std::vector<std::string> seeds = {
      R"({"cniVersion":"1.0.0","name":"net1","type":"t","ipam":{"type":"host-local","ranges":[[{"subnet":"10.0.0.0/24"}]]}})",
      R"({"a":[1,-2.5e+3,0.0,true,false,null,"s\"\\\/\b\f\n\r\t\u00e9"],"b":{}, "c":[]})",
      " [ {\"x\" : 1E5 } , \"y\" ] ",
      "123",
      "\"text\"",
  };
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\u12", "-", "+", ".",
                                           "e", "E-", "0", "01", "tru", "nul", "fals", "x", "'", "\t", "\x01", "\xff",
                                           "\xc3\xa9", " ", "1.", "-.", "\n"};
  // The fixed seed and plain modulo draws give the same documents on every run, so a failure can
  // be reproduced.
  std::mt19937 random(20261219);
  std::vector<std::string> docs = seeds;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      // Ranges from 0 to the size inclusive, so an insert can append; erase and overwrite clamp it
      // to the last byte.
      const size_t at = random() % (doc.size() + 1);
      switch (random() % 4) {
        case 0:
          doc.insert(at, tokens[random() % tokens.size()]);
          break;
        case 1:
          doc.erase(std::min(at, doc.size() - 1), 1);
          break;
        case 2:
          // Position 0 empties the document, which also ends its edits.
          doc.resize(at);
          break;
        default:
          doc[std::min(at, doc.size() - 1)] = tokens[random() % tokens.size()][0];
          break;
      }
    }
    docs.push_back(doc);
  }
  // Nesting at and past the decoder's depth limit, closed and cut short.
  for (size_t depth : {10000, 10001}) {
    docs.push_back(std::string(depth, '[') + std::string(depth, ']'));
    docs.push_back(std::string(depth - 1, '[') + "[]" + std::string(depth - 1, ']'));
    std::string objects;
    for (size_t i = 0; i < depth; ++i) {
      objects += "{\"a\":";
    }
    docs.push_back(objects + "1" + std::string(depth, '}'));
    // Ends right after a colon with all objects still open.
    docs.push_back(objects);
  }
  return docs;
}

// The fault texts are Go's for thousands of mutated documents, valid ones included.
TEST(JsonSyntaxFault, SameTextsAsGo) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> docs = MutatedDocuments();
  std::string input;
  for (const std::string& doc : docs) {
    // Documents may hold newlines and invalid UTF-8; hex keeps each on one line.
    input += stdx::hash::HexEncode(doc) + "\n";
  }
  auto go = tests::RunGoReferenceFile("lib/std/json/testdata/syntax.go", input);
  ASSERT_TRUE(go) << go.error();
  std::istringstream lines(*go);
  size_t valid = 0;
  for (const std::string& doc : docs) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    const std::string got = JsonSyntaxFault(doc).value_or("ok");
    EXPECT_EQ(got, want) << "document: " << doc;
    valid += want == "ok" ? 1 : 0;
  }
  // The seeds and closed nestings number only 11, so passing 50 needs valid mutated documents.
  EXPECT_GT(valid, 50u) << "the mutations leave some documents valid";
}

}  // namespace
}  // namespace nerova::stdx::json
