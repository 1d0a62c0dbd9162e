// tovak/calc/active_rules_calculator_index.cc: the active rules calculator's label index over
// selector IDs and endpoint keys, compiled here once for every file that uses the calculator.

#include "tovak/calc/active_rules_calculator.h"

template class nerova::tovak::labelindex::InheritIndex<nerova::tovak::calc::SelectorID,
                                                       nerova::tovak::calc::EndpointKey>;
