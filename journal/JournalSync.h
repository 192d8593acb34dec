#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "journal/StationProxy.h"

namespace vek::journal {

// Why the last exchange with the history did not go through.
enum class SyncProblem {
    None,
    Unreachable,  // no server answered: down, a wrong address, the network, TLS
    NotServer,    // something answered that is not the history (a proxy's page, another site)
    Token,        // the history refused the token: no line moves until it is the right one
    Server,       // the history answered with an error of its own
    File,         // the journal or the files beside it cannot be read or written
};

// Where a journal's sync stands.
struct SyncState {
    qint64 backlog = 0;  // lines the history has not confirmed, nor set aside
    qint64 sent = 0;     // lines the history confirmed during this run
    qint64 refused = 0;  // lines set aside during this run, with why, in JOURNAL.refused
    SyncProblem problem = SyncProblem::None;
    QString problemText;  // why, in the technician's words
    QString server;       // the server in use
};

struct SyncSettings {
    std::string journal;
    QStringList servers;  // several in front of one database: the first that answers is used
    QString token;
    bool resendSetAside = false;  // send the set-aside lines again, first
};

// Empty when url names a history server (http:// or https:// and a host), else why not.
QString serverAddressProblem(const QString& url);

// Sends a journal's lines to the history after they are in the journal, from a thread of its
// own, retrying with growing pauses, so that a server away never slows the servicing. What the
// history holds decides what is sent: the station asks how far the history holds each journal
// of its file when it starts and after every failure, and sends what it lacks (again, after a
// restored backup); a line counts as confirmed only by the history's own answer for it. A line
// the history refuses for what it holds is set aside in JOURNAL.refused with why; a refusal of
// the request itself (the token) sets nothing aside. How far the history was known to hold the
// journal is kept in JOURNAL.sync, checked against the journal when read. The file is read
// through the handle opened at the start, so a journal renamed under a running station is still
// the one sent. Thread-safe.
class JournalSync {
  public:
    struct Listeners {
        std::function<void(const SyncState&)> changed;  // the state changed
        std::function<void(const QString&)> notice;     // a message for the person
        // The history holds other lines at this journal's places (the station went back to an
        // older copy of its journal): the writer is to go on under a new journal.
        std::function<void()> forked;
    };

    explicit JournalSync(SyncSettings settings, Listeners listeners = {});
    ~JournalSync();  // stops at once; what is unsent stays for the next run
    JournalSync(const JournalSync&) = delete;
    JournalSync& operator=(const JournalSync&) = delete;

    void lineAppended();  // wakes the sender
    // Waits until a pass begun after the call finds every line confirmed or set aside, an
    // exchange fails, or the limit passes; the state then.
    SyncState drain(std::chrono::milliseconds limit);
    SyncState state() const;

  private:
    class Sender;
    friend class Sender;
    void run();
    // From the sender: publishes the state; ended is set when a pass ended (with or without
    // success).
    void publish(const SyncState& now, bool passEnded);

    const SyncSettings settings_;
    const Listeners listeners_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, progressed_;
    SyncState state_;
    bool appended_ = false, stopping_ = false;
    uint64_t passesBegun_ = 0, passesEnded_ = 0;
    // A thread of Qt's own, whose network objects Qt sets up and takes down with it (an adopted
    // one left them to the program's exit, which crashed under Wine).
    std::unique_ptr<QThread> thread_;
};

}  // namespace vek::journal
