/*
 * Splits journal bytes into whole lines and records, for each, where it lies and what its chain
 * fields say, or why the history would refuse it. scanJournal drives scanLine over each non-blank
 * line, giving it the line's file offset. scanLine relies on history::parseJournalLine both for
 * the fields and for the refusal. looksLikeSetAsideLog tells a set-aside log from a journal by its
 * first line.
 */
#include "journal/JournalScan.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vek::journal {

namespace {

ScannedLine scanLine(QByteArrayView bytes, qint64 offset) {
    ScannedLine line;
    line.offset = offset;
    line.length = bytes.size();
    const history::ParsedLine parsed = history::parseJournalLine(bytes);
    if (!parsed.ok()) {
        line.refusal = parsed.refusal;
        // Only too-long lines are read again as JSON, to name them by seq or visit; other refused
        // lines keep the parser's own refusal message.
        if (parsed.refusal.reason == "line_too_long") {
            // Named by its seq, so that a person finds it; reading it whole once is affordable.
            const QJsonObject o = QJsonDocument::fromJson(bytes.toByteArray()).object();
            line.seq = o.value("seq").toInteger();
            line.visit = QUuid::fromString(o.value("visit").toString());
            // The message names the line by its seq when that is positive, and otherwise by its
            // byte offset in the file.
            line.refusal.message = QString(
                                       "a linha %1 tem %2 bytes, mais que os %3 que o "
                                       "histórico aceita: não pode ser enviada")
                                       .arg(line.seq > 0 ? "seq " + QString::number(line.seq)
                                                         : "no byte " + QString::number(offset))
                                       .arg(bytes.size())
                                       .arg(history::kMaxLineBytes);
        }
        return line;
    }
    const history::JournalLine& parsedLine = parsed.line;
    line.legacy = parsedLine.legacy;
    // QUuid::fromString gives a null id when the text is absent or malformed.
    line.visit = QUuid::fromString(parsedLine.chain.visit);
    line.journal = parsedLine.legacy ? QString() : parsedLine.chain.journal;
    line.station = parsedLine.chain.station;
    line.hash = parsedLine.hash.toLatin1();
    line.seq = parsedLine.chain.seq;
    return line;
}

}  // namespace

std::vector<ScannedLine> scanJournal(QByteArrayView bytes, qint64 base, qint64& consumed) {
    std::vector<ScannedLine> lines;
    qsizetype from = 0;
    // Each '\n' ends a line. Blank or whitespace-only lines are skipped but still consumed, and
    // bytes after the last '\n' are left out of consumed. For example, "a\n\nb" with base 100
    // gives one line at offset 100 and consumed 3, so "b" waits for its end.
    for (qsizetype end; (end = bytes.indexOf('\n', from)) >= 0; from = end + 1) {
        const QByteArrayView line = bytes.sliced(from, end - from);
        if (!line.trimmed().isEmpty())
            lines.push_back(scanLine(line, base + from));
    }
    consumed = from;
    return lines;
}

// True only when the first tab is preceded by at least one byte and those bytes parse as a JSON
// object. A leading tab, or no tab at all, gives false.
bool looksLikeSetAsideLog(QByteArrayView firstLine) {
    const qsizetype tab = firstLine.indexOf('\t');
    return tab > 0 && QJsonDocument::fromJson(firstLine.first(tab).toByteArray()).isObject();
}

}  // namespace vek::journal
