/*
 * Exercises the validator end to end through small record types whose tags each bring one rule of
 * the walk into play. The table tests start from a valid object, apply one change per case and
 * compare the resulting failures, in order, with the expected ones. Other tests register their own
 * tag and struct rules, always ahead of the first Validate on that instance, and watch when those
 * rules run. The last tests cover refused input, misdeclared tags, separate instances and sixteen
 * threads sharing one validator.
 */
#include "platform/validator/validator.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/fields.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::platform::validator {
namespace {

namespace json = stdx::json;

struct Port {
  std::string name;
  int32_t number = 0;

  static constexpr auto JsonFields() {
    // The first failing rule ends a field's checks, so a number of 0 yields only a gte failure and
    // 70000 only an lte one. A default Port fails on both fields, which several tests rely on.
    return json::Fields("Port", json::Field("name", &Port::name, "required"),
                        json::Field("number", &Port::number, "gte=1,lte=65535"));
  }
};

struct Spec {
  // The optional keeps an absent list apart from a present empty one: omitempty stops at the
  // first, while the second goes on to the remaining rules.
  std::optional<std::vector<std::string>> nets;
  std::optional<std::vector<std::string>> hints;
  // Being a reference, this passes "required" whenever it is present, even with the value 0; on a
  // plain integer the same tag would refuse 0.
  std::optional<uint32_t> period;
  std::optional<std::map<std::string, std::string>> labels;
  Port primary;
  std::optional<Port> backup;
  // These three lists of the same type differ only in their tags: "dive" walks every element, no
  // tag walks none, and "dive,omitempty" walks only elements that are not wholly zero.
  std::vector<Port> ports;
  std::vector<Port> unwalked;
  std::vector<Port> optionalPorts;
  std::string ipAddr;

  static constexpr auto JsonFields() {
    return json::Fields("Spec", json::Field("nets", &Spec::nets, "omitempty,dive,ip"),
                        json::Field("hints", &Spec::hints, "omitempty,unique,dive,oneof=a b"),
                        json::Field("period", &Spec::period, "required,gte=0,lte=86400"),
                        json::Field("labels", &Spec::labels, "omitempty,dive,oneof=on off"),
                        // A record field's own rules are not run: only its fields' and its struct rule.
                        json::Field("primary", &Spec::primary, "required,oneof=x"),
                        json::Field("backup", &Spec::backup, "omitempty"),
                        json::Field("ports", &Spec::ports, "dive"),
                        json::Field("unwalked", &Spec::unwalked),
                        json::Field("optionalPorts", &Spec::optionalPorts, "dive,omitempty"),
                        json::Field("ipAddr", &Spec::ipAddr, "omitempty,ip"));
  }
};

struct Object {
  std::string kind;
  Spec spec;

  static constexpr auto JsonFields() {
    // The spec field has no tag and is still walked, because a field of record type needs no
    // "dive".
    return json::Fields("Object", json::Field("kind", &Object::kind), json::Field("spec", &Object::spec));
  }
};

// A valid object: every check below changes one thing.
Object ValidObject() {
  Object o;
  // Period and primary are all that must be filled in: the remaining fields pass while absent or
  // empty, through omitempty or because there are no elements to dive into.
  o.spec.period = 30;
  o.spec.primary = {.name = "http", .number = 80};
  return o;
}

// The part of a FieldError that the table compares, with the value turned into text so that one
// type serves every kind of field.
struct Failure {
  std::string field;
  std::string tag;
  std::string value;

  friend bool operator==(const Failure&, const Failure&) = default;
  // Lets gtest print a mismatch readably, for example "Nets[1]/ip=bad".
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << f.field << "/" << f.tag << "=" << f.value;
  }
};

std::vector<Failure> Failures(const Validator& v, const Object& o) {
  auto errors = v.Validate(o);
  EXPECT_OK(errors);
  std::vector<Failure> out;
  // EXPECT_OK records a failed Result but lets the function go on, so this guard keeps the loop
  // from reading a list that is not there.
  if (errors) {
    for (const FieldError& e : *errors) {
      out.push_back({e.field, e.tag, e.value.View().Text()});
    }
  }
  return out;
}

// The walk: absent against empty lists, references, records, dive over lists and maps.
TEST(Validator, WalkAppliesTagsAsDeclared) {
  const Validator v;
  struct Case {
    std::string name;
    // A plain function pointer, so a case's lambda cannot capture anything and must make its
    // change through the argument alone.
    void (*change)(Object&);
    std::vector<Failure> want;
  };
  // Where a rule stands relative to "dive" decides what it is given. For hints {"a", "a"}, unique
  // sees the whole list and reports "Hints" with "[a a]"; for {"a", "c"}, unique passes and oneof
  // then refuses element 1 as "Hints[1]". Fields inside a nested record are reported by their own
  // name only, so an empty name in the second port shows as "Name", without the index of its list.
  const std::vector<Case> cases = {
      {"valid", [](Object&) {}, {}},
      {"absent list skips its rules", [](Object& o) { o.spec.hints.reset(); }, {}},
      {"present empty list is not zero", [](Object& o) { o.spec.hints.emplace(); }, {}},
      {"dive reaches each element", [](Object& o) { o.spec.nets = {{"10.0.0.1", "bad", "::1", "x"}}; },
       {{"Nets[1]", "ip", "bad"}, {"Nets[3]", "ip", "x"}}},
      {"unique before dive", [](Object& o) { o.spec.hints = {{"a", "a"}}; }, {{"Hints", "unique", "[a a]"}}},
      {"oneof after dive", [](Object& o) { o.spec.hints = {{"a", "c"}}; }, {{"Hints[1]", "oneof", "c"}}},
      {"absent reference fails required", [](Object& o) { o.spec.period.reset(); }, {{"Period", "required", "<nil>"}}},
      {"present reference to zero passes required", [](Object& o) { o.spec.period = 0; }, {}},
      {"bound reached", [](Object& o) { o.spec.period = 86400; }, {}},
      {"bound passed", [](Object& o) { o.spec.period = 86401; }, {{"Period", "lte", "86401"}}},
      {"dive over map values names the key", [](Object& o) { o.spec.labels = {{{"a", "on"}, {"b", "maybe"}}}; },
       {{"Labels[b]", "oneof", "maybe"}}},
      {"record fields walked, record tags not run", [](Object& o) { o.spec.primary = {.name = "", .number = 0}; },
       {{"Name", "required", ""}, {"Number", "gte", "0"}}},
      {"present reference to a record walked", [](Object& o) { o.spec.backup = Port{.name = "b", .number = 70000}; },
       {{"Number", "lte", "70000"}}},
      {"list of records under dive",
       [](Object& o) { o.spec.ports = {{.name = "a", .number = 1}, {.name = "", .number = 2}}; },
       {{"Name", "required", ""}}},
      {"list of records without dive not walked", [](Object& o) { o.spec.unwalked = {Port{}}; }, {}},
      {"dive,omitempty skips a wholly zero record", [](Object& o) { o.spec.optionalPorts = {Port{}, {.name = "p"}}; },
       {{"Number", "gte", "0"}}},
      {"omitempty on empty text", [](Object& o) { o.spec.ipAddr = ""; }, {}},
      {"ip refuses a bad address", [](Object& o) { o.spec.ipAddr = "10.0.0.256"; }, {{"IPAddr", "ip", "10.0.0.256"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps one change from leaking into the next.
    Object o = ValidObject();
    c.change(o);
    // The comparison covers order as well, so it also pins the sequence in which the walk finds
    // failures.
    EXPECT_EQ(Failures(v, o), c.want);
  }
}

struct Holder {
  Port port;
  static constexpr auto JsonFields() { return json::Fields("Holder", json::Field("port", &Holder::port, "omitempty")); }
};

// A record field is walked even when it is wholly zero and tagged omitempty: its tags are not run.
TEST(Validator, ZeroRecordFieldIsStillWalked) {
  const Validator v;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, v.Validate(Holder{}));
  // The empty name fails required and the number 0 fails gte=1; if omitempty applied to the
  // record, there would be no failures at all.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].path, "Holder.Port.Name");
}

// A failure carries the field with its index, the record field, the path, the rule and its parameter.
TEST(Validator, FailureNamesTheFieldAndRule) {
  const Validator v;
  Object o = ValidObject();
  // The two texts differ, so unique passes and the only failure comes from oneof on the second
  // element.
  o.spec.hints = {{"a", "zz"}};
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, v.Validate(o));
  ASSERT_EQ(errors.size(), 1u);
  const FieldError& e = errors.front();
  EXPECT_EQ(e.field, "Hints[1]");
  EXPECT_EQ(e.structField, "Hints");
  EXPECT_EQ(e.path, "Object.Spec.Hints[1]");
  EXPECT_EQ(e.tag, "oneof");
  EXPECT_EQ(e.actualTag, "oneof=a b");
  EXPECT_EQ(e.param, "a b");
  // Checked with ASSERT because the next line dereferences the pointer. The stored value is the
  // single element, not the list around it.
  ASSERT_NE(e.value.Get<std::string>(), nullptr);
  EXPECT_EQ(*e.value.Get<std::string>(), "zz");
}

// Struct rules run after their record's fields, wherever the type is reached, the outermost last.
TEST(Validator, StructRulesRunAfterFieldsWhereverTheTypeIsReached) {
  Validator v;
  std::vector<std::string> order;
  // Reports on every Port it is given, valid or not, so the number of findings shows how often the
  // rule ran.
  v.RegisterStructRule<Port>([&](StructLevel& s, const Port& p) {
    order.push_back("port " + p.name);
    s.ReportError(p.name, "Port.Name", "Reason: seen");
  });
  v.RegisterStructRule<Object>([&](StructLevel&, const Object&) { order.push_back("object"); });
  Object o = ValidObject();
  // Gives the primary port a field failure too, so that its place relative to the struct rule's
  // finding can be checked.
  o.spec.primary.number = 0;
  o.spec.ports = {{.name = "a", .number = 1}};
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, v.Validate(o));
  EXPECT_EQ(order, (std::vector<std::string>{"port http", "port a", "object"}));
  // One gte failure and one finding for the primary port, then one finding for the listed port;
  // the Object rule reports nothing.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].field, "Number") << "the field's own failure comes first";
  EXPECT_EQ(errors[1].field, "Port.Name");
  EXPECT_EQ(errors[1].tag, "Reason: seen");
  // The path is that of the record the rule ran on, "Object.Spec.Primary", followed by the name
  // the rule reported, "Port.Name".
  EXPECT_EQ(errors[1].path, "Object.Spec.Primary.Port.Name");
  EXPECT_EQ(errors[2].value.View().Text(), "a");
}

// Holds one Port for each walk-control tag. All stay at their defaults, so walking the fields of
// any of them would produce failures.
struct Controls {
  Port skipped;
  Port onlyStructRule;
  Port neither;
  std::optional<std::string> mustBeAbsent;

  static constexpr auto JsonFields() {
    return json::Fields("Controls", json::Field("skipped", &Controls::skipped, "-"),
                        json::Field("onlyStructRule", &Controls::onlyStructRule, "structonly"),
                        json::Field("neither", &Controls::neither, "nostructlevel"),
                        json::Field("mustBeAbsent", &Controls::mustBeAbsent, "absent"));
  }
};

// The walk-control tags, and a rule registered to see absent references.
TEST(Validator, WalkControlTagsAndAbsentValues) {
  Validator v;
  // Without callWhenAbsent the walk would fail an absent reference itself and never call the rule.
  ASSERT_OK(v.RegisterTagRule("absent", [](const FieldLevel& f) { return f.IsAbsent(); }, {.callWhenAbsent = true}));
  int structRuns = 0;
  v.RegisterStructRule<Port>([&](StructLevel&, const Port&) { ++structRuns; });
  Controls c;  // every Port is invalid (no name, number 0)
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, v.Validate(c));
  EXPECT_TRUE(errors.empty()) << errors[0].field;
  EXPECT_EQ(structRuns, 1) << "only structonly runs the struct rule";
  // An empty text is still a present reference, so IsAbsent() turns false and the rule fails.
  c.mustBeAbsent = "";
  NEROVA_ASSERT_OK_AND_ASSIGN(errors, v.Validate(c));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().tag, "absent");
}

// Puts bounds at the edges of the integer types, including a negative bound on an unsigned field,
// next to float, text and list comparisons.
struct Numbers {
  int8_t small = 0;
  uint32_t big = 0;
  int64_t signedBig = 0;
  uint64_t huge = 0;
  double ratio = 0;
  std::string text;
  std::optional<std::vector<int32_t>> list;
  uint16_t code = 0;

  static constexpr auto JsonFields() {
    return json::Fields("Numbers", json::Field("small", &Numbers::small, "gte=-1,lt=100"),
                        json::Field("big", &Numbers::big, "lte=4294967295,gt=0"),
                        json::Field("signedBig", &Numbers::signedBig, "gte=-9223372036854775808"),
                        json::Field("huge", &Numbers::huge, "lte=18446744073709551615,gte=-1"),
                        json::Field("ratio", &Numbers::ratio, "gt=0.5,lte=1"),
                        json::Field("text", &Numbers::text, "gte=2,lte=3"),
                        json::Field("list", &Numbers::list, "omitempty,lt=3"),
                        json::Field("code", &Numbers::code, "oneof=1 2 65535"));
  }
};

// Comparisons hold at their bounds for every width; texts count characters, lists elements.
TEST(Validator, ComparisonsAtTheirBounds) {
  const Validator v;
  // Most values sit exactly on an inclusive bound. The text is three two-byte characters, six
  // bytes in all, and passes lte=3 only because characters are counted.
  const Numbers valid{.small = -1, .big = 4294967295u, .signedBig = INT64_MIN, .huge = UINT64_MAX, .ratio = 1,
                      .text = "\xc3\xa9\xc3\xa9\xc3\xa9", .list = std::vector<int32_t>{1, 2}, .code = 65535};
  struct Case {
    std::string name;
    void (*change)(Numbers&);
    // The one field expected to fail, or empty when the change must still pass.
    std::string failingField;
  };
  // The single two-byte character tells the two ways of counting apart: as two bytes it would pass
  // gte=2, as one character it fails.
  const std::vector<Case> cases = {
      {"valid", [](Numbers&) {}, ""},
      {"below -1", [](Numbers& n) { n.small = -2; }, "Small"},
      {"lt is strict", [](Numbers& n) { n.small = 100; }, "Small"},
      {"gt is strict", [](Numbers& n) { n.big = 0; }, "Big"},
      {"float bound strict", [](Numbers& n) { n.ratio = 0.5; }, "Ratio"},
      {"float above", [](Numbers& n) { n.ratio = 1.0001; }, "Ratio"},
      {"two characters", [](Numbers& n) { n.text = "ab"; }, ""},
      {"four characters", [](Numbers& n) { n.text = "abcd"; }, "Text"},
      {"one two-byte character", [](Numbers& n) { n.text = "\xc3\xa9"; }, "Text"},
      {"list length", [](Numbers& n) { n.list = std::vector<int32_t>{1, 2, 3}; }, "List"},
      {"oneof number", [](Numbers& n) { n.code = 3; }, "Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Numbers n = valid;
    c.change(n);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, v.Validate(n));
    if (c.failingField.empty()) {
      EXPECT_TRUE(errors.empty()) << errors[0].field;
    } else {
      // Exactly one failure is required, so a change must not upset any other field.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors.front().field, c.failingField);
    }
  }
}

// Names a rule that is not built in: Validate panics on it unless the instance has registered that
// name.
struct Misdeclared {
  std::string text;
  static constexpr auto JsonFields() {
    return json::Fields("Misdeclared", json::Field("text", &Misdeclared::text, "nosuchrule"));
  }
};
// The rule exists, but its parameter is not a number that the integer field could be compared
// with.
struct BadParameter {
  int32_t n = 0;
  static constexpr auto JsonFields() {
    return json::Fields("BadParameter", json::Field("n", &BadParameter::n, "gt=x"));
  }
};

// What is not a record gives an error; a misdeclared tag is a programming error.
TEST(Validator, RefusesNonRecordsAndPanicsOnMisdeclaredTags) {
  Validator v;
  const std::string text = "x";
  auto r = v.Validate(text);
  ASSERT_FALSE(r);
  ASSERT_NE(errors::As<InvalidValidationError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Message(), "validator: cannot validate a value of kind string, only records");
  // An absent optional has no record to walk and gives an error, whereas the present one below is
  // followed to its object.
  const std::optional<Object> absent;
  r = v.Validate(absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "validator: (nil)");
  const std::optional<Object> present = ValidObject();
  EXPECT_OK(v.Validate(present));

  EXPECT_THROW((void)v.Validate(Misdeclared{}), Panic);
  EXPECT_THROW((void)v.Validate(BadParameter{}), Panic);
  // Empty names, names of the walk's own tags, and names holding the separators "," or "=" must
  // all be refused.
  for (std::string_view name : {"", "dive", "omitempty", "a,b", "a=b"}) {
    EXPECT_FALSE(v.RegisterTagRule(name, [](const FieldLevel&) { return true; })) << name;
  }
}

// Rules registered in one instance are not seen by another.
TEST(Validator, InstancesKeepTheirOwnRules) {
  Validator withRule;
  ASSERT_OK(withRule.RegisterTagRule("nosuchrule", [](const FieldLevel& f) { return f.Field().String() == "ok"; }));
  // The text "no" is not "ok", so the registered rule runs and fails instead of the tag causing a
  // panic.
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<FieldError> errors, withRule.Validate(Misdeclared{.text = "no"}));
  EXPECT_EQ(errors.size(), 1u);
  const Validator plain;
  EXPECT_THROW((void)plain.Validate(Misdeclared{}), Panic);
}

// Many threads validate with one instance, and first uses of a type race each other.
TEST(Validator, ConcurrentValidation) {
  Validator v;
  std::atomic<int> ruleRuns{0};
  // Registered before any thread starts, since registration must not overlap Validate. The counter
  // is atomic because the rule runs on all the threads at once.
  v.RegisterStructRule<Port>([&](StructLevel&, const Port&) { ruleRuns.fetch_add(1, std::memory_order_relaxed); });
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the shared
    // objects are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Object o = ValidObject();
        o.spec.nets = {{"10.0.0." + std::to_string(i % 300)}};
        auto errors = v.Validate(o);
        const size_t want = (i % 300) > 255 ? 1 : 0;
        if (!errors || errors->size() != want) {
          wrong.fetch_add(1);
        }
        // Half of the threads also validate a second record type, so walks over different types
        // overlap. The outcome is ignored here.
        if (t % 2 == 0) {
          (void)v.Validate(Numbers{});
        }
      }
    });
  }
  // Joining first makes every thread's counts visible to the checks that follow, even those added
  // with relaxed ordering.
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Each object holds a single Port, the primary one, so the rule runs once per round: 16 * 200 =
  // 3200.
  EXPECT_EQ(ruleRuns.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace nerova::platform::validator
