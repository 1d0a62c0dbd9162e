#include "platform/cni/args/args.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"

#include <algorithm>
#include <cctype>

namespace nerova::platform::cni::args {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::optional<bool> ParseArgBool(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "1" || lower == "true") {
    return true;
  }
  if (lower == "0" || lower == "false") {
    return false;
  }
  return std::nullopt;
}

// Four decimal parts of at most 255 each, without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    const size_t begin = pos;
    int value = 0;
    while (pos < text.size() && pos - begin < 4 && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - begin;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[begin] == '0')) {
      return std::nullopt;
    }
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Groups of up to four hex digits, at most one "::", an IPv4 tail in place of the last two.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // where "::" stands, in bytes
  size_t pos = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    pos = 2;
    if (pos == text.size()) {
      return out;
    }
  }
  while (filled < 16) {
    // An IPv4 tail?
    const size_t next = text.find_first_of(".:", pos);
    if (next != std::string_view::npos && text[next] == '.') {
      if (filled > 12) {
        return std::nullopt;
      }
      auto v4 = ParseV4(text.substr(pos));
      if (!v4) {
        return std::nullopt;
      }
      std::copy(v4->begin(), v4->end(), out.begin() + filled);
      filled += 4;
      pos = text.size();
      break;
    }
    int value = 0;
    size_t digits = 0;
    while (pos < text.size() && digits < 5 && HexValue(text[pos]) >= 0) {
      value = value * 16 + HexValue(text[pos]);
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 4) {
      return std::nullopt;
    }
    out[filled] = static_cast<uint8_t>(value >> 8);
    out[filled + 1] = static_cast<uint8_t>(value);
    filled += 2;
    if (pos == text.size()) {
      break;
    }
    if (text[pos] != ':' || pos + 1 == text.size()) {
      return std::nullopt;
    }
    ++pos;
    if (text[pos] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;
      }
      ellipsis = filled;
      ++pos;
      if (pos == text.size()) {
        break;
      }
    }
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  if (filled < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    const int shift = 16 - filled;
    for (int i = filled - 1; i >= ellipsis; --i) {
      out[i + shift] = out[i];
    }
    for (int i = ellipsis; i < ellipsis + shift; ++i) {
      out[i] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) {
      return std::nullopt;
    }
    ip.bytes_[10] = 0xff;
    ip.bytes_[11] = 0xff;
    std::copy(v4->begin(), v4->end(), ip.bytes_.begin() + 12);
    return ip;
  }
  auto v6 = ParseV6(text);
  if (!v6) {
    return std::nullopt;
  }
  ip.bytes_ = *v6;
  return ip;
}

bool IP::IsV4() const {
  return std::all_of(bytes_.begin(), bytes_.begin() + 10, [](uint8_t b) { return b == 0; }) && bytes_[10] == 0xff &&
         bytes_[11] == 0xff;
}

std::string IP::String() const {
  if (IsV4()) {
    return stdx::gofmt::Sprintf("%d.%d.%d.%d", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && bytes_[2 * j] == 0 && bytes_[2 * j + 1] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += stdx::gofmt::Sprintf("%x", (bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  }
  return out;
}

namespace internal {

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

Error InvalidPair(const Pair& pair) { return Error::New(stdx::gofmt::Sprintf("ARGS: invalid pair %q", pair.text)); }

bool IgnoresUnknown(const std::vector<Pair>& pairs) {
  bool ignore = false;
  for (const Pair& pair : pairs) {
    if (pair.valid && pair.key == kIgnoreUnknownKey) {
      ignore = ParseArgBool(pair.value).value_or(false);
    }
  }
  return ignore;
}

Result<void> SetValue(const Pair& pair, std::string& member) {
  member = std::string(pair.value);
  return Ok();
}

Result<void> SetValue(const Pair& pair, bool& member) {
  auto value = ParseArgBool(pair.value);
  if (!value) {
    return Error::New(stdx::gofmt::Sprintf("ARGS: error parsing value of pair %q: boolean unmarshal error: invalid input %s",
                                           pair.text, pair.value));
  }
  member = *value;
  return Ok();
}

Result<void> SetValue(const Pair& pair, std::optional<IP>& member) {
  if (pair.value.empty()) {
    member.reset();
    return Ok();
  }
  auto ip = IP::Parse(pair.value);
  if (!ip) {
    return Error::New(
        stdx::gofmt::Sprintf("ARGS: error parsing value of pair %q: invalid IP address: %s", pair.text, pair.value));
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
    list += stdx::gofmt::Quote(pairs[i]);
  }
  list += ']';
  return Error::New("ARGS: unknown args " + list);
}

}  // namespace internal

Result<void> AddIgnoreUnknownArgs(os::Env& env) {
  const std::string old = env.Get("CNI_ARGS");
  const std::string ignore = std::string(kIgnoreUnknownKey) + "=1";
  return env.Set("CNI_ARGS", old.empty() ? ignore : ignore + ";" + old);
}

}  // namespace nerova::platform::cni::args
