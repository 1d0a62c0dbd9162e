/*
 * Decodes and encodes the ipam object and the previous result of a network configuration while
 * keeping their raw bytes, so members this code doesn't know survive a round trip. ParsePrevResult
 * later works on those stored bytes and gives them the configuration's version when they name
 * none.
 */
#include "platform/cni/netconf.h"

#include "lib/std/json/error.h"
#include "lib/std/json/go_syntax.h"

namespace nerova::platform::cni {

namespace json = stdx::json;

namespace {

// The "type" member of the ipam object.
struct IPAMType {
  std::string type;
  static constexpr auto JsonFields() { return json::Fields("IPAM", json::Field("type", &IPAMType::type)); }
};

struct VersionOnly {
  std::string cniVersion;
  static constexpr auto JsonFields() {
    return json::Fields("", json::Field("cniVersion", &VersionOnly::cniVersion));
  }
};

// The type is the Go name of what was wanted, for the error's text.
Error Mismatch(const json::Value& node, std::string type) {
  return Error::Make<json::TypeError>(std::string(node.Describe()), std::move(type), node.Offset(), "", "");
}

}  // namespace

// A null leaves value as it was, unlike the previous result below, which null clears.
Result<void> JsonDecode(const json::Value& node, IPAM& value) {
  if (node.IsNull()) {
    return Ok();
  }
  if (node.GetKind() != json::Kind::kObject) {
    return Mismatch(node, "types.IPAM");
  }
  // Decoding goes into a copy, so a failure leaves value unchanged.
  IPAMType type{value.type};
  NEROVA_CHECK(json::DecodeValue(node, type));
  value.type = std::move(type.type);
  value.raw.text = std::string(node.Raw());
  return Ok();
}

// The raw text wins over type: a type changed after decoding is not written while raw is still
// set.
void JsonEncode(json::Writer& w, const IPAM& value) {
  if (!value.raw.text.empty()) {
    w.Write(value.raw);
    return;
  }
  if (value.type.empty()) {
    w.Out() += "{}";
    return;
  }
  w.Out() += "{\"type\":";
  w.String(value.type);
  w.Out() += "}";
}

Result<void> JsonDecode(const json::Value& node, PrevResultJson& value) {
  if (node.IsNull()) {
    value.raw.text.clear();
    return Ok();
  }
  if (node.GetKind() != json::Kind::kObject) {
    return Mismatch(node, "map[string]interface {}");
  }
  value.raw.text = std::string(node.Raw());
  return Ok();
}

void JsonEncode(json::Writer& w, const PrevResultJson& value) {
  if (value.raw.text.empty()) {
    w.Null();
    return;
  }
  w.Write(value.raw);
}

// A decoded object is at least "{}", so empty text can only mean that there is no result.
bool JsonIsEmpty(const PrevResultJson& value) { return value.raw.text.empty(); }

Result<void> CheckConfigSyntax(std::string_view bytes) {
  if (auto fault = stdx::json::JsonSyntaxFault(bytes)) {
    return Error::New(std::move(*fault));
  }
  return Ok();
}

Result<NetConf> ParseNetConf(std::string_view bytes) { return DecodeConfig<NetConf>(bytes); }

Result<std::optional<AnyResult>> ParsePrevResult(const NetConf& conf) {
  const std::string& raw = conf.prevResult.raw.text;
  // Having no previous result is not an error.
  if (raw.empty()) {
    return std::optional<AnyResult>();
  }
  auto own = json::Decode<VersionOnly>(raw);
  if (!own) {
    return Error::Wrap(std::move(own).error(), "could not parse prevResult");
  }
  std::string bytes = raw;
  if (own->cniVersion.empty()) {
    // A result written before 1.0.0 may not carry its version: it is the configuration's.
    NEROVA_TRY(std::string version, json::Encode(conf.cniVersion));
    // raw is an object's bytes: '{' first, then blanks and '}' when it has no members.
    const bool noMembers = bytes[bytes.find_first_not_of(" \t\r\n", 1)] == '}';
    // Position 1 is just after the "{". With version 0.4.0, {"ips":[]} becomes
    // {"cniVersion":"0.4.0","ips":[]}, and {} becomes {"cniVersion":"0.4.0"}, where a comma would
    // break the JSON.
    bytes.insert(1, "\"cniVersion\":" + version + (noMembers ? "" : ","));
  }
  auto decoded = DecodeResult(conf.cniVersion, bytes);
  if (!decoded) {
    return Error::Wrap(std::move(decoded).error(), "could not parse prevResult");
  }
  return std::optional<AnyResult>(std::move(*decoded));
}

}  // namespace nerova::platform::cni
