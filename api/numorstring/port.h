#pragma once
// api/numorstring/port.h: a layer-4 port: one number, a range of numbers or a port name.
//
//   Port             {minPort, maxPort, portName}: a single port (minPort == maxPort), a range
//                    (minPort < maxPort) or a named port (portName set, both numbers 0)
//   PortFromString   "80", "8080:8090" or "metrics"; a reversed range is an error
//   PortFromRange    two numbers, the first not above the second
//   NamedPort        a name of 1 to 128 characters from [a-zA-Z0-9_.-]
//
//   NEROVA_TRY(Port port, PortFromString("8080:8090"));
//   port.String();           // "8080:8090"
//   json::Encode(Port::Single(80));   // 80
//
// JSON: a single port is a JSON number; a range is the JSON string "min:max"; a named port is
// the JSON string of its name. Reading takes an unsigned 16-bit JSON number (a single port) or
// a JSON string parsed as PortFromString does, except that a reversed range such as "20:10" is
// read as written, without error (resource validation rejects it). null leaves the value as it
// was; a failed read leaves it unchanged too.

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

/// A port, a port range or a named port. The resource validator's named-port rule applies to
/// portName; the parsers here never build a named port with non-zero numbers.
struct Port {
  uint16_t minPort = 0;
  uint16_t maxPort = 0;
  std::string portName;

  static constexpr std::string_view kJsonTypeName = "Port";

  /// The single port n.
  static Port Single(uint16_t n) { return {n, n, {}}; }

  /// portName when set; else minPort in decimal when both numbers are equal; else
  /// "minPort:maxPort" (for example "8080:8090").
  std::string String() const;

  // OpenAPI schema hooks of the resource definitions.
  /// {"string"}.
  static std::vector<std::string> OpenAPISchemaType();
  /// "int-or-string".
  static std::string_view OpenAPISchemaFormat();
  /// The number-or-string model-name prefix followed by ".Port".
  static std::string_view OpenAPIModelName();

  friend bool operator==(const Port&, const Port&) = default;
  /// The fields as the resource validator walks them (the JSON form is the hooks below).
  static constexpr auto ValidationFields() {
    namespace json = stdx::json;
    return json::Fields("Port", json::Field("minPort", &Port::minPort), json::Field("maxPort", &Port::maxPort),
                        json::Field("portName", &Port::portName, "omitempty,portName"));
  }
};

/// Parses text: digits only give a single port ("invalid port format (<text>)" above 65535);
/// two digit runs joined by a colon give a range ("invalid minimum port number in range
/// (<text>)" or "invalid maximum port number in range (<text>)" when a number is above 65535,
/// and PortFromRange's error when the first is above the second); any other text is handed to
/// NamedPort. Digits are ASCII 0 to 9 only, so "1:2:3" and "a:5" fail as names while "-1" and
/// "1.5" are valid names.
Result<Port> PortFromString(std::string_view text);

/// The range from minPort to maxPort (a single port when equal), or "minimum port number (<min>)
/// is greater than maximum port number (<max>) in port range".
Result<Port> PortFromRange(uint16_t minPort, uint16_t maxPort);

/// The named port name, when it is 1 to 128 characters from letters, digits, "_", "." and "-";
/// else "invalid name for named port (<name>)".
Result<Port> NamedPort(std::string_view name);

// JSON hooks (lib/std/json): see the file comment.
void JsonEncode(stdx::json::Writer& w, const Port& port);
Result<void> JsonDecode(const stdx::json::Value& node, Port& port);

// Go-style formatting hook (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const Port& port);

}  // namespace nerova::api::numorstring
