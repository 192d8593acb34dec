#pragma once

#include "server/Http.h"

namespace vek::history {

// What each box should be, through the API: profiles, assignments (made by a manager), a box's
// assignment (read by the station that has the box in hand) and the drift.
void addDesiredStateRoutes(Router& router, bool open);

}  // namespace vek::history
