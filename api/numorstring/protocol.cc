/*
 * Gives Protocol its behaviour: number value, text and JSON in both directions pass its three
 * fields to the shared number-or-string helpers. What is particular to protocols is decided here,
 * namely which values carry ports and how a name is lower-cased for v1.
 */
#include "api/numorstring/protocol.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

constexpr auto kProtocolModelName = internal::MakeModelName("Protocol");

// The names whose protocols carry ports; only these exact spellings count.
constexpr std::array<std::string_view, 6> kPortProtocolNames = {"TCP", "UDP", "SCTP", "tcp", "udp", "sctp"};

}  // namespace

Result<uint8_t> Protocol::NumValue() const { return internal::NumValueOf(*this); }

std::string Protocol::String() const { return internal::Text(type, numVal, strVal); }

bool Protocol::SupportsPorts() const {
  // The numeric reading comes first, so the name "017" counts as 17 and gives true, while the
  // number 1 gives false without reaching the names. "256" has no 8-bit value, falls through to
  // the list and matches nothing there.
  if (Result<uint8_t> n = NumValue()) {
    return *n == 6 || *n == 17 || *n == 132;
  }
  for (std::string_view name : kPortProtocolNames) {
    if (strVal == name) {
      return true;
    }
  }
  return false;
}

Protocol Protocol::ToV1() const {
  if (type == NumOrStringType::kNum) {
    return *this;
  }
  // Rebuilding through FromName resets numVal: {kString, 9, "UDPLite"} becomes {kString, 0,
  // "udplite"}.
  return FromName(stdx::gofmt::ToLower(strVal));
}

std::vector<std::string> Protocol::OpenAPISchemaType() { return {std::string(internal::kSchemaType)}; }

std::string_view Protocol::OpenAPISchemaFormat() { return internal::kSchemaFormat; }

std::string_view Protocol::OpenAPIModelName() { return internal::ModelNameView(kProtocolModelName); }

void JsonEncode(stdx::json::Writer& w, const Protocol& value) {
  internal::EncodeNumOrString(w, value.type, value.numVal, value.strVal);
}

Result<void> JsonDecode(const stdx::json::Value& node, Protocol& value) {
  return internal::DecodeNumOrString(node, value.type, value.numVal, value.strVal);
}

void FormatGo(stdx::gofmt::Printer& p, const Protocol& value) { p.String(value.String()); }

}  // namespace nerova::api::numorstring
