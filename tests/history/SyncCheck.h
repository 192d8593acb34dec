#pragma once

#include <QString>

// Whether the station's record of its sync says the history holds its journal to the last line.
bool wholeJournalConfirmed(const QString& journal);
