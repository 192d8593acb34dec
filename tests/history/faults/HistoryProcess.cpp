/*
 * Runs `serve` as a child process with its stderr sent to a log file, and learns the port by
 * polling that log for the listening line. The first start passes port 0, and every restart passes
 * the port learned before. stop sends SIGTERM and falls back to kill.
 */
#include "HistoryProcess.h"

#include <sys/prctl.h>
#include <QFile>
#include <QRegularExpression>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace vek::testing {

namespace {
using namespace std::chrono_literals;
}

HistoryProcess::HistoryProcess(QString program, QString db, QString log, QString host)
    : program_(std::move(program)),
      db_(std::move(db)),
      log_(std::move(log)),
      host_(std::move(host)) {
    start();
}

HistoryProcess::~HistoryProcess() {
    stop();
}

void HistoryProcess::start() {
    // Removing the log keeps a listening line from an earlier run from being matched after a
    // restart.
    QFile::remove(log_);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(log_);
    // A test that is killed leaves no server behind holding its port.
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(program_,
                   {"serve", "--db", db_, "--listen", host_ + ":" + QString::number(port_)});
    static const QRegularExpression listening("ouvindo em http://[^:]+:(\\d+)");
    QByteArray said;
    // waitForFinished(50) paces the poll and catches an early exit, which breaks out to kill and
    // throw with what the log said.
    for (auto waited = 0ms; waited < 30s; waited += 50ms) {
        QFile log(log_);
        if (log.open(QIODevice::ReadOnly))
            said = log.readAll();
        if (const auto match = listening.match(QString::fromUtf8(said)); match.hasMatch()) {
            port_ = match.captured(1).toInt();
            return;
        }
        if (process_.waitForFinished(50))
            break;
    }
    process_.kill();
    process_.waitForFinished();
    throw std::runtime_error(("vekhistory serve did not start: " + said).toStdString());
}

void HistoryProcess::stop() {
    // Does nothing when the process is not running, so the destructor after kill() only returns.
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(20000))
        kill();
}

void HistoryProcess::kill() {
    process_.kill();
    process_.waitForFinished();
}

QString HistoryProcess::url() const {
    return "http://" + host_ + ":" + QString::number(port_);
}

}  // namespace vek::testing
