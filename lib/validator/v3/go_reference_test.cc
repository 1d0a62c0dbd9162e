// The mac and wireguardPublicKey rules against Go's net.ParseMAC and base64.StdEncoding.

#include "lib/std/gofmt/quote.h"
#include "lib/validator/v3/validator.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace json = stdx::json;

// Carries both rules in one record, so a verdict covers both fields at once; the cases below
// therefore keep the field that is not under test valid.
struct NodeKeys {
  std::string mac;
  std::string key;
  static constexpr auto JsonFields() {
    return json::Fields("NodeKeys", json::Field("mac", &NodeKeys::mac, "mac"),
                        json::Field("key", &NodeKeys::key, "wireguardPublicKey"));
  }
};

// Joins groups of hex digits with a separator: octets "0a" .. in pairs, or groups of four.
std::string Address(int octets, char separator) {
  std::string digits;
  for (int i = 0; i < octets; ++i) {
    // Six octets give 0f, 1e, 2d, 3c, 4b and 5a. From i = 16 on the first digit is upper case, so
    // the addresses of 20 and 21 octets mix both cases.
    digits += "0123456789abcdefABCDEF"[i % 22];
    digits += "fedcba9876543210"[i % 16];
  }
  const size_t group = separator == '.' ? 4 : 2;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += group) {
    if (!out.empty()) {
      out += separator;
    }
    // substr stops at the end of the text, so an odd number of octets in dot notation leaves a
    // short last group: five give 0f1e.2d3c.4b.
    out += digits.substr(i, group);
  }
  return out;
}

// Addresses of 5 to 21 octets in the three notations and malformed ones; keys at the edges of
// padding, length, alphabet and line breaks.
TEST(TextFormsGoReference, MACAndWireguardKeysGetGosVerdicts) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> macs;
  // ParseMAC takes 6, 8 or 20 octets; the other counts are there to be refused.
  for (int octets : {5, 6, 7, 8, 10, 20, 21}) {
    for (char separator : {':', '-', '.'}) {
      macs.push_back(Address(octets, separator));
    }
  }
  for (const char* text : {"", "00:1a:2b:3c:4d:5e:", "00:1a-2b:3c:4d:5e", "0:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5g",
                           "001a.2b3c.4d5", "001a.2b3c.4d5e.", "00:1A:2b:3C:4d:5E", " 00:1a:2b:3c:4d:5e",
                           "001a:2b3c:4d5e", "00.1a.2b.3c.4d.5e"}) {
    macs.emplace_back(text);
  }
  const std::string a43(43, 'A');
  // 43 digits and one "=" decode to 32 bytes: 43 * 6 = 258 bits, of which the last 2 are spare. A
  // final B (1) sets a spare bit, E (4) does not. StdEncoding skips \r and \n but not a space, and
  // "-" and "_" belong to the URL alphabet.
  std::vector<std::string> keys = {
      a43 + "=",
      a43,
      a43 + "==",
      std::string(42, 'A') + "==",
      std::string(44, 'A'),
      std::string(43, 'A') + "B",
      std::string(42, 'A') + "B=",
      std::string(42, 'A') + "E=",
      "+/" + std::string(41, '9') + "=",
      "-_" + std::string(41, '9') + "=",
      std::string(20, 'A') + "\r\n" + std::string(23, 'A') + "=",
      std::string(20, 'A') + " " + std::string(23, 'A') + "=",
      a43 + "=\n",
      "",
      "====",
  };
  std::vector<tests::GoJsonCase> cases;
  for (const std::string& mac : macs) {
    NodeKeys keysOf{.mac = mac, .key = a43 + "="};
    // want is this validator's own verdict, not an expectation written by hand; the Go program's
    // answer is what it is held against.
    cases.push_back({.type = "mac", .json = stdx::gofmt::Quote(mac), .want = Validate(keysOf) ? "ok" : "bad"});
  }
  for (const std::string& key : keys) {
    NodeKeys keysOf{.mac = "00:1a:2b:3c:4d:5e", .key = key};
    cases.push_back({.type = "wg", .json = stdx::gofmt::Quote(key), .want = Validate(keysOf) ? "ok" : "bad"});
  }
  tests::ExpectGoWritesSameJson({"lib/validator/v3/testdata/text_forms_reference.go"}, cases);
}

}  // namespace
}  // namespace nerova::validator::v3
