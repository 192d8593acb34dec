/*
 * Replaces the C library's English wording of common file, disk and connection errors with
 * Portuguese text inside a larger message, leaving the rest of the message untouched. The
 * error_code overload takes the code's own message and passes it through the same replacement.
 */
#include "files/SystemWords.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vek {

namespace {

// Each entry pairs an errno value with its Portuguese text. EDQUOT is listed only where the
// platform defines it.
const std::pair<int, const char*> kWords[] = {
    {ENOSPC, "sem espaço no disco"},
#ifdef EDQUOT
    {EDQUOT, "cota de disco esgotada"},
#endif
    {EACCES, "permissão negada"},
    {EPERM, "operação não permitida"},
    {ENOENT, "arquivo ou pasta inexistente"},
    {EROFS, "disco somente para leitura"},
    {EIO, "erro de leitura ou gravação no dispositivo"},
    {EISDIR, "é uma pasta"},
    {ENOTDIR, "um caminho passa por algo que não é uma pasta"},
    {EEXIST, "já existe"},
    {EBUSY, "dispositivo ou recurso ocupado"},
    {ENAMETOOLONG, "nome longo demais"},
    {EMFILE, "arquivos abertos demais"},
    {ENODEV, "dispositivo inexistente"},
    {ENXIO, "dispositivo ou endereço inexistente"},
    {ETIMEDOUT, "tempo esgotado"},
    {ECONNREFUSED, "conexão recusada"},
};

}  // namespace

QString inOurWords(const QString& systemText) {
    QString words = systemText;
    for (const auto& [code, portuguese] : kWords) {
        // The English phrase comes from the running C library's wording for the code, so it
        // matches whatever that library writes rather than a fixed string.
        const QString english = QString::fromStdString(std::generic_category().message(code));
        // Matching and replacing ignore case, so the phrase is found in the middle of a longer
        // message such as "open: Permission denied".
        if (words.contains(english, Qt::CaseInsensitive))
            words.replace(english, QString::fromUtf8(portuguese), Qt::CaseInsensitive);
    }
    // A message holding none of the listed phrases comes back unchanged.
    return words;
}

std::string inOurWords(const std::error_code& code) {
    return inOurWords(QString::fromStdString(code.message())).toStdString();
}

}  // namespace vek
