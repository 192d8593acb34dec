#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vek::journal {

// How far the history was last known to hold one journal: every line through seq, whose line
// has hash; the station checks it against its own file before it trusts it.
struct HeldThrough {
    qint64 seq = 0;
    QByteArray hash;
};

// What a station keeps beside its journal of its sync (JOURNAL.sync, replaced whole): per journal
// of the file, how far the history held it; how many of the leading lines written before the
// chain it holds; the journals the history holds other lines of, which the writer must not
// continue.
struct SyncRecord {
    std::map<QString, HeldThrough> journals;
    qint64 legacyLines = 0;
    QByteArray legacyHash;  // of the last of them
    QStringList forked;
};

QString syncRecordPath(const std::string& journal);
QString setAsideLogPath(const std::string& journal);

// Anything that is not a record of ours (an older program's bare offset, a spoiled file) reads
// as an empty record: nothing confirmed, so the lines go again, which the history takes as
// duplicates.
SyncRecord readSyncRecord(const std::string& journal);
bool writeSyncRecord(const std::string& journal, const SyncRecord& record);

// A line set aside: why (the history's answer or the station's own check) and its bytes.
struct SetAsideLine {
    QString result, reason, message;
    QByteArray line;
    QUuid visit() const;
};
std::vector<SetAsideLine> readSetAside(const std::string& journal);
std::set<QUuid> setAsideVisits(const std::vector<SetAsideLine>& lines);
// Appends to the log of set-aside lines; false when it cannot be written whole.
bool appendSetAside(const std::string& journal, const std::vector<SetAsideLine>& lines);
// Replaces the log with the lines still set aside.
bool rewriteSetAside(const std::string& journal, const std::vector<SetAsideLine>& lines);

}  // namespace vek::journal
