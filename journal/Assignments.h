#pragma once

#include <QJsonObject>
#include <QString>
#include <mutex>
#include <optional>
#include <string>

#include "journal/HistoryClient.h"

namespace vek::journal {

// What the history assigns a box: a profile's version (its fields) and, when given, a firmware.
struct AssignedProfile {
    qint64 id = 0;
    QString profileName, profileVersion, firmware;
    QJsonObject fields;  // a profile's fields
};

// What a station knows of a box's assignment when it meets the box.
struct AssignmentAnswer {
    bool known = false;  // the history answered, or the station kept an answer for the box
    std::optional<AssignedProfile> assignment;  // none: the box has no assignment
    bool fromHistory = false;
    qint64 ageSeconds = 0;  // of the kept answer, when not from the history
    QString problem;        // why the history did not answer
};

// The assignments of the boxes a station meets: asked of the history as each box comes (a
// station token reads the assignment of a box it presents), kept beside the journal
// (JOURNAL.assignments, with when each was fetched) for when the history is away. Thread-safe:
// a station's visits ask at once.
class Assignments {
  public:
    Assignments(std::string journal, HistoryClient& history);
    AssignmentAnswer lookUp(const QString& identifier);

  private:
    AssignmentAnswer kept(const QString& identifier, const QString& problem) const;
    void keep(const QString& identifier, const std::optional<AssignedProfile>& assignment);

    const std::string journal_;
    HistoryClient& history_;
    mutable std::mutex mutex_;  // the kept answers' file
};

}  // namespace vek::journal
