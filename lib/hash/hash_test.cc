#include "lib/hash/hash.h"

#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::hash {
namespace {

// Reads hex-encoded inputs, one a line, and prints the unpadded URL-safe base64 text of their
// SHA-224 and SHA-256 digests, separated by a blank.
constexpr std::string_view kPythonDigests = R"(
import base64, hashlib, sys
for line in sys.stdin.read().split():
    data = bytes.fromhex(line)
    enc = lambda d: base64.urlsafe_b64encode(d).decode().rstrip('=')
    print(enc(hashlib.sha224(data).digest()), enc(hashlib.sha256(data).digest()))
)";

struct Digests {
  std::string sha224;
  std::string sha256;
};

std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The digests of every input, computed by python3's hashlib in a child process.
std::map<std::string, Digests> PythonDigests(const std::vector<std::string>& inputs) {
  std::string stdinText;
  for (const std::string& input : inputs) {
    stdinText += Hex(input) + "\n";
  }
  auto run = tests::RunProcess({"python3", "-c", std::string(kPythonDigests)}, {.stdinText = stdinText});
  std::map<std::string, Digests> out;
  if (!run || run->exitCode != 0) {
    ADD_FAILURE() << "python3 failed: " << (run ? run->err : run.error().Message());
    return out;
  }
  size_t at = 0;
  for (const std::string& input : inputs) {
    const size_t blank = run->out.find(' ', at);
    const size_t end = run->out.find('\n', blank);
    if (blank == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "short python output";
      return out;
    }
    out[input] = {run->out.substr(at, blank - at), run->out.substr(blank + 1, end - blank - 1)};
    at = end + 1;
  }
  return out;
}

const std::string kLong200(200, 'q');
const std::string kLong63(63, 'r');

// MakeUniqueID is prefix, ":" and python's SHA-224 text of prefix:content, for several
// prefixes and contents (empty, binary, long).
TEST(MakeUniqueID, MatchesPythonVectors) {
  struct Case {
    std::string prefix, content;
  };
  const std::vector<Case> cases = {
      {"s", "has(a)"},
      {"s", "(a == \"x\" && b != 'say \"hi\"')"},
      {"s", ""},
      {"", ""},
      {"ipset", std::string("\0\xff\x01", 3)},
      {"s", kLong200},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    inputs.push_back(c.prefix + ":" + c.content);
  }
  const auto digests = PythonDigests(inputs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + ":" + c.content);
    const std::string id = MakeUniqueID(c.prefix, c.content);
    EXPECT_EQ(id, c.prefix + ":" + digests.at(c.prefix + ":" + c.content).sha224);
    EXPECT_EQ(id.size(), c.prefix.size() + 39);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", c.prefix.size() + 1),
              std::string::npos)
        << "only URL-safe base64 characters, no padding";
  }
  EXPECT_NE(MakeUniqueID("s", "x").substr(2), MakeUniqueID("t", "x").substr(2)) << "the digest covers the prefix";
}

// GetLengthLimitedID keeps short names, hashes long ones and those of exactly maxLength that
// begin with "_", with python's SHA-256 text of the suffix truncated to the room left.
TEST(GetLengthLimitedID, KeepsOrHashesAtTheLimit) {
  struct Case {
    std::string prefix, suffix;
    int64_t maxLength;
    std::string hashedInput;  // empty: the result is prefix + suffix (or "_")
    size_t hashChars;
  };
  const std::vector<Case> cases = {
      {"p-", "abc", 10, "", 0},
      {"p-", "", 10, "", 0},
      {"p-", "abcdefgh", 10, "", 0},
      {"p-", "_abcdefg", 10, "_abcdefg", 7},
      {"p-", "abcdefghij", 10, "abcdefghij", 7},
      {"", kLong63, 42, kLong63, 41},
      {"p-", kLong200, 100, kLong200, 43},
      {"p-", "", 3, "_", 0},  // n == maxLength and the suffix "_": hashed, but one char of room
      {"", "ab", 2, "", 0},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    if (!c.hashedInput.empty()) {
      inputs.push_back(c.hashedInput);
    }
  }
  const auto digests = PythonDigests(inputs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + "|" + c.suffix + "|" + std::to_string(c.maxLength));
    if (c.hashedInput.empty()) {
      EXPECT_EQ(GetLengthLimitedID(c.prefix, c.suffix, c.maxLength), c.prefix + (c.suffix.empty() ? "_" : c.suffix));
      continue;
    }
    if (c.hashChars == 0) {
      continue;  // covered by the panic test below
    }
    const std::string id = GetLengthLimitedID(c.prefix, c.suffix, c.maxLength);
    EXPECT_EQ(id, c.prefix + "_" + digests.at(c.hashedInput).sha256.substr(0, c.hashChars));
    EXPECT_LE(static_cast<int64_t>(id.size()), c.maxLength);
  }
}

// A maxLength that leaves no room for a hash character is a programming error: a panic-level
// line naming the limit, the quoted prefix and the least limit, then nerova::Panic.
TEST(GetLengthLimitedID, PanicsWhenNoRoomForTheHash) {
  platform::log::LogCapture capture;
  const std::string want = "GetLengthLimitedID: maxLength 3 is too small for prefix \"p-\" (length 2); need at least 4";
  try {
    (void)GetLengthLimitedID("p-", "", 3);
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.Message(), want);
  }
  EXPECT_NE(capture.Lines().find("level=panic"), std::string::npos) << capture.Lines();
  EXPECT_NE(capture.Lines().find("maxLength 3 is too small for prefix"), std::string::npos) << capture.Lines();
  EXPECT_THROW((void)GetLengthLimitedID("prefix", "a-very-long-suffix", 2), Panic);
  EXPECT_EQ(GetLengthLimitedID("p-", "__", 4).size(), 4u) << "len(prefix) + 2 is enough";
}

}  // namespace
}  // namespace nerova::hash
