// platform/k8s/meta/status.cc: the API status error.

#include "platform/k8s/meta/status.h"

namespace nerova::platform::k8s::meta {

// The API client's error text is the server's message, unchanged.
std::string APIStatusError::Message() const { return status_.message; }

}  // namespace nerova::platform::k8s::meta
