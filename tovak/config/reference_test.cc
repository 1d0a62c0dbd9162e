// The parameter types against Go's standard library, on one shared corpus of texts: base-0
// integers, floats, seconds and milliseconds, durations, the failure text's quoting, URLs,
// addresses and networks, server lists, key/value lists, the metacharacter escaper and the
// fixed text patterns (testdata/params_reference.go).

#include "lib/std/gofmt/quote.h"
#include "tests/support/reference_lines.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"
#include "tests/support/go_reference.h"
#include "tests/support/results.h"
#include "tovak/config/keywords.h"
#include "tovak/config/list_params.h"
#include "tovak/config/param_testing.h"
#include "tovak/config/scalar_params.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {


// Gives hand-picked edge cases, then random joins of fragments, then random doubles as text. The
// test puts the same list to every parser, so each one also meets texts meant for the others.
std::vector<std::string> Corpus() {
  std::vector<std::string> texts = {
      // numbers
      "",
      "0",
      "-0",
      "+7",
      "010",
      "08",
      "0x1F",
      "0X_1f",
      "0o17",
      "0b101",
      "1_000",
      "1__0",
      "_1",
      "1_",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "2147483647",
      "2147483648",
      "-2147483649",
      "4294967295",
      "4294967296",
      "0xffff0000",
      "0x1",
      "3",
      " 1",
      "1 ",
      "1.5",
      "-3",
      "1e2",
      ".5",
      "5.",
      "0x1p-2",
      "0x1.8p1",
      "1e400",
      "-1e400",
      "1e-400",
      "inf",
      "-Infinity",
      "nan",
      "NaN",
      "+nan",
      "1e10",
      "9.3e9",
      "-1e10",
      "0.0000000019",
      "1e300",
      "1.9",
      "0.9",
      "9223372036.854775807",
      "1_0.5",
      // durations and key/value lists
      "a=1,b=2",
      "a=1s,b=5m",
      "x= 5m ",
      "a=5",
      "a=1h3m2s",
      "a=1.5s,b=2\u00b5s,c=3\u03bcs",
      "b = 2",
      "x.y=1",
      "a=x\ny",
      "=1",
      "k=",
      " \t",
      "a=1,,b=2",
      "a=9999999999h",
      "a=-1s",
      "a=+.5s",
      "a=1s,a=2s",
      "k\xff=v\xff",
      // addresses, networks, servers
      "10.0.0.1",
      "010.0.0.1",
      "10.0.0.256",
      "::ffff:10.0.0.1",
      "fd00::1",
      "fe80::1%eth0",
      "::",
      "1::2::3",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:1.2.3.4",
      "0001::",
      "00001::",
      "10.1.2.3/8",
      "10.0.0.1/32",
      "10.0.0.1/33",
      "fd00::1/64",
      "::ffff:1.2.3.4/120",
      "::ffff:9.2.3.4/10",
      "10.0.0.0/08",
      "10.1.2.3/8, 10.0.0.1 ,,",
      "10.96.0.10:5353",
      "[fd00::10]:53",
      "[fd00::10]53",
      "x1.2.3.4]:53",
      "]:53",
      "1.2.3.4:99999",
      "1.2.3.4:x",
      "1.2.3.4:+53",
      " 10.0.0.1 ,\t10.0.0.2\n",
      "\u00a010.0.0.3\u2003",
      // URLs
      "https://10.0.0.1:2379",
      "HTTP://H:1/",
      "http://h:1/path",
      "host:2379",
      "10.0.0.1:2379",
      "http://u@h:1",
      "http://h:1?x",
      "http://h:1/?",
      "http://h:1#f",
      "http://[fd00::1]:2379",
      "http://h:x",
      "ftp://h:21",
      "http://h\xc3\xa9:1",
      "http://a b:1",
      "http://h:1,https://g:2",
      "//h:1",
      "http:///",
      // texts for the patterns and the quoting
      "eth0",
      "eth0,eth1",
      "0123456789abcdef",
      "docker+",
      "10/second",
      "0/day",
      "host:9091",
      "a\nb",
      "a\"b",
      "\\",
      "\x01\x7f",
      "\xff\xfe",
      "\xc3\xa9",
      "\u200b",
      "\U0001F600",
      "/^veth.*/",
      "/a b/",
      "a.b+c*?()|[]{}^$",
      "nerova-drop: %k",
      "a;b",
      "kube-ipvs0",
  };
  // The standard fixes this engine's output for a given seed, and the code below takes plain
  // remainders, not a library distribution, whose results may differ between implementations. The
  // corpus is thus the same on each run and platform, and a failing text comes up again.
  std::mt19937_64 rng(32);
  const std::vector<std::string> fragments = {
      "0", "1", "9", "x",   "0x",   "_",        ".",    "e",  "p", "+",    "-",    "inf", "nan",     ":",       "::",
      "/", "[", "]", "]:",  ",",    " ",        "\t",   "\n", "=", "s",    "ms",   "h",   "\u00b5s", "http://", "@",
      "?", "#", "%", "%25", "ffff", "10.0.0.1", "fd00", "a",  "Z", "\xff", "\xc3", "\"",  "\\"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // One to six fragments, so the random part never adds an empty text; the fixed list has that
    // one.
    const size_t n = 1 + rng() % 6;
    for (size_t k = 0; k < n; ++k) {
      s += fragments[rng() % fragments.size()];
    }
    texts.push_back(std::move(s));
  }
  for (int i = 0; i < 300; ++i) {
    // Random bits spread the doubles over the whole exponent range, very large and very small
    // values included, and can also give NaN or an infinity.
    texts.push_back(stdx::gofmt::FormatG(std::bit_cast<double>(rng())));
  }
  return texts;
}

// The prefix keeps a printed value apart from an error with the same words. Failure text is
// compared in full, so the parameter's name is part of the answer.
std::string Answer(const Param& param, std::string_view raw) {
  auto got = param.Parse(raw);
  return got ? "ok " + FormatValue(*got) : "err " + got.error().Message();
}

template <class T>
T Make(std::string_view keyword = {}) {
  // Both ways name the parameter "P", so failure texts do not depend on how it was made. Without a
  // keyword it has its type's own defaults; with one it is a copy with that keyword's fixed
  // settings.
  return keyword.empty() ? testing::Named<T>("P") : testing::FromKeyword<T>(keyword);
}

TEST(ParamsReference, SameAnswersAsGo) {
  NEROVA_REQUIRE_GO();
  const platform::log::Level saved = platform::log::GetLevel();
  platform::log::SetLevel(platform::log::Level::kFatal);  // the parses log most texts they are given
  const auto int64Param = Make<IntParam>();
  const auto int32Param = Make<Int32Param>();
  const auto mark = Make<MarkBitmaskParam>();
  const auto floatParam = Make<FloatParam>();
  const auto secondsParam = Make<SecondsParam>();
  const auto millis = Make<MillisParam>();
  const auto v4 = Make<Ipv4Param>();
  const auto v6 = Make<Ipv6Param>();
  const auto cidrs = Make<CIDRListParam>();
  const auto endpoints = Make<EndpointListParam>();
  auto servers = Make<ServerListParam>();
  servers.getKubernetesService = [](std::string_view, std::string_view) -> Result<platform::k8s::core::Service> {
    return Error::New("no services here");
  };
  const auto keyValues = Make<KeyValueListParam>();
  const auto keyDurations = Make<KeyDurationListParam>();
  std::vector<RegexpParam> textParams;
  // The order matters: each entry owns one position in the digit string of kind 'x', and the Go
  // program must answer in the same order.
  for (std::string_view k :
       {"string", "hostname", "log-rate", "authority", "iface-list", "log-prefix", "iface-param", "host-address"}) {
    textParams.push_back(Make<RegexpParam>(k));
  }
  // These are matched directly, not through a Parse call. The last is taken from a parameter that
  // lives only for this statement, so the array holds its own Regexp.
  const Regexp elementPatterns[] = {stdx::regexp::MustCompile("^/[^\\s]+/$"),
                                    stdx::regexp::MustCompile("^[a-zA-Z0-9_-]{1,15}$"),
                                    Make<StringSliceParam>("interface-name-slice").validationRegex};

  // Entry i of inputs and entry i of ours belong to one question. Only add appends to them, which
  // keeps the two in step.
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  // One question must stay on one line, and the texts hold line feeds and broken bytes, so the
  // text is sent as hex and the answer is quoted. Kind 'i' with text "10" is sent as "i 3130". The
  // kind letter tells the Go program which parser to run, so a new one needs a counterpart there.
  const auto add = [&](char kind, const std::string& text, std::string answer) {
    inputs.push_back(std::string(1, kind) + " " + tests::Hex(text));
    ours.push_back(stdx::gofmt::Quote(answer));
  };
  for (const std::string& s : Corpus()) {
    add('i', s, Answer(int64Param, s));
    add('j', s, Answer(int32Param, s));
    add('m', s, Answer(mark, s));
    auto f = floatParam.Parse(s);
    // Floats are compared by their bits, which shows a wrong last digit or a lost minus sign on
    // zero: 1.5 gives "ok 3ff8000000000000". NaN has many bit patterns, so all of them become
    // "NaN".
    add('f', s,
        !f                                 ? "err " + f.error().Message()
        : std::isnan(std::get<double>(*f)) ? "ok NaN"
                                           : fmt::format("ok {:x}", std::bit_cast<uint64_t>(std::get<double>(*f))));
    add('s', s, Answer(secondsParam, s));
    add('l', s, Answer(millis, s));
    // Builds the failure text without parsing, so texts that are valid addresses test the quoting
    // too. Only the parameter's name is used.
    add('q', s, "err " + v4.GetMetadata().ParseFailed(s, "m").Message());
    add('p', s, Answer(v4, s) + " | " + Answer(v6, s));
    add('c', s, Answer(cidrs, s));
    // Texts with this prefix are left out, which keeps the made-up error of the lookup above out
    // of the comparison.
    if (s.find("k8s-service:") == std::string::npos) {
      add('v', s, Answer(servers, s));
    }
    add('u', s, Answer(endpoints, s));
    add('k', s, Answer(keyValues, s));
    add('d', s, Answer(keyDurations, s));
    add('r', s, "ok " + tests::Hex(stdx::regexp::QuoteMeta(s)));
    // One digit for each pattern, '1' where it accepts the text: eight for the parameters, then
    // three for the element patterns. Only acceptance is compared, not the message.
    std::string flags = "ok ";
    for (const RegexpParam& p : textParams) {
      flags += p.Parse(s) ? '1' : '0';
    }
    for (const Regexp& re : elementPatterns) {
      flags += stdx::regexp::Matches(re, s) ? '1' : '0';
    }
    add('x', s, flags);
  }
  // Must come before the assertion below, which leaves the test on failure; later tests in the
  // same process would otherwise run with logging cut down.
  platform::log::SetLevel(saved);
  // All questions go to the Go program in one run, since starting it for each text would be far
  // slower.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto goOut, tests::RunGoReferenceFile("tovak/config/testdata/params_reference.go", tests::JoinLines(inputs)));
  EXPECT_TRUE(tests::SameLines(inputs, ours, goOut));
}

}  // namespace
}  // namespace nerova::tovak::config
