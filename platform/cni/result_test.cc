/*
 * Pins down how CNI results are converted, encoded, printed and decoded, by comparing exact JSON
 * and exact error texts. FullResult and kFull110 hold one result as a struct and as text: the
 * conversion test encodes the struct and expects the text, and the last decode test reads the text
 * and expects the struct, so a change to one needs the same change in the other. Most cases go
 * through Encoded, which makes member order and left-out members part of what is checked. The
 * tests share no mutable state and can run in any order.
 */
#include "platform/cni/result.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nerova::platform::cni {
namespace {

// A result using every member of the current form, the "1.1.0" ones included.
ResultCurrent FullResult() {
  ResultCurrent r;
  r.cniVersion = "1.1.0";
  Interface eth0;
  eth0.name = "eth0";
  eth0.mac = "aa:bb:cc:dd:ee:ff";
  eth0.mtu = 1450;
  eth0.sandbox = "/ns";
  eth0.socketPath = "/run/s.sock";
  eth0.pciID = "0000:00:01.0";
  r.interfaces = {eth0};
  IPConfig v4;
  v4.interfaceIndex = 0;
  v4.address = "10.0.0.5/24";
  v4.gateway = "10.0.0.1";
  IPConfig v6;
  v6.interfaceIndex = 0;
  v6.address = "2001:db8::5/64";
  // Leaves interfaceIndex unset, unlike the two above that set it to 0. The encoded text must show
  // "interface":0 for those and no "interface" at all here, so zero and unset stay distinct. As
  // the second IPv4 address it also shows what the two-section forms drop.
  IPConfig second;
  second.address = "10.1.0.5/16";
  r.ips = {v4, v6, second};
  Route def;
  def.dst = "0.0.0.0/0";
  def.gw = "10.0.0.1";
  def.mtu = 1400;
  def.advmss = 1360;
  def.priority = 10;
  def.table = 100;
  // Zero is a set value here too: the 1.1.0 text must contain "scope":0, while def6, which sets
  // only dst, encodes as just that member.
  def.scope = 0;
  Route def6;
  def6.dst = "::/0";
  r.routes = {def, def6};
  r.dns.nameservers = {"1.1.1.1"};
  return r;
}

constexpr std::string_view kFull110 =
    R"({"cniVersion":"1.1.0","interfaces":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","mtu":1450,"sandbox":"/ns",)"
    R"("socketPath":"/run/s.sock","pciID":"0000:00:01.0"}],"ips":[{"interface":0,"address":"10.0.0.5/24",)"
    R"("gateway":"10.0.0.1"},{"interface":0,"address":"2001:db8::5/64"},{"address":"10.1.0.5/16"}],)"
    R"("routes":[{"dst":"0.0.0.0/0","gw":"10.0.0.1","mtu":1400,"advmss":1360,"priority":10,"table":100,"scope":0},)"
    R"({"dst":"::/0"}],"dns":{"nameservers":["1.1.1.1"]}})";

// Turns a failed encoding into text, so a comparison with expected JSON fails with the message
// visible instead of reading a result that holds no value.
std::string Encoded(const AnyResult& r) {
  auto text = EncodeResult(r);
  return text ? *text : "error: " + text.error().Message();
}

// One current result converted to every version: what each older form keeps and drops.
TEST(ResultConvert, CurrentToEveryVersion) {
  struct Case {
    std::string version, json;
  };
  // The opening {"cniVersion":" is 15 characters long, so position 15 with length 5 covers exactly
  // the 1.1.0 in the text. The rest stays the same, as 1.0.0 is expected to keep every other
  // member.
  const std::string full100 = std::string(kFull110).replace(15, 5, "1.0.0");
  // Compared with the current form, the interface loses mtu, socketPath and pciID, and the routes
  // keep only dst and gw. Each address gains a "version" of "4" or "6", which the source struct
  // never sets, so it has to come from the address itself.
  const std::string v040 =
      R"({"cniVersion":"VER","interfaces":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","sandbox":"/ns"}],)"
      R"("ips":[{"version":"4","interface":0,"address":"10.0.0.5/24","gateway":"10.0.0.1"},)"
      R"({"version":"6","interface":0,"address":"2001:db8::5/64"},{"version":"4","address":"10.1.0.5/16"}],)"
      R"("routes":[{"dst":"0.0.0.0/0","gw":"10.0.0.1"},{"dst":"::/0"}],"dns":{"nameservers":["1.1.1.1"]}})";
  const std::string v020 =
      R"({"cniVersion":"VER","ip4":{"ip":"10.0.0.5/24","gateway":"10.0.0.1","routes":[{"dst":"0.0.0.0/0",)"
      R"("gw":"10.0.0.1"}]},"ip6":{"ip":"2001:db8::5/64","routes":[{"dst":"::/0"}]},)"
      R"("dns":{"nameservers":["1.1.1.1"]}})";
  // The search is case-sensitive, so it passes over the "Ver" in cniVersion and finds the
  // placeholder. The text is taken by value, which leaves the shared template intact for the next
  // version.
  auto with = [](std::string text, std::string_view version) { return text.replace(text.find("VER"), 3, version); };
  // The last case asks for an empty version and expects the 0.1.0 form, with that version written
  // out.
  const std::vector<Case> cases = {
      {"1.1.0", std::string(kFull110)}, {"1.0.0", full100}, {"0.4.0", with(v040, "0.4.0")}, {"0.3.1", with(v040, "0.3.1")},
      {"0.3.0", with(v040, "0.3.0")}, {"0.2.0", with(v020, "0.2.0")}, {"0.1.0", with(v020, "0.1.0")},
      {"", with(v020, "0.1.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto converted = ConvertResult(FullResult(), c.version);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(Encoded(*converted), c.json);
  }
  EXPECT_FALSE(ConvertResult(FullResult(), "1.0")) << "only exact version texts are known";
}

// Older forms come back up to the current one without losing what they hold.
TEST(ResultConvert, OlderFormsUp) {
  auto old = DecodeResult(
      "0.2.0",
      R"({"cniVersion":"0.2.0","ip4":{"ip":"1.2.3.4/8","gateway":"1.2.3.1","routes":[{"dst":"0.0.0.0/0"},{"dst":"::/0"}]},)"
      R"("ip6":{"ip":"::5/64","routes":[{"dst":"1.0.0.0/8"}]}})");
  ASSERT_TRUE(old) << old.error();
  auto up = ToCurrentResult(*old);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(Encoded(*up),
            R"({"cniVersion":"1.1.0","ips":[{"address":"1.2.3.4/8","gateway":"1.2.3.1"},{"address":"::5/64"}],)"
            R"("routes":[{"dst":"0.0.0.0/0"},{"dst":"::/0"},{"dst":"1.0.0.0/8"}],"dns":{}})")
      << "sections' routes in order, ip4 first";
  auto same = ConvertResult(*old, "0.1.0");
  ASSERT_TRUE(same);
  EXPECT_EQ(Encoded(*same), R"({"cniVersion":"0.1.0","ip4":{"ip":"1.2.3.4/8","gateway":"1.2.3.1","routes":[{"dst":"0.0.0.0/0"},{"dst":"::/0"}]},"ip6":{"ip":"::5/64","routes":[{"dst":"1.0.0.0/8"}]},"dns":{}})")
      << "within one form only the version changes";

  // On the way up the address's "version" member is dropped, while interface index 0 must survive
  // as a set value.
  auto v040 = DecodeResult("0.3.1", R"({"cniVersion":"0.3.1","interfaces":[{"name":"a"}],"ips":[{"version":"4","interface":0,"address":"10.0.0.1/8"}]})");
  ASSERT_TRUE(v040) << v040.error();
  auto current = ToCurrentResult(*v040);
  ASSERT_TRUE(current);
  EXPECT_EQ(Encoded(*current),
            R"({"cniVersion":"1.1.0","interfaces":[{"name":"a"}],"ips":[{"interface":0,"address":"10.0.0.1/8"}],"dns":{}})");
}

// The two-section forms need an address, and keep a route only beside an address of its family.
TEST(ResultConvert, TwoSectionFormsEdges) {
  // Has a route but no address. The route alone is not enough for a two-section result, so the
  // conversion must fail rather than give one with no sections.
  ResultCurrent empty;
  empty.cniVersion = "1.1.0";
  Route route;
  route.dst = "0.0.0.0/0";
  empty.routes = {route};
  auto none = ConvertResult(empty, "0.2.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cannot convert: no valid IP addresses");

  // Copied from the result above, so it still carries the IPv4 default route next to its only
  // address, an IPv6 one.
  ResultCurrent v6only = empty;
  IPConfig ip;
  ip.address = "::1/64";
  v6only.ips = {ip};
  auto converted = ConvertResult(v6only, "0.2.0");
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(Encoded(*converted), R"({"cniVersion":"0.2.0","ip6":{"ip":"::1/64"},"dns":{}})")
      << "the IPv4 route has no section to go to";
}

// PrintResult converts and indents by four spaces, with no line feed at the end.
TEST(ResultPrint, IndentedInTheRequestedVersion) {
  ResultCurrent r;
  r.cniVersion = "1.1.0";
  IPConfig ip;
  ip.address = "10.0.0.5/24";
  r.ips = {ip};
  std::ostringstream out;
  ASSERT_TRUE(PrintResult(r, "0.4.0", out));
  // Empty interfaces and routes are left out altogether, while an empty dns is still written as
  // {}.
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"cniVersion\": \"0.4.0\",\n"
            "    \"ips\": [\n"
            "        {\n"
            "            \"version\": \"4\",\n"
            "            \"address\": \"10.0.0.5/24\"\n"
            "        }\n"
            "    ],\n"
            "    \"dns\": {}\n"
            "}");
  std::ostringstream unused;
  EXPECT_FALSE(PrintResult(r, "2.0.0", unused));
  EXPECT_TRUE(unused.str().empty()) << "nothing is printed for a version that cannot be made";
}

// Decoding checks the version against the form and makes addresses canonical, as Go prints them.
TEST(ResultDecode, VersionsAndAddresses) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case kAddresses[] = {
      {"2001:DB8::5/64", "2001:db8::5/64"},
      {"::ffff:1.2.3.4/120", "1.2.3.4/24"},
      {"::ffff:1.2.3.4/64", "1.2.3.4/0"},
      {"0:0:1:0:0:1:0:0/64", "::1:0:0:1:0:0/64"},
      {"1:0:0:0:0:0:0:8/64", "1::8/64"},
      {"1:0:0:2:0:0:0:3/64", "1:0:0:2::3/64"},
      {"::ffff:0:1.2.3.4/64", "::ffff:0:102:304/64"},
      {"::1.2.3.4/64", "::102:304/64"},
      {"1.2.3.4/0032", "1.2.3.4/32"},
      {"::/0", "::/0"},
      {"1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8/128"},
      {"1:2:3:4:5:6::8/64", "1:2:3:4:5:6:0:8/64"},
  };
  for (const Case& c : kAddresses) {
    SCOPED_TRACE(c.in);
    // The gateway is the long form of ::1 in every case, also beside IPv4 addresses, so it is made
    // canonical on its own and its family is not compared with the address's.
    auto r = DecodeResult("1.0.0", R"({"cniVersion":"1.0.0","ips":[{"address":")" + std::string(c.in) +
                                       R"(","gateway":"0:0:0:0:0:0:0:1"}]})");
    ASSERT_TRUE(r) << r.error();
    // A 1.0.0 result is held in the same type as a 1.1.0 one; std::get would throw if another form
    // were stored. The reference points into r, which lives until the end of the iteration.
    const auto& ip = std::get<ResultCurrent>(*r).ips.at(0);
    EXPECT_EQ(ip.address, c.out);
    EXPECT_EQ(ip.gateway, "::1");
  }

  // Here "in" is the version asked for, while the JSON always says 1.0.0. The first case fails
  // because the requested version is unknown, the second because the JSON's version is not among
  // those the requested form covers.
  constexpr Case kBad[] = {
      {"9.9.9", R"(unsupported CNI result version "9.9.9")"},
      {"0.4.0", R"(result type supports [0.3.0 0.3.1 0.4.0] but unmarshalled CNIVersion is "1.0.0")"},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.in);
    auto r = DecodeResult(c.in, R"({"cniVersion":"1.0.0"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.out);
  }

  constexpr Case kBadAddresses[] = {
      {R"("ips":[{"address":"10.0.0.01/8"}])", "ips[0].address: invalid CIDR address: 10.0.0.01/8"},
      {R"("ips":[{"address":"1.2.3.4/33"}])", "ips[0].address: invalid CIDR address: 1.2.3.4/33"},
      {R"("ips":[{"address":"1::2::3/64"}])", "ips[0].address: invalid CIDR address: 1::2::3/64"},
      {R"("ips":[{"address":"1.2.3/8"}])", "ips[0].address: invalid CIDR address: 1.2.3/8"},
      {R"("ips":[{"address":":1::/64"}])", "ips[0].address: invalid CIDR address: :1::/64"},
      {R"("ips":[{"address":"1:2:3:4:5:6:7:8:9/64"}])", "ips[0].address: invalid CIDR address: 1:2:3:4:5:6:7:8:9/64"},
      {R"("ips":[{"address":"1:2:3:4:5:6:7::8/64"}])", "ips[0].address: invalid CIDR address: 1:2:3:4:5:6:7::8/64"},
      {R"("ips":[{"address":"fe80::1%eth0/64"}])", "ips[0].address: invalid CIDR address: fe80::1%eth0/64"},
      {R"("ips":[{"address":"10.0.0.1"}])", "ips[0].address: invalid CIDR address: 10.0.0.1"},
      {R"("ips":[{"address":"10.0.0.1/24","gateway":"zz"}])", "ips[0].gateway: invalid IP address: zz"},
      {R"("ips":[{"gateway":"10.0.0.1"}])", "ips[0].address: missing address"},
      {R"("routes":[{"gw":"10.0.0.1"}])", "routes[0].dst: missing address"},
      {R"("ips":[{"address":5}])", "decoding CNI result: json: cannot unmarshal number into Go struct field IPConfig.ips.address of type string"},
  };
  for (const Case& c : kBadAddresses) {
    SCOPED_TRACE(c.in);
    auto r = DecodeResult("1.0.0", R"({"cniVersion":"1.0.0",)" + std::string(c.in) + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.out);
  }
}

// A delegated plugin's output is read at the version it names; none means "0.1.0".
TEST(ResultDecode, FromBytesUsesItsOwnVersion) {
  auto r = DecodeResultFromBytes(R"({"cniVersion":"0.4.0","ips":[{"version":"4","address":"10.0.0.2/24"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<Result040>(*r));
  EXPECT_EQ(ResultVersion(*r), "0.4.0");

  auto old = DecodeResultFromBytes(R"({"ip4":{"ip":"10.0.0.2/24"}})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_TRUE(std::holds_alternative<Result020>(*old));

  // The text ends after a comma with the object still open, so cut-off output must fail even
  // though the version and address before it are complete.
  EXPECT_FALSE(DecodeResultFromBytes(R"({"cniVersion":"0.4.0","ips":[{"version":"4","address":"10.0.0.2/24"}],)"));
  auto full = DecodeResultFromBytes(kFull110);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(std::get<ResultCurrent>(*full), FullResult()) << "every 1.1.0 member reads back";
}

}  // namespace
}  // namespace nerova::platform::cni
