#include "lib/backend/model/decode.h"

#include "platform/log/log.h"

namespace nerova::backend::model::internal {

void LogUnmarshalFailure(const std::string& key, std::string_view bytes, std::string_view typeName,
                         const std::string& fields) {
  // The record is rendered already (type name and fields), so it goes in as text: "%#v" of a
  // text would quote it.
  platform::log::Warnf("Failed to unmarshal %v %#v into value %s", key, std::string(bytes),
                       std::string(typeName) + fields);
}

}  // namespace nerova::backend::model::internal
