#include "lib/backend/model/decode.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/error.h"
#include "platform/log/log.h"

namespace nerova::backend::model::internal {

void LogUnmarshalFailure(const std::string& key, std::string_view bytes, std::string_view typeName,
                         const std::string& fields) {
  // The record is rendered already (type name and fields), so it goes in as text; the
  // stored bytes are quoted as "%#v" quotes a text. Both are cut: a stored value can be
  // megabytes long.
  const std::string record = std::string(typeName) + fields;
  platform::log::Warnf("Failed to unmarshal %v %q into value %s", stdx::gofmt::ExcerptOf{key},
                       stdx::gofmt::ExcerptOf{bytes}, stdx::gofmt::ExcerptOf{record});
}

Error OverBudgetNamed(const std::string& key, Error err) {
  const auto* limit = stdx::errors::As<stdx::json::LimitError>(err);
  if (limit == nullptr || limit->GetBound() != stdx::json::LimitError::Bound::kDecodedBytes) {
    return err;
  }
  return Error::Wrap(std::move(err), "decoding the value of " + key);
}

}  // namespace nerova::backend::model::internal
