#pragma once

// What the store's parts share to write their statements.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace vek::history {

// Now, in UTC, as every time is stored: its text order is its time order.
inline QString nowUtc() {
    return QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
}

// A field the line lacks is stored as an empty text: a null QString would bind as NULL.
inline QVariant text(const QString& value) {
    return value.isNull() ? QVariant(QString("")) : QVariant(value);
}

// "(?, ?), (?, ?)" for rows of columns.
inline QString placeholders(int columns, std::size_t rows) {
    QStringList marks(columns, "?");
    const QString row = "(" + marks.join(", ") + ")";
    return QStringList(qsizetype(rows), row).join(", ");
}

}  // namespace vek::history
