#pragma once
// bench/lookups_cache_workload.h: the cluster the lookups cache benchmark loads, one update (or
// policy) at a time, so that the figures count only what the caches keep.
//
//   for (int i = 0; i < kEndpoints; ++i) remote.OnUpdate(EndpointPut(i));

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"

#include <string>

namespace nerova::bench::lookups {

constexpr int kEndpoints = 100000;
constexpr int kSets = 20000;
constexpr int kCIDRsPerSet = 10;
constexpr int kNamespaces = 500;
constexpr int kServices = 5000;

/// The address of endpoint i: IPv4 for 7 in 10 of them, else IPv6.
std::string EndpointAddr(int i);
/// Workload endpoint i (on node-(i % 100), in namespace ns(i % kNamespaces)) with its address.
backend::api::Update EndpointPut(int i);
/// Network set s with its kCIDRsPerSet networks of /24 to /28.
backend::api::Update NetworkSetPut(int s);
/// Kubernetes service i with a cluster IP and an HTTP port.
backend::api::Update ServicePut(int i);
/// Node n with its BGP address.
backend::api::Update NodePut(int n);
/// Global policy p, of three allow rules.
backend::model::PolicyKey PolicyKeyOf(int p);
backend::model::Policy PolicyOf(int p);

}  // namespace nerova::bench::lookups
