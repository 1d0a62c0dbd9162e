#pragma once
// lib/backend/syncersv1/updateprocessors/updateprocessors.h: the two generic processors that
// turn v3 resource pairs into the v1 pairs the agent and the template daemon read.
//
//   ConvertV3KeyToV1Key   (name, namespace, kind) to a v1 key
//   ConvertV3ToV1Value    a v3 value to a v1 value; an empty Value filters the resource out
//   ConvertV2ToV1         a whole v3 pair to a v1 pair
//   NewSimpleUpdateProcessor                   one v3 pair in, one v1 pair out; stateless
//   NewConflictResolvingCacheUpdateProcessor   several resources may convert to one v1 key;
//                                              only the primary (first by name) is forwarded
//
//   auto processor = NewSimpleUpdateProcessor("IPPool", poolKey, poolValue);
//   api::ProcessResult r = processor->Process(pair);   // r.pairs applied first, then r.error
//
// A value that fails to convert, or is filtered out, becomes a deletion of its v1 key, so a
// resource that turns invalid leaves the consumer rather than keeping a stale value.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"

#include <functional>
#include <string>
#include <string_view>

namespace nerova::backend::syncersv1::updateprocessors {

using ConvertV3KeyToV1Key =
    std::function<Result<model::Key>(std::string_view name, std::string_view namespaceName, std::string_view kind)>;
using ConvertV3ToV1Value = std::function<Result<model::Value>(const model::Value& value)>;
using ConvertV2ToV1 = std::function<Result<model::KVPair>(const model::KVPair& kv)>;

api::SyncerUpdateProcessorPtr NewSimpleUpdateProcessor(std::string v3Kind, ConvertV3KeyToV1Key keyConverter,
                                                       ConvertV3ToV1Value valueConverter);

api::SyncerUpdateProcessorPtr NewConflictResolvingCacheUpdateProcessor(std::string v3Kind, ConvertV2ToV1 converter);

}  // namespace nerova::backend::syncersv1::updateprocessors
