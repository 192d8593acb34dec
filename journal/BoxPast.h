#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "config/ConfigPanel.h"

namespace vek::journal {

// A box's last visit as the history holds it.
struct PastVisit {
    QString visit, time, station, operatorName, result;
    std::optional<QJsonObject> configAfter;  // what the box held after it, as a profile's fields
};

// What the station could learn of a box it holds: from the history when it answered, else from
// what the station kept (the last answers, its own journal) with how old that is.
struct BoxPastAnswer {
    std::optional<PastVisit> last;  // none: no visit of this box known
    bool fromHistory = false;
    bool unknown = false;   // the history did not answer and the station knows nothing
    qint64 ageSeconds = 0;  // of what the station kept, when not from the history
    QString problem;        // why the history did not answer
};

// Looks a box up in the history for the technician who holds it: the history's answer when it
// comes within a short time, else what the station kept beside its journal (JOURNAL.boxes, the
// last answers) and its own journal, newest first.
class BoxPast {
  public:
    BoxPast(std::string journal, QStringList servers, QString token);
    // Asks the history; done comes later, on the caller's thread (which runs an event loop),
    // with the history's answer, or none and why. Never slows a visit.
    void askHistory(const QString& identifier,
                    std::function<void(std::optional<BoxPastAnswer>, QString problem)> done);
    // What the station kept of the box, and its own journal: files read, so a window runs it
    // aside. Thread-safe.
    BoxPastAnswer kept(const QString& identifier, const QString& problem) const;
    // Keeps the history's answer for the box, for when it is away. Thread-safe.
    void keep(const QString& identifier, const PastVisit& last) const;
    // The same, waiting for the answer (a command's one box).
    BoxPastAnswer lookUpNow(const QString& identifier);
    // A visit of the box that left its configuration: visitId's, or the latest that did; from the
    // history, or from the station's own journal and what it kept when the history is away.
    struct Found {
        std::optional<PastVisit> visit;
        bool fromHistory = false;
        QString problem;  // why the history did not answer
    };
    Found configurationNow(const QString& identifier, const QString& visitId);

  private:
    // One GET of the history, waited for; nullopt when no answer of the history's came.
    std::optional<QJsonObject> getNow(const QString& path, int limitMs, int& status);
    const std::string journal_;
    const QStringList servers_;
    const QString token_;
    QNetworkAccessManager network_;
};

// The box's past in one line, in the technician's words.
QString pastLine(const BoxPastAnswer& answer);
// When the box holds another configuration than its last visit left (changed since, outside any
// visit of ours), the fields that differ; empty when it is the same or nothing is known.
QString configChangeLine(const BoxPastAnswer& answer, const PanelValues& now);

}  // namespace vek::journal
