#pragma once
// lib/namespace/namespace.h: which resource kinds live in a namespace.
//
//   IsNamespaced("WorkloadEndpoint")   // true
//   IsNamespaced("workloadendpoint")   // false: kind names match exactly

#include <string_view>

namespace nerova::namespace_ {

/// True for exactly the nine namespaced kind names (case-sensitive); every other kind is
/// cluster-wide.
bool IsNamespaced(std::string_view kind);

}  // namespace nerova::namespace_
