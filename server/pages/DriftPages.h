#pragma once

#include <QString>

#include "history/HistoryStore.h"
#include "server/Http.h"

namespace vek::history {

// The drift page (the assigned boxes not yet where they should be, a manager's form to assign)
// and what the overview and a box's page show of it.
void addDriftPages(Router& router, bool open);
// The overview's cards: boxes assigned, pending, changed from outside.
QString driftCards(HistoryStore& store);
// A box's assignment on its page: where it should be, what differs and the lines that bring it
// there over the tracker's link; empty for a box with no assignment.
QString boxAssignmentSection(HistoryStore& store, const QString& identifier);

}  // namespace vek::history
