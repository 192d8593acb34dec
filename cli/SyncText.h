#pragma once

#include <string>

#include "journal/JournalSync.h"

namespace vek {

// The sync as a station shows it while it runs: "histórico em dia", or what waits and why.
std::string syncLine(const journal::SyncState& state);
// The sync at the end of a run: "histórico em dia" only when the history confirmed every line;
// otherwise how many are left and how they go.
std::string syncEnding(const journal::SyncState& state, const std::string& journalFile);

}  // namespace vek
