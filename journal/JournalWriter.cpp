/*
 * Appends visits to a station's journal file as chained lines, each carrying the journal's id, a
 * sequence number and the hash of the line before it. Opening checks that the path is a regular
 * file or absent, closes a line left unfinished by a crash, then resumes the chain from the last
 * valid line, or starts a new journal under a fresh id. append and startNewJournal share journal_,
 * seq_ and prev_ under mutex_. File errors surface as JournalError with a code and a message for
 * the technician.
 */
#include "journal/JournalWriter.h"
#include "files/SystemWords.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUuid>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "history/JournalLine.h"
#include "journal/SyncRecord.h"

namespace vek::journal {

namespace {

// Any type not listed falls to the generic wording.
const char* kindOf(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory:
            return "uma pasta";
        case std::filesystem::file_type::character:
            return "um terminal ou dispositivo";
        case std::filesystem::file_type::fifo:
            return "um FIFO";
        default:
            return "um arquivo especial";
    }
}

// resource_unavailable_try_again becomes record_in_use; every other code becomes
// record_unwritable, with the system's reason given in our words.
[[noreturn]] void fileFailure(const std::string& path, const std::system_error& error) {
    if (error.code() == std::errc::resource_unavailable_try_again)
        throw JournalError("record_in_use",
                           path +
                               ": o registro está em uso por outra estação (outro vekctl "
                               "provision); espere que ela termine ou use outro --record");
    throw JournalError("record_unwritable", path + ": não foi possível gravar no registro (" +
                                                inOurWords(error.code()) + ")");
}

}  // namespace

// Empty means usable: a regular file, or nothing at all when mayBeMissing is set. A missing file
// otherwise, or a failed status call, is reported as unreadable; anything else, such as a folder,
// has its kind named.
std::string regularFileProblem(const std::string& path, bool mayBeMissing) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if ((status.type() == std::filesystem::file_type::not_found && mayBeMissing) ||
        status.type() == std::filesystem::file_type::regular)
        return {};
    if (status.type() == std::filesystem::file_type::not_found || error)
        return path + ": não foi possível ler (" + inOurWords(error) + ")";
    return path + " não é um arquivo comum: é " + kindOf(status.type());
}

JournalWriter::JournalWriter(const std::string& path, const std::string& station)
    : path_(path), station_(history::fieldText(QString::fromStdString(station), "station")) {
    if (const std::string problem = regularFileProblem(path, true); !problem.empty())
        throw JournalError("not_a_file", problem);
    try {
        file_ = std::make_unique<AppendFile>(path);
        // A crash mid-write leaves a line without its end: close it, so that ours start afresh.
        if (!file_->endsWithLineEnd()) {
            // Only the line end is added, so the fragment stays in the file as a line of its own.
            hadPartialLine_ = true;
            file_->appendSynced("\n", 1);
        }
    } catch (const std::system_error& error) {
        fileFailure(path, error);
    }
    continueChain();
    // Counted last, so a constructor that throws leaves the count unchanged; no destructor runs
    // for it.
    ++open_;
}

std::atomic<int> JournalWriter::open_{0};

JournalWriter::~JournalWriter() {
    --open_;
}

bool JournalWriter::anyOpen() {
    return open_ > 0;
}

// The chain goes on from the journal's last whole line; a file with none starts a journal, and so
// does a station of another name (a journal belongs to one station) or a journal the history
// holds other lines of.
void JournalWriter::continueChain() {
    QFile file(QString::fromStdString(path_));
    QByteArray tail;
    if (file.open(QIODevice::ReadOnly)) {
        // Twice the longest line back from the end still holds the last whole line when the read
        // starts mid-line. The cut first piece and the empty piece after the final line end are
        // among the pieces skipped below.
        file.seek(std::max<qint64>(0, file.size() - 2 * history::kMaxLineBytes));
        tail = file.readAll();
    }
    const QList<QByteArray> lines = tail.split('\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const history::ParsedLine parsed = history::parseJournalLine(*line);
        if (!parsed.ok() || parsed.line.legacy)
            continue;
        // The nearest valid line decides: another station or a forked journal ends the search, so
        // no older line further up is resumed.
        if (parsed.line.chain.station != station_ ||
            readSyncRecord(path_).forked.contains(parsed.line.chain.journal))
            break;
        journal_ = parsed.line.chain.journal;
        seq_ = parsed.line.chain.seq;
        prev_ = parsed.line.hash;
        return;
    }
    newJournal();
}

void JournalWriter::newJournal() {
    journal_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    seq_ = 0;
    prev_.clear();
}

void JournalWriter::startNewJournal() {
    const std::lock_guard lock(mutex_);
    newJournal();
}

void JournalWriter::requireRoom() const {
    // A line is well under the longest the history takes; the sync's record beside it is small.
    constexpr qint64 kRoom = 2 * history::kMaxLineBytes + 64 * 1024;
    const QStorageInfo disk(QFileInfo(QString::fromStdString(path_)).absolutePath());
    // When the disk cannot be queried, the write goes ahead.
    if (!disk.isValid() || disk.bytesAvailable() >= kRoom)
        return;
    throw JournalError(
        "record_no_room",
        path_ + ": o disco do registro tem só " + std::to_string(disk.bytesAvailable() / 1024) +
            " KiB livres, pouco para gravar a visita; libere espaço ou use outro --record (nada "
            "foi feito no Vek)");
}

void JournalWriter::append(const VisitRecord& visit) {
    const QJsonObject fields = visitFields(visit);
    const std::lock_guard lock(mutex_);
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const QString utcOffset = QString::asprintf(
        "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 3600, std::abs(offset) / 60 % 60);
    const history::ChainFields chain{QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     journal_,
                                     seq_ + 1,
                                     prev_,
                                     station_,
                                     utcOffset};
    const QByteArray line = history::buildJournalLine(fields, chain);
    try {
        file_->appendSynced(line.data(), std::size_t(line.size()));
    } catch (const std::system_error& error) {
        fileFailure(path_, error);
    }
    // The chain advances only after the write succeeded, so a failed append leaves the next line
    // numbered and linked as before. The hash leaves out the final byte, the line end.
    seq_ = chain.seq;
    prev_ = history::lineHash(QByteArrayView(line).chopped(1));
}

}  // namespace vek::journal
