#pragma once
// tovak/config/param.h: what every configuration parameter of the agent shares.
//
//   ParamValue     one parameter value with its type: a variant over every value type the
//                  parameter types yield, or no value at all
//   ServerPort     one DNS server: an address as written and a port
//   Metadata       a parameter's name, type name, default (text and value), zero value and flags
//   Param          the interface of every parameter type: metadata, Parse, SchemaDescription,
//                  SetDefault
//   ParamBase      the part of Param every type takes unchanged, holding the Metadata
//   ConfigFields   the fields of a configuration record, reached by parameter name
//
//   BoolParam p;
//   p.GetMetadata().name = "LogFilePath";
//   auto v = p.Parse("yes");              // ParamValue holding true
//   p.Parse("maybe").error().Message();   // failed to parse config parameter LogFilePath;
//                                         //   value "maybe": invalid boolean
//
// Parameter objects are filled by the table builder right after they are made and never change
// afterwards, so Parse and SchemaDescription may run on any thread at once; SetDefault writes
// only the record it is given.

#include "api/numorstring/dscp.h"
#include "api/numorstring/port.h"
#include "api/tovak_configuration.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "lib/std/regexp/regexp.h"
#include "tovak/idalloc/index_range.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nerova::tovak::config {

/// A duration parameter's value: a signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;
using Regexp = stdx::regexp::Regexp;

/// One DNS server of a server list.
struct ServerPort {
  std::string ip;  // the address as written in the entry, or a service's cluster IP
  uint16_t port = 0;

  friend bool operator==(const ServerPort&, const ServerPort&) = default;
};

using ParamValueVariant = std::variant<std::monostate,               // no value
                                       bool,                         // "bool"
                                       std::optional<bool>,          // "*bool"
                                       int64_t,                      // "int"
                                       int32_t,                      // "int32"
                                       double,                       // "float"
                                       Duration,                     // "seconds", "millis"
                                       std::string,                  // the text types, "file", "oneof", "region"
                                       Regexp,                       // "regexp"; null is the absent pattern
                                       std::vector<Regexp>,          // "iface-list-regexp"
                                       net::IP,                      // "ipv4", "ipv6": always the 16-byte form
                                       uint32_t,                     // "mark-bitmask"
                                       api::numorstring::DSCP,       // "dscp"
                                       std::vector<api::ProtoPort>,  // "port-list"
                                       api::numorstring::Port,       // "portrange"
                                       std::vector<api::numorstring::Port>,  // "portrange-list"
                                       std::vector<std::string>,             // "endpoint-list", "cidr-list", the slices
                                       std::vector<ServerPort>,              // "server-list"
                                       idalloc::IndexRange,                  // "route-table-range"
                                       std::vector<idalloc::IndexRange>,     // "route-table-ranges"
                                       std::map<std::string, std::string>,   // "keyvaluelist"
                                       std::map<std::string, Duration>>;     // "keydurationlist"

/// A parameter value together with its type, so that it can be stored into a field of that
/// type and compared with another value. == compares patterns by identity; std::get and
/// std::visit work as on the variant.
class ParamValue : public ParamValueVariant {
 public:
  using ParamValueVariant::ParamValueVariant;
  ParamValue() = default;

  const ParamValueVariant& AsVariant() const { return *this; }
  /// True for no value, the absent pattern and the absent optional bool.
  bool IsAbsent() const;
};

/// The value as Go's %v prints it: numbers in decimal, durations as "1m30s", patterns by their
/// source, lists as "[a b]", maps as "map[k:v]" with sorted keys, records as "{tcp 22 }";
/// "<nil>" for an absent value.
std::string FormatValue(const ParamValue& value);

/// The fields of a configuration record, found by their parameter names. The agent's
/// configuration record implements it through its table of fields.
class ConfigFields {
 public:
  virtual ~ConfigFields() = default;
  /// Stores value into the field whose name is name (exact spelling); a value with no value
  /// (std::monostate) stores the field's zero value. False when no field has that name or the
  /// value's type is not the field's.
  virtual bool SetField(std::string_view name, const ParamValue& value) = 0;
};

/// What every parameter knows of itself. The table builder fills it when it makes the
/// parameter; it never changes afterwards.
struct Metadata {
  std::string name;                // the canonical name: the configuration field's own spelling
  std::string type;                // the field's value type in words; informational only
  std::string defaultString;       // the tag's default text; empty when it has none
  ParamValue defaultValue;         // the default value
  ParamValue zeroValue;            // the zero value of the field's type
  bool nonZero = false;            // the value "none" is refused
  bool dieOnParseFailure = false;  // an unparsable value fails the whole resolution
  bool local = false;              // values from the datastore are ignored

  /// The error of a failed parse of raw: "failed to parse config parameter <name>; value
  /// <raw as %#v>: <message>", raw quoted with backslash escapes.
  Error ParseFailed(std::string_view raw, std::string_view message) const;
};

/// The interface of every parameter type.
class Param {
 public:
  virtual ~Param() = default;
  /// The parameter's own metadata, not a copy.
  virtual Metadata& GetMetadata() = 0;
  virtual const Metadata& GetMetadata() const = 0;
  /// raw read into the value type of the parameter's field, or an error (most made by
  /// ParseFailed). Never changes the parameter.
  virtual Result<ParamValue> Parse(std::string_view raw) const = 0;
  /// One line in words on the texts Parse accepts, inline code between back quotes.
  virtual std::string SchemaDescription() const = 0;
  /// Sets the field of config named by the metadata to the default value; a Panic when the
  /// record has no such field of that type (the table builder guarantees it has).
  virtual void SetDefault(ConfigFields& config) const = 0;
};
using ParamPtr = std::unique_ptr<Param>;

/// GetMetadata and SetDefault, which every parameter type takes unchanged.
class ParamBase : public Param {
 public:
  // Param
  Metadata& GetMetadata() override { return metadata_; }
  const Metadata& GetMetadata() const override { return metadata_; }
  void SetDefault(ConfigFields& config) const override;

 protected:
  Error ParseFailed(std::string_view raw, std::string_view message) const {
    return metadata_.ParseFailed(raw, message);
  }

  Metadata metadata_;
};

}  // namespace nerova::tovak::config
