#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>

namespace vek::journal {

// An answer of the history, or why none came.
struct HistoryAnswer {
    int status = 0;  // 0: no answer
    QByteArray body;
    QString failure;  // when no answer came, in the technician's words
};

// Asks the history for what a station needs of the box in hand (its assignment, its past), from
// any thread: the requests run on a thread of Qt's own, whose network objects Qt sets up and takes
// down with it. Thread-safe.
class HistoryClient {
  public:
    HistoryClient(QStringList servers, QString token);
    ~HistoryClient();
    HistoryClient(const HistoryClient&) = delete;
    HistoryClient& operator=(const HistoryClient&) = delete;

    bool hasServer() const { return !servers_.isEmpty(); }
    // A GET of path on the first server, waited for at most limitMs.
    HistoryAnswer get(const QString& path, int limitMs);

  private:
    class Worker;
    const QStringList servers_;
    const QString token_;
    std::unique_ptr<QThread> thread_;
    Worker* worker_ = nullptr;  // lives on thread_
};

}  // namespace vek::journal
