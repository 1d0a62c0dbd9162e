// The built-in rules and the walk against the struct-tag validator library of Go, over mirror
// records of testdata/builtin_reference.go.

#include "platform/validator/validator.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::validator {
namespace {

namespace json = stdx::json;

// Checks this validator against a Go program by giving both the same JSON objects and comparing
// their verdicts as text. Each change is spliced into a valid base object and decoded into Top,
// and Verdict renders what Validate reports; the collected cases then go to
// ExpectGoWritesSameJson. No verdict is written out by hand, so the tags in JsonFields are
// themselves under test, and a change to Item or Top needs the same change in the mirror records
// of the Go source.
struct Item {
  std::string name;
  int32_t count = 0;

  static constexpr auto JsonFields() {
    return json::Fields("Item", json::Field("name", &Item::name, "required"),
                        json::Field("count", &Item::count, "gte=1,lte=10"));
  }
};

// The optional members can tell an absent value from an empty or zero one, so period can be null
// or 0 as two separate cases. The integer widths differ on purpose of range: small takes a
// negative bound, and the bound of big is the largest uint32_t.
struct Top {
  std::optional<std::vector<std::string>> nets;
  std::optional<std::vector<std::string>> hints;
  std::optional<uint32_t> period;
  std::optional<std::map<std::string, std::string>> labels;
  Item item;
  std::optional<Item> backup;
  std::optional<std::vector<Item>> items;
  std::optional<std::vector<Item>> unwalked;
  std::optional<std::vector<std::string>> required;
  int8_t small = 0;
  uint32_t big = 0;
  std::string text;
  uint16_t code = 0;
  double ratio = 0;
  std::string ipAddr;
  std::optional<int32_t> count;
  std::optional<std::map<std::string, int64_t>> sizes;

  // Rules before dive apply to the container and those after it to each element: sizes may have at
  // most 2 entries, each above 0. unwalked has no tag at all, yet one case fills it with an Item
  // that breaks Item's own rules, to compare how both sides treat such a list.
  static constexpr auto JsonFields() {
    return json::Fields(
        "Top", json::Field("nets", &Top::nets, "omitempty,dive,ip"),
        json::Field("hints", &Top::hints, "omitempty,unique,dive,oneof=a b"),
        json::Field("period", &Top::period, "required,gte=0,lte=86400"),
        json::Field("labels", &Top::labels, "omitempty,dive,oneof=on off"), json::Field("item", &Top::item),
        json::Field("backup", &Top::backup, "omitempty"), json::Field("items", &Top::items, "dive"),
        json::Field("unwalked", &Top::unwalked), json::Field("required", &Top::required, "required"),
        json::Field("small", &Top::small, "gte=-1,lt=100"), json::Field("big", &Top::big, "lte=4294967295"),
        json::Field("text", &Top::text, "omitempty,gte=2,lte=3"),
        json::Field("code", &Top::code, "omitempty,oneof=1 2 65535"),
        json::Field("ratio", &Top::ratio, "omitempty,gt=0.5,lte=1"),
        json::Field("ipAddr", &Top::ipAddr, "omitempty,ip"), json::Field("count", &Top::count, "omitempty,gte=5"),
        json::Field("sizes", &Top::sizes, "omitempty,lte=2,dive,gt=0"));
  }
};

// The line the reference program writes for one object.
std::string Verdict(const Validator& v, const Top& top) {
  auto errors = v.Validate(top);
  // This is Validate itself failing, kept apart by its prefix from a list of broken rules.
  if (!errors) {
    return "error: " + errors.error().Message();
  }
  if (errors->empty()) {
    return "ok";
  }
  std::string out;
  for (const FieldError& e : *errors) {
    if (!out.empty()) {
      out += " ; ";
    }
    // The order of the parts and the separators belong to the compared text, so they must stay the
    // same as in the Go program.
    out += e.path + "|" + e.field + "|" + e.tag + "|" + e.param + "|" + e.value.View().Text();
  }
  return out;
}

// Each object is a valid base (period and required set, item valid) with one change.
TEST(ValidatorGoReference, BuiltinRulesGiveGosVerdicts) {
  NEROVA_REQUIRE_GO_LIBRARY("github.com/go-playground/validator/v10", "golang-github-go-playground-validator-v10-dev");
  const std::string base = R"("period":30,"required":[],"item":{"name":"a","count":1})";
  const std::vector<std::string> changes = {
      "",
      R"("period":null)",
      R"("period":0)",
      R"("period":86400)",
      R"("period":86401)",
      R"("required":null)",
      R"("nets":[])",
      R"("nets":["10.0.0.1","bad","::ffff:1.2.3.4","1.2.3.04","fe80::1%eth0","2001:db8::1"])",
      R"("hints":["a","b"])",
      R"("hints":["a","a"])",
      R"("hints":["a","c"])",
      R"("labels":{"x":"on","y":"maybe","z":"off"})",
      R"("labels":{})",
      R"("item":{"name":"","count":11})",
      R"("item":{"name":"x","count":0})",
      R"("backup":{"name":"","count":5})",
      R"("backup":null)",
      R"("items":[{"name":"a","count":2},{"name":"","count":2},{"name":"c","count":12}])",
      R"("unwalked":[{"name":"","count":0}])",
      R"("small":-1)",
      R"("small":-2)",
      R"("small":99)",
      R"("small":100)",
      R"("big":4294967295)",
      R"("text":"ab")",
      R"("text":"a")",
      R"("text":"\u00e9\u00e9\u00e9")",
      R"("text":"abcd")",
      R"("code":65535)",
      R"("code":3)",
      R"("ratio":0.5)",
      R"("ratio":0.75)",
      R"("ratio":1.5)",
      R"("ipAddr":"::1")",
      R"("ipAddr":"1.2.3")",
      R"("count":0)",
      R"("count":5)",
      R"("sizes":{"a":1,"b":0})",
      R"("sizes":{"a":1,"b":2,"c":3})",
  };
  const Validator v;
  std::vector<tests::GoJsonCase> cases;
  for (const std::string& change : changes) {
    // A change to period, required or item repeats a key of the base, so those cases rely on both
    // decoders letting the later value count. The empty change adds no comma and tests the base
    // alone.
    const std::string text = "{" + base + (change.empty() ? "" : "," + change) + "}";
    auto top = json::Decode<Top>(text);
    // Text that does not decode would test the JSON reader instead of the rules, so it stops the
    // test.
    ASSERT_TRUE(top) << text << ": " << top.error();
    cases.push_back({.type = "Top", .json = text, .want = Verdict(v, *top), .name = change});
  }
  tests::ExpectGoWritesSameJson({"platform/validator/testdata/builtin_reference.go"}, cases);
}

}  // namespace
}  // namespace nerova::platform::validator
