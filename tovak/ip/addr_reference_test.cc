// Differential test: address parsing and printing, network masking, bit strings and Add
// against Go's net and math/big (tovak/ip/testdata/addr_reference.go answers the same lines).

#include "tovak/ip/addr.h"

#include "lib/std/ascii/ascii.h"
#include "tests/support/go_reference.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::ip {
namespace {

constexpr std::string_view kProgram = "tovak/ip/testdata/addr_reference.go";

/// Address texts of every shape: IPv4 (some with leading zeros or out-of-range octets),
/// IPv6 with runs of zero groups, upper case, IPv4 tails and IPv4-mapped forms, zones.
std::string RandomAddressText(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
    case 1: {
      std::string out;
      for (int i = 0; i < 4; ++i) {
        unsigned octet = rng() % 8 == 0 ? static_cast<unsigned>(rng() % 300) : static_cast<unsigned>(rng() % 256);
        out += (i ? "." : "") + (rng() % 40 == 0 ? fmt::format("0{}", octet) : std::to_string(octet));
      }
      return out;
    }
    case 2:
      return fmt::format("::ffff:{}.{}.{}.{}", rng() % 256, rng() % 256, rng() % 256, rng() % 256);
    default: {
      // Eight groups, each zero half of the time so that "::" runs of every length occur.
      uint16_t groups[8];
      for (uint16_t& g : groups) {
        g = rng() % 2 == 0 ? 0 : static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 16 : rng());
      }
      std::string out;
      for (int i = 0; i < 8; ++i) {
        std::string group = fmt::format("{:x}", groups[i]);
        if (rng() % 10 == 0) {
          group = stdx::ascii::ToUpper(group);
        }
        out += (i ? ":" : "") + group;
      }
      switch (rng() % 10) {
        case 0:
          return out + "%eth0";
        case 1:
          return out.substr(0, out.rfind(':', out.rfind(':') - 1)) + fmt::format(":{}.{}.{}.{}", rng() % 256, 0, 2, 1);
        default:
          return out;
      }
    }
  }
}

std::string Ours(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  std::string text;
  in >> op >> text;
  if (op == "ip") {
    std::optional<Addr> a = FromString(text);
    return a ? fmt::format("{} {}", a->Version(), a->String()) : "nil";
  }
  if (op == "cidr") {
    Result<CIDR> c = CIDRFromString(text);
    return c ? c->String() + " " + c->AsBinary() : "error";
  }
  int64_t step = 0;
  in >> step;
  return FromString(text)->Add(step).String();
}

// Our reading, printing, masking and arithmetic agree with Go's on a generated corpus.
TEST(AddrReference, AgreesWithGo) {
  NEROVA_REQUIRE_GO();
  std::mt19937_64 rng(11);
  std::vector<std::string> lines = {
      "ip ::a00:1",        "ip ::ffff:0:0",         "ip 0:0:0:1::",         "ip 1:0:0:1:0:0:0:1",
      "cidr ::ffff:10.1.0.0/104", "cidr ::ffff:10.1.0.0/95", "cidr 10.1.2.3/032", "cidr 0.0.0.0/0",
      "add 255.255.255.255 1", "add ::ffff:ffff:ffff:ffff 1", "add :: -1", "add ::ffff:10.0.0.1 -11",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = RandomAddressText(rng);
    lines.push_back("ip " + text);
    bool v4 = text.find(':') == std::string::npos;
    unsigned prefix = static_cast<unsigned>(rng() % (v4 ? 34 : 130));
    lines.push_back(fmt::format("cidr {}/{}{}", text, rng() % 20 == 0 ? "0" : "", prefix));
    if (FromString(text)) {
      int64_t step = rng() % 4 == 0 ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % 1000) - 500;
      lines.push_back(fmt::format("add {} {}", text, step));
    }
  }
  std::string input;
  for (const std::string& line : lines) {
    input += line + "\n";
  }
  Result<std::string> goOut = tests::RunGoReferenceFile(kProgram, input);
  ASSERT_TRUE(goOut) << goOut.error();
  std::istringstream want(*goOut);
  std::string wantLine;
  size_t mismatches = 0;
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::getline(want, wantLine)) << "Go answered fewer lines";
    std::string ours = Ours(line);
    if (ours != wantLine && ++mismatches <= 10) {
      ADD_FAILURE() << line << "\n  ours: " << ours << "\n  Go:   " << wantLine;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace nerova::tovak::ip
