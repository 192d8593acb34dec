#pragma once

// A service certificate: one visit as the paper a technician hands the customer. Composed here,
// from the line the journal and the history keep, so that the fleet page, vekhistory's PDF and
// vekctl's PDF say the same; each of them only lays it out.

#include <QString>
#include <QTimeZone>
#include <vector>

#include "history/JournalLine.h"

namespace vek::history {

struct PaperRow {
    enum class Kind {
        Text,
        Code,    // an identifier or a hash: a fixed-width face, never broken by the layout
        Time,    // value: the UTC time as stored, shown in the reader's zone and in UTC
        Result,  // value: the result's words; key: its code, for its colour
    };
    QString label, value;
    Kind kind = Kind::Text;
    QString key;
};

struct PaperSection {
    QString heading;
    std::vector<PaperRow> rows;
    QString note;          // a sentence under the rows, when there is one
    bool columns = false;  // many short rows (a configuration's fields), laid out side by side
};

struct ServiceCertificate {
    QString title;    // "Certificado de serviço"
    QString subject;  // the box, as the title's second line
    QString visit;    // its UUID, as the page's address names it
    QString hash;     // SHA-256 of the line's bytes
    std::vector<PaperSection> sections;
};

ServiceCertificate serviceCertificate(const JournalLine& line);

// A stored UTC time as the paper shows it: "13/12/2026 14:10:03 UTC", and in a zone with its
// offset, "13/12/2026 11:10:03 (UTC-03:00)". The text itself when it is no time.
QString utcTimeText(const QString& utc);
QString zonedTimeText(const QString& utc, const QTimeZone& zone);

}  // namespace vek::history
