// api/tovak_configuration.cc: route-table range arithmetic of the agent configuration kind.

#include "api/tovak_configuration.h"
#include "lib/std/json/json.h"

#include <cstdint>

namespace nerova::api {

int64_t NumDesignatedTables(const RouteTableRanges& ranges) {
  // A stored resource may hold any 64-bit bounds, so the arithmetic is done modulo 2^64 (the
  // wrap-around of the agent's integers) rather than as signed sums that could overflow.
  uint64_t total = 0;
  for (const RouteTableIDRange& range : ranges) {
    total += static_cast<uint64_t>(range.max) - static_cast<uint64_t>(range.min) + 1;
  }
  return static_cast<int64_t>(total);
}

}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::ProtoPort);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HealthTimeoutOverride);
NEROVA_JSON_CODEC_DEFINE(nerova::api::RouteTableRange);
NEROVA_JSON_CODEC_DEFINE(nerova::api::RouteTableIDRange);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BPFConntrackTimeouts);
NEROVA_JSON_CODEC_DEFINE(nerova::api::TovakConfigurationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::TovakConfiguration);
NEROVA_JSON_CODEC_DEFINE(nerova::api::TovakConfigurationList);
