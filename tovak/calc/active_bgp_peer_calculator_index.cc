// tovak/calc/active_bgp_peer_calculator_index.cc: the BGP peer calculator's label index over
// peer names and endpoint keys, compiled here apart from the calculator.

#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/labelindex/inherit_index.h"

#include <string>

template class nerova::tovak::labelindex::InheritIndex<std::string, nerova::tovak::calc::EndpointKey>;
