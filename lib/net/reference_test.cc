// Differential tests: acceptance and printed form of addresses, CIDRs and hardware addresses
// against Go's net package (testdata/reference.go) and Python's ipaddress module
// (testdata/reference.py), on a generated corpus.

#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::net {
namespace {

// Checks the address parsers against two outside programs on one shared corpus. CorpusBuilder
// makes the probes, Input writes them one to a line, and the Go and Python programs answer line by
// line, so answers are matched to probes purely by position. OursInGoForm and OursInPythonForm put
// the local result into each program's format for a plain string comparison. Where an answer does
// not match, the first entry of kDifferences that applies says which program must still be
// matched; hardware addresses are compared with Go alone.
struct Probe {
  std::string op;  // "ip", "cidr" or "mac"
  std::string text;
};

// Hex encoding keeps each probe on one line of two fields even when its text holds spaces or bytes
// outside ASCII. An empty text still yields a line, with nothing after the space, so the line
// count equals the probe count.
std::string Input(const std::vector<Probe>& corpus) {
  std::string out;
  for (const Probe& p : corpus) {
    out += p.op + " " + stdx::hash::HexEncode(p.text) + "\n";
  }
  return out;
}

// Our answer in the reference program's line format.
std::string OursInGoForm(const Probe& p) {
  if (p.op == "ip") {
    auto ip = ParseIP(p.text);
    return ip ? "ok " + ip->String() : "err";
  }
  if (p.op == "cidr") {
    auto cidr = ParseCIDR(p.text);
    if (!cidr) {
      // For CIDRs and hardware addresses the error wording is part of the comparison with Go; for
      // plain addresses only the refusal is.
      return "err " + cidr.error().Message();
    }
    // The two sizes show whether the network is held in 4 or 16 bytes, which the printed text
    // alone does not tell.
    return "ok " + cidr->ip.String() + " " + cidr->net.String() + " " + std::to_string(cidr->net.ip.Size()) + " " +
           std::to_string(cidr->net.mask.Size());
  }
  auto mac = ParseMAC(p.text);
  return mac ? "ok " + mac->String() : "err " + mac.error().Message();
}

// Leaves out the error text and the byte sizes that the Go form carries. Anything that is not "ip"
// is read as a CIDR, so "mac" probes must be filtered out before this is called.
std::string OursInPythonForm(const Probe& p) {
  if (p.op == "ip") {
    auto ip = ParseIP(p.text);
    return ip ? "ok " + ip->String() : "err";
  }
  auto cidr = ParseCIDR(p.text);
  return cidr ? "ok " + cidr->ip.String() + " " + cidr->net.String() : "err";
}

// --- The generated corpus -------------------------------------------------------------------

class CorpusBuilder {
 public:
  explicit CorpusBuilder(uint32_t seed) : rng_(seed) {}

  // Puts the hand-picked texts first, then 600 rounds of eight probes, 4800 in all. The mutated
  // copies are mostly near misses, which test the edges of the grammar better than random text
  // would. The result is moved out of probes_, so a builder is good for one call.
  std::vector<Probe> Build() {
    for (const char* text : kFixedAddresses) {
      Add("ip", text);
      // The same address edge cases run through the CIDR parser too, with a length that is itself
      // well formed.
      Add("cidr", std::string(text) + "/24");
    }
    for (const char* text : kFixedCIDRs) {
      Add("cidr", text);
    }
    for (const char* text : kFixedMACs) {
      Add("mac", text);
    }
    for (int i = 0; i < 600; ++i) {
      const std::string v4 = IPv4Text();
      const std::string v6 = IPv6Text();
      Add("ip", v4);
      Add("ip", v6);
      Add("ip", Mutate(Pick() ? v4 : v6));
      Add("cidr", v4 + "/" + PrefixText(32));
      Add("cidr", v6 + "/" + PrefixText(128));
      Add("cidr", Mutate(v6 + "/" + PrefixText(128)));
      const std::string mac = MACText();
      Add("mac", mac);
      Add("mac", Mutate(mac));
    }
    return std::move(probes_);
  }

 private:
  // Hand-picked texts at the edges of the grammar; several exercise a known difference.
  static constexpr const char* kFixedAddresses[] = {
      "", "0.0.0.0", "255.255.255.255", "1.2.3.4", "01.2.3.4", "1.2.3.04", "1.2.3.256", "1.2.3", "1.2.3.4.5",
      "1.2.3.4 ", " 1.2.3.4", "1..3.4", "1.2.3.-4", "1.2.3.+4", "0x1.2.3.4", "1.2.3.4:80", "::", "::1", "1::",
      ":::", "1:::2", "::1::", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "1:0:0:1:0:0:0:1", "1:0:0:1:0:0:1:1",
      "0:0:1:0:0:1:0:0", "2001:DB8::A", "2001:0db8:0000:0000:0000:0000:0000:0001", "00001::1",
      "1:2:3:4:5:6:7:00008", "12345::", "g::1", "::ffff:1.2.3.4", "::FFFF:1.2.3.4", "0:0:0:0:0:ffff:102:304",
      "::ffff:0.0.0.0", "::1.2.3.4", "::ffff:0:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::", "::1.2.3.4:5", "::ffff:01.2.3.4", "::ffff:1.2.3", "fe80::1%eth0", "fe80::1%", "fe80::1%1",
      "::ffff:1.2.3.4%eth0", "\xff::1", "1.2.3.\xd9\xa4",
  };
  static constexpr const char* kFixedCIDRs[] = {
      "10.0.0.0/8",    "10.0.0.5/24",  "10.0.0.0/024",      "10.0.0.0/0000000000000000024", "10.0.0.0/33",
      "10.0.0.0/",     "10.0.0.0",     "/24",               "10.0.0.0/-1",                  "10.0.0.0/+8",
      "10.0.0.0/ 8",   "10.0.0.0/8 ",  "10.0.0.0/8/8",      "10.0.0.0/255.255.0.0",         "10.0.0.0/0.0.255.255",
      "::/0",          "::/128",       "::/129",            "fd00::1/64",                   "::ffff:1.2.3.4/120",
      "::ffff:1.2.3.4/96", "::ffff:1.2.3.4/95", "::ffff:1.2.3.4/24", "fe80::1%eth0/64",        "10.0.0.300/24",
      "1.2.3.4/32",    "1.2.3.4/0",
  };
  static constexpr const char* kFixedMACs[] = {
      "",
      "00:1a:2b:3c:4d:5e",
      "00-1A-2B-3C-4D-5E",
      "001a.2b3c.4d5e",
      "00:1a-2b:3c:4d:5e",
      "00:1a:2b:3c:4d",
      "00:1a:2b:3c:4d:5e:6f",
      "00:1a:2b:3c:4d:5e:6f:70",
      "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
      "0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
      "0:1a:2b:3c:4d:5e",
      "00:1a:2b:3c:4d:5g",
      "001a.2b3c.4d5e.6f70",
      "001a.2b3c.4d5",
      "00.1a.2b.3c.4d.5e",
      "001a:2b3c:4d5e",
      "00:1a:2b:3c:4d:5e:",
  };

  void Add(std::string op, std::string text) { probes_.push_back({std::move(op), std::move(text)}); }
  // True about once in oneIn calls. Pick and Below reduce the raw engine output themselves: the
  // standard fixes the sequence of mt19937 for a seed but not the results of its distributions, so
  // the corpus stays the same across standard libraries. Adding or reordering a draw changes every
  // text generated after it.
  bool Pick(int oneIn = 2) { return rng_() % static_cast<uint32_t>(oneIn) == 0; }
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string IPv4Text() {
    std::string out;
    const bool leadingZero = Pick(8);
    const int zeroField = Below(4);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        out += '.';
      }
      int value = Pick(5) ? Below(3) : Below(256);
      if (Pick(40)) {
        value = 256 + Below(800);
      }
      if (leadingZero && i == zeroField) {
        out += '0';
      }
      out += std::to_string(value);
    }
    return out;
  }

  // Eight groups with runs of zeros, written in one of several ways.
  std::string IPv6Text() {
    std::array<unsigned, 8> groups{};
    for (unsigned& g : groups) {
      // A third of the groups are zero outright, a third are below 16 and a third span 16 bits, so
      // runs of zeros of varied length are common and the choice of which run to shorten gets
      // exercised.
      g = Pick(3) ? 0 : (Pick() ? static_cast<unsigned>(Below(16)) : static_cast<unsigned>(rng_() & 0xffff));
    }
    const int style = Below(6);
    if (style == 0) {  // IPv4-mapped or IPv4-compatible, with a dotted tail
      const std::string head = Pick() ? "::ffff:" : (Pick() ? "::" : "0:0:0:0:0:ffff:");
      return head + IPv4Text();
    }
    std::vector<std::string> parts;
    for (unsigned g : groups) {
      char buf[8];
      if (style == 1) {
        std::snprintf(buf, sizeof buf, "%04x", g);  // full form with leading zeros
      } else if (style == 2) {
        std::snprintf(buf, sizeof buf, "%X", g);  // upper case
      } else {
        std::snprintf(buf, sizeof buf, "%x", g);
      }
      parts.push_back(buf);
    }
    if (style == 3) {  // "::" over a random stretch, which may hold non-zero groups (then it differs)
      // The stretch [from, to) is never empty and ends at 8 at the latest. With from = 2 and to =
      // 5, groups 0 and 1 are written, then "::", then groups 5 to 7; from = 0 and to = 8 gives
      // just "::".
      const int from = Below(8);
      const int to = from + 1 + Below(8 - from);
      std::string out;
      for (int i = 0; i < from; ++i) {
        out += (i ? ":" : "") + parts[i];
      }
      out += "::";
      for (int i = to; i < 8; ++i) {
        out += (i > to ? ":" : "") + parts[i];
      }
      return out;
    }
    if (style == 4) {  // our own compressed text, read back
      std::array<uint8_t, 16> bytes{};
      for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
      }
      return IP::FromArray(bytes).String();
    }
    // Styles 1, 2 and 5 end up here, with all eight groups written out.
    std::string out;
    for (int i = 0; i < 8; ++i) {
      out += (i ? ":" : "") + parts[i];
    }
    return out;
  }

  std::string PrefixText(int bits) {
    // One length in ten is one to three too long, so for 32 bits it is 33 to 35; the others run
    // from 0 to 32 inclusive.
    std::string out = std::to_string(Pick(10) ? bits + 1 + Below(3) : Below(bits + 1));
    if (Pick(10)) {
      out = "0" + out;
    }
    return out;
  }

  std::string MACText() {
    // Six bytes is listed three times to make it the most frequent length. Five and seven bytes
    // are there to be refused.
    static constexpr int kLengths[] = {6, 6, 6, 8, 20, 5, 7};
    const int n = kLengths[Below(7)];
    const int style = Below(4);
    std::string out;
    char buf[4];
    for (int i = 0; i < n; ++i) {
      const unsigned b = rng_() & 0xff;
      if (style == 3) {
        // Dotted form puts a separator after every second byte. An odd length leaves a final group
        // of two digits, as in "0a1b.2c3d.4e", which is malformed as well as of the wrong length.
        if (i > 0 && i % 2 == 0) {
          out += '.';
        }
      } else if (i > 0) {
        out += style == 1 ? '-' : ':';
      }
      std::snprintf(buf, sizeof buf, style == 2 ? "%02X" : "%02x", b);
      out += buf;
    }
    return out;
  }

  // Makes one edit: deletes, inserts or replaces a character, or inserts a "0". The result may
  // still be valid, or even equal to the input when a character is replaced by itself, so nothing
  // may assume that a mutated probe is refused. An empty text cannot be deleted from or replaced
  // in, and those kinds fall through to the "0".
  std::string Mutate(std::string text) {
    static constexpr std::string_view kAlphabet = ":.-/%0123456789abcdefABCDEFgx ";
    const int kind = Below(4);
    const size_t at = text.empty() ? 0 : static_cast<size_t>(Below(static_cast<int>(text.size())));
    if (kind == 0 && !text.empty()) {
      text.erase(at, 1);
    } else if (kind == 1) {
      text.insert(at, 1, kAlphabet[Below(static_cast<int>(kAlphabet.size()))]);
    } else if (kind == 2 && !text.empty()) {
      text[at] = kAlphabet[Below(static_cast<int>(kAlphabet.size()))];
    } else {
      text.insert(at, "0");
    }
    return text;
  }

  std::mt19937 rng_;
  std::vector<Probe> probes_;
};

// --- Where Go and Python disagree, and which one this system follows ------------------------

enum class Follow { kGo, kPython };

// Python prints IPv4-mapped IPv6 addresses in hexadecimal groups; ours, as Go, print the
// 4-byte view in dotted form (a network's prefix then counts 32 bits).
std::string PythonMapped(const std::string& ours) {
  const size_t slash = ours.find('/');
  const std::string address = ours.substr(0, slash);
  const auto ip = ParseIP(address);
  // IPv6 text, and text that does not parse, is returned unchanged, so the caller's comparison
  // then fails as it would without this conversion.
  if (!ip || ip->Version() != 4) {
    return ours;
  }
  const auto b = ip->Bytes();
  char buf[32];
  std::snprintf(buf, sizeof buf, "::ffff:%x:%x", (b[0] << 8) | b[1], (b[2] << 8) | b[3]);
  std::string out = buf;
  if (slash != std::string::npos) {
    // The mapped prefix takes up the first 96 bits, so a dotted "/24" is "/120" in Python's form.
    out += "/" + std::to_string(std::stoi(ours.substr(slash + 1)) + 96);
  }
  return out;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

// Decimal digits count as hex digits too, and any other character resets the run. "00001::1"
// qualifies with a run of five, "2001:0db8::" does not.
bool HasLongHexGroup(const std::string& text) {
  size_t run = 0;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    run = hex ? run + 1 : 0;
    if (run > 4) {
      return true;
    }
  }
  return false;
}

// One known disagreement between the two programs. The name is also the key under which uses are
// counted, so names must be distinct or an unused rule could hide behind another.
struct Difference {
  std::string_view name;
  Follow follow;
  // True when this rule explains the disagreement (go and python are the two answers).
  bool (*applies)(const Probe& p, const std::string& go, const std::string& python);
};

const Difference kDifferences[] = {
    // Go reads a hexadecimal group of more than four digits when the extra ones are leading
    // zeros; the address text takes one to four digits a group.
    {"hex group of five or more digits", Follow::kPython,
     [](const Probe& p, const std::string& go, const std::string& python) {
       return p.op != "mac" && HasLongHexGroup(p.text.substr(0, p.text.find('/'))) && go.starts_with("ok") &&
              python == "err";
     }},
    // Python reads a "%zone" suffix on IPv6 addresses; a zone is refused here.
    {"zone suffix", Follow::kGo,
     [](const Probe& p, const std::string& go, const std::string& python) {
       return p.text.find('%') != std::string::npos && go.starts_with("err") && python.starts_with("ok");
     }},
    // Python reads a netmask or host mask after the "/"; here the prefix is a decimal length.
    {"mask in place of a prefix length", Follow::kGo,
     [](const Probe& p, const std::string& go, const std::string& python) {
       // The search for a dot starts at the slash, so the dots of the address itself are passed
       // over. Without a slash the start is npos and nothing is found.
       return p.op == "cidr" && p.text.find('.', p.text.find('/')) != std::string::npos && go.starts_with("err") &&
              python.starts_with("ok");
     }},
    // Python prints IPv4-mapped addresses as "::ffff:102:304"; here (as in Go) they print as
    // their 4-byte view "1.2.3.4".
    {"IPv4-mapped address printed in hexadecimal", Follow::kGo,
     [](const Probe& p, const std::string& go, const std::string& python) {
       const auto goWords = Words(go);
       const auto pyWords = Words(python);
       // Both programs must have accepted the text; a lone "err" from Python has fewer than two
       // words and stops here.
       if (p.op == "mac" || goWords.empty() || goWords[0] != "ok" || pyWords.size() < 2) {
         return false;
       }
       bool differs = false;
       // Every address word Python printed must equal Go's, either directly or after conversion,
       // and at least one must need the conversion. The loop runs over Python's words, so the
       // sizes at the end of Go's CIDR line are left out.
       for (size_t i = 1; i < pyWords.size(); ++i) {
         if (goWords[i] != pyWords[i]) {
           if (PythonMapped(goWords[i]) != pyWords[i]) {
             return false;
           }
           differs = true;
         }
       }
       return differs;
     }},
};

std::string PythonProgram() { return (tests::SourceDir() / "lib/net/testdata/reference.py").string(); }

// Every probe: ours equal Go's where Go and Python agree; where they differ, a recorded
// difference explains it and ours equal the side the address grammar follows.
TEST(NetReference, AddressesCIDRsAndMACsAgainstGoAndPython) {
  NEROVA_REQUIRE_GO();
  const std::vector<Probe> corpus = CorpusBuilder(20261219).Build();
  const std::string input = Input(corpus);

  auto goOut =
      tests::RunGoReferenceFiles({"lib/net/testdata/reference.go", "tests/support/testdata/excerpt.go"}, input);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> goLines = tests::SplitLines(*goOut);
  // Answers are paired with probes by index, so a missing or extra line would shift all later
  // pairs; stop here instead.
  ASSERT_EQ(goLines.size(), corpus.size());

  std::vector<Probe> pyCorpus;
  for (const Probe& p : corpus) {
    if (p.op != "mac") {  // ipaddress has no hardware addresses: Go is the only oracle there
      pyCorpus.push_back(p);
    }
  }
  auto py = tests::RunProcess({"python3", PythonProgram()}, {.stdinText = Input(pyCorpus)});
  NEROVA_REQUIRE(py.ok(), "python3", "python3");
  ASSERT_EQ(py->exitCode, 0) << py->err;
  const std::vector<std::string> pyLines = tests::SplitLines(py->out);
  ASSERT_EQ(pyLines.size(), pyCorpus.size());

  // Go's verdict is what counts here. For each kind of probe the accepted share must lie strictly
  // between a fifth and four fifths: of 1000 probes, 201 to 799.
  std::map<std::string, int> accepted;
  std::map<std::string, int> probes;
  for (size_t i = 0; i < corpus.size(); ++i) {
    ++probes[corpus[i].op];
    accepted[corpus[i].op] += goLines[i].starts_with("ok") ? 1 : 0;
  }
  for (const auto& [op, count] : probes) {
    // A corpus that is nearly all accepted or all refused would hide differences.
    EXPECT_GT(accepted[op] * 5, count) << op << ": " << accepted[op] << " of " << count << " accepted";
    EXPECT_LT(accepted[op] * 5, count * 4) << op << ": " << accepted[op] << " of " << count << " accepted";
  }

  std::map<std::string_view, int> hits;
  size_t pyIndex = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const Probe& p = corpus[i];
    SCOPED_TRACE(p.op + " \"" + p.text + "\"");
    const std::string oursGo = OursInGoForm(p);
    if (p.op == "mac") {
      EXPECT_EQ(oursGo, goLines[i]);
      continue;
    }
    const std::string oursPy = OursInPythonForm(p);
    // pyLines has no entries for "mac" probes, so the index moves only here, after they have been
    // dealt with and before any other continue. Moving this line below the agreement test would
    // pair later probes with the wrong answers.
    const std::string& python = pyLines[pyIndex++];
    const bool goAgrees = oursGo == goLines[i];
    const bool pyAgrees = oursPy == python;
    if (goAgrees && pyAgrees) {
      continue;
    }
    const Difference* rule = nullptr;
    // The first rule that applies wins, so the order of the table matters for a probe that fits
    // two, such as one with both a zone and a dotted mask.
    for (const Difference& d : kDifferences) {
      if (d.applies(p, goLines[i], python)) {
        rule = &d;
        break;
      }
    }
    if (rule == nullptr) {
      // Does not end the test, so one run reports all unexplained probes.
      ADD_FAILURE() << "unexplained: ours " << oursGo << " / " << oursPy << ", Go " << goLines[i] << ", Python "
                    << python;
      continue;
    }
    ++hits[rule->name];
    EXPECT_TRUE(rule->follow == Follow::kGo ? goAgrees : pyAgrees)
        << rule->name << ": ours " << oursGo << " / " << oursPy << ", Go " << goLines[i] << ", Python " << python;
  }
  // Guards against stale rules. A rule that never applied has no entry yet, and operator[]
  // supplies a zero, which fails the check.
  for (const Difference& d : kDifferences) {
    EXPECT_GT(hits[d.name], 0) << "the corpus no longer exercises: " << d.name;
  }
}

}  // namespace
}  // namespace nerova::net
