#pragma once
// lib/backend/k8s/conversion/uid_testing.h: the Kubernetes UID the conversion tests use and
// the UID it converts to. Test code only.

#include <string_view>

namespace nerova::backend::k8s::conversion::uidtesting {

inline constexpr std::string_view kUID = "01020304-0506-4708-890a-0b0c0d0e0f10";
inline constexpr std::string_view kConvertedUID = "8040c020-a060-4710-8950-d030b070f008";

}  // namespace nerova::backend::k8s::conversion::uidtesting
