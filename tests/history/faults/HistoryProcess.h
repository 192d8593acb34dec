#pragma once

#include <QProcess>
#include <QString>

namespace vek::testing {

// `vekhistory serve` as an operator runs it: stopped (SIGTERM) or killed, and started again on
// the same address, say after restoring its database. Its request log goes to a file, so that a
// long run never fills a pipe nobody reads. Stopped when the object goes.
class HistoryProcess {
  public:
    // Starts on a free port of host; throws when it does not start.
    HistoryProcess(QString program, QString db, QString log, QString host = "127.0.0.1");
    ~HistoryProcess();
    HistoryProcess(const HistoryProcess&) = delete;
    HistoryProcess& operator=(const HistoryProcess&) = delete;

    void stop();
    void kill();
    void start();  // again, on the port it had
    QString url() const;
    int port() const { return port_; }

  private:
    const QString program_, db_, log_, host_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace vek::testing
