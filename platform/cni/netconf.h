#pragma once
// platform/cni/netconf.h: the network configuration fields every CNI plugin reads.
//
//   IPAM             the "ipam" object: its "type", and the whole object for the IPAM plugin
//   PrevResultJson   the raw "prevResult" object (refused when it is not an object)
//   NetConf          cniVersion, name, type, capabilities, ipam, dns, runtimeConfig, prevResult
//   ParseNetConf     NetConf from the standard-input bytes
//   ParsePrevResult  the prevResult as a result of the configuration's version
//
//   DecodeConfig     a plugin's own configuration record, with Go's error texts
//
//   NEROVA_TRY(NetConf conf, ParseNetConf(args.stdinData));
//   NEROVA_TRY(std::optional<AnyResult> prev, ParsePrevResult(conf));
//
// A plugin with keys of its own describes its own record and puts
// stdx::json::Inline(&MyConf::netConf) first among its fields.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/json.h"
#include "lib/std/json/writer.h"
#include "platform/cni/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::cni {

/// The "ipam" object. type is its "type" member; raw is the whole object as given ("" when
/// the key is absent or null), for IPAM plugins that read further members.
struct IPAM {
  std::string type{};
  stdx::json::RawJson raw{};

  bool operator==(const IPAM&) const = default;
};
/// Reads an object (or null); anything else is a type error of the "ipam" field.
Result<void> JsonDecode(const stdx::json::Value& node, IPAM& value);
/// Writes raw when present, else {"type":..} ("type" left out when empty).
void JsonEncode(stdx::json::Writer& w, const IPAM& value);

/// The raw "prevResult" object. An object or null is accepted; anything else is a type error.
struct PrevResultJson {
  stdx::json::RawJson raw{};

  bool operator==(const PrevResultJson&) const = default;
};
Result<void> JsonDecode(const stdx::json::Value& node, PrevResultJson& value);
void JsonEncode(stdx::json::Writer& w, const PrevResultJson& value);
bool JsonIsEmpty(const PrevResultJson& value);

/// The base network configuration. Keys are matched without regard to case, unknown keys
/// are ignored; a member of the wrong JSON type is an error naming it.
struct NetConf {
  std::string cniVersion{};
  std::string name{};
  std::string type{};
  std::optional<std::map<std::string, bool>> capabilities{};
  IPAM ipam{};
  DNS dns{};
  stdx::json::RawJson runtimeConfig{};
  PrevResultJson prevResult{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetConf", json::Field("cniVersion", &NetConf::cniVersion, json::kOmitEmpty),
                        json::Field("name", &NetConf::name, json::kOmitEmpty),
                        json::Field("type", &NetConf::type, json::kOmitEmpty),
                        json::Field("capabilities", &NetConf::capabilities, json::kOmitEmpty),
                        json::Field("ipam", &NetConf::ipam, json::kOmitEmpty), json::Field("dns", &NetConf::dns),
                        json::Field("runtimeConfig", &NetConf::runtimeConfig, json::kOmitEmpty),
                        json::Field("prevResult", &NetConf::prevResult, json::kOmitEmpty));
  }
  bool operator==(const NetConf&) const = default;
};

/// The JSON syntax check of DecodeConfig: Go's text for the first fault of bytes.
Result<void> CheckConfigSyntax(std::string_view bytes);

/// A configuration record T (NetConf, or a plugin's own record inlining it) from bytes. The
/// errors are the texts a Go plugin's decoder gives: Go's syntax messages ("unexpected end of
/// JSON input"), or the member of the wrong type ("json: cannot unmarshal number into Go
/// struct field NetConf.name of type string").
template <class T>
Result<T> DecodeConfig(std::string_view bytes) {
  NEROVA_CHECK(CheckConfigSyntax(bytes));
  return stdx::json::Decode<T>(bytes);
}

/// DecodeConfig<NetConf>.
Result<NetConf> ParseNetConf(std::string_view bytes);

/// The prevResult decoded at the configuration's cniVersion (a prevResult without its own
/// cniVersion takes the configuration's); nothing when there is none. Errors name prevResult.
Result<std::optional<AnyResult>> ParsePrevResult(const NetConf& conf);

}  // namespace nerova::platform::cni
