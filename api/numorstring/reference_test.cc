// Differential test: the number parsing, port patterns, AS number forms and DSCP name
// normalisation against Go's strconv, regexp and strings (testdata/*.go), on a generated corpus.

#include "api/numorstring/asnumber.h"
#include "api/numorstring/dscp.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/numorstring/uint8_or_string.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

// T cannot be deduced from a lambda, so callers name it, as in TextOr<Port>; the captureless
// lambda then converts to the function pointer. A failed result yields its message, which puts
// error wording under comparison as well.
template <class T>
std::string TextOr(const Result<T>& r, std::string (*text)(const T&)) {
  return r ? text(*r) : r.error().Message();
}

// Our answer in the reference program's line format.
std::string Ours(const std::string& text) {
  const std::string u8 =
      TextOr<uint8_t>(Uint8OrString::FromName(text).NumValue(), [](const uint8_t& n) { return std::to_string(n); });
  // Equal ends print as one number, so "80:80" and "0080" both give "80", while "2000:1000" gives
  // the reversed-range message.
  const std::string port = TextOr<Port>(PortFromString(text), [](const Port& p) { return p.String(); });
  const Result<ASNumber> as = ASNumberFromString(text);
  const DSCP dscp = DSCP::FromName(text);
  const Result<void> valid = dscp.Validate();
  // The numeric value is joined to the validity, so both are compared even for a name that
  // Validate refuses.
  const std::string dscpText = std::to_string(dscp.ToUint8()) + "/" + (valid ? "ok" : valid.error().Message());
  const std::string v1 = Protocol::FromName(text).ToV1().String();
  // "-" marks a text for which DSCPClassName returns no value.
  const std::string fold(DSCPClassName(text).value_or("-"));
  // Quoting escapes line breaks inside a value, which keeps each answer on one line. For AS
  // numbers only the fact of failure is compared, as "invalid", not the error text.
  return "u8=" + stdx::gofmt::Quote(u8) + " port=" + stdx::gofmt::Quote(port) +
         " as=" + stdx::gofmt::Quote(as ? as->String() : "invalid") + " dscp=" + stdx::gofmt::Quote(dscpText) +
         " v1=" + stdx::gofmt::Quote(v1) + " fold=" + stdx::gofmt::Quote(fold) + "\n";
}

std::vector<std::string> Corpus() {
  // Two entries depend on how they are spelled. The NUL text passes its length of 8, since a plain
  // literal would end at the NUL. "\xc2\x85" is a separate literal because the hex escape would
  // otherwise swallow the "ef" that follows.
  std::vector<std::string> corpus = {
      "",
      "0",
      "00",
      "007",
      "255",
      "256",
      "0255",
      "-0",
      "+1",
      "-1",
      " 1",
      "1 ",
      "1_0",
      "0x10",
      "1e2",
      "١",
      "65535",
      "65536",
      "065535",
      "99999999999999999999",
      "4294967295",
      "4294967296",
      "18446744073709551616",
      "1:2",
      "2:1",
      "0:65535",
      "65536:1",
      "1:65536",
      "2000:1000",
      "80:80",
      ":5",
      "5:",
      ":",
      "1:2:3",
      "a:5",
      "1.10",
      "65535.65535",
      "1.65536",
      "65536.1",
      "1.2.3",
      ".5",
      "5.",
      ".",
      "1..2",
      "-1.5",
      "1.-5",
      "+1.5",
      "metrics",
      "my-port_1.x",
      "bad name",
      "naïve",
      "http\n",
      "\t",
      std::string("nul\0byte", 8),
      std::string(128, 'p'),
      std::string(129, 'p'),
      std::string(128, '9'),
      "af11",
      " af11 ",
      "\taf11\n",
      "AF11",
      "Af43",
      "ef",
      "df",
      "cs0",
      "CS6",
      "CS7",
      "XX",
      "AF 11",
      "\u00a0cs1\u3000",
      "\xc2\x85"
      "ef\u205f",
      "c\u017f1",
      "C\u017F0",
      "\u0131",
      "\u212aEF",
      "cs1\xff",
      "\u2028df\u2029",
      "\u0130CMP",
      "\u212aTCP",
      "\u00c4\u00d6\u00dc\u1e9e",
      "\u01c5\u03a3\u2c6f\U00010400\u216b\uff21",
      "TCP\xff",
      "\xffTCP",
      "UDP\xc3",
      "\xed\xa0\x80SCTP",
      "\xc0\x80",
      "ICMPv6\u00a0",
      "\ufffdX",
  };
  // Short texts over an alphabet that reaches every branch, from a fixed generator.
  const std::string_view alphabet = "0123456789:.-_ aAcCsSfFx\t";
  // A fixed seed and wrapping 32-bit unsigned arithmetic give the same texts on each run, so a
  // mismatch can be reproduced.
  uint32_t state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 1103515245u + 12345u;
    // The high half is used because the low bits of such a generator repeat after short periods.
    // The remainder gives lengths 0 to 8, so empty and repeated texts can occur.
    const size_t length = (state >> 16) % 9;
    std::string text;
    for (size_t j = 0; j < length; ++j) {
      state = state * 1103515245u + 12345u;
      text.push_back(alphabet[(state >> 16) % alphabet.size()]);
    }
    corpus.push_back(std::move(text));
  }
  return corpus;
}

// Every text of the corpus gives the same number, port, AS number and DSCP results as Go.
TEST(NumOrStringReference, ParsersMatchGo) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> corpus = Corpus();
  std::string input;
  std::string ours;
  for (const std::string& text : corpus) {
    // One quoted line per text: "http\n" contains a line break and would otherwise be split into
    // two inputs. Our answers are collected in the same order.
    input += stdx::gofmt::Quote(text) + "\n";
    ours += Ours(text);
  }
  // The whole corpus goes through a single run of the reference program.
  auto go =
      tests::RunGoReferenceFiles({"api/numorstring/testdata/reference.go", "tests/support/testdata/excerpt.go"}, input);
  ASSERT_TRUE(go) << go.error();
  std::istringstream oursLines(ours);
  std::istringstream goLines(*go);
  std::string mine;
  std::string theirs;
  // Answers are paired with inputs by position alone. A missing line therefore stops the test,
  // while a differing line is reported with its input and the loop goes on to the next text.
  for (const std::string& text : corpus) {
    ASSERT_TRUE(std::getline(oursLines, mine));
    ASSERT_TRUE(std::getline(goLines, theirs)) << "Go gave fewer lines than the corpus";
    EXPECT_EQ(mine, theirs) << "input " << stdx::gofmt::Quote(text);
  }
}

}  // namespace
}  // namespace nerova::api::numorstring
