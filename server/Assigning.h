#pragma once

// A manager's assignment as vekhistory's command line and the API take it: which profile, which
// boxes, which firmware, every refusal naming the field that is wrong.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "history/HistoryStore.h"

namespace vek::history {

struct AssignmentRefused {
    QString field;  // profile, firmware, boxes, where
    QString message;
};

// "frota@3f2a" names a version of a profile (a prefix of its hash is enough), "frota" its newest.
ProfileVersion namedProfile(HistoryStore& store, const QString& named);

// The boxes of a CSV, one a line in its first column (a header line is let be); source names the
// file in a refusal.
QStringList boxesOfCsv(const QByteArray& csv, const QString& source);

struct AssignmentAsked {
    QString profile;   // NAME[@VERSION]
    QString firmware;  // empty: the firmware is not assigned
    // The boxes, or a rule (profile=X, firmware=Y or station=Z) that chooses them among those
    // whose latest visit has it.
    QStringList boxes;
    QString where;
    QString chosenBy;  // how the boxes were chosen, for the record ("caixas de lote.csv")
    QString by;        // who assigns
};

// Refuses (AssignmentRefused) a profile the history lacks, a firmware the tool does not carry, no
// box or more than one way of choosing them, and boxes the history has never seen, before
// anything is kept.
Assignment makeAssignment(HistoryStore& store, const AssignmentAsked& asked);

}  // namespace vek::history
