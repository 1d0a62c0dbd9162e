#include "platform/gotemplate/template.h"

#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::platform::gotemplate {
namespace {

Result<std::string> Render(std::string_view text, const Value& data, FuncMap funcs = {}) {
  Template t("t");
  t.Funcs(std::move(funcs));
  if (auto parsed = t.Parse(text); !parsed) {
    return std::move(parsed).error();
  }
  return t.Execute(data);
}

// A handle with methods only, as the routing daemon passes its datastore client.
class ClientHandle : public Object {
 public:
  std::string TypeName() const override { return "*routing.client"; }
  std::optional<Value> Field(std::string_view) const override { return std::nullopt; }
  const Function* Method(std::string_view name) const override { return name == "Version" ? &version_ : nullptr; }

 private:
  Function version_ = MakeFunction([](int64_t ipVersion) { return "v" + std::to_string(ipVersion); });
};

// A value with its own text, as the time value of the daemon's datetime function.
class Stamp : public Object {
 public:
  std::string TypeName() const override { return "time.Time"; }
  std::optional<Value> Field(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> Text() const override { return "2026-12-19 05:00:00 +0000 UTC"; }
};

// A failing function stops execution with an error naming the template, the position and
// the function, and the function's own error stays reachable as the cause.
TEST(Template, FunctionErrorNamesTemplateAndPosition) {
  const Error sentinel = Error::New("key does not exist: /a");
  FuncMap funcs{{"getv", MakeFunction([sentinel](std::string) -> Result<std::string> { return sentinel; })}};
  Template t("bird.cfg");
  t.Funcs(funcs);
  ASSERT_TRUE(t.Parse("router id 1;\n  {{getv \"/a\"}} tail"));
  std::string out;
  auto r = t.Execute(out, Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "template: bird.cfg:2:4: executing \"bird.cfg\" at <getv \"/a\">: error calling getv: key does not exist: /a");
  EXPECT_TRUE(errors::Is(r.error(), sentinel));
  const auto* exec = errors::As<ExecError>(r.error());
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->TemplateName(), "bird.cfg");
  EXPECT_EQ(out, "router id 1;\n  ");
}

// Records expose fields and methods, handles methods, and objects with their own text
// print it; all of them print and compare.
TEST(Template, RecordsAndHandles) {
  auto peer = std::make_shared<Record>("routing.BirdBGPPeer");
  peer->Add("PeerIP", "10.0.0.1").Add("ASNumber", 64512).Add("Filters", Value::StringList({"a", "b"}));
  peer->AddMethod("Name", MakeFunction([](std::string prefix) { return prefix + "_10_0_0_1"; }));
  Map data{{"peer", Value(std::shared_ptr<const Object>(peer))},
           {"client", Value(std::shared_ptr<const Object>(std::make_shared<ClientHandle>()))},
           {"now", Value(std::make_shared<Stamp>())}};

  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{.peer.PeerIP}} {{.peer.ASNumber}}", "10.0.0.1 64512"},
      {"{{.peer.Name \"Mesh\"}}", "Mesh_10_0_0_1"},
      {"{{.peer}}", "{10.0.0.1 64512 [a b]}"},
      {"{{printf \"%+v\" .peer}}", "{PeerIP:10.0.0.1 ASNumber:64512 Filters:[a b]}"},
      {"{{range .peer.Filters}}<{{.}}>{{end}}", "<a><b>"},
      {"{{.client.Version 4}}", "v4"},
      {"{{eq .peer .peer}}", "true"},
      {"{{if .client}}yes{{end}}", "yes"},
      {"{{.now}} {{printf \"%q\" .now}} {{print .now}}",
       "2026-12-19 05:00:00 +0000 UTC \"2026-12-19 05:00:00 +0000 UTC\" 2026-12-19 05:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Render(c.text, Value(data));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.want);
  }

  // Read straight out of the map, a record is seen through interface {} (as in Go); held
  // in a variable, it has its own type.
  auto boxed = Render("{{.peer.Nope}}", Value(data));
  ASSERT_FALSE(boxed);
  EXPECT_EQ(boxed.error().Message(),
            "template: t:1:7: executing \"t\" at <.peer.Nope>: can't evaluate field Nope in type interface {}");
  auto missing = Render("{{$p := .peer}}{{$p.Nope}}", Value(data));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "template: t:1:19: executing \"t\" at <$p.Nope>: can't evaluate field Nope in type routing.BirdBGPPeer");
  auto noMethod = Render("{{$c := .client}}{{$c.GetBirdBGPConfig 4}}", Value(data));
  ASSERT_FALSE(noMethod);
  EXPECT_NE(noMethod.error().Message().find("can't evaluate field GetBirdBGPConfig in type *routing.client"),
            std::string::npos);
}

// Functions get Go's argument checks; nil becomes an empty list for list parameters; a
// function map entry replaces a built-in of the same name.
TEST(Template, FunctionMapArguments) {
  FuncMap funcs{
      {"count", MakeFunction([](std::vector<std::string> items) { return static_cast<int64_t>(items.size()); })},
      {"len", MakeFunction([](Value) { return std::string("mine"); })},
      {"pair", MakeFunction([](std::string a, int64_t b) { return a + std::to_string(b); })},
  };
  struct Case {
    const char* text;
    const char* want;  // output, or the error's tail after "at <...>: "
    bool fails;
  };
  const Case cases[] = {
      {"{{count .missing}}", "0", false},
      {"{{len 1}}", "mine", false},
      {"{{pair \"a\" 1}}", "a1", false},
      {"{{1 | pair \"b\"}}", "b1", false},
      {"{{pair 1 1}}", "expected string; found 1", true},
      {"{{pair \"a\" \"b\"}}", "expected integer; found \"b\"", true},
      {"{{pair \"a\"}}", "wrong number of args for pair: want 2 got 1", true},
      {"{{count .list}}", "wrong type for value; expected []string; got []interface {}", true},
      {"{{call .twice \"ab\"}}", "abab", false},
      {"{{call .twice 1}}", "error calling call: arg 0: value has type int; should be string", true},
  };
  const Value data(Map{{"list", List{Value("x")}},
                       {"twice", Value(MakeFunction([](std::string s) { return s + s; }))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Render(c.text, data, funcs);
    if (!c.fails) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, c.want);
      continue;
    }
    ASSERT_FALSE(out);
    const std::string message = out.error().Message();
    EXPECT_EQ(message.substr(message.size() - std::string(c.want).size()), c.want) << message;
  }
}

// The template set: definitions across Parse calls, empty bodies, lookups and the errors
// of executing what is not there.
TEST(Template, DefinitionsAcrossParses) {
  Template t("main");
  ASSERT_TRUE(t.Parse("{{define \"peer\"}}old{{end}}main:{{template \"peer\"}}"));
  ASSERT_TRUE(t.Parse("{{define \"peer\"}}new{{end}}  \n"));
  EXPECT_TRUE(t.Defined("peer"));
  EXPECT_EQ(t.DefinedNames(), (std::vector<std::string>{"main", "peer"}));
  auto out = t.Execute(Value());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "main:new");

  std::string sub;
  ASSERT_TRUE(t.ExecuteTemplate(sub, "peer", Value()));
  EXPECT_EQ(sub, "new");
  auto unknown = t.ExecuteTemplate(sub, "nope", Value());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "template: no template \"nope\" associated with template \"main\"");

  Template empty("checkcmd");
  auto incomplete = empty.Execute(Value());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "template: checkcmd: \"checkcmd\" is an incomplete or empty template");
}

// The check command form: a template over a map holding the stage file's path.
TEST(Template, CheckCommandExpansion) {
  Template t("checkcmd");
  ASSERT_TRUE(t.Parse("bird -p -c {{.src}}"));
  auto out = t.Execute(Value(Map{{"src", Value("C:\\conf\\.bird.cfg123")}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "bird -p -c C:\\conf\\.bird.cfg123");
}

// Runaway recursion and nesting fail with an error instead of exhausting the stack.
TEST(Template, DepthLimits) {
  auto recursive = Render(
      "{{define \"r\"}}{{range $.l}}{{template \"r\" $}}{{end}}{{end}}"
      "{{template \"r\" .}}",
      Value(Map{{"l", List{Value(1)}}}));
  ASSERT_FALSE(recursive);
  EXPECT_NE(recursive.error().Message().find("exceeded maximum template depth"), std::string::npos)
      << recursive.error();

  const std::string deep = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  auto nested = Render(deep, Value());
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().Message().find("max expression depth exceeded"), std::string::npos) << nested.error();

  // Deeply nested bodies and long else-if chains stop the parser too.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += s;
    }
    return out;
  };
  for (const std::string& text : {repeat("{{if 1}}", 100000) + repeat("{{end}}", 100000),
                                  "{{if 0}}" + repeat("{{else if 0}}", 100000) + "{{end}}",
                                  repeat("{{block \"b\" .}}", 100000) + repeat("{{end}}", 100000)}) {
    auto bodies = Render(text, Value());
    ASSERT_FALSE(bodies);
    EXPECT_NE(bodies.error().Message().find("max expression depth exceeded"), std::string::npos) << bodies.error();
  }

  // A recursive template whose body nests deeply fails before the stack runs out, although
  // it stays under the template depth.
  auto wide = Render("{{define \"r\"}}" + repeat("{{with $}}", 200) + "{{template \"r\" $}}" +
                         repeat("{{end}}", 200) + "{{end}}{{template \"r\" .}}",
                     Value(Map{{"k", Value(1)}}));
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().Message().find("exceeded maximum nesting depth (1000)"), std::string::npos) << wide.error();
}

// JSON data decodes as Go's interface{} does: numbers are floats, so they print in Go's
// float form and compare only with float constants.
TEST(Template, JsonData) {
  auto data = ParseJson(R"({"as": 64512, "big": 1e21, "list": [1, null], "dup": 1, "dup": 2, "nz": -0})");
  ASSERT_TRUE(data) << data.error();
  auto out = Render("{{.as}} {{.big}} {{.list}} {{.dup}} {{eq .as 64512.0}} {{.nz}}", *data);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "64512 1e+21 [1 <nil>] 2 true -0") << "-0 keeps its sign, as a float does";

  auto bad = ParseJson("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid JSON: ", 0), 0u) << bad.error();
}

// An execution given an output budget ends with an error once it would write more; what it
// wrote stays within the budget, and an output that fits is untouched.
TEST(Template, OutputBudget) {
  Template t("runaway");
  // Each level doubles the output of the one below: about 2^20 copies of the text in all.
  std::string text = "{{define \"l0\"}}0123456789{{end}}";
  for (int i = 1; i <= 20; ++i) {
    text += "{{define \"l" + std::to_string(i) + "\"}}{{template \"l" + std::to_string(i - 1) + "\"}}{{template \"l" +
            std::to_string(i - 1) + "\"}}{{end}}";
  }
  text += "{{.}}{{template \"l20\"}}";
  ASSERT_OK(t.Parse(text));
  std::string out = "kept:";
  auto r = t.Execute(out, Value("x"), {.maxOutputBytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("output exceeds 1000 bytes"), std::string::npos) << r.error();
  EXPECT_NE(errors::As<ExecError>(r.error()), nullptr);
  EXPECT_TRUE(out.starts_with("kept:x0123456789")) << out.substr(0, 40);
  EXPECT_LE(out.size(), 5 + 1000u) << "the budget counts this execution's own output";

  Template small("small");
  ASSERT_OK(small.Parse("{{.}}{{.}}"));
  auto fits = small.Execute(Value("12345"), {.maxOutputBytes = 10});
  ASSERT_OK(fits);
  EXPECT_EQ(*fits, "1234512345");
  EXPECT_FALSE(small.Execute(Value("123456"), {.maxOutputBytes = 10}));
}

// %#v prints JSON data, string lists and records in Go syntax: typed braces, ", " between
// elements, sorted quoted keys, and the empty interface's nil inside composites only.
TEST(Template, GoSyntaxValues) {
  auto data = ParseJson(R"({"list": [1, "a", null, []], "m": {"b": {"c": null}, "a": 1.5}, "nul": null})");
  ASSERT_TRUE(data) << data.error();
  auto peer = std::make_shared<Record>("main.Peer");
  peer->Add("Name", "x").Add("AS", 1).Add("Tags", Value::StringList({"a", "b"}));
  FuncMap funcs{{"peer", MakeFunction([peer]() { return peer; })}};
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({{printf "%#v" .list}})", R"([]interface {}{1, "a", interface {}(nil), []interface {}{}})"},
      {R"({{printf "%#v" .m}})", R"(map[string]interface {}{"a":1.5, "b":map[string]interface {}{"c":interface {}(nil)}})"},
      {R"({{printf "%#v|%v" .nul .nul}})", "<nil>|<nil>"},
      {R"({{printf "%#v" peer}})", R"(main.Peer{Name:"x", AS:1, Tags:[]string{"a", "b"}})"},
      {R"({{printf "%v %+v" .list peer}})", "[1 a <nil> []] {Name:x AS:1 Tags:[a b]}"},
  };
  for (const Case& c : cases) {
    auto out = Render(c.text, *data, funcs);
    ASSERT_TRUE(out) << c.text << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// Every prefix of a template full of constructs either fails cleanly or renders.
TEST(Template, TruncatedSourcesFailCleanly) {
  const std::string source =
      "{{/* c */}}{{define \"d\"}}[{{.}}]{{end}}{{$x := .a | printf \"%v\"}}{{range $i, $e := .l}}"
      "{{if eq $i 1}}{{continue}}{{else if eq $i 2}}{{break}}{{end}}{{template \"d\" $e}}{{end}}"
      "{{with .m}}{{.k}}{{else}}none{{end}}{{block \"b\" .}}{{index .l 0}}{{end}}{{- ` raw` -}} "
      "{{(slice .l 1)}}{{(.).a}}{{'c'}}{{0x1F}}{{and 1 (or 0 2)}}{{$x = 3}}";
  const Value data(Map{{"a", Value(1.5)}, {"l", List{Value("p"), Value("q"), Value("r")}}});
  auto full = Render(source, data);
  ASSERT_TRUE(full) << full.error();
  for (size_t n = 0; n < source.size(); ++n) {
    SCOPED_TRACE(source.substr(0, n));
    auto out = Render(source.substr(0, n), data);
    if (!out) {
      EXPECT_EQ(out.error().Message().rfind("template: t", 0), 0u) << out.error();
    }
  }
}

// One parsed template executes on several threads at once over shared data.
TEST(Template, ConcurrentExecute) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{range $k, $v := .}}{{$k}}={{printf \"%v\" $v}};{{end}}"));
  Map m;
  for (int i = 0; i < 100; ++i) {
    m["k" + std::to_string(i)] = Value(List{Value(i), Value("v")});
  }
  const Value data(std::move(m));
  auto want = t.Execute(data);
  ASSERT_TRUE(want) << want.error();
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          got[i] = t.Execute(data).value_or(std::string("failed"));
        }
      });
    }
  }
  for (const std::string& out : got) {
    EXPECT_EQ(out, *want);
  }
}

}  // namespace
}  // namespace nerova::platform::gotemplate
