// platform/k8s/meta/status.cc: the API status error.

#include "platform/k8s/meta/status.h"
#include "lib/std/json/json.h"

namespace nerova::platform::k8s::meta {

// The API client's error text is the server's message, unchanged.
std::string APIStatusError::Message() const { return status_.message; }

}  // namespace nerova::platform::k8s::meta

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::StatusCause);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::StatusDetails);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::Status);
