/*
 * Builds the Portuguese status text for the journal's sync with the history server: syncLine for
 * while a station runs, syncEnding for the close of a run.
 */
#include "cli/SyncText.h"

namespace vek {

std::string syncLine(const journal::SyncState& state) {
    std::string shown = state.backlog == 0 ? "histórico em dia"
                                           : "histórico: " + std::to_string(state.backlog) +
                                                 " visita(s) por enviar";
    if (!state.problemText.isEmpty())
        shown += " (" + state.problemText.toStdString() + ")";
    if (state.refused > 0)
        shown += "; " + std::to_string(state.refused) + " recusada(s), no arquivo .refused";
    return shown;
}

std::string syncEnding(const journal::SyncState& state, const std::string& journalFile) {
    if (state.backlog == 0)
        return syncLine(state);
    // With 3 left and journal d.jsonl the ending adds "; vão na próxima execução ou com 'vekctl
    // sync d.jsonl'".
    return syncLine(state) + "; vão na próxima execução ou com 'vekctl sync " + journalFile + "'";
}

}  // namespace vek
