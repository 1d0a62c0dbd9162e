// Differential tests: the same templates and data rendered by Go's text/template (through
// testdata/reference.go) and by this engine must agree byte for byte, failures included.

#include "lib/std/ascii/ascii.h"
#include "platform/gotemplate/template.h"
#include "platform/gotemplate/value.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::platform::gotemplate {
namespace {

// Program RenderGo runs on one JSON document holding the data and the cases. It must answer with a
// JSON array of objects with the strings output, error and phase, one per case and in the same
// order, because results are paired by index.
constexpr char kReference[] = "platform/gotemplate/testdata/reference.go";

// Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
// can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string& relativePath) {
  std::ifstream in(tests::SourceDir() / relativePath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  std::string name;
  std::string text;
};

// Cases are separated by lines "=== name"; the text is everything up to the next such line,
// without its final newline.
std::vector<Case> ReadCorpus(const std::string& relativePath) {
  std::vector<Case> cases;
  std::istringstream in(ReadFile(relativePath));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      // Every stored line ends in a newline, so the case just finished loses its last one here:
      // lines "x" and "y" become "x\ny". A case without text is skipped because pop_back on an
      // empty string is undefined.
      if (!cases.empty() && !cases.back().text.empty()) {
        cases.back().text.pop_back();
      }
      cases.push_back(Case{line.substr(4), ""});
      continue;
    }
    // Lines before the first separator belong to no case and are dropped.
    if (!cases.empty()) {
      cases.back().text += line + "\n";
    }
  }
  // No separator follows the last case, so its final newline is removed here.
  if (!cases.empty() && !cases.back().text.empty()) {
    cases.back().text.pop_back();
  }
  return cases;
}

// Keeps empty parts: "a,b," split at "," gives "a", "b" and "". An empty separator needs its own
// branch, one part per byte, because find would match it at start every time and the loop would
// never advance.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    for (char c : s) {
      parts.emplace_back(1, c);
    }
    return parts;
  }
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// The methods capture name and as by value because they are called after this function has
// returned. Check fails when as is 0, which gives templates a method call that ends in an error.
std::shared_ptr<const Object> MakePeer(const std::string& name, int64_t as) {
  auto peer = std::make_shared<Record>("main.Peer");
  peer->Add("Name", name).Add("AS", as).Add("Tags", Value::StringList({"a", "b"}));
  peer->AddMethod("Describe", MakeFunction([name](std::string prefix) { return prefix + name; }));
  peer->AddMethod("Check", MakeFunction([name, as]() -> Result<std::string> {
                    if (as == 0) {
                      return Error::New("peer " + name + " has no AS number");
                    }
                    return std::string("ok");
                  }));
  return peer;
}

// The functions reference.go registers, with the same behaviour.
FuncMap TestFuncs() {
  FuncMap funcs;
  funcs["fail"] = MakeFunction([](std::string s) -> Result<std::string> { return Error::New(s); });
  funcs["split"] = MakeFunction([](std::string s, std::string sep) { return Split(s, sep); });
  funcs["join"] = MakeFunction([](std::vector<std::string> parts, std::string sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      out += (i > 0 ? sep : "") + parts[i];
    }
    return out;
  });
  funcs["add"] = MakeFunction([](int64_t a, int64_t b) { return a + b; });
  funcs["half"] = MakeFunction([](double f) { return f / 2; });
  funcs["toUpper"] = MakeFunction([](std::string s) { return stdx::ascii::ToUpper(s); });
  funcs["map"] = Function{{}, Type::kAny, [](std::span<const Value> args) -> Result<Value> {
                            // Rejecting an odd count first keeps args[i + 1] in range in the loop
                            // below.
                            if (args.size() % 2 != 0) {
                              return Error::New("invalid map call");
                            }
                            Map m;
                            for (size_t i = 0; i < args.size(); i += 2) {
                              if (args[i].GetKind() != Kind::kString) {
                                return Error::New("map keys must be strings");
                              }
                              // A repeated key takes its last value: "a" 1 "a" 2 gives a map with
                              // a = 2.
                              m.insert_or_assign(args[i].AsString(), args[i + 1]);
                            }
                            return Value(std::move(m));
                          }};
  funcs["peer"] = MakeFunction([](std::string name, int64_t as) { return MakePeer(name, as); });
  // Function values for the call built-in.
  funcs["fn"] = MakeFunction([](std::string name) -> Value {
    if (name == "upper") {
      return Value(MakeFunction([](std::string s) { return stdx::ascii::ToUpper(s); }));
    }
    if (name == "fail") {
      return Value(MakeFunction([](std::string s) -> Result<std::string> { return Error::New("failed: " + s); }));
    }
    if (name == "join") {
      return Value(Function{{Type::kString}, Type::kString, [](std::span<const Value> args) -> Result<Value> {
                              // The first argument is a prefix and "+" goes only between the later
                              // ones: "-", "a", "b" gives "-a+b". args[0] is read without a check,
                              // so the caller must supply at least one argument.
                              std::string out = args[0].AsString();
                              for (size_t i = 1; i < args.size(); ++i) {
                                out += (i > 1 ? "+" : "") + args[i].AsString();
                              }
                              return Value(std::move(out));
                            }});
    }
    if (name == "count") {
      return Value(MakeFunction([](std::vector<std::string> parts) { return static_cast<int64_t>(parts.size()); }));
    }
    // An unknown name isn't an error of fn itself; the template receives a default-constructed
    // Value.
    return Value();
  });
  return funcs;
}

// Outcome of one case from either engine. On success error and phase are empty; on failure phase
// is "parse" or "exec", so the same message from a different stage still counts as a mismatch.
struct Rendered {
  std::string output;
  std::string error;
  std::string phase;
};

Rendered RenderOurs(const Case& c, const Value& data) {
  Rendered r;
  Template t(c.name);
  t.Funcs(TestFuncs());
  if (auto parsed = t.Parse(c.text); !parsed) {
    r.error = parsed.error().Message();
    r.phase = "parse";
    return r;
  }
  // Execute writes straight into r.output, so text produced before a failure stays there and is
  // compared with Go's partial output too.
  if (auto executed = t.Execute(r.output, data); !executed) {
    r.error = executed.error().Message();
    r.phase = "exec";
  }
  return r;
}

// Renders all cases in a single run of the Go program. dataJson is spliced in unescaped and so
// must be valid JSON itself; names and texts must be UTF-8, since dump throws on other bytes.
Result<std::vector<Rendered>> RenderGo(const std::vector<Case>& cases, const std::string& dataJson) {
  nlohmann::json list = nlohmann::json::array();
  for (const Case& c : cases) {
    list.push_back({{"name", c.name}, {"text", c.text}});
  }
  // The data goes to Go as written, so that Go decodes the very text this engine decodes
  // (a re-encoding would lose the sign of -0, for one).
  auto out = tests::RunGoReferenceFile(kReference, "{\"data\": " + dataJson + ", \"cases\": " + list.dump() + "}");
  if (!out) {
    return out.error();
  }
  std::vector<Rendered> results;
  // parse and at throw on malformed JSON or a missing key, so a broken reply can't pass as an
  // empty result.
  for (const auto& item : nlohmann::json::parse(*out)) {
    results.push_back(Rendered{item.at("output").get<std::string>(), item.at("error").get<std::string>(),
                               item.at("phase").get<std::string>()});
  }
  return results;
}

void ExpectSameAsGo(const std::vector<Case>& cases, const std::string& dataJson) {
  auto goResults = RenderGo(cases, dataJson);
  ASSERT_TRUE(goResults) << goResults.error();
  // Equal sizes keep the index into goResults valid in the loop below.
  ASSERT_EQ(goResults->size(), cases.size());
  auto data = ParseJson(dataJson);
  ASSERT_TRUE(data) << data.error();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case \"" + cases[i].name + "\": " + cases[i].text);
    const Rendered ours = RenderOurs(cases[i], *data);
    const Rendered& go = (*goResults)[i];
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every differing case, each
    // labelled by the trace above.
    EXPECT_EQ(ours.phase, go.phase);
    EXPECT_EQ(ours.error, go.error);
    EXPECT_EQ(ours.output, go.output);
  }
}

// Every language feature, built-in and error case of the corpus renders as Go renders it.
TEST(GoReference, CorpusMatchesGo) {
  NEROVA_REQUIRE_GO();
  const auto cases = ReadCorpus("platform/gotemplate/testdata/corpus.tmpl");
  // An unreadable corpus yields no cases, and comparing an empty list would prove nothing; this
  // bound makes that a failure.
  ASSERT_GT(cases.size(), 100u);
  ExpectSameAsGo(cases, ReadFile("platform/gotemplate/testdata/data.json"));
}

// A BIRD configuration template in the style of the routing daemon's renders identically.
TEST(GoReference, BirdConfigurationMatchesGo) {
  NEROVA_REQUIRE_GO();
  // The whole file is one case and bypasses ReadCorpus, so its final newline stays part of the
  // template.
  const Case bird{"bird.cfg", ReadFile("platform/gotemplate/testdata/bird.cfg.template")};
  ExpectSameAsGo({bird}, ReadFile("platform/gotemplate/testdata/bird_data.json"));
}

// The benchmark's configuration template renders identically over a small key space.
TEST(GoReference, BenchmarkTemplateMatchesGo) {
  NEROVA_REQUIRE_GO();
  const Case bench{"bench.cfg", ReadFile("platform/gotemplate/testdata/bench.cfg.template")};
  ExpectSameAsGo({bench}, ReadFile("platform/gotemplate/testdata/bench_data.json"));
}

}  // namespace
}  // namespace nerova::platform::gotemplate
