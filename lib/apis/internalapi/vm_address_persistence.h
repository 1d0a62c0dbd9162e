#pragma once
// lib/apis/internalapi/vm_address_persistence.h: whether KubeVirt virtual machines keep their
// addresses when their pods are recreated or migrated.
//
//   VMAddressPersistence                 "Enabled" or "Disabled", held as text
//   VMAddressPersistenceEnabled(value)   how readers interpret a value, unset included
//
//   std::optional<VMAddressPersistence> unset;
//   VMAddressPersistenceEnabled(unset);                                    // true
//   VMAddressPersistenceEnabled(VMAddressPersistence(kVMAddressPersistenceDisabled));  // false

#include <optional>
#include <string>
#include <string_view>

namespace nerova::apis::internalapi {

/// Whether virtual machines keep their addresses. Held as text so that a value outside the two
/// reaches validation and readers as written.
using VMAddressPersistence = std::string;
/// Virtual machines keep their addresses across pod recreation and migration.
inline constexpr std::string_view kVMAddressPersistenceEnabled = "Enabled";
/// Virtual machines get new addresses with each new pod.
inline constexpr std::string_view kVMAddressPersistenceDisabled = "Disabled";

/// True unless value is exactly "Disabled": an unset value and any other text act as
/// "Enabled". Takes a text or an optional text (std::optional<VMAddressPersistence>).
inline bool VMAddressPersistenceEnabled(std::optional<std::string_view> value) {
  return value != kVMAddressPersistenceDisabled;
}

}  // namespace nerova::apis::internalapi
