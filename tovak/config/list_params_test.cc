/*
 * Runs tables of raw texts through the list and range parameters. In a row, an expected text
 * starting with "=" is the parsed value in printed form, and any other is the failure message.
 * Parameters come either from a keyword, which brings its fixed patterns, or from a bare type
 * given a name. Checks that a table cannot express, such as log lines, descriptions and exact
 * typed values, follow the table in the same test. The failure texts are compared literally, so
 * rewording a message in a parser means changing its row here.
 */
#include "tovak/config/list_params.h"

#include "platform/log/faulty_writer.h"
#include "tovak/config/keywords.h"
#include "tovak/config/param_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

using namespace std::chrono_literals;
using testing::ExpectParses;
using testing::Failures;
using testing::FromKeyword;
using testing::Named;
using testing::ParseRow;

// Interface names become exact patterns, /patterns/ are compiled as written; anything else,
// blanks included, fails the whole list.
TEST(RegexpPatternListParam, InterfaceNamesAndPatterns) {
  // Built through the keyword because the element patterns, delimiter and message are settings of
  // the keyword; a bare object would have null patterns and reject everything.
  const auto p = FromKeyword<RegexpPatternListParam>("iface-list-regexp");
  constexpr std::string_view kMsg = "list contains invalid Linux interface name or regex pattern";
  // The empty text fails because it splits into one empty element, "eth0, eth1" because the blank
  // stays with the second name, and the last row because it has 16 characters, one more than a
  // Linux interface name may have.
  const ParseRow rows[] = {{"kube-ipvs0,/^veth.*/", "=[^kube-ipvs0$ ^veth.*]"},
                           {"a.b", kMsg},
                           {"", kMsg},
                           {"eth0, eth1", kMsg},
                           {"/a b/", kMsg},
                           {"/(/", kMsg},
                           {"0123456789abcdef", kMsg}};
  ExpectParses(p, rows);
  auto patterns = p.Parse("kube-ipvs0");
  ASSERT_TRUE(patterns);
  const Regexp& exact = std::get<std::vector<Regexp>>(*patterns).at(0);
  EXPECT_TRUE(stdx::regexp::Matches(exact, "kube-ipvs0"));
  // Guards the closing anchor: without "$" the pattern would also match this longer name.
  EXPECT_FALSE(stdx::regexp::Matches(exact, "kube-ipvs01"));
  EXPECT_EQ(p.SchemaDescription(),
            "Comma-delimited list of Linux interface names/regex patterns. Regex patterns must start/end with `/`.");

  // A name pattern that lets metacharacters through gets them escaped.
  auto loose = p;
  // Works on a copy, so the keyword's settings in p stay as they were. The keyword's own name
  // pattern rejects "a.b" before any escaping could show, hence the wider one; the ";" shows that
  // the delimiter field is honoured.
  loose.nonRegexpElemRegexp = stdx::regexp::MustCompile("^.+$");
  loose.delimiter = ";";
  const ParseRow looseRows[] = {{"a.b;c+", "=[^a\\.b$ ^c\\+$]"}};
  ExpectParses(loose, looseRows);
}

TEST(PortListParam, ProtocolsNetworksAndPorts) {
  constexpr std::string_view kForms = "ports should be <protocol>:<net>:<number> or <protocol>:<number> or <number>";
  // The rows cover each step of the parser: protocol in any letter case, an address widened to a
  // /32 or /128 network, host bits cleared, blanks and empty entries dropped, and a sign accepted
  // in "+81". Of the two malformed rows, one lacks the colon after "]" and the other has its "]:"
  // before the "[".
  const ParseRow rows[] = {
      {"tcp:22,udp:68,tcp:179,tcp:2379,tcp:2380,tcp:5473,tcp:6443,tcp:6666,tcp:6667",
       "=[{tcp 22 } {udp 68 } {tcp 179 } {tcp 2379 } {tcp 2380 } {tcp 5473 } {tcp 6443 } {tcp 6666 } {tcp 6667 }]"},
      {"TCP:10.1.2.3/8:80", "=[{tcp 80 10.0.0.0/8}]"},
      {"tcp:10.0.0.1:80", "=[{tcp 80 10.0.0.1/32}]"},
      {"udp:[fd00::1]:53", "=[{udp 53 fd00::1/128}]"},
      {"udp:[fd00::/64]:53", "=[{udp 53 fd00::/64}]"},
      {" 80 ,,+81,", "=[{tcp 80 } {tcp 81 }]"},
      {"", "=[]"},
      {"sctp:80", "unknown protocol: sctp"},
      {"tcp:1:2:3", kForms},
      {"tcp:70000", "ports must be in range 0-65535"},
      {"tcp:-1", "ports must be in range 0-65535"},
      {"tcp:x", "ports should be integers"},
      {"tcp:[zz]:80", "invalid CIDR or IP zz"},
      {"udp:[fd00::1]53", "malformed bracketed network in \"udp:[fd00::1]53\": expected [<cidr>]:<port>"},
      {"udp:]:[x", "malformed bracketed network in \"udp:]:[x\": expected [<cidr>]:<port>"},
  };
  auto p = Named<PortListParam>("P");
  ExpectParses(p, rows);
  EXPECT_EQ(p.SchemaDescription(),
            "Comma-delimited list of numeric ports with optional protocol and CIDR:`(tcp|udp):<cidr>:<port>`, "
            "`(tcp|udp):<port>` or `<port>`. IPv6 CIDRs must be enclosed in square brackets.");
}

TEST(PortRangeParams, RangesNotNames) {
  // "web" and "2:1" fail with different messages: the first reads as a named port and is then
  // refused, the second does not read as a port at all.
  const ParseRow single[] = {{"20000:29999", "=20000:29999"},
                             {"80", "=80"},
                             {"web", "web has port name set"},
                             {"2:1", "2:1 is not a valid port range"},
                             {"70000", "70000 is not a valid port range"},
                             {"", " is not a valid port range"}};
  auto p = Named<PortRangeParam>("P");
  ExpectParses(p, single);
  // Compares the typed value as well, since the printed "80" alone would not show that a single
  // number equals Port::Single(80).
  EXPECT_EQ(std::get<api::numorstring::Port>(*p.Parse("80")), api::numorstring::Port::Single(80));
  EXPECT_EQ(p.SchemaDescription(), "Port range: either a single number in [0,65535] or a range of numbers `n:m`");

  // In contrast to the port list, an empty text fails here and the blank before 81 is an error,
  // quoted in the message as it stood.
  const ParseRow list[] = {{"30000:32767,80", "=[30000:32767 80]"},
                           {"80, 81", " 81 is not a valid port range"},
                           {"80,web", "web has port name set"},
                           {"", " is not a valid port range"}};
  auto l = Named<PortRangeListParam>("P");
  ExpectParses(l, list);
  EXPECT_EQ(l.SchemaDescription(),
            "List of port ranges: comma-delimited list of either single numbers in range [0,65535] or a ranges of "
            "numbers `n:m`");
}

// Only scheme, host and port may be given; each endpoint comes back ending in "/".
TEST(EndpointListParam, SchemeHostAndPortOnly) {
  constexpr std::string_view kUnsupported =
      "endpoint contained unsupported URL part; expected http(s)://hostname:port only.";
  const ParseRow rows[] = {
      {"https://10.0.0.1:2379", "=[https://10.0.0.1:2379/]"},
      {" HTTP://Etcd:2379/ , ftp://h:21", "=[http://Etcd:2379/ ftp://h:21/]"},
      {"http://[fd00::1]:2379", "=[http://[fd00::1]:2379/]"},
      {"", "=[]"},
      {"http://h:1/path", kUnsupported},
      {"host:2379", kUnsupported},
      {"http://user@h:1", kUnsupported},
      {"http://h:1?x=1", kUnsupported},
      {"http://h:1/?", kUnsupported},
      {"http://h:1#f", kUnsupported},
      {"10.0.0.1:2379", "10.0.0.1:2379 is not a valid URL"},
      {"http://h:x", "http://h:x is not a valid URL"},
      {"//h:1,/", "=[//h:1/ /]"},
  };
  // Must exist before the table runs, because the log line checked below is written while the rows
  // are parsed.
  platform::log::LogCapture capture;
  auto p = Named<EndpointListParam>("P");
  ExpectParses(p, rows);
  // The url field holds only the host and port of the refused entry, not its path, query or user.
  EXPECT_NE(capture.Lines().find(R"(level=error msg="Unsupported URL part" url="h:1")"), std::string::npos)
      << capture.Lines();
  EXPECT_EQ(p.SchemaDescription(), "List of HTTP endpoints: comma-delimited list of `http(s)://hostname:port`");
}

// Entries are trimmed of blanks and given in canonical CIDR form; a bad entry is named as it
// stood in the list, blanks included.
TEST(CIDRListParam, CanonicalNetworks) {
  // An IPv4-mapped IPv6 address comes back in its IPv4 form, as a /32, and a text of blanks alone
  // is an empty list.
  const ParseRow rows[] = {{"10.1.2.3/8,10.0.0.1", "=[10.0.0.0/8 10.0.0.1/32]"},
                           {" fd00::1/64 ,  ,::ffff:10.0.0.1", "=[fd00::/64 10.0.0.1/32]"},
                           {"   ", "=[]"},
                           {"10.0.0.300", "invalid CIDR or IP 10.0.0.300"}};
  auto p = Named<CIDRListParam>("P");
  ExpectParses(p, rows);
  // Needs a list with a good entry before the bad one: in the table's failing row the entry is the
  // whole text, so it could not show which of the two the error quotes.
  auto bad = p.Parse("10.0.0.0/8, 10.0.0.300 ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), testing::WrappedFailure(p, " 10.0.0.300 ", "invalid CIDR or IP 10.0.0.300"));
  EXPECT_EQ(p.SchemaDescription(), "Comma-delimited list of CIDRs");
}

TEST(RouteTableRangeParam, OneRangeWithinLimits) {
  constexpr std::string_view kMsg = "must be a range of route table indices within 1-250";
  // Both ends are inclusive and may be equal. The whole text must be one range, so a trailing
  // blank, a second range or a leading sign fails, and a number too large to read gives the same
  // message as one out of range.
  const ParseRow rows[] = {
      {"1-250", "={1 250}"}, {"7-7", "={7 7}"}, {"0-10", kMsg}, {"1-251", kMsg}, {"10-5", kMsg},
      {"1-2 ", kMsg},        {"1-2,3-4", kMsg}, {"", kMsg},     {"-1-5", kMsg},  {"1-99999999999999999999", kMsg}};
  auto p = Named<RouteTableRangeParam>("P");
  ExpectParses(p, rows);
  EXPECT_EQ(p.SchemaDescription(), "Range of route table indices `n-m`, where `n` and `m` are integers in [0,250].");
}

TEST(RouteTableRangesParam, RangesAnywhereInTheText) {
  // Text between ranges is ignored, and overlapping ranges are kept as written. In the "too many
  // tables" row the ranges hold 40000 tables each, 80000 together against a limit of 65535. The
  // two large maxima fail differently: 4294967296 reads but is one above the 32-bit limit, while
  // the 20-digit number does not fit in 64 bits.
  const ParseRow rows[] = {
      {"1-250,300-400", "=[{1 250} {300 400}]"},
      {"1-100 300-400", "=[{1 100} {300 400}]"},
      {"x1-2y;3-3", "=[{1 2} {3 3}]"},
      {"1-100,50-60", "=[{1 100} {50 60}]"},
      {"1-40000,50001-90000", "targets too many tables"},
      {"0-5", "min value is not a valid number"},
      {"5-4", "min value is greater than max value"},
      {"1-4294967296", "max value is too high"},
      {"1-99999999999999999999", "max value is not a valid number"},
      {"abc", "must be a list of route-table ranges"},
      {"", "must be a list of route-table ranges"},
  };
  auto p = Named<RouteTableRangesParam>("P");
  ExpectParses(p, rows);
  // Started only after the table has run, so that a warning from a row such as "1-40000" cannot
  // spoil the check that none was logged.
  platform::log::LogCapture capture;
  // The two ranges stop just short of 253-255 on either side, so no warning is due. This case has
  // to come before "250-260", as the capture keeps all lines.
  EXPECT_TRUE(p.Parse("1-252,256-300"));
  EXPECT_EQ(capture.Lines().find("reserved Linux tables"), std::string::npos);
  EXPECT_TRUE(p.Parse("250-260"));
  EXPECT_NE(
      capture.Lines().find("Tovak route-table range includes reserved Linux tables, values 253-255 will be ignored."),
      std::string::npos);
  EXPECT_EQ(p.SchemaDescription(),
            "Comma or space-delimited list of route table ranges of the form `n-m` where `n` and `m` are integers in "
            "[0,4294967295]. The sum of the sizes of all ranges may not exceed 65535.");
}

// The first key=value match in each entry counts, wherever it begins; entries without one are
// listed in the error, which is not wrapped.
TEST(KeyValueLists, KeysValuesAndDurations) {
  // "b = 2" fails because a blank stands between key and "=", and "=3" because it has no key. In
  // "x.y=1" the key cannot contain the dot, so the match begins at "y". Only the first "="
  // separates, which leaves "v=w" as a value, and blanks inside a value are kept.
  const ParseRow values[] = {{"a=1,b=2", "=map[a:1 b:2]"},
                             {" \t\n", "=map[]"},
                             {"a=1,b = 2,=3", "invalid items [b = 2 =3]"},
                             {"x.y=1", "=map[y:1]"},
                             {"a= 1 ", "=map[a: 1 ]"},
                             {"a=1,a=2,,k=", "=map[a:2 k:]"},
                             {"a=x\ny", "=map[a:x]"},
                             {" \tkey_1=v=w", "=map[key_1:v=w]"}};
  auto kv = Named<KeyValueListParam>("P");
  ExpectParses(kv, values, Failures::kUnwrapped);
  EXPECT_EQ(kv.SchemaDescription(), "Comma-delimited list of key=value pairs");

  // Unlike plain values, durations are trimmed before reading, so "a= 5m " is accepted. Items
  // without a key are reported in the same words as for plain lists.
  const ParseRow durations[] = {{"CalculationGraph=30s", "=map[CalculationGraph:30s]"},
                                {"a= 5m ,b=1h3m2s", "=map[a:5m0s b:1h3m2s]"},
                                {"a=1.5s,b=2\u00b5s", "=map[a:1.5s b:2µs]"},
                                {"", "=map[]"},
                                {"a=5", "time: missing unit in duration \"5\""},
                                {"a=1s,b c", "invalid items [b c]"}};
  ExpectParses(Named<KeyDurationListParam>("P"), durations, Failures::kUnwrapped);
  // Calls the reader without a parameter around it and compares a real duration, not its printed
  // form.
  auto direct = ParseKeyDurationList("x=1m");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->at("x"), Duration(1min));
}

TEST(StringSliceParam, TrimmedEntriesMatchingThePattern) {
  // The failing entry has 16 characters, all of them allowed, so only the length limit rejects it.
  const ParseRow filtered[] = {{"docker+,eth0", "=[docker+ eth0]"},
                               {" a , ,b", "=[a b]"},
                               {"0123456789abcdef", "invalid entry does not match regex ^[a-zA-Z0-9:._+-]{1,15}$"}};
  const auto filter = FromKeyword<StringSliceParam>("iface-filter-slice");
  ExpectParses(filter, filtered);
  EXPECT_EQ(filter.SchemaDescription(),
            "Comma-delimited list of strings, each matching the regex `^[a-zA-Z0-9:._+-]{1,15}$`");
  // The colon in "eth:0" is allowed by the filter pattern above but not by this one, so the row
  // tells the two keywords apart.
  const ParseRow names[] = {{"eth0.100", "=[eth0.100]"},
                            {"eth:0", "invalid entry does not match regex ^[a-zA-Z0-9_.-]{1,15}$"}};
  ExpectParses(FromKeyword<StringSliceParam>("interface-name-slice"), names);
  // Only blanks at the ends are trimmed: the one inside "a b" and the line break after "c" both
  // stay.
  const ParseRow any[] = {{" a b ,c\n", "=[a b c\n]"}, {"", "=[]"}};
  const auto plain = FromKeyword<StringSliceParam>("string-slice");
  ExpectParses(plain, any);
  EXPECT_EQ(plain.SchemaDescription(), "Comma-delimited list of strings");
}

}  // namespace
}  // namespace nerova::tovak::config
