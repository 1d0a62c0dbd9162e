/*
 * Checks the JSON encoder twice: against fixed expected strings, and byte for byte against Go's
 * encoding/json. Most tests encode through MustEncode; the failure test calls Encode and EncodeTo
 * itself. The Go tests build a request text and a parallel list of our own outputs in the same
 * loop, then hand both to Compare, which runs the reference program once and pairs the answers by
 * position. A request and its output must therefore be added together and in the same order.
 */
#include "lib/std/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/std/json/error.h"
#include "lib/std/json/json.h"
#include "lib/std/json/records_testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/text.h"

namespace nerova::stdx::json {
namespace {

// A record whose one member disappears at zero, so a default Leaf encodes as {}. That tells a
// record with nothing in it from a record left out.
struct Leaf {
  int32_t n = 0;
  static constexpr auto JsonFields() { return Fields("Leaf", Field("n", &Leaf::n, kOmitEmpty)); }
};

// One field of each shape under each omit rule.
struct Shapes {
  // Members come in pairs of one type: the descriptor gives the one ending in O kOmitEmpty and
  // leaves the other under the default rule.
  Leaf leaf;
  Leaf leafO;
  std::optional<int32_t> opt;
  std::optional<int32_t> optO;
  std::optional<std::vector<int32_t>> list;
  std::optional<std::vector<int32_t>> listO;
  std::vector<int32_t> plain;
  std::vector<int32_t> plainO;
  std::optional<std::map<std::string, int32_t>> map;
  std::optional<std::map<std::string, int32_t>> mapO;
  RawJson raw;
  RawJson rawO;

  // Members are written in the order listed here, so reordering the entries changes the expected
  // strings below.
  static constexpr auto JsonFields() {
    return Fields("Shapes", Field("leaf", &Shapes::leaf), Field("leafO", &Shapes::leafO, kOmitEmpty),
                  Field("opt", &Shapes::opt), Field("optO", &Shapes::optO, kOmitEmpty), Field("list", &Shapes::list),
                  Field("listO", &Shapes::listO, kOmitEmpty), Field("plain", &Shapes::plain),
                  Field("plainO", &Shapes::plainO, kOmitEmpty), Field("map", &Shapes::map),
                  Field("mapO", &Shapes::mapO, kOmitEmpty), Field("raw", &Shapes::raw),
                  Field("rawO", &Shapes::rawO, kOmitEmpty));
  }
};

// A failed encoding is recorded without ending the test, and an empty string comes back in its
// place, so loops that collect outputs still add one entry per input.
std::string MustEncode(const auto& value) {
  auto encoded = Encode(value);
  EXPECT_TRUE(encoded) << encoded.error();
  return encoded ? *encoded : std::string();
}

// Absent, empty and zero values under both omit rules: null versus left out versus [] and {}.
TEST(Writer, AbsentEmptyAndZeroUnderEachOmitRule) {
  // A plain vector has no absent state and gives [], while a RawJson with empty text gives null.
  Shapes absent;
  EXPECT_EQ(MustEncode(absent),
            R"({"leaf":{},"leafO":{},"opt":null,"list":null,"plain":[],"map":null,"raw":null})")
      << "nested records are written even with omitempty; absent optionals are null";

  Shapes empty;
  // For an optional number omitempty asks only whether a value is present, so optO holding 0
  // stays. For an optional list or map it also looks inside, so listO and mapO vanish although
  // they are present.
  empty.opt = 0;
  empty.optO = 0;
  empty.list.emplace();
  empty.listO.emplace();
  empty.map.emplace();
  empty.mapO.emplace();
  EXPECT_EQ(MustEncode(empty),
            R"({"leaf":{},"leafO":{},"opt":0,"optO":0,"list":[],"plain":[],"map":{},"raw":null})")
      << "present zero optionals are written; empty lists and maps are omitted only with omitempty";

  Shapes full;
  full.leaf.n = 1;
  full.listO = std::vector<int32_t>{1, 2};
  full.plainO = {3};
  // The keys go in as b, a and must come out as a, b.
  full.mapO = std::map<std::string, int32_t>{{"b", 2}, {"a", 1}};
  // Raw text is checked and compacted, not copied, so the blanks go and [1] remains.
  full.rawO.text = " [ 1 ] ";
  EXPECT_EQ(MustEncode(full),
            R"({"leaf":{"n":1},"leafO":{},"opt":null,"list":null,"listO":[1,2],"plain":[],"plainO":[3],)"
            R"("map":null,"mapO":{"a":1,"b":2},"raw":null,"rawO":[1]})");
}

// Go's float64 and float32 forms: shortest digits, exponent form only outside [1e-6, 1e21).
TEST(Writer, FloatForms) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows straddle both limits: 1e-6 is written out and 1e-7 is not, 1e20 is written out and
  // 1e21 is not. 1152921504606846976 is 2 to the 60th; its shortest digits, 1152921504606847, are
  // padded with three zeros. Two more rows hold the smallest positive and the largest finite
  // double.
  const Case doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1152921504606846976.0, "1152921504606847000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-100, "1e-100"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(MustEncode(c.value), c.want) << c.want;
  }
  // Widened to double first, this value would print as 0.10000000149011612.
  EXPECT_EQ(MustEncode(0.1f), "0.1") << "float32 digits are the float32's own";
  // 16777217 is 2 to the 24th plus one, which a float cannot hold, so the literal is already
  // 16777216 before it is encoded.
  EXPECT_EQ(MustEncode(16777217.0f), "16777216");
  EXPECT_EQ(MustEncode(1e21f), "1e+21");
  // Integers must not go through the float form: as a double the minimum would print as
  // -9223372036854776000.
  EXPECT_EQ(MustEncode(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808");
  EXPECT_EQ(MustEncode(uint64_t{std::numeric_limits<uint64_t>::max()}), "18446744073709551615");
}

// Escaping as Go's HTML-safe encoder does it, invalid UTF-8 byte by byte.
TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.in), c.want) << c.want;
  }
}

// NaN, the infinities and invalid raw values fail, and EncodeTo then leaves its output alone.
TEST(Writer, UnwritableValuesFail) {
  struct Case {
    double value;
    const char* want;
  };
  for (const Case& c : {Case{std::nan(""), "NaN"}, Case{INFINITY, "+Inf"}, Case{-INFINITY, "-Inf"}}) {
    // The bad number comes second, so the failure arises partway through the list, after a valid
    // element.
    std::vector<double> list = {1, c.value};
    std::string out = "kept";
    auto done = EncodeTo(out, list);
    ASSERT_FALSE(done);
    // Both the type of the error and its exact text are fixed here, the infinities with their
    // sign.
    const auto* unsupported = errors::As<UnsupportedValueError>(done.error());
    ASSERT_NE(unsupported, nullptr) << done.error();
    EXPECT_EQ(done.error().Message(), std::string("json: unsupported value: ") + c.want);
    EXPECT_EQ(out, "kept");
  }
  // The failure must also come up from inside an optional, and by way of the float32 form.
  EXPECT_FALSE(Encode(std::optional<float>(NAN)));
  for (const char* bad : {"{", "[1,]", "1 2", "tru", "\"\xff\"", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(Encode(RawJson{bad})) << bad;
  }
  // The length 4 covers {, }, NUL and x; reading only up to the NUL would find a valid {}.
  EXPECT_FALSE(Encode(RawJson{std::string("{}\0x", 4)})) << "text after a NUL byte is not ignored";
}

// A type with its own JSON form: written by its hook, and left out by omitempty only where its
// emptiness hook says so.
struct Port {
  // A present number wins over the name, even when it is 0.
  std::optional<int32_t> number;
  std::string name;
};
// The encoder finds this hook by argument-dependent lookup, so it belongs in the same namespace as
// Port. Each branch writes a single value, as the list and record code around it expects.
void JsonEncode(Writer& w, const Port& port) {
  if (port.number) {
    w.Int(*port.number);
  } else {
    w.String(port.name);
  }
}
// Presence counts, not value: a port with number 0 is not empty.
bool JsonIsEmpty(const Port& port) { return !port.number && port.name.empty(); }

// No JsonIsEmpty goes with this type, so omitempty keeps it even when bits is 0.
struct Address {
  int32_t bits = 0;
};
void JsonEncode(Writer& w, const Address& address) { w.String("10.0.0." + std::to_string(address.bits)); }

struct Rule {
  Port port;
  Address address;
  std::vector<Port> ports;
  static constexpr auto JsonFields() {
    return Fields("Rule", Field("port", &Rule::port, kOmitEmpty), Field("address", &Rule::address, kOmitEmpty),
                  Field("ports", &Rule::ports, kOmitEmpty));
  }
};

// Hook types are written by their hook, inside records and lists alike.
TEST(Writer, CustomHooks) {
  Rule rule;
  EXPECT_EQ(MustEncode(rule), R"({"address":"10.0.0.0"})") << "without an emptiness hook a type is never empty";
  // The < shows that text written by a hook is escaped as well.
  rule.port.name = "http<";
  // One element for each branch of the hook, giving a number and a string in the same array.
  rule.ports = {Port{80, ""}, Port{std::nullopt, "dns"}};
  EXPECT_EQ(MustEncode(rule), R"({"port":"http\u003c","address":"10.0.0.0","ports":[80,"dns"]})");
}

// Go's encoding/json is the reference: the same values, built on both sides from one line
// each, must give the same bytes.
class WriterGo : public ::testing::Test {
 protected:
  // Sends one request per line and checks each answer against ours.
  static void Compare(const std::string& requests, const std::vector<std::string>& ours,
                      const std::vector<std::string>& labels) {
    auto goOut = tests::RunGoReferenceFile("lib/std/json/testdata/reference.go", requests);
    // A failed assertion leaves only this function, not the calling test, so the tests call it as
    // their last step.
    ASSERT_TRUE(goOut) << goOut.error();
    const std::vector<std::string> theirs = tests::SplitLines(*goOut);
    // Guards the indexing below, and a missing or extra answer would pair later outputs with the
    // wrong request.
    ASSERT_EQ(theirs.size(), ours.size());
    int mismatches = 0;
    // Stops after ten differences so that one systematic difference does not flood the log.
    for (size_t i = 0; i < ours.size() && mismatches < 10; ++i) {
      if (ours[i] != theirs[i]) {
        ++mismatches;
        ADD_FAILURE() << labels[i] << "\n  ours: " << ours[i] << "\n  go:   " << theirs[i];
      }
    }
  }

  // Requests are separated by newlines, so raw bytes travel as hex.
  static std::string Hex(std::string_view bytes) {
    std::string out;
    fixtures::AppendHex(out, bytes.data(), bytes.size());
    return out;
  }
};

// Strings: the tricky corpus plus random byte strings, which hit every UTF-8 fault.
TEST_F(WriterGo, StringsMatchGo) {
  NEROVA_REQUIRE_GO();
  fixtures::SampleGenerator gen(1);
  std::vector<std::string> inputs = fixtures::TrickyStrings();
  for (int i = 0; i < 3000; ++i) {
    inputs.push_back(gen.Text());
  }
  std::string requests;
  std::vector<std::string> ours;
  for (const std::string& in : inputs) {
    // The x keeps the token non-empty when the string is empty.
    requests += "s x" + Hex(in) + "\n";
    ours.push_back(MustEncode(in));
  }
  Compare(requests, ours, std::vector<std::string>(inputs.size(), "string"));
}

// Floats: edge cases and random bit patterns, as float64 and as float32.
TEST_F(WriterGo, FloatsMatchGo) {
  NEROVA_REQUIRE_GO();
  fixtures::SampleGenerator gen(2);
  std::vector<double> doubles = fixtures::TrickyDoubles();
  std::vector<float> floats = fixtures::TrickyFloats();
  for (int i = 0; i < 3000; ++i) {
    doubles.push_back(gen.Double());
    floats.push_back(gen.Float());
  }
  std::string requests;
  std::vector<std::string> ours;
  std::vector<std::string> labels;
  char text[64];
  for (double d : doubles) {
    // The exact bits are sent, so no decimal conversion on the way can change the value, and -0
    // keeps its sign.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    requests += std::string("d ") + text + "\n";
    ours.push_back(MustEncode(d));
    labels.push_back(std::string("float64 bits ") + text);
  }
  // Each float is encoded without widening, which selects the float32 form; its bits take 8 hex
  // digits instead of 16.
  for (float f : floats) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    std::snprintf(text, sizeof text, "%08x", bits);
    requests += std::string("f ") + text + "\n";
    ours.push_back(MustEncode(f));
    labels.push_back(std::string("float32 bits ") + text);
  }
  Compare(requests, ours, labels);
}

// Whole records with every field shape, each field absent, empty, zero or full at random.
TEST_F(WriterGo, RecordsMatchGo) {
  NEROVA_REQUIRE_GO();
  fixtures::SampleGenerator gen(3);
  std::string requests;
  std::vector<std::string> ours;
  std::vector<std::string> labels;
  for (int i = 0; i < 400; ++i) {
    // The first record is default-built, so that case does not depend on the generator.
    const fixtures::Sample sample = i == 0 ? fixtures::Sample{} : gen.Next();
    std::string tokens;
    fixtures::AppendTokens(tokens, sample);
    requests += "v " + tokens + "\n";
    ours.push_back(MustEncode(sample));
    labels.push_back("sample " + std::to_string(i));
  }
  Compare(requests, ours, labels);
}

}  // namespace
}  // namespace nerova::stdx::json
