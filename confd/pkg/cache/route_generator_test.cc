#include "confd/pkg/cache/route_generator.h"
