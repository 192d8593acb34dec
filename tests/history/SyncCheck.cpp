/*
 * Tells whether the station's sync record confirms, for this journal's id, the seq of the file's
 * last line; false when the file cannot be opened or its last line does not parse.
 */
#include "SyncCheck.h"

#include <QFile>

#include "history/JournalLine.h"
#include "journal/SyncRecord.h"

bool wholeJournalConfirmed(const QString& journal) {
    QFile file(journal);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Trimmed first, so a trailing newline does not make the last element empty.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    const vek::history::ParsedLine last = vek::history::parseJournalLine(lines.last());
    if (!last.ok())
        return false;
    const vek::journal::SyncRecord record = vek::journal::readSyncRecord(journal.toStdString());
    const auto held = record.journals.find(last.line.chain.journal);
    return held != record.journals.end() && held->second.seq == last.line.chain.seq;
}
