// The key store as templates read it: listings, glob patterns, values and missing keys.

#include "confd/pkg/template/template.h"

#include "platform/gotemplate/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nerova::confd::tmpl {
namespace {

namespace gt = platform::gotemplate;

// Renders text with the key store's functions over keys; "error: ..." when it fails.
std::string Render(std::shared_ptr<KeyStore> keys, std::string_view text) {
  // Each call builds its own function map and template, so the store is the one thing shared
  // between renders, even when another thread writes to it.
  gt::FuncMap funcs = NewFuncMap();
  AddKeyStoreFuncs(funcs, keys);
  gt::Template t("test.tmpl");
  t.Funcs(funcs);
  if (auto parsed = t.Parse(text); !parsed) {
    // Parse failures get a prefix of their own, so a test expecting an execution error can't pass
    // on a mistyped template. Both prefixes contain "error", the word ReadersBesideAWriter
    // searches for.
    return "parse error: " + parsed.error().Message();
  }
  auto out = t.Execute(gt::Value());
  return out ? *out : "error: " + out.error().Message();
}

std::shared_ptr<KeyStore> Store(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  auto keys = std::make_shared<KeyStore>();
  for (const auto& [k, v] : pairs) {
    keys->Set(k, v);
  }
  return keys;
}

TEST(KeyStore, ListsNamesAndDirectories) {
  // "/peersx/d" shares the text "/peers" but not the path segment, so a listing that compared bare
  // prefixes would show up here. "/peers/c" is a key with nothing below it, so ls names it and
  // lsdir doesn't.
  auto keys = Store({{"/peers/a/ip", "1"}, {"/peers/b/ip", "2"}, {"/peers/c", "3"}, {"/peersx/d", "4"}});
  EXPECT_EQ(Render(keys, "{{ls \"/peers\"}} {{lsdir \"/peers\"}}"), "[a b c] [a b]");
  // A path that is itself a key lists its own last segment and has no directories.
  EXPECT_EQ(Render(keys, "{{ls \"/peers/c\"}} {{lsdir \"/peers/c\"}}"), "[c] []");
  EXPECT_EQ(Render(keys, "{{ls \"/peers/\"}}|{{lsdir \"/peers/\"}}"), "[a b c]|[a b]");
  EXPECT_EQ(Render(keys, "{{ls \"/none\"}} {{lsdir \"/none\"}}"), "[] []");
  // The names from lsdir are joined back into keys: "a" becomes "/peers/a/ip", which holds 1. With
  // ls the loop would also reach "/peers/c/ip", which doesn't exist, and getv would fail the
  // render.
  EXPECT_EQ(Render(keys, "{{range lsdir \"/peers\"}}{{.}}={{getv (printf \"/peers/%s/ip\" .)}};{{end}}"), "a=1;b=2;");
}

TEST(KeyStore, GlobPatterns) {
  // The values of "/a" and "/b" run against their key order, so sorting by key and sorting by
  // value give different results. "/a*b" has a real star in its key, for the escaped pattern
  // below.
  auto keys = Store({{"/a", "z"}, {"/b", "y"}, {"/c/d", "x"}, {"/a*b", "star"}, {"/hosts/n1/ip_addr_v4", "10.0.0.1"},
                     {"/hosts/n2/ip_addr_v4", "10.0.0.2"}, {"/hosts/n2/ip_addr_v6", "fd00::2"}});
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"{{getvs \"/*\"}}", "[star y z]"},  // by value, not by key
      {"{{range gets \"/*\"}}{{.Key}}:{{.Value}} {{end}}", "/a:z /a*b:star /b:y "},
      {"{{range gets \"/hosts/*/ip_addr_v4\"}}{{.Value}} {{end}}", "10.0.0.1 10.0.0.2 "},
      {"{{getvs \"/[ab]\"}} {{getvs \"/[^a]\"}} {{getvs \"/[a-b]\"}}", "[y z] [y] [y z]"},
      {"{{getvs \"/a\\\\*b\"}} {{getvs \"/?\"}}", "[star] [y z]"},
      {"{{getvs \"/c/*\"}} {{getvs \"/*/d\"}}", "[x] [x]"},
      {"{{getvs \"/nothing*\"}}", "[]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Render(keys, c.text), c.want) << c.text;
  }
  // Expected difference: []string is the only typed list; Go gives gets as []memkv.KVPair.
  EXPECT_EQ(Render(keys, "{{printf \"%T\" (gets \"/*\")}} {{printf \"%T\" (getvs \"/*\")}}"), "[]interface {} []string");
  const std::string bad = Render(keys, "{{gets \"/[\"}}");
  EXPECT_NE(bad.find("error calling gets: syntax error in pattern"), std::string::npos) << bad;
  // The pattern that arrives is /a followed by a single backslash with nothing left to escape,
  // which is malformed.
  EXPECT_NE(Render(keys, "{{getvs \"/a\\\\\"}}").find("error calling getvs: syntax error in pattern"), std::string::npos);
}

TEST(KeyStore, ValuesAndMissingKeys) {
  auto keys = Store({{"/a", "1"}});
  // A default is ignored when the key exists, and of several defaults the first is used, so "/x"
  // gives d and not e.
  EXPECT_EQ(Render(keys, "{{getv \"/a\"}} {{getv \"/a\" \"d\"}} {{getv \"/x\" \"d\" \"e\"}} {{exists \"/a\"}} "
                         "{{exists \"/x\"}} {{(get \"/a\").Value}}"),
            "1 1 d true false 1");
  const std::string missing = Render(keys, "{{getv \"/x\"}}");
  EXPECT_NE(missing.find("error calling getv: key does not exist: /x"), std::string::npos) << missing;
  EXPECT_NE(Render(keys, "{{get \"/x\"}}").find("error calling get: key does not exist: /x"), std::string::npos);

  // Called directly, the store gives an error from which the KeyError can be taken, so a caller
  // gets the bare key without parsing the message.
  auto direct = keys->Get("/x");
  ASSERT_FALSE(direct);
  const auto* keyError = stdx::errors::As<KeyError>(direct.error());
  ASSERT_NE(keyError, nullptr);
  EXPECT_EQ(keyError->Key(), "/x");

  keys->Del("/a");
  EXPECT_FALSE(keys->Exists("/a"));
  // Gives Purge a key to remove, since "/a" is already gone and the list would be empty anyway.
  keys->Set("/b", "2");
  keys->Purge();
  EXPECT_TRUE(keys->List("/").empty());
}

// Renders read while the render cycle replaces the keys.
TEST(KeyStore, ReadersBesideAWriter) {
  auto keys = Store({{"/k/0", "v"}});
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      keys->Set("/k/" + std::to_string(i % 50), "v");
      // Deletes the key set 25 steps earlier: step 0 sets "/k/0" and step 25 deletes it. The store
      // so settles at about 25 keys while every step changes it.
      keys->Del("/k/" + std::to_string((i + 25) % 50));
    }
  });
  for (int i = 0; i < 200; ++i) {
    // gets and ls are separate reads and the writer may run between them, so the output has no
    // fixed value; the test just requires that no render fails.
    const std::string out = Render(keys, "{{range gets \"/k/*\"}}{{.Value}}{{end}}{{len (ls \"/k\")}}");
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  // The writer loops until it sees this flag, so join would never return without it. The loop
  // above uses EXPECT, not ASSERT, because an early return would destroy a thread that is still
  // joinable and end the process.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace nerova::confd::tmpl
