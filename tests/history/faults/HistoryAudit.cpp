/*
 * Checks a served history against the stations' journal files. The visit ids in the journals are
 * gathered into a set. The history's visits CSV and its station list are then fetched over HTTP,
 * and the audit is filled with stored, duplicate and lost visits, plus stations whose chains are
 * broken and journals marked behind. An unreadable journal or a failed request sets failure and
 * returns at once.
 */
#include "HistoryAudit.h"

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <map>
#include <set>

namespace vek::testing {

HistoryAudit auditHistory(const QString& url, const std::string& token,
                          const QStringList& journals) {
    HistoryAudit audit;
    std::set<QByteArray> written;
    for (const QString& journal : journals) {
        QFile file(journal);
        if (!file.open(QIODevice::ReadOnly)) {
            audit.failure = journal + ": " + file.errorString();
            return audit;
        }
        // Lines that are not JSON or lack a string "visit" are skipped, and the set counts a visit
        // repeated across journals once.
        for (const QByteArray& line : file.readAll().split('\n'))
            if (const QJsonValue visit = QJsonDocument::fromJson(line)["visit"]; visit.isString())
                written.insert(visit.toString().toLatin1());
    }
    audit.journalVisits = int(written.size());

    const QUrl server(url);
    httplib::Client client(server.host().toStdString(), server.port());
    client.set_read_timeout(60);
    if (!token.empty())
        client.set_bearer_token_auth(token);
    const auto csv = client.Get("/api/v1/visits?format=csv");
    const auto stations = client.Get("/api/v1/stations");
    // Both requests must answer 200, or only failure and journalVisits are filled.
    if (!csv || csv->status != 200 || !stations || stations->status != 200) {
        audit.failure = "the history at " + url + " could not be read";
        return audit;
    }
    std::map<QByteArray, int> listed;
    const QList<QByteArray> rows = QByteArray::fromStdString(csv->body).split('\n');
    // mid(1) drops the header row, and each row's text before its first comma is the visit key.
    for (const QByteArray& row : rows.mid(1))
        if (!row.isEmpty())
            ++listed[row.left(row.indexOf(','))];
    // A visit listed three times adds 1 to stored and 2 to duplicates.
    for (const auto& [visit, times] : listed) {
        ++audit.stored;
        audit.duplicates += times - 1;
    }
    // Only journal visits missing from the CSV count as lost, and visits that only the history
    // holds are not counted.
    for (const QByteArray& visit : written)
        audit.lost += listed.contains(visit) ? 0 : 1;
    for (const QJsonValue station :
         QJsonDocument::fromJson(QByteArray::fromStdString(stations->body))["stations"].toArray()) {
        if (!station["chains_intact"].toBool())
            audit.brokenChains << station["station"].toString();
        for (const QJsonValue journal : station["journals"].toArray())
            if (journal["behind"].toBool())
                audit.behind << journal["journal"].toString();
    }
    return audit;
}

}  // namespace vek::testing
