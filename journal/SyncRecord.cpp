/*
 * Reads and writes the two files kept beside a journal. One is the sync record, a single compact
 * JSON object replaced whole through QSaveFile. The other is the log of set-aside lines, one text
 * line each: a compact JSON reason, a tab, then the line's own bytes. Reading either file returns
 * an empty result when the file is missing or unreadable, and readSyncRecord also does so when the
 * content is not a record.
 */
#include "journal/SyncRecord.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "history/JournalLine.h"

namespace vek::journal {

namespace {

constexpr int kRecordFormat = 2;

// Each entry is a JSON object of result, reason and message, then a tab, the raw line and a line
// end. readSetAside splits at the first tab to undo this.
QByteArray setAsideBytes(const std::vector<SetAsideLine>& lines) {
    QByteArray bytes;
    for (const SetAsideLine& line : lines)
        bytes += QJsonDocument(QJsonObject{{"result", line.result},
                                           {"reason", line.reason},
                                           {"message", line.message}})
                     .toJson(QJsonDocument::Compact) +
                 '\t' + line.line + '\n';
    return bytes;
}

}  // namespace

QString syncRecordPath(const std::string& journal) {
    return QString::fromStdString(journal) + ".sync";
}

QString setAsideLogPath(const std::string& journal) {
    return QString::fromStdString(journal) + ".refused";
}

SyncRecord readSyncRecord(const std::string& journal) {
    QFile file(syncRecordPath(journal));
    SyncRecord record;
    if (!file.open(QIODevice::ReadOnly))
        return record;
    // At most 1 MiB is read. A missing file, invalid JSON or a non-object gives an empty object,
    // whose format reads as 0 and fails the check below.
    const QJsonObject o = QJsonDocument::fromJson(file.read(1 << 20)).object();
    if (o.value("format").toInt() != kRecordFormat)
        return record;
    const QJsonObject journals = o.value("journals").toObject();
    for (auto held = journals.begin(); held != journals.end(); ++held) {
        const QJsonObject through = held.value().toObject();
        // Entries whose seq is zero, negative or missing are dropped, so a journal the history
        // holds nothing of has no entry.
        if (through.value("seq").toInteger() > 0)
            record.journals[held.key()] = {through.value("seq").toInteger(),
                                           through.value("hash").toString().toLatin1()};
    }
    // Clamped at zero, so a negative count never reaches the caller.
    record.legacyLines = std::max<qint64>(0, o.value("legacy_lines").toInteger());
    record.legacyHash = o.value("legacy_hash").toString().toLatin1();
    for (const QJsonValue& forked : o.value("forked").toArray())
        record.forked << forked.toString();
    return record;
}

bool writeSyncRecord(const std::string& journal, const SyncRecord& record) {
    QJsonObject journals;
    for (const auto& [id, held] : record.journals)
        journals.insert(id, QJsonObject{{"seq", held.seq}, {"hash", QString(held.hash)}});
    const QJsonObject o{{"format", kRecordFormat},
                        {"journals", journals},
                        {"legacy_lines", record.legacyLines},
                        {"legacy_hash", QString(record.legacyHash)},
                        {"forked", QJsonArray::fromStringList(record.forked)}};
    QSaveFile file(syncRecordPath(journal));
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    // commit is reached only after a full write, so a failed open or a short write leaves the
    // earlier record in place.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QUuid SetAsideLine::visit() const {
    const history::ParsedLine parsed = history::parseJournalLine(line);
    // A line that parses as a journal line gives its chain's visit. Otherwise its top-level
    // "visit" field is used, and a null UUID results when that is absent or the bytes are not
    // JSON.
    return parsed.ok() ? QUuid::fromString(parsed.line.chain.visit)
                       : QUuid::fromString(QJsonDocument::fromJson(line)["visit"].toString());
}

std::vector<SetAsideLine> readSetAside(const std::string& journal) {
    QFile file(setAsideLogPath(journal));
    std::vector<SetAsideLine> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // Pieces without a tab are skipped, including the empty piece after the final line end.
    for (const QByteArray& entry : file.readAll().split('\n')) {
        const qsizetype tab = entry.indexOf('\t');
        if (tab < 0)
            continue;
        const QJsonObject why = QJsonDocument::fromJson(entry.first(tab)).object();
        lines.push_back({why.value("result").toString(), why.value("reason").toString(),
                         why.value("message").toString(), entry.sliced(tab + 1)});
    }
    return lines;
}

std::set<QUuid> setAsideVisits(const std::vector<SetAsideLine>& lines) {
    std::set<QUuid> visits;
    for (const SetAsideLine& line : lines)
        if (const QUuid visit = line.visit(); !visit.isNull())
            visits.insert(visit);
    return visits;
}

bool appendSetAside(const std::string& journal, const std::vector<SetAsideLine>& lines) {
    QFile file(setAsideLogPath(journal));
    const QByteArray bytes = setAsideBytes(lines);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size() && file.flush();
}

bool rewriteSetAside(const std::string& journal, const std::vector<SetAsideLine>& lines) {
    // With nothing left set aside, the log is deleted rather than left empty. The call succeeds
    // when the log was already absent.
    if (lines.empty())
        return !QFile::exists(setAsideLogPath(journal)) || QFile::remove(setAsideLogPath(journal));
    QSaveFile file(setAsideLogPath(journal));
    const QByteArray bytes = setAsideBytes(lines);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace vek::journal
