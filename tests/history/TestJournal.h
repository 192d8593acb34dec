#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "history/JournalLine.h"

// A station's journal as its one writer keeps it: each line chained to the one before.
class TestJournal {
  public:
    explicit TestJournal(const QString& station);

    // The next line with its line end, for the box whose identifier identifierOf(label) gives;
    // fields add to or replace the visit's defaults.
    QByteArray next(const QString& identifier, const QJsonObject& fields = {});
    // The next count lines, for boxes 00AB0000 up, each with an error text of 1,000 characters: a
    // history whose CSV is larger than what loopback's socket buffers take in, at once.
    QByteArray batch(int count);
    // Leaves a seq out, as if its line never arrived.
    void skip() { ++seq_; }

    const QString& id() const { return journal_; }
    static QString identifierOf(const QString& label);

  private:
    QString station_, journal_, prev_;
    qint64 seq_ = 1;
};
