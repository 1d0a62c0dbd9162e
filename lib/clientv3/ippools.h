#pragma once
// lib/clientv3/ippools.h: the rules of the IP pool client that other code and the tests reach
// without a datastore.
//
//   SelectAllocatablePools   the pools of one IP version that addresses may be taken from
//   IsCandidate              whether a pool may be selected at all
//   CIDRChangeOK             whether an update may write a pool's CIDR as newCIDR
//   ConvertIpPoolFromStorage the defaults every pool read through the client gets
//
//   auto usable = clientv3::SelectAllocatablePools(list.items, 4);
//
// A pool is "marked allocatable" when its first "Allocatable" condition is "True", "marked not
// allocatable" when any of them is "False" (api::IPPoolMarkedAllocatable and
// IPPoolMarkedNotAllocatable), and "being deleted" when its deletion time is set and not zero.

#include "api/ippool.h"

#include <string_view>
#include <vector>

namespace nerova::clientv3 {

/// Neither being deleted, nor disabled, nor marked not allocatable.
bool IsCandidate(const api::IPPool& pool);

/// Copies of the candidates of ipVersion, in input order, less those not marked allocatable
/// whose network overlaps that of an enabled pool of the version that is marked allocatable or
/// being deleted. Pools whose CIDR does not parse are passed over with a warning.
std::vector<api::IPPool> SelectAllocatablePools(const std::vector<api::IPPool>& pools, int ipVersion);

/// Equal texts; otherwise both must parse to the same masked network and mask, and newCIDR
/// must be the canonical text of that network: a CIDR may be respelled, never moved or resized.
bool CIDRChangeOK(std::string_view oldCIDR, std::string_view newCIDR);

/// The read defaults (api::SetIPPoolDefaults) on the pool's `spec`.
void ConvertIpPoolFromStorage(api::IPPool& pool);

}  // namespace nerova::clientv3
