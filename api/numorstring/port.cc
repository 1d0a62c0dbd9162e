#include "api/numorstring/port.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/reader.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

constexpr auto kPortModelName = internal::MakeModelName("Port");
constexpr size_t kMaxPortNameLength = 128;

// The three port texts, matched by hand; they stand for the patterns "^\d+$",
// "^(\d+):(\d+)$" and "^[a-zA-Z0-9_.-]{1,128}$" with \d the ASCII digits. They hold no state,
// so nothing needs building before use.

bool IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return absl::ascii_isdigit(c); });
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || absl::ascii_isdigit(c) || c == '_' || c == '.' || c == '-';
}

bool IsPortName(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPortNameLength && std::all_of(text.begin(), text.end(), IsNameChar);
}

struct RangeText {
  std::string_view min;
  std::string_view max;
};

// The two digit runs of "min:max", or nothing when text has another shape.
std::optional<RangeText> SplitRange(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const RangeText range{text.substr(0, colon), text.substr(colon + 1)};
  if (!IsAllDigits(range.min) || !IsAllDigits(range.max)) {
    return std::nullopt;
  }
  return range;
}

std::optional<uint16_t> ParsePortNumber(std::string_view digits) {
  Result<uint64_t> n = stdx::gofmt::ParseUint(digits, 10, 16);
  if (!n) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(*n);
}

// A single port, a range as written (a reversed one included) or a named port.
Result<Port> ParsePort(std::string_view text) {
  if (IsAllDigits(text)) {
    const std::optional<uint16_t> n = ParsePortNumber(text);
    if (!n) {
      return stdx::gofmt::Errorf("invalid port format (%s)", stdx::gofmt::ExcerptOf{text});
    }
    return Port::Single(*n);
  }
  if (const std::optional<RangeText> range = SplitRange(text)) {
    const std::optional<uint16_t> min = ParsePortNumber(range->min);
    if (!min) {
      return stdx::gofmt::Errorf("invalid minimum port number in range (%s)", stdx::gofmt::ExcerptOf{text});
    }
    const std::optional<uint16_t> max = ParsePortNumber(range->max);
    if (!max) {
      return stdx::gofmt::Errorf("invalid maximum port number in range (%s)", stdx::gofmt::ExcerptOf{text});
    }
    return Port{*min, *max, {}};
  }
  return NamedPort(text);
}

}  // namespace

std::string Port::String() const {
  if (!portName.empty()) {
    return portName;
  }
  if (minPort == maxPort) {
    return std::to_string(minPort);
  }
  return std::to_string(minPort) + ":" + std::to_string(maxPort);
}

std::vector<std::string> Port::OpenAPISchemaType() { return {std::string(internal::kSchemaType)}; }

std::string_view Port::OpenAPISchemaFormat() { return internal::kSchemaFormat; }

std::string_view Port::OpenAPIModelName() { return internal::ModelNameView(kPortModelName); }

Result<Port> PortFromString(std::string_view text) {
  NEROVA_TRY(Port port, ParsePort(text));
  if (port.maxPort < port.minPort) {
    return PortFromRange(port.minPort, port.maxPort);
  }
  return port;
}

Result<Port> PortFromRange(uint16_t minPort, uint16_t maxPort) {
  if (minPort > maxPort) {
    return stdx::gofmt::Errorf("minimum port number (%d) is greater than maximum port number (%d) in port range",
                               minPort, maxPort);
  }
  return Port{minPort, maxPort, {}};
}

Result<Port> NamedPort(std::string_view name) {
  if (!IsPortName(name)) {
    return stdx::gofmt::Errorf("invalid name for named port (%s)", stdx::gofmt::ExcerptOf{name});
  }
  return Port{0, 0, std::string(name)};
}

void JsonEncode(stdx::json::Writer& w, const Port& port) {
  if (port.portName.empty() && port.minPort == port.maxPort) {
    w.Uint(port.minPort);
    return;
  }
  w.String(port.String());
}

Result<void> JsonDecode(const stdx::json::Value& node, Port& port) {
  if (node.IsNull()) {
    return Ok();  // a null field keeps its value, as null does for every other field
  }
  if (node.GetKind() == stdx::json::Kind::kString) {
    // No range-order check here: a reversed range is read as written.
    NEROVA_TRY(port, ParsePort(node.AsString()));
    return Ok();
  }
  uint16_t n = 0;
  NEROVA_CHECK(stdx::json::DecodeValue(node, n));
  port = Port::Single(n);
  return Ok();
}

void FormatGo(stdx::gofmt::Printer& p, const Port& port) { p.String(port.String()); }

}  // namespace nerova::api::numorstring
