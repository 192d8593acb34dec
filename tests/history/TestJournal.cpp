/*
 * Builds journal lines for tests as a single writer would. Each call to next fills a visit with
 * fixed defaults, lets the caller's fields replace them, and passes the visit to buildJournalLine
 * with the journal's id, its seq and the previous line's hash. The hash of each line then becomes
 * prev_ for the next line, so lines chain only in the order they are made.
 */
#include "TestJournal.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

TestJournal::TestJournal(const QString& station)
    : station_(station), journal_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

// A box's identifier from a short hexadecimal label ("A1"), with the label's digits last.
QString TestJournal::identifierOf(const QString& label) {
    // Zero-padding to 24 characters makes sure the three 8-character groups below exist for any
    // shorter key.
    const QString digits = vek::history::identifierKey(label).rightJustified(24, '0');
    return digits.left(8) + '-' + digits.mid(8, 8) + '-' + digits.right(8);
}

QByteArray TestJournal::next(const QString& identifier, const QJsonObject& fields) {
    // Each seq is one minute later than the last, counted from 10:00 UTC: seq 1 is 10:01 and seq 3
    // is 10:03. A skipped seq leaves its minute unused.
    const QDateTime start = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).addSecs(seq_ * 60);
    QJsonObject visit{{"time", start.toString(Qt::ISODateWithMs)},
                      {"tool_version", "2.36"},
                      {"identifier", identifierOf(identifier)},
                      {"hardware_type", 3},
                      {"firmware_before", "2.30"},
                      {"firmware_after", "2.36"},
                      {"profile", "frota"},
                      {"actions", QJsonArray{"update"}},
                      {"result", "serviced"},
                      {"duration_s", 41.5}};
    // insert replaces a key that already exists, so a caller's "result" overrides "serviced".
    for (auto field = fields.begin(); field != fields.end(); ++field)
        visit.insert(field.key(), field.value());
    const QByteArray line =
        vek::history::buildJournalLine(visit, {QUuid::createUuid().toString(QUuid::WithoutBraces),
                                               journal_, seq_, prev_, station_, "-03:00"});
    // The hash covers the line without its last byte, the line end.
    prev_ = vek::history::lineHash(QByteArrayView(line).chopped(1));
    ++seq_;
    return line;
}

QByteArray TestJournal::batch(int count) {
    QByteArray lines;
    for (int line = 0; line < count; ++line)
        lines += next(QString("00AB%1").arg(line, 4, 10, QChar('0')),
                      {{"result", "failed"}, {"error", QString(1000, 'e')}});
    return lines;
}
