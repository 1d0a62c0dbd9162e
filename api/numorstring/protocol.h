#pragma once
// api/numorstring/protocol.h: the IP protocol of a rule or port, as a number or a name.
//
//   Protocol  the fields of Uint8OrString, with the protocol's text form, SupportsPorts and
//             the lower-case form the v1 model writes (ToV1)
//
//   Protocol tcp = Protocol::FromName("TCP");
//   tcp.SupportsPorts();         // true
//   tcp.ToV1().String();         // "tcp"
//   Protocol::FromNumber(17).String();   // "17"
//
// JSON as Uint8OrString (uint8_or_string.h): the JSON string "17" reads as the number 17 and
// is written back as the JSON number 17; "udp" stays a name and is written as a JSON string.

#include "api/numorstring/uint8_or_string.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::api::numorstring {

/// An IP protocol: a number (1 to 255 in resources) or a name such as "TCP", "UDP", "ICMP",
/// "ICMPv6", "SCTP" or "UDPLite". Which names a resource may carry is for resource validation.
struct Protocol {
  NumOrStringType type = NumOrStringType::kNum;
  uint8_t numVal = 0;
  std::string strVal;

  static constexpr std::string_view kJsonTypeName = "Protocol";

  /// The number form holding n.
  static Protocol FromNumber(uint8_t n) { return {NumOrStringType::kNum, n, {}}; }
  /// The string form holding name as given (no case change, no number parsing).
  static Protocol FromName(std::string name) { return {NumOrStringType::kString, 0, std::move(name)}; }

  /// As Uint8OrString::NumValue.
  Result<uint8_t> NumValue() const;
  /// strVal unchanged in the string form, numVal in decimal in the number form.
  std::string String() const;
  /// True for the numbers 6, 17 and 132 (also written as a name that is a decimal number), and
  /// for the names "TCP", "UDP", "SCTP", "tcp", "udp" and "sctp"; false for every other value,
  /// mixed-case names such as "Tcp" included.
  bool SupportsPorts() const;
  /// The protocol as the v1 model writes it: the number form unchanged, the string form with
  /// its name lower-cased as Go's strings.ToLower does (Unicode lower case; in a name that is
  /// not all ASCII, each invalid UTF-8 byte becomes U+FFFD) and numVal 0.
  Protocol ToV1() const;

  // OpenAPI schema hooks of the resource definitions.
  /// {"string"}.
  static std::vector<std::string> OpenAPISchemaType();
  /// "int-or-string".
  static std::string_view OpenAPISchemaFormat();
  /// The number-or-string model-name prefix followed by ".Protocol".
  static std::string_view OpenAPIModelName();

  friend bool operator==(const Protocol&, const Protocol&) = default;
};

// JSON hooks (lib/std/json): as for Uint8OrString.
void JsonEncode(stdx::json::Writer& w, const Protocol& value);
Result<void> JsonDecode(const stdx::json::Value& node, Protocol& value);

// Go-style formatting hook (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const Protocol& value);

}  // namespace nerova::api::numorstring
