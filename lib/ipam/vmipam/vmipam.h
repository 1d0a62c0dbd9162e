#pragma once
// lib/ipam/vmipam/vmipam.h: the IPAM handle under which a KubeVirt virtual machine's addresses
// are recorded, shared by every launcher pod of the machine's instance.
//
//   CreateVMHandleID("k8s-pod-network", "ns1", "vm-a")   // "k8s-pod-network.vmi.ns1.vm-a"
//
// The part after ".vmi." is the instance's namespace, ".", and its name; when the whole ID
// would be longer than kMaxVMHandleIDLength bytes that part is its SHA-256 digest in 64
// lower-case hexadecimal digits instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace nerova::ipam::vmipam {

/// The network name used when the configuration gives none.
inline constexpr std::string_view kDefaultNetworkName = "k8s-pod-network";
/// The longest VM handle ID kept in its plain form.
inline constexpr size_t kMaxVMHandleIDLength = 128;

/// "<network>.vmi.<namespace>.<name>", hashed past kMaxVMHandleIDLength (see above).
std::string CreateVMHandleID(std::string_view networkName, std::string_view vmiNamespace, std::string_view vmiName);

}  // namespace nerova::ipam::vmipam
