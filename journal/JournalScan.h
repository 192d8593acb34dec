#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>
#include <vector>

#include "history/JournalLine.h"

namespace vek::journal {

// One whole line of a journal file, as the station's sync sees it.
struct ScannedLine {
    qint64 offset = 0, length = 0;  // where its bytes lie, without the line end
    bool legacy = false;            // written before the chain: no journal or seq
    QUuid visit;
    QString journal, station;
    QByteArray hash;  // SHA-256 hex of its bytes
    qint64 seq = 0;
    // Why the station cannot send it (it is no line the history takes), empty when it can.
    history::LineRefusal refusal;
};

// The whole lines of bytes, which start at offset base in the file; consumed tells how many
// bytes they take with their line ends, so that a line still being written waits for its end.
std::vector<ScannedLine> scanJournal(QByteArrayView bytes, qint64 base, qint64& consumed);

// Whether bytes look like the log of set-aside lines (a reason, a tab, the line) rather than a
// journal: what a person means to send again with --resend-refused.
bool looksLikeSetAsideLog(QByteArrayView firstLine);

}  // namespace vek::journal
