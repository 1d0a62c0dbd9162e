#pragma once
// lib/backend/k8s/resources/list_watch_testing.h: what the paged-list and watcher tests share:
// the pools' resource on the test API server and a content no log line may show. Test code
// only.

#include "tests/support/k8s_apiserver/api_server.h"

#include <string_view>

namespace nerova::backend::k8s::resources::listwatchtesting {

inline const tests::k8s_apiserver::ResourceId kPools{"crd.nerova.dev", "v1", "ippools"};
// Stands for content no log line may show.
inline constexpr std::string_view kMarker = "do-not-log-this-annotation";

}  // namespace nerova::backend::k8s::resources::listwatchtesting
