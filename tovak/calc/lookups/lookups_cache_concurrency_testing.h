#pragma once
// tovak/calc/lookups/lookups_cache_concurrency_testing.h: fixtures of the lookups caches' concurrency
// test: the addresses, keys and values of its endpoints, and rules by action.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"

#include <string>

namespace nerova::tovak::calc::lookupsconcurrencytesting {

/// The address of endpoint i, "10.2.0.<i>".
std::string Addr(int i);
/// The key of endpoint i on host "node-b".
backend::model::WorkloadEndpointKey Wep(int i);
/// Endpoint i of generation gen. Its label "gen" names the generation written; "ip" its
/// address, so a reader can tell a record belongs to the address it asked about.
backend::model::WorkloadEndpoint Value(int i, int gen);
/// A rule with action.
backend::model::Rule Rule(std::string action);

}  // namespace nerova::tovak::calc::lookupsconcurrencytesting
