/*
 * Checks JSON reading against the rules of Go's encoding/json, first with fixed expectations and
 * at the end against a Go program run on the same documents. Many successes are judged by encoding
 * the decoded value again and comparing text, so they depend on Encode as well as on Decode and
 * DecodeInto. Failures are compared by message and by the error type that errors::As finds. The
 * records declared here give the decoder particular shapes: inlined fields, keys differing only by
 * case, and types with their own JsonDecode hook.
 */
#include "lib/std/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/std/json/error.h"
#include "lib/std/json/json.h"
#include "lib/std/json/records_testing.h"
#include "lib/std/sortedmap/map.h"
#include "tests/support/go_reference.h"

namespace nerova::stdx::json {
namespace {

struct TypeMeta {
  std::string kind;
  std::string apiVersion;
  static constexpr auto JsonFields() {
    return Fields("TypeMeta", Field("kind", &TypeMeta::kind, kOmitEmpty),
                  Field("apiVersion", &TypeMeta::apiVersion, kOmitEmpty));
  }
};

struct PoolSpec {
  std::string cidr;
  int32_t blockSize = 0;
  uint8_t ttl = 0;
  // Three states: absent, false and true. A present false is still written under kOmitEmpty, which
  // a plain bool could not show.
  std::optional<bool> disabled;
  // Absent and empty differ in memory, but kOmitEmpty drops both, so comparing encoded text cannot
  // tell them apart.
  std::optional<std::vector<std::string>> uses;
  std::map<std::string, std::string> labels;
  static constexpr auto JsonFields() {
    // Only cidr lacks kOmitEmpty, so a default PoolSpec encodes as {"cidr":""}. That is why the
    // expected texts carry an empty cidr even where the input does not name it.
    return Fields("PoolSpec", Field("cidr", &PoolSpec::cidr), Field("blockSize", &PoolSpec::blockSize, kOmitEmpty),
                  Field("ttl", &PoolSpec::ttl, kOmitEmpty), Field("disabled", &PoolSpec::disabled, kOmitEmpty),
                  Field("uses", &PoolSpec::uses, kOmitEmpty), Field("labels", &PoolSpec::labels, kOmitEmpty));
  }
};

struct Pool {
  TypeMeta typeMeta;
  std::string name;
  std::string Name;  // differs from "name" only by case
  PoolSpec spec;
  std::optional<std::vector<PoolSpec>> history;
  static constexpr auto JsonFields() {
    // Inline puts kind and apiVersion at Pool's own level, and their type errors name Pool rather
    // than TypeMeta. The entry order counts too: NAME matches neither name nor Name exactly, so it
    // goes to name, the first entry that folds to it.
    return Fields("Pool", Inline(&Pool::typeMeta), Field("name", &Pool::name, kOmitEmpty),
                  Field("Name", &Pool::Name, kOmitEmpty), Field("spec", &Pool::spec),
                  Field("history", &Pool::history, kOmitEmpty));
  }
};

// The re-encoded result of decoding text into a fresh Pool, or the error text.
std::string DecodePool(std::string_view text) {
  // Errors come back as text with an ERR prefix, so a table case that fails to decode shows its
  // message in the comparison. On success the members follow the order of JsonFields, whatever
  // order the input had.
  auto pool = Decode<Pool>(text);
  if (!pool) {
    return "ERR " + pool.error().Message();
  }
  auto encoded = Encode(*pool);
  return encoded ? *encoded : "ERR encode " + encoded.error().Message();
}

struct DecodeCase {
  const char* name;
  const char* text;
  const char* want;
};

// How members are matched and applied: exact then folded keys, duplicates, unknown keys, null.
TEST(Reader, MembersAreMatchedAndAppliedLikeGo) {
  // When spec appears twice, the second is decoded into the record the first one filled, so cidr c
  // and blockSize 1 both remain, while a repeated scalar such as kind is overwritten. The null
  // cases leave a fresh Pool at its defaults, and only the spec that is not omitted shows up.
  const DecodeCase cases[] = {
      {"exact", R"({"kind":"IPPool","name":"a","spec":{"cidr":"10.0.0.0/8"}})",
       R"({"kind":"IPPool","name":"a","spec":{"cidr":"10.0.0.0/8"}})"},
      {"folded", R"({"KIND":"x","Spec":{"BLOCKSIZE":26}})", R"({"kind":"x","spec":{"cidr":"","blockSize":26}})"},
      {"kelvin sign folds to k", "{\"\xE2\x84\xAAind\":\"x\"}", R"({"kind":"x","spec":{"cidr":""}})"},
      {"exact beats fold", R"({"Name":"upper","name":"lower"})",
       R"({"name":"lower","Name":"upper","spec":{"cidr":""}})"},
      {"fold picks the first field", R"({"NAME":"x"})", R"({"name":"x","spec":{"cidr":""}})"},
      {"not a fold", R"({"n_ame":"x","nam":"y"})", R"({"spec":{"cidr":""}})"},
      {"later duplicate wins", R"({"kind":"a","KIND":"b"})", R"({"kind":"b","spec":{"cidr":""}})"},
      {"duplicate records merge", R"({"spec":{"cidr":"c"},"spec":{"blockSize":1}})",
       R"({"spec":{"cidr":"c","blockSize":1}})"},
      {"unknown keys ignored", R"({"extra":{"deep":[1,{"x":null}]},"name":"n"})",
       R"({"name":"n","spec":{"cidr":""}})"},
      {"null everywhere", R"({"kind":null,"spec":null,"history":null})", R"({"spec":{"cidr":""}})"},
      {"null list and optional", R"({"spec":{"uses":null,"disabled":null,"labels":null}})", R"({"spec":{"cidr":""}})"},
      {"empty list is present", R"({"spec":{"uses":[],"disabled":false}})",
       R"({"spec":{"cidr":"","disabled":false}})"},
      {"list of records", R"({"history":[{"cidr":"a"},{}]})",
       R"({"spec":{"cidr":""},"history":[{"cidr":"a"},{"cidr":""}]})"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodePool(c.text), c.want) << c.name;
  }
}

// Mismatched types and numbers fail with Go's text, naming the innermost record and the key path.
TEST(Reader, MismatchesNameTheField) {
  // Integers turn on spelling as well as value: 6.0 and 1e1 are whole numbers but are refused, and
  // -0 is refused for an unsigned field though a signed one takes it. The key path uses declared
  // names, so CIDR is reported as cidr, and it leaves out list indexes and map keys: a fault in
  // the second history element's uses reads history.uses.
  const DecodeCase cases[] = {
      {"string into int", R"({"spec":{"blockSize":"26"}})",
       "json: cannot unmarshal string into Go struct field PoolSpec.spec.blockSize of type int32"},
      {"6.0 into int", R"({"spec":{"blockSize":6.0}})",
       "json: cannot unmarshal number 6.0 into Go struct field PoolSpec.spec.blockSize of type int32"},
      {"1e1 into int", R"({"spec":{"blockSize":1e1}})",
       "json: cannot unmarshal number 1e1 into Go struct field PoolSpec.spec.blockSize of type int32"},
      {"above int32", R"({"spec":{"blockSize":2147483648}})",
       "json: cannot unmarshal number 2147483648 into Go struct field PoolSpec.spec.blockSize of type int32"},
      {"300 into uint8", R"({"spec":{"ttl":300}})",
       "json: cannot unmarshal number 300 into Go struct field PoolSpec.spec.ttl of type uint8"},
      {"-1 into uint8", R"({"spec":{"ttl":-1}})",
       "json: cannot unmarshal number -1 into Go struct field PoolSpec.spec.ttl of type uint8"},
      {"-0 into uint8", R"({"spec":{"ttl":-0}})",
       "json: cannot unmarshal number -0 into Go struct field PoolSpec.spec.ttl of type uint8"},
      {"number into string", R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Pool.name of type string"},
      {"inline field names the outer record", R"({"kind":true})",
       "json: cannot unmarshal bool into Go struct field Pool.kind of type string"},
      {"folded key names the field", R"({"SPEC":{"CIDR":[]}})",
       "json: cannot unmarshal array into Go struct field PoolSpec.spec.cidr of type string"},
      {"string into record", R"({"spec":"x"})",
       "json: cannot unmarshal string into Go struct field Pool.spec of type PoolSpec"},
      {"object into list", R"({"history":{}})",
       "json: cannot unmarshal object into Go struct field Pool.history of type []PoolSpec"},
      {"inside a list element", R"({"history":[{},{"uses":[1]}]})",
       "json: cannot unmarshal number into Go struct field PoolSpec.history.uses of type string"},
      {"map value", R"({"spec":{"labels":{"a":"b","c":2}}})",
       "json: cannot unmarshal number into Go struct field PoolSpec.spec.labels of type string"},
      {"top level", "[1]", "json: cannot unmarshal array into Go value of type Pool"},
  };
  for (const DecodeCase& c : cases) {
    auto pool = Decode<Pool>(c.text);
    ASSERT_FALSE(pool) << c.name;
    EXPECT_EQ(pool.error().Message(), c.want) << c.name;
    EXPECT_NE(errors::As<TypeError>(pool.error()), nullptr) << c.name;
  }
  // The parts of the error are checked apart from its text. The offset adds 9 bytes for {"spec":{,
  // 12 for "blockSize": and 4 for "26", which makes 25.
  auto bad = Decode<Pool>(R"({"spec":{"blockSize":"26"}})");
  const auto* mismatch = errors::As<TypeError>(bad.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Field(), "spec.blockSize");
  EXPECT_EQ(mismatch->StructName(), "PoolSpec");
  EXPECT_EQ(mismatch->Offset(), 25u) << "the end of the offending value, as Go reports it";
}

// Integers are exact at every width's edges; -0 is 0 for signed fields and -0.0 for floats.
TEST(Reader, IntegerAndFloatRanges) {
  // The refused 64-bit values lie one past the maximum. 18446744073709551615 and
  // 18446744073709551616 round to the same double, so a parser that went through double could not
  // pass both checks.
  EXPECT_EQ(*Decode<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*Decode<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(Decode<int64_t>("9223372036854775808"));
  EXPECT_FALSE(Decode<uint64_t>("18446744073709551616"));
  EXPECT_FALSE(Decode<int8_t>("-129"));
  EXPECT_EQ(*Decode<int8_t>("-128"), -128);
  EXPECT_EQ(*Decode<int32_t>("-0"), 0);
  // 0 == -0.0 holds, so equality would not show a lost sign; signbit does.
  EXPECT_TRUE(std::signbit(*Decode<double>("-0")));
  EXPECT_EQ(*Decode<double>("1e-400"), 0) << "underflow reads as zero, as in Go";
  EXPECT_EQ(*Decode<float>("3.4028235e38"), 3.4028235e38f);
  EXPECT_EQ(*Decode<float>("1e-50"), 0);
  // 2^24 + 1 lies midway between the floats 16777216 and 16777218, and the tie goes to the even
  // significand, 16777216.
  EXPECT_EQ(*Decode<float>("16777217"), 16777216.0f);
  // The midpoint between 1 and the next float is 1.000000059604644775390625. The text lies just
  // above it and must round up, but a double would first lose the tail, land on the midpoint and
  // then tie down to 1.
  EXPECT_EQ(*Decode<float>("1.00000005960464477539062501"), 1.0000001f) << "read as a float32, not via double";
  auto over = Decode<float>("1e39");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "json: cannot unmarshal number 1e39 into Go value of type float32");
  auto notInt = Decode<int32_t>("6.0");
  ASSERT_FALSE(notInt);
  EXPECT_EQ(notInt.error().Message(), "json: cannot unmarshal number 6.0 into Go value of type int32");
}

// Decoding into an existing value keeps what the input leaves out, as Go's Unmarshal does.
TEST(Reader, DecodeIntoExistingValue) {
  Pool pool;
  pool.name = "keep";
  pool.spec.cidr = "10.0.0.0/8";
  pool.spec.blockSize = 26;
  pool.spec.disabled = true;
  pool.spec.labels = {{"a", "1"}};
  // Three elements against the input's two show the list shrinking while its elements are reused.
  // Element 0 receives only a ttl, so its old cidr has to stay.
  pool.history = std::vector<PoolSpec>(3);
  (*pool.history)[0].cidr = "first";
  (*pool.history)[1].cidr = "second";
  ASSERT_TRUE(DecodeInto(
      R"({"spec":{"blockSize":null,"ttl":7,"disabled":null,"labels":{"b":"2"}},"history":[{"ttl":1},{"cidr":"new"}]})",
      pool));
  EXPECT_EQ(pool.name, "keep");
  EXPECT_EQ(pool.spec.cidr, "10.0.0.0/8");
  EXPECT_EQ(pool.spec.blockSize, 26) << "null leaves a scalar as it was";
  EXPECT_EQ(pool.spec.ttl, 7);
  EXPECT_FALSE(pool.spec.disabled.has_value()) << "null makes an optional absent";
  EXPECT_EQ(pool.spec.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}})) << "maps merge";
  ASSERT_EQ(pool.history->size(), 2u) << "a list takes the input's length";
  // Map values behave differently: a record stored under a key is decoded fresh, as
  // ExpectMapMembersDecodedFresh shows.
  EXPECT_EQ((*pool.history)[0].cidr, "first") << "list elements are decoded into in place";
  EXPECT_EQ((*pool.history)[0].ttl, 1);
  EXPECT_EQ((*pool.history)[1].cidr, "new");
}

// Text that is not one JSON value fails with the byte offset; our tokenizer's refusals are pinned.
TEST(Reader, SyntaxErrors) {
  // text is a std::string so that a NUL inside it counts as a byte. The NUL cases pass an explicit
  // length because the const char* constructor would stop at the NUL.
  struct Case {
    const char* name;
    std::string text;
    // Counts bytes up to and including the one that fails: in {} {} the second opening brace is
    // byte 4. Where the input ends too early it equals the text's length, as with 8 for the
    // unterminated object and 0 for the empty text.
    size_t offset;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"trailing garbage", R"({"name":"a"} x)", 14},
      {"second value", "{} {}", 4},
      {"unterminated", R"({"name":)", 8},
      {"trailing comma", R"({"name":"a",})", 13},
      {"invalid UTF-8 in a string (Go would read U+FFFD)", "{\"name\":\"\xff\"}", 10},
      {"unpaired surrogate (Go would read U+FFFD)", R"({"name":"\ud800"})", 16},
      {"float64 overflow, even where Go skips it", R"({"unknown":1e400})", 16},
      {"byte order mark", "\xEF\xBB\xBF{}", 1},
      {"NUL byte after the value, which the tokenizer takes for the end", std::string("{} \0 {}", 6), 4},
      {"NUL byte right after a number", std::string("1\0", 2), 2},
  };
  for (const Case& c : cases) {
    auto pool = Decode<Pool>(c.text);
    ASSERT_FALSE(pool) << c.name;
    const auto* syntax = errors::As<SyntaxError>(pool.error());
    ASSERT_NE(syntax, nullptr) << c.name << ": " << pool.error();
    EXPECT_EQ(syntax->Offset(), c.offset) << c.name << ": " << pool.error();
    EXPECT_NE(pool.error().Message().find("at byte " + std::to_string(c.offset)), std::string::npos)
        << pool.error();
  }
  EXPECT_EQ(Decode<Pool>("").error().Message(), "json: invalid JSON at byte 0: unexpected end of JSON input");
  EXPECT_TRUE(Decode<Pool>(" \t\r\n{} \n")) << "blanks around the value are fine";
}

// Nesting is limited to Go's 10000 levels, so a hostile document cannot exhaust the stack.
TEST(Reader, NestingDepthLimit) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // RawJson accepts an array, so the depth alone decides the outcome; a Pool would refuse the
  // outer array with a type error.
  EXPECT_TRUE(Decode<RawJson>(nested(10000)));
  auto deep = Decode<RawJson>(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_NE(errors::As<SyntaxError>(deep.error()), nullptr);
}

// RawJson keeps the value's input bytes exactly, null included; re-encoding compacts them.
TEST(Reader, RawJsonKeepsInputBytes) {
  struct Holder {
    RawJson raw;
    std::optional<RawJson> maybe;
    std::vector<RawJson> list;
    static constexpr auto JsonFields() {
      return Fields("Holder", Field("raw", &Holder::raw), Field("maybe", &Holder::maybe), Field("list", &Holder::list));
    }
  };
  auto holder =
      Decode<Holder>("{\"raw\" : { \"a\" : [1, 2.50 ,\"\\u003c\"] } ,\"maybe\":null,\"list\":[ -0 , \"x\" ,null,1e2]}");
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(holder->raw.text, R"({ "a" : [1, 2.50 ,"\u003c"] })");
  EXPECT_FALSE(holder->maybe.has_value());
  ASSERT_EQ(holder->list.size(), 4u);
  EXPECT_EQ(holder->list[0].text, "-0");
  EXPECT_EQ(holder->list[1].text, "\"x\"");
  EXPECT_EQ(holder->list[2].text, "null");
  EXPECT_EQ(holder->list[3].text, "1e2");
  EXPECT_EQ(*Encode(*holder), R"({"raw":{"a":[1,2.50,"\u003c"]},"maybe":null,"list":[-0,"x",null,1e2]})");
}

// Values other than records at the top: lists of records, maps, scalars.
TEST(Reader, TopLevelValues) {
  auto pools = Decode<std::vector<PoolSpec>>(R"([{"cidr":"a"},{"cidr":"b","ttl":2}])");
  ASSERT_TRUE(pools) << pools.error();
  ASSERT_EQ(pools->size(), 2u);
  EXPECT_EQ((*pools)[1].ttl, 2);
  EXPECT_EQ(*Encode(*pools), R"([{"cidr":"a"},{"cidr":"b","ttl":2}])");
  auto map = Decode<std::map<std::string, int32_t>>(R"({"b":2,"a":1,"b":3})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, int32_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(*Decode<std::string>(R"("a\u00e9\n\ud83d\ude00")"), "a\u00e9\n\U0001F600");
  EXPECT_EQ(*Decode<std::optional<int32_t>>("null"), std::nullopt);
  EXPECT_EQ(Decode<std::vector<PoolSpec>>("{}").error().Message(),
            "json: cannot unmarshal object into Go value of type []PoolSpec");
  EXPECT_EQ(Decode<std::vector<PoolSpec>>(R"([{"ttl":"x"}])").error().Message(),
            "json: cannot unmarshal string into Go struct field PoolSpec.ttl of type uint8");
}

// A map member's value is decoded fresh (a duplicate replaces, it does not merge); when one
// fails, the members before it stay, a new key is not kept and a key already there keeps its
// value. Both map types the codec knows, decoded into a map that already holds a member.
template <class M>
void ExpectMapMembersDecodedFresh() {
  // texts and held pair up by index, and only the first text decodes in full. In the second, a is
  // stored, b fails on its ttl and decoding stops, so c does not appear. In the fourth, the first
  // z is stored and the second fails on 300, so the map keeps new rather than old.
  const std::string_view texts[] = {
      R"({"a":{"cidr":"x","ttl":1},"a":{"blockSize":2}})",
      R"({"a":{"cidr":"x"},"b":{"ttl":"bad"},"c":{}})",
      R"({"z":{"ttl":"bad"}})",
      R"({"z":{"cidr":"new"},"z":{"ttl":300}})",
  };
  const std::string_view held[] = {
      R"({"a":{"cidr":"","blockSize":2},"z":{"cidr":"old"}})",
      R"({"a":{"cidr":"x"},"z":{"cidr":"old"}})",
      R"({"z":{"cidr":"old"}})",
      R"({"z":{"cidr":"new"}})",
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    // A new map for each round keeps the cases apart, and z is put in first to show whether a
    // member from before the decode survives.
    M map;
    map["z"].cidr = "old";
    const bool decoded = DecodeInto(texts[i], map).ok();
    EXPECT_EQ(decoded, i == 0);
    EXPECT_EQ(*Encode(map), held[i]);
  }
}

TEST(Reader, MapMembersAreDecodedFresh) {
  ExpectMapMembersDecodedFresh<std::map<std::string, PoolSpec>>();
  ExpectMapMembersDecodedFresh<sortedmap::Map<PoolSpec>>();
}

// A number-or-string type with its own decode hook, which receives every node, null included.
struct IntOrString {
  bool isString = false;
  int32_t number = 0;
  std::string text;
};
// A free function beside its type, so templates in headers included earlier can find it by
// argument-dependent lookup. The reading itself is left to DecodeValue, which supplies the usual
// type errors.
Result<void> JsonDecode(const Value& node, IntOrString& value) {
  if (node.IsNull()) {
    return Ok();
  }
  if (node.GetKind() == Kind::kString) {
    // Set before the text is decoded, so a failure in DecodeValue still leaves the flag changed.
    // number is not cleared; isString tells which of the two to read.
    value.isString = true;
    return DecodeValue(node, value.text);
  }
  value.isString = false;
  return DecodeValue(node, value.number);
}

struct Protocol {
  std::string name;
};
// Unlike IntOrString's hook, this one refuses null, since null is not a string. A key missing from
// the input does not run the hook, so the old name then stays.
Result<void> JsonDecode(const Value& node, Protocol& value) {
  // The kind test comes first so that AsString is reached only on a string node.
  if (node.GetKind() != Kind::kString || node.AsString().empty()) {
    return Error::New("protocol must be a non-empty name, got " + std::string(node.Raw()));
  }
  value.name = node.AsString();
  return Ok();
}

// port and endPort put one hook type behind a plain member and behind an optional. They differ on
// null: the hook sees it for port, while for endPort the optional is cleared without calling it.
struct PortRule {
  IntOrString port;
  std::optional<IntOrString> endPort;
  Protocol protocol;
  static constexpr auto JsonFields() {
    return Fields("PortRule", Field("port", &PortRule::port), Field("endPort", &PortRule::endPort),
                  Field("protocol", &PortRule::protocol));
  }
};

// Hooks decode their own form, see null, and have their errors tied to the field.
TEST(Reader, DecodeHooks) {
  auto rule = Decode<PortRule>(R"({"port":"http","endPort":8080,"protocol":"TCP"})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->port.isString);
  EXPECT_EQ(rule->port.text, "http");
  ASSERT_TRUE(rule->endPort.has_value());
  EXPECT_EQ(rule->endPort->number, 8080);
  EXPECT_EQ(rule->protocol.name, "TCP");

  PortRule kept;
  kept.port.number = 5;
  kept.endPort = IntOrString{};
  kept.protocol.name = "UDP";
  ASSERT_TRUE(DecodeInto(R"({"port":null,"endPort":null})", kept));
  EXPECT_EQ(kept.port.number, 5) << "the hook chose to ignore null";
  EXPECT_FALSE(kept.endPort.has_value()) << "null on an optional never reaches the hook";

  // 1.5 is refused by DecodeValue inside the hook, which does not know the key; the record and
  // field names are added outside it.
  auto mismatch = Decode<PortRule>(R"({"port":1.5})");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "json: cannot unmarshal number 1.5 into Go struct field PortRule.port of type int32")
      << "a hook's type error gets the field's context";

  auto refused = Decode<PortRule>(R"({"protocol":""})");
  ASSERT_FALSE(refused);
  const auto* field = errors::As<FieldError>(refused.error());
  ASSERT_NE(field, nullptr) << refused.error();
  EXPECT_EQ(field->Field(), "protocol");
  EXPECT_EQ(refused.error().Message(),
            "json: cannot unmarshal into Go struct field PortRule.protocol: protocol must be a non-empty name, got \"\"");
}

// Drops the value and keeps the outcome, which gives each T the same function signature. The table
// below can then hold one pointer type for lists, strings, maps and records.
template <class T>
Result<void> DecodeOnly(std::string_view text, const DecodeOptions& options) {
  Result<T> decoded = Decode<T>(text, options);
  if (!decoded) {
    return std::move(decoded).error();
  }
  return Ok();
}

// A decoded value's memory is bounded before it is allocated: string bytes, list and map
// elements at their size, also where a hook decodes parts itself (its decodes share the
// value's budget). A small text of empty records would otherwise hold megabytes.
TEST(Reader, DecodedMemoryHasABudget) {
  const DecodeOptions small{.maxDecodedBytes = 4096};
  // Joins n copies of item with commas. rfind finds the %d in the copy just added and replaces it
  // with the index, giving keys k0, k1 and so on. The keys must differ, because repeated ones
  // would fill a single map member.
  auto repeat = [](std::string_view open, std::string_view item, int n, std::string_view close) {
    std::string text(open);
    for (int i = 0; i < n; ++i) {
      text += (i == 0 ? "" : ",") + std::string(item);
      if (item.find("%d") != std::string_view::npos) {
        text.replace(text.rfind("%d"), 2, std::to_string(i));
      }
    }
    return text + std::string(close);
  };
  struct Case {
    std::string_view name;
    std::string over;  // refused under the small budget
    std::string under;  // the same shape, within it
    Result<void> (*decode)(std::string_view, const DecodeOptions&);
  };
  // The hundred empty records are only 301 bytes of text, yet pass 4096 once counted at
  // sizeof(PoolSpec). In the hook case neither 3000-byte string is too long alone; their sum of
  // 6000 is refused, which shows that both hook calls draw on one budget.
  const Case cases[] = {
      {"empty records", repeat("[", "{}", 100, "]"), repeat("[", "{}", 2, "]"),
       &DecodeOnly<std::vector<PoolSpec>>},
      {"one long string", "\"" + std::string(5000, 'a') + "\"", "\"" + std::string(3000, 'a') + "\"",
       &DecodeOnly<std::string>},
      {"map members", repeat("{", "\"k%d\":\"\"", 200, "}"), repeat("{", "\"k%d\":\"\"", 10, "}"),
       &DecodeOnly<std::map<std::string, std::string>>},
      {"strings inside hooks",
       "{\"port\":\"" + std::string(3000, 'p') + "\",\"endPort\":\"" + std::string(3000, 'e') + "\"}",
       "{\"port\":\"" + std::string(3000, 'p') + "\",\"endPort\":1}",
       &DecodeOnly<PortRule>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decode(c.under, small).ok());
    // The same text passes under the default options, so the refusal below comes from the limit
    // and not from its syntax.
    EXPECT_TRUE(c.decode(c.over, {}).ok()) << "within the default budget";
    Result<void> refused = c.decode(c.over, small);
    ASSERT_FALSE(refused.ok());
    const auto* limit = errors::As<LimitError>(refused.error());
    ASSERT_NE(limit, nullptr) << refused.error();
    EXPECT_EQ(limit->GetBound(), LimitError::Bound::kDecodedBytes);
    EXPECT_EQ(limit->Message(), "json: decoded value would hold more than 4096 bytes");
  }
}

// A shared budget bounds several values together; each still has its own text's bound, and
// the thread's budget ends with its scope.
TEST(Reader, SharedDecodeBudgetSpansValues) {
  const std::string text = "\"" + std::string(3000, 'a') + "\"";
  {
    // Applies to Decode calls on this thread while it lives, without being passed to them. The
    // inner braces end it before the last two checks.
    SharedDecodeBudget batch(5000);
    EXPECT_TRUE(Decode<std::string>(text).ok());
    EXPECT_EQ(batch.Left(), 2000u);
    // 3000 is more than the 2000 left, so the message names what was left and not the 5000 the
    // batch began with.
    auto second = Decode<std::string>(text);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), "json: decoded value would hold more than 2000 bytes");
    EXPECT_EQ(batch.Left(), 2000u) << "a refused value draws nothing";
    // The smaller bound decides: 1000 from the options is below the 2000 still in the batch.
    EXPECT_FALSE(Decode<std::string>(text, {.maxDecodedBytes = 1000}).ok()) << "the text's own bound still holds";
  }
  EXPECT_EQ(SharedDecodeBudget::Current(), nullptr);
  EXPECT_TRUE(Decode<std::string>(text).ok());
}

// Go's encoding/json is the reference for reading: each document (or sequence of documents,
// decoded into one value) must give the same value or the same type error.
TEST(ReaderGo, DecodingMatchesGo) {
  NEROVA_REQUIRE_GO();
  // Each inner list is one request whose texts are decoded in turn into one Sample. In the
  // three-text sequence, names ends as z alone, ptrChild gains count 3 beside the name p from the
  // text before, text stays a on null, and labels becomes nil.
  std::vector<std::vector<std::string>> docs = {
      {R"({})"},
      {R"({"kind":"k","KIND":"K","Kind":"x"})"},
      {"{\"\xE2\x84\xAAind\":\"kelvin\",\"te\xC5\xBFt\":\"long s\"}"},
      {R"({"TEXT":"a","text":"b","tExt":"c"})"},
      {R"({"child":{"name":"a"},"child":{"count":2},"CHILD":{"tags":["x"]}})"},
      {R"({"unknown":[1,{"a":null}],"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808})"},
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})"},
      {R"({"i8":128})"},
      {R"({"i8":-129})"},
      {R"({"i16":1e2})"},
      {R"({"i32":6.0})"},
      {R"({"i64":9223372036854775808})"},
      {R"({"u8":256})"},
      {R"({"u16":-1})"},
      {R"({"u32":-0})"},
      {R"({"i64":-0,"f64":-0,"f32":-0.0})"},
      {R"({"u64":18446744073709551616})"},
      {R"({"u64":1.5})"},
      {R"({"f32":1e39})"},
      {R"({"f32":1e-50,"f64":1e-400})"},
      {R"({"f32":3.4028235e38,"f64":1.7976931348623157e308})"},
      {R"({"f32":0.1,"f64":0.1,"F32":16777217})"},
      {R"({"f64":"1"})"},
      {R"({"flag":1})"},
      {R"({"flag":null,"text":null,"child":null,"ptrInt":null,"names":null,"labels":null,"raw":null})"},
      {R"({"ptrInt":0,"ptrText":"","ptrBool":false,"ptrChild":{},"ptrChildO":{}})"},
      {R"({"ptrInt":"x"})"},
      {R"({"ptrChild":{"count":"x"}})"},
      {R"({"names":[],"namesO":[],"children":[],"grid":[],"labels":{},"labelsO":{},"childMap":{}})"},
      {R"({"names":["a",null,"b"],"grid":[[1,2],[],[3]],"ptrs":[1,null,-2]})"},
      {R"({"names":"a"})"},
      {R"({"names":[1]})"},
      {R"({"grid":[[1.5]]})"},
      {R"({"children":[{"name":"a","weight":1e-7},{"count":"2"}]})"},
      {R"({"children":{}})"},
      {R"({"labels":{"b":"2","a":"1","b":"3"},"counts":{"x":1,"y":null}})"},
      {R"({"labels":{"a":1}})"},
      {R"({"childMap":{"k":{"name":"n"},"j":null}})"},
      {R"({"childMap":{"k":"x"}})"},
      {R"({"childMap":{"k":{"tags":{}}}})"},
      {R"({"listMap":{"a":null,"b":[],"c":["x"]}})"},
      {R"({"listMap":{"a":[1]}})"},
      {R"({"values":[1,2.5,-0,1e300],"counts":{}})"},
      {R"({"raw":{ "a" : [ 1, 2 ] },"rawO":"x","RAW":[ "<&>" ]})"},
      {R"({"raw":null,"rawO":null})"},
      {R"({"text":"\u003c\u2028\ud83d\ude00\"\\\/\b\f\n\r\t"})"},
      {R"({"kind":1})"},
      {R"({"child":"x"})"},
      {R"({"child":{"weight":"x"}})"},
      {R"([])"},
      {R"("x")"},
      {R"(null)"},
      {R"({"text":"a"} x)"},
      {R"({"text":"a",})"},
      {R"()"},
      {R"({"i8":01})"},
      // Decoding into a value that already holds data.
      {R"({"text":"a","names":["x","y"],"labels":{"a":"1"},"children":[{"name":"c","count":1},{}]})",
       R"({"names":["z"],"labels":{"b":"2"},"children":[{"name":"d"}],"ptrChild":{"name":"p"}})",
       R"({"ptrChild":{"count":3},"text":null,"labels":null})"},
      {R"({"child":{"tags":["a"]},"childMap":{"k":{"name":"a","count":1}}})",
       R"({"child":{"count":1},"childMap":{"k":{"count":2}}})"},
      {R"({"ptrs":[1,2,3],"values":[1,2]})", R"({"ptrs":[null],"values":[]})"},
  };
  // Go's own encodings of random samples read back to the same bytes.
  fixtures::SampleGenerator gen(4);
  for (int i = 0; i < 100; ++i) {
    auto encoded = Encode(gen.Next());
    ASSERT_TRUE(encoded) << encoded.error();
    docs.push_back({*encoded});
  }
  std::string requests;
  std::vector<std::string> ours;
  for (const auto& sequence : docs) {
    // A request is one line: u, then a blank, x and the hex bytes for each document. Hex keeps
    // blanks or line breaks in a document from splitting the line, and an empty document still
    // shows as x.
    requests += "u";
    fixtures::Sample sample;
    std::string answer;
    for (const std::string& doc : sequence) {
      std::string hex;
      fixtures::AppendHex(hex, doc.data(), doc.size());
      requests += " x" + hex;
      // After a failure the remaining documents are still sent but no longer decoded here, so
      // answer keeps the first error.
      if (!answer.empty()) {
        continue;
      }
      auto done = DecodeInto(doc, sample);
      if (!done) {
        // The two parsers word syntax errors differently, so only their presence is compared; type
        // errors must agree in full.
        answer = errors::As<SyntaxError>(done.error()) != nullptr ? "ERR SYNTAX" : "ERR " + done.error().Message();
      }
    }
    requests += "\n";
    if (answer.empty()) {
      auto encoded = Encode(sample);
      answer = encoded ? *encoded : "ERR " + encoded.error().Message();
    }
    ours.push_back(answer);
  }
  // One run of the Go program answers all requests, one line each and in order, so line i belongs
  // to ours[i].
  auto goOut = tests::RunGoReferenceFile("lib/std/json/testdata/reference.go", requests);
  ASSERT_TRUE(goOut) << goOut.error();
  std::istringstream lines(*goOut);
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs)) << "Go answered only " << i << " requests";
    EXPECT_EQ(ours[i], theirs) << "documents: " << docs[i].front();
  }
}

}  // namespace
}  // namespace nerova::stdx::json
