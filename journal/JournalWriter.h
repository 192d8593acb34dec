#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "journal/AppendFile.h"
#include "journal/VisitRecord.h"

namespace vek::journal {

// A journal that cannot be opened, written or held, with a stable identifier and the words for
// the technician.
class JournalError : public std::runtime_error {
  public:
    JournalError(std::string id, const std::string& message)
        : std::runtime_error(message), id_(std::move(id)) {}
    const std::string& id() const { return id_; }

  private:
    std::string id_;
};

// Empty when path is a regular file (or missing, where it may be made); else why not: a
// terminal, a device, a FIFO or a folder, which reading would wait on for ever.
std::string regularFileProblem(const std::string& path, bool mayBeMissing);

// The station's journal: JSON Lines, appended one visit a line with a single write, flushed to
// the disk before the next, so that a crash or a pulled cord never spoils an earlier line; a line
// whose write fails is taken back whole. Each line carries its visit's UUID, the journal's UUID,
// its sequence number and the hash of the line before, so the lines form a chain that a history
// server can check. A partial last line that a crash left is closed with a line end, skipped by
// readers and by the chain. One writer holds a journal file at a time; its appends are one after
// another, so the chain stays linear. A journal belongs to one station: a station of another name
// starts a journal of its own in the same file. Thread-safe.
class JournalWriter {
  public:
    // JournalError when the file cannot be opened, is no regular file or is held by another
    // writer. station names the station in every line.
    JournalWriter(const std::string& path, const std::string& station);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Whether a journal is open in this process: a program that must end soon after Ctrl-C gives
    // its interrupted visits the time to be written first.
    static bool anyOpen();

    const std::string& path() const { return path_; }
    bool hadPartialLine() const { return hadPartialLine_; }
    // JournalError when the line cannot be written whole.
    void append(const VisitRecord& visit);
    // JournalError when the disk lacks room for a line and the sync's record beside it, naming
    // what is free: checked before a box is touched.
    void requireRoom() const;
    // The next line starts a journal of its own: the history holds other lines at this one's
    // places (the station went back to an older copy of its file).
    void startNewJournal();

  private:
    void continueChain();
    void newJournal();

    std::string path_;
    std::unique_ptr<AppendFile> file_;
    bool hadPartialLine_ = false;
    std::mutex mutex_;
    QString station_, journal_, prev_;
    qint64 seq_ = 0;  // of the last line
    static std::atomic<int> open_;
};

}  // namespace vek::journal
