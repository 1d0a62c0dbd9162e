#include "lib/std/url/url.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"
#include "tests/support/reference_lines.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::stdx::url {
namespace {

// The line the reference program writes for one text.
std::string Answer(std::string_view text) {
  auto u = Parse(text);
  if (!u) {
    return "err " + gofmt::Quote(u.error().Message());
  }
  const auto q = [](std::string_view s) { return gofmt::Quote(s); };
  std::string user = "-";
  if (u->user) {
    user = q(u->user->username) + " " + q(u->user->password.Reveal()) + " " + (u->user->passwordSet ? "true" : "false");
  }
  return "ok " + q(u->scheme) + " " + q(u->opaque) + " " + user + " " + q(u->host) + " " + q(u->path) + " " +
         (u->forceQuery ? "true" : "false") + " " + q(u->rawQuery) + " " + q(u->fragment);
}

// The parts of typical references, and the quirks callers rely on.
TEST(Url, ReadsPartsAndQuirks) {
  struct Row {
    std::string_view text;
    std::string_view want;
  };
  const Row rows[] = {
      {"HTTPS://10.0.0.1:2379", R"(ok "https" "" - "10.0.0.1:2379" "" false "" "")"},
      {"http://u:p%40@h:80/a%20b?x=1#f%21", R"(ok "http" "" "u" "p@" true "h:80" "/a b" false "x=1" "f!")"},
      {"http://[fe80::1%25en0]:8080/", R"(ok "http" "" - "[fe80::1%en0]:8080" "/" false "" "")"},
      {"host:2379", R"(ok "host" "2379" - "" "" false "" "")"},
      {"10.0.0.1:2379", R"(err "parse \"10.0.0.1:2379\": first path segment in URL cannot contain colon")"},
      {"http://h/?", R"(ok "http" "" - "h" "/" true "" "")"},
      {":x", R"(err "parse \":x\": missing protocol scheme")"},
      {"http://h:8x/", R"(err "parse \"http://h:8x/\": invalid port \":8x\" after host")"},
      {"http://h\x01/", R"(err "parse \"http://h\\x01/\": net/url: invalid control character in URL")"},
      {"http://h%41/", R"(err "parse \"http://h%41/\": invalid URL escape \"%41\"")"},
      {"http://a b/", R"(err "parse \"http://a b/\": invalid character \" \" in host name")"},
      {"http://h/#%zz", R"(err "parse \"http://h/#%zz\": invalid URL escape \"%zz\"")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Answer(row.text), row.want);
  }
  EXPECT_EQ(EscapeHost("h\xc3\xa9:80"), "h%C3%A9:80");
  EXPECT_EQ(EscapeHost("[fe80::1%en0]"), "[fe80::1%25en0]");
}

// A password read from a URL is the text itself to its user, and "<redacted>" to every printer.
TEST(Url, PasswordPrintsRedacted) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const URL u, Parse("https://root:hunter%402@10.0.0.1:2379"));
  ASSERT_TRUE(u.user.has_value());
  EXPECT_EQ(u.user->password.Reveal(), "hunter@2");
  EXPECT_EQ(gofmt::Sprintf("%v %+v %s", u.user->password, u.user->password, u.user->password),
            "<redacted> <redacted> <redacted>");
  EXPECT_EQ(::testing::PrintToString(u.user->password), "<redacted>");
}

std::vector<std::string> Corpus() {
  std::vector<std::string> texts = {
      "",
      "*",
      "/",
      "//",
      "///",
      "////x",
      "http:",
      "http:/",
      "http://",
      "http:///",
      "http://h",
      "http://h/",
      "http://h:",
      "http://h:/",
      "h://[::1]",
      "h://[::1]:80",
      "h://[::1]x",
      "h://[::1",
      "h://::1",
      "h://fe80::1:80",
      "h://[fe80::1%25en0]",
      "h://[fe80::1%25%65n0]",
      "h://[fe80::1%25%2F]",
      "h://[fe80::1%25 ]",
      "h://[a]%41",
      "h://@h",
      "h://:@h",
      "h://a:b:c@h",
      "h://a@b@h",
      "h://a%zz@h",
      "h://a b@h",
      "h://a\xc3\xa9@h",
      "h://a/b@h",
      "mailto:x@y",
      "a:b:c",
      "1a:b",
      "a1+.-:x",
      "-a:x",
      "a$b:x",
      "./a:b",
      "a/b:c",
      "a:/b",
      "a?b:c",
      "?a:b",
      "#a:b",
      "a#b#c",
      "a?b?c",
      "a?",
      "a??",
      "h://h?#",
      "h://h/p%2fq",
      "h://h/p%",
      "h://h/p%4",
      "h://h/p%4g",
      "h://h%c3%a9",
      "h://h%C3",
      "h://h%25",
      "h://h%2",
      "h://h%",
      "h://h!$&'()*+,;=",
      "h://h<>\"",
      "h://h{}",
      "h://h|",
      "h://h\\",
      "h://h^",
      "h://h`",
      "h://h\xff",
      "h://h\x7f",
      "h://h/\x7f",
      "h://h/#\x01",
      "h://h/#%41",
      "HTTP://H/P",
      "Http://example.com:8080",
      "http://10.0.0.1:2379/",
      "https://10.0.0.1:2379/a",
      "http://[fd00::1]:2379",
      "ftp://h:21",
      "http://h:99999999999999999999",
      "//h:80/p",
      "//h:x",
      "///h",
      "h:///x",
      "h:////x",
  };
  std::mt19937_64 rng(11);
  constexpr std::string_view kAlphabet = "aZ09:/?#@[]%25.+-_~!$&'()*,;= \x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    if (rng() % 2) {
      s = rng() % 2 ? "http://" : "h:";
    }
    const size_t n = rng() % 14;
    for (size_t k = 0; k < n; ++k) {
      s += kAlphabet[rng() % kAlphabet.size()];
    }
    texts.push_back(std::move(s));
  }
  return texts;
}

// Parse accepts and refuses what Go's url.Parse does, with the same parts and error texts;
// EscapeHost writes hosts as Go's URL text does.
TEST(Url, AgreesWithGo) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const std::string& text : Corpus()) {
    inputs.push_back("p " + hash::HexEncode(text));
    ours.push_back(Answer(text));
    if (auto u = Parse(text); u && !u->host.empty()) {
      inputs.push_back("h " + hash::HexEncode(u->host));
      ours.push_back(EscapeHost(u->host));
    }
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto goOut, tests::RunGoReferenceFile("lib/std/url/testdata/url.go", tests::JoinLines(inputs)));
  EXPECT_TRUE(tests::SameLines(inputs, ours, goOut));
}

}  // namespace
}  // namespace nerova::stdx::url
