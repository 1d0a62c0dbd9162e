/*
 * Builds the handle from two pieces, a network prefix kept readable in both forms and an instance
 * part that gives way to a digest.
 */
#include "lib/ipam/vmipam/vmipam.h"

#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"

namespace nerova::ipam::vmipam {

std::string CreateVMHandleID(std::string_view networkName, std::string_view vmiNamespace, std::string_view vmiName) {
  std::string prefix(networkName.empty() ? kDefaultNetworkName : networkName);
  prefix += ".vmi.";
  std::string instance(vmiNamespace);
  instance += '.';
  instance += vmiName;
  // A total of exactly 128 bytes stays plain.
  if (prefix.size() + instance.size() <= kMaxVMHandleIDLength) {
    return prefix + instance;
  }
  return prefix + stdx::hash::HexEncode(stdx::hash::Sha256(instance));
}

}  // namespace nerova::ipam::vmipam
