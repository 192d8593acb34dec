/*
 * Wraps file access for the command line so that every failure ends the command as a
 * CommandFailure with an exit code, an identifier and a message in Portuguese. readFile and
 * tokenFromFile first pass the path through requireRegularFile, so a folder or device is refused
 * before anything is opened. tokenFromFile reads through readFile with a 4096-byte limit.
 * writeFile goes through QSaveFile.
 */
#include "cli/Files.h"
#include "files/SystemWords.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <filesystem>

#include "cli/ExitCode.h"
#include "journal/JournalWriter.h"

namespace vek {

namespace {

// Never returns: an unreadable file ends the command with kExitFileError and the reason as
// inOurWords words it.
[[noreturn]] void unreadable(const std::string& path, const QString& why) {
    throw CommandFailure(kExitFileError, "file_unreadable",
                         path + ": não foi possível ler (" + why.toStdString() + ")");
}

}  // namespace

void requireRegularFile(const std::string& path, bool mayBeMissing) {
    // The message comes from the journal's check; only the identifier is chosen here.
    const std::string problem = journal::regularFileProblem(path, mayBeMissing);
    if (problem.empty())
        return;
    // A path that does not exist is file_unreadable; anything else the check refuses, such as a
    // folder or a device, is not_a_file.
    const bool missing =
        std::filesystem::status(path).type() == std::filesystem::file_type::not_found;
    throw CommandFailure(kExitFileError, missing ? "file_unreadable" : "not_a_file", problem);
}

QByteArray readFile(const std::string& path, qsizetype limit) {
    requireRegularFile(path, false);
    QFile in(QString::fromStdString(path));
    if (!in.open(QIODevice::ReadOnly))
        unreadable(path, inOurWords(in.errorString()));
    // One byte past the limit tells a huge file apart without reading it all; in pieces, since a
    // read sets aside all it may get first.
    QByteArray bytes;
    // Stops once bytes holds limit + 1 bytes or the file ends. For example, a limit of 4096 on a
    // 10000-byte file asks for min(4097, 1 MiB) bytes and returns those 4097, so the caller sees a
    // size above the limit.
    while (bytes.size() <= limit) {
        const QByteArray piece = in.read(std::min<qint64>(limit + 1 - bytes.size(), 1 << 20));
        if (in.error() != QFileDevice::NoError)
            unreadable(path, inOurWords(in.errorString()));
        // An empty piece with no error is the end of the file.
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    return bytes;
}

QString tokenFromFile(const std::string& path) {
    requireRegularFile(path, false);
#ifndef _WIN32
    using std::filesystem::perms;
    const auto permissions = std::filesystem::status(path).permissions();
    // Any permission bit for group or others refuses the file: mode 640 fails, mode 600 passes.
    // The check is skipped on Windows.
    if ((permissions & (perms::group_all | perms::others_all)) != perms::none)
        throw CommandFailure(kExitUsage, "token_file_readable",
                             path +
                                 " pode ser lido por outros usuários, e o token é a senha da "
                                 "estação: rode 'chmod 600 " +
                                 path + "'");
#endif
    // Only the first line counts, trimmed of surrounding whitespace, so an empty file or a blank
    // first line ends as token_file_empty.
    const QString token = QString::fromUtf8(readFile(path, 4096).split('\n').value(0)).trimmed();
    if (token.isEmpty())
        throw CommandFailure(kExitUsage, "token_file_empty", path + " não tem um token");
    return token;
}

void writeFile(const std::string& path, const QByteArray& bytes) {
    QSaveFile out(QString::fromStdString(path));
    // A short write is caught by comparing counts; without a successful commit, QSaveFile drops
    // its temporary file and the old one stays.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw CommandFailure(kExitFileError, "file_unwritable",
                             path + ": não foi possível gravar (" +
                                 inOurWords(out.errorString()).toStdString() +
                                 "); escolha com -o um arquivo numa pasta que existe e onde você "
                                 "pode gravar");
}

}  // namespace vek
