/*
 * Answers the questions that the rule check tables ask about protocols, IP versions and lists, and
 * compiles the JSON codecs of the rule records. Protocol questions try the numeric form first and
 * fall back to the exact name only when there is no number, so the name "6" counts as TCP just as
 * the number 6 does.
 */
#include "api/rule.h"
#include "lib/std/json/json.h"

#include <array>

namespace nerova::api::internal {

bool ProtocolIs(const numorstring::Protocol& protocol, std::string_view name, int number) {
  if (Result<uint8_t> n = protocol.NumValue()) {
    return *n == number;
  }
  return protocol.strVal == name;
}

bool IsSchemaProtocol(const numorstring::Protocol& protocol) {
  if (Result<uint8_t> n = protocol.NumValue()) {
    // The uint8_t already caps the value at 255, so only 0 is left to refuse.
    return *n >= 1;
  }
  constexpr std::array<std::string_view, 6> kNames = {"TCP", "UDP", "ICMP", "ICMPv6", "SCTP", "UDPLite"};
  for (std::string_view name : kNames) {
    if (protocol.strVal == name) {
      return true;
    }
  }
  return false;
}

bool IcmpVersionAgrees(const std::optional<numorstring::Protocol>& protocol, const std::optional<int>& ipVersion,
                       std::string_view name, int number, int version) {
  // Only a set version that conflicts fails: protocol 58 with ipVersion 4 gives false for ICMPv6
  // and true for ICMP.
  if (!protocol || !ipVersion || !ProtocolIs(*protocol, name, number)) {
    return true;
  }
  return *ipVersion == version;
}

bool Empty(const std::optional<std::vector<std::string>>& list) { return !list || list->empty(); }
bool Empty(const std::optional<std::vector<numorstring::Port>>& list) { return !list || list->empty(); }

}  // namespace nerova::api::internal

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::ICMPFields);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HTTPPath);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HTTPMatch);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ServiceMatch);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ServiceAccountMatch);
NEROVA_JSON_CODEC_DEFINE(nerova::api::EntityRule);
NEROVA_JSON_CODEC_DEFINE(nerova::api::RuleMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::api::Rule);
