#pragma once

#include "server/Http.h"

namespace vek::history {

// The production view: each station's yields, cycle times, ports and first failures.
void addProductionPages(Router& router, bool open);

}  // namespace vek::history
