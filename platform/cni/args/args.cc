/*
 * Splits a semicolon-separated argument text into key=value pairs, converts pair values to text,
 * bool or IP members, and words the errors for pairs that are malformed, unreadable or unknown.
 * SplitPairs does not fail on a malformed item but marks it invalid, and IgnoresUnknown then reads
 * the pairs for the setting that tolerates unknown keys. AddIgnoreUnknownArgs works from the other
 * end, putting that setting into the CNI_ARGS environment variable.
 */
#include "platform/cni/args/args.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/cni/ip.h"

#include <algorithm>
#include <cctype>

namespace nerova::platform::cni::args {

namespace {

// Letter case is ignored, so TRUE is accepted; other spellings such as yes, and the empty text,
// give none.
std::optional<bool> ParseArgBool(std::string_view text) {
  const std::string lower = stdx::ascii::ToLower(text);
  if (lower == "1" || lower == "true") {
    return true;
  }
  if (lower == "0" || lower == "false") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  const std::optional<Address> address = ParseAddress(text);
  if (!address) {
    return std::nullopt;
  }
  IP ip;
  ip.bytes_ = address->bytes;
  return ip;
}

bool IP::IsV4() const { return Address{bytes_}.IsV4(); }

std::string IP::String() const { return Address{bytes_}.String(); }

namespace internal {

// "A=1;B;C=2=3" gives a valid A and two invalid pairs, as an item needs exactly one equals sign.
// Empty text, or a trailing semicolon, yields an invalid pair with empty text.
std::vector<Pair> SplitPairs(std::string_view text) {
  std::vector<Pair> pairs;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find(';', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos || item.find('=', equals + 1) != std::string_view::npos) {
      pairs.push_back({.text = item, .key = {}, .value = {}, .valid = false});
    } else {
      pairs.push_back({.text = item, .key = item.substr(0, equals), .value = item.substr(equals + 1), .valid = true});
    }
    if (end == text.size()) {
      return pairs;
    }
    start = end + 1;
  }
}

Error InvalidPair(const Pair& pair) {
  return Error::New(stdx::gofmt::Sprintf("ARGS: invalid pair %q", stdx::gofmt::ExcerptOf{pair.text}));
}

bool IgnoresUnknown(const std::vector<Pair>& pairs) {
  bool ignore = false;
  for (const Pair& pair : pairs) {
    if (pair.valid && pair.key == kIgnoreUnknownKey) {
      // The last valid pair with the key wins, and an unreadable value counts as false even after
      // an earlier true.
      ignore = ParseArgBool(pair.value).value_or(false);
    }
  }
  return ignore;
}

Result<void> SetValue(const Pair& pair, std::string& member) {
  member = std::string(pair.value);
  return Ok();
}

// On an unreadable value, the empty one included, member keeps what it had.
Result<void> SetValue(const Pair& pair, bool& member) {
  auto value = ParseArgBool(pair.value);
  if (!value) {
    return Error::New(
        stdx::gofmt::Sprintf("ARGS: error parsing value of pair %q: boolean unmarshal error: invalid input %s",
                             stdx::gofmt::ExcerptOf{pair.text}, stdx::gofmt::ExcerptOf{pair.value}));
  }
  member = *value;
  return Ok();
}

Result<void> SetValue(const Pair& pair, std::optional<IP>& member) {
  // Unlike for a bool, an empty value is accepted and clears the address.
  if (pair.value.empty()) {
    member.reset();
    return Ok();
  }
  auto ip = IP::Parse(pair.value);
  if (!ip) {
    return Error::New(stdx::gofmt::Sprintf("ARGS: error parsing value of pair %q: invalid IP address: %s",
                                           stdx::gofmt::ExcerptOf{pair.text}, stdx::gofmt::ExcerptOf{pair.value}));
  }
  member = *ip;
  return Ok();
}

Error UnknownArgs(const std::vector<std::string_view>& pairs) {
  std::string list = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      list += ' ';
    }
    list += stdx::gofmt::QuoteExcerpt(pairs[i]);
  }
  list += ']';
  return Error::New("ARGS: unknown args " + list);
}

}  // namespace internal

Result<void> AddIgnoreUnknownArgs(os::Env& env) {
  const std::string old = env.Get("CNI_ARGS");
  const std::string ignore = std::string(kIgnoreUnknownKey) + "=1";
  // Put in front so that a setting already in the variable comes later and, by the last-one-wins
  // rule of IgnoresUnknown, still decides.
  return env.Set("CNI_ARGS", old.empty() ? ignore : ignore + ";" + old);
}

}  // namespace nerova::platform::cni::args
