/*
 * Builds the lookups cache where its full type is known; callers hold it through a forward
 * declaration.
 */
#include "bench/calc_graph_bench_counter.h"

#include "tovak/calc/lookups/lookups_cache.h"

namespace nerova::bench::calcgraph {

std::shared_ptr<tovak::calc::LookupsCache> NewCaches() { return tovak::calc::NewLookupsCache(); }

}  // namespace nerova::bench::calcgraph
