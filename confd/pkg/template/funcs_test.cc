// The template functions: the general ones against Go's text/template with functions of the
// same names (testdata/funcs.go), the DNS look-ups against dnsmasq, the time value, and
// getBGPConfig over a store client.

#include "confd/pkg/template/template.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/hash/encoding.h"
#include "platform/gotemplate/template.h"
#include "tests/support/dns_server.h"
#include "tests/support/go_reference.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nerova::confd::tmpl {
namespace {

namespace gt = platform::gotemplate;

// "ok <hex of the output>" or "err <function error>" (or the whole error when no function
// failed), as testdata/funcs.go answers.
std::string Answer(const gt::FuncMap& funcs, std::string_view text, const gt::Value& data = {}) {
  gt::Template t("t");
  t.Funcs(funcs);
  if (auto parsed = t.Parse(text); !parsed) {
    return "err " + parsed.error().Message();
  }
  auto out = t.Execute(data);
  if (!out) {
    std::string msg = out.error().Message();
    if (const size_t at = msg.find("error calling "); at != std::string::npos) {
      msg = msg.substr(at + std::string_view("error calling ").size());
    }
    return "err " + msg;
  }
  return "ok " + stdx::hash::HexEncode(*out);
}

std::string Ok(std::string_view out) { return "ok " + stdx::hash::HexEncode(out); }

// The corpus: tricky inputs of each general function.
const std::string_view kCorpus[] = {
    // paths
    R"({{base ""}}|{{base "/"}}|{{base "a/b/"}}|{{base "//a//"}}|{{base "a"}})",
    R"({{dir ""}}|{{dir "/"}}|{{dir "a/b/"}}|{{dir "//a//"}}|{{dir "a"}}|{{dir "/a/../b/c"}})",
    // split and join
    R"({{split "a,b,,c" ","}}|{{split "" ","}}|{{split "añb" ""}}|{{split "" ""}}|{{len (split "abc" "")}})",
    R"({{join (split "a b c" " ") "-"}}|{{join (split "" ",") "-"}})",
    R"({{range split "x/y" "/"}}[{{.}}]{{end}})",
    // replace
    R"({{replace "aaaa" "a" "b" 0}}|{{replace "aaaa" "a" "b" 1}}|{{replace "aaaa" "a" "b" -1}}|{{replace "aaaa" "a" "b" 9}})",
    R"({{replace "añb" "" "-" -1}}|{{replace "ab" "" "-" 2}}|{{replace "abab" "ab" "ab" -1}}|{{replace "" "" "x" -1}})",
    // JSON
    R"({{$j := json "{\"a\":{\"b\":[1,2.5,\"x\",null,true]},\"c\":null}"}}{{$j.a.b}}|{{index $j.a.b 1}}|{{$j.c}}|{{printf "%T" (index $j.a.b 0)}})",
    R"({{json "null"}}|{{jsonArray "null"}}|{{jsonArray "[{\"k\":\"v\"},[],1e3]"}})",
    R"({{json "{"}})",
    R"({{json "[1]"}})",
    R"({{json "{\"a\":1} x"}})",
    R"({{jsonArray "{}"}})",
    R"({{jsonArray "[1,]"}})",
    R"({{json ""}})",
    // map
    R"({{$m := map "a" 1 "b" "x" "a" 2}}{{$m.a}} {{$m.b}} {{len $m}}|{{map}})",
    R"({{map "a" 1 "b"}})",
    R"({{map 1 2}})",
    // case
    R"({{toUpper "straße"}}|{{toLower "ǅ"}}|{{toUpper "ǅ"}}|{{toLower "İSTANBUL"}}|{{toUpper "ſ"}}|{{toUpper "a\xffb"}})",
    R"({{toLower "ÀÉÎ"}}|{{toUpper "àéî"}}|{{toUpper "ﬃ"}}|{{toLower "K"}})",
    // texts
    R"({{contains "abc" "b"}} {{contains "abc" ""}} {{contains "" "a"}} {{hasSuffix "abc" "bc"}} {{hasSuffix "abc" ""}} {{hasSuffix "a" "ba"}})",
    // base64
    R"({{base64Encode ""}}|{{base64Encode "a"}}|{{base64Encode "ab"}}|{{base64Encode "\x00\xff"}}|{{base64Decode "YWI="}}|{{base64Decode ""}})",
    R"({{base64Decode "YWI"}})",
    R"({{base64Decode "Y!=="}})",
    R"({{base64Decode "YWI=YWI="}})",
    R"({{base64Decode "YQ==\n"}})",
    // argument checks the executor does before the function runs
    R"({{replace "a" "a" "b" "1"}})",
    R"({{join "a" ","}})",
};

// Where the engine differs from Go on purpose: what Go prints, what we print.
struct ExpectedDifference {
  std::string_view text;
  std::string_view go;
  std::string_view ours;
};
const ExpectedDifference kDifferences[] = {
    // Indexing a text gives an int here, a byte (uint8) in Go.
    {R"({{printf "%T" (index "abc" 0)}})", "uint8", "int"},
};

TEST(TemplateFuncsGoReference, SameAsGo) {
  NEROVA_REQUIRE_GO();
  const gt::FuncMap funcs = NewFuncMap();
  std::string request;
  for (const std::string_view text : kCorpus) {
    request += stdx::hash::HexEncode(text) + "\n";
  }
  for (const ExpectedDifference& d : kDifferences) {
    request += stdx::hash::HexEncode(d.text) + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("confd/pkg/template/testdata/funcs.go", request);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> want = tests::SplitLines(*goOut);
  ASSERT_EQ(want.size(), std::size(kCorpus) + std::size(kDifferences));
  size_t line = 0;
  for (const std::string_view text : kCorpus) {
    std::string ours = Answer(funcs, text);
    EXPECT_EQ(ours, want[line]) << text << "\n go: " << tests::SplitLines(want[line]).front();
    ++line;
  }
  for (const ExpectedDifference& d : kDifferences) {
    EXPECT_EQ(want[line++], Ok(d.go)) << d.text;
    EXPECT_EQ(Answer(funcs, d.text), Ok(d.ours)) << d.text;
  }
}

TEST(TemplateFuncs, FileExists) {
  tests::TempDir dir;
  const std::string file = dir.Write("f", "x").string();
  const gt::FuncMap funcs = NewFuncMap();
  const std::string text = "{{fileExists \"" + file + "\"}} {{fileExists \"" + file + "/under\"}} {{fileExists \"" +
                           dir.Path().string() + "/none\"}} {{fileExists \"\"}}";
  // A path through a file is "not a directory", which counts as existing, as in Go.
  EXPECT_EQ(Answer(funcs, text), Ok("true true false false"));
}

TEST(TemplateFuncs, DatetimePrintsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  stdx::clock::FakeClock clock(stdx::clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)));
  const gt::FuncMap funcs = NewFuncMap({.clock = &clock});
  EXPECT_EQ(Answer(funcs, "{{datetime}}|{{printf \"%v\" datetime}}"),
            Ok("2023-11-14 22:13:20.25 +0000 UTC|2023-11-14 22:13:20.25 +0000 UTC"));
  // The value offers nothing more.
  EXPECT_TRUE(Answer(funcs, "{{datetime.Year}}").starts_with("err ")) << Answer(funcs, "{{datetime.Year}}");
}

TEST(TemplateFuncs, LookupsAgainstANameserver) {
  NEROVA_REQUIRE_DNSMASQ();
  auto server = tests::DnsServer::Start({.srv = {{"_bgp._tcp.nerova.test", "m.nerova.test", 80, 1, 1},
                                                 {"_bgp._tcp.nerova.test", "m.nerova.test", 443, 1, 1},
                                                 {"_bgp._tcp.nerova.test", "a.nerova.test", 9000, 2, 3}},
                                         .hosts = {{"m.nerova.test", "10.0.0.2"},
                                                   {"m.nerova.test", "10.0.0.10"},
                                                   {"m.nerova.test", "fd00::1"}}});
  ASSERT_TRUE(server) << server.error();
  auto resolver = platform::dns::NewCaresResolver({.servers = {(*server)->Address()}});
  ASSERT_TRUE(resolver) << resolver.error();
  const gt::FuncMap funcs = NewFuncMap({.resolver = std::shared_ptr<platform::dns::Resolver>(std::move(*resolver))});
  // Both families, sorted as texts ("10.0.0.10" before "10.0.0.2").
  EXPECT_EQ(Answer(funcs, "{{lookupIP \"m.nerova.test\"}}"), Ok("[10.0.0.10 10.0.0.2 fd00::1]"));
  // Ordered by the concatenated text: port 443 before port 80.
  EXPECT_EQ(Answer(funcs, "{{range lookupSRV \"bgp\" \"tcp\" \"nerova.test\"}}{{.Target}}:{{.Port}}:{{.Priority}}:"
                          "{{.Weight}} {{end}}"),
            Ok("a.nerova.test.:9000:2:3 m.nerova.test.:443:1:1 m.nerova.test.:80:1:1 "));
  // Expected difference: Go prints each record through its pointer, "&{a.nerova.test. 9000 2 3}".
  EXPECT_EQ(Answer(funcs, "{{index (lookupSRV \"bgp\" \"tcp\" \"nerova.test\") 0}}"), Ok("{a.nerova.test. 9000 2 3}"));
  EXPECT_EQ(Answer(funcs, "{{lookupIP \"none.nerova.test\"}}|{{len (lookupSRV \"x\" \"tcp\" \"none.test\")}}"),
            Ok("[]|0"));
  // Without a resolver both are empty.
  EXPECT_EQ(Answer(NewFuncMap(), "{{lookupIP \"m.nerova.test\"}}|{{len (lookupSRV \"bgp\" \"tcp\" \"nerova.test\")}}"),
            Ok("[]|0"));
}

// A store client with one answer.
class FakeStoreClient final : public store::StoreClient {
 public:
  Result<std::shared_ptr<const store::BirdBGPConfig>> answer = Error::New("unset");
  std::vector<int> asked;

  Result<std::shared_ptr<const store::BirdBGPConfig>> GetBirdBGPConfig(int ipVersion) override {
    asked.push_back(ipVersion);
    return answer;
  }
  uint64_t GetCurrentRevision() override { return 1; }
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>&) override {
    return std::map<std::string, std::string>{};
  }
  Result<void> SetPrefixes(const std::vector<std::string>&) override { return {}; }
  void Stop() override {}
  Result<std::string> WatchPrefix(std::string_view, const std::vector<std::string>&, uint64_t,
                                  const store::StopQueue&) override {
    return std::string();
  }
};

TEST(TemplateFuncs, GetBGPConfig) {
  gt::FuncMap funcs = NewFuncMap();
  AddNerovaFuncs(funcs);
  auto client = std::make_shared<FakeStoreClient>();
  store::BirdBGPConfig config;
  config.nodeName = "node-1";
  config.asNumber = "64512";
  config.peers = {store::BirdBGPPeer{.name = "Mesh_10_0_0_2", .ip = "10.0.0.2"}};
  client->answer = std::make_shared<const store::BirdBGPConfig>(config);
  const gt::Value dot = StoreClientValue(client);

  EXPECT_EQ(Answer(funcs, "{{$c := getBGPConfig 6 .}}{{$c.NodeName}} {{$c.ASNumber}}{{range $c.Peers}} {{.Name}}={{.IP}}"
                          "{{end}}",
                   dot),
            Ok("node-1 64512 Mesh_10_0_0_2=10.0.0.2"));
  EXPECT_EQ(client->asked, std::vector<int>{6});
  // Expected difference: Go prints the record through its pointer, "&{node-1 ...}"; nothing
  // prints as a pointer here.
  const std::string printed = Answer(funcs, "{{getBGPConfig 4 .}}", dot);
  EXPECT_TRUE(printed.starts_with(Ok("{node-1  "))) << printed;

  // Anything but the client handed to templates.
  for (const std::string_view text : {"{{getBGPConfig 4 nil}}", "{{getBGPConfig 4 \"client\"}}", "{{getBGPConfig 4 .}}"}) {
    EXPECT_EQ(Answer(funcs, text, gt::Value(gt::Map{})), "err getBGPConfig: client does not support GetBirdBGPConfig")
        << text;
  }

  // The client's error stops the render: nothing after it runs.
  client->answer = Error::New("no IPv4 address for node node-1");
  EXPECT_EQ(Answer(funcs, "before {{getBGPConfig 4 .}} after", dot), "err getBGPConfig: no IPv4 address for node node-1");
}

}  // namespace
}  // namespace nerova::confd::tmpl
