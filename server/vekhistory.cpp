// vekhistory: the service history server and its administration.
#include <pthread.h>
#include <sys/resource.h>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "config/Nearest.h"
#include "config/Profile.h"
#include "config/RemoteCommands.h"
#include "files/SystemWords.h"
#include "history/HistoryStore.h"
#include "history/ServiceCertificate.h"
#include "history/VisitWords.h"
#include "link/DeviceStatus.h"
#include "paper/CertificatePdf.h"
#include "server/ApiForms.h"
#include "server/Assigning.h"
#include "server/HistoryServer.h"
#include "server/ProductionReport.h"
#include "server/Tokens.h"
#include "server/pages/Html.h"

using namespace vek::history;

namespace {

// Exit codes returned by main. A usage slip gives 2, a database failure 3, a verify or import
// finding 1, and the certificate's own failures 4 and 5. A ServerError is also mapped to
// kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitFound = 1;  // verify found altered lines or broken chains; import refused lines
constexpr int kExitUsage = 2;
constexpr int kExitDatabase = 3;
constexpr int kExitUnknownVisit = 4;  // certificate: the history holds no such visit
constexpr int kExitUnwritable = 5;    // the output file cannot be written

// Printed to stdout for --help, and to stderr after an unknown or missing command, which then
// exits with kExitUsage.
const char* const kUsage =
    "uso: vekhistory serve [--db BANCO] [--listen ENDEREÇO:PORTA] [--tls-cert ARQ --tls-key ARQ]\n"
    "                      [--max-per-address N]\n"
    "     vekhistory token add --role station|reader|manager --name NOME [--db BANCO]\n"
    "     vekhistory token list | revoke NOME|ID | rotate NOME [--grace SEGUNDOS]\n"
    "     vekhistory import [--db BANCO] [--station NOME] DIÁRIO...\n"
    "     vekhistory verify [--db BANCO] [--against CABEÇAS]\n"
    "     vekhistory heads [--db BANCO] [-o CABEÇAS]\n"
    "     vekhistory profile add NOME ARQ.json | list | show NOME[@VERSÃO]\n"
    "     vekhistory assign --profile NOME[@VERSÃO] [--firmware 2.36] (--boxes ID,... |\n"
    "                       --boxes-from ARQ.csv | --where profile=X|firmware=Y|station=Z)\n"
    "     vekhistory remote-commands CAIXA\n"
    "     vekhistory report [--station NOME] [--from DIA] [--to DIA] [--by day|shift]\n"
    "                       [--format text|csv|csv-planilha|json]\n"
    "     vekhistory certificate VISITA -o ARQ.pdf [--db BANCO]\n"
    "     vekhistory grant PAPEL [--db BANCO]   (PostgreSQL, como dono do banco)\n"
    "BANCO: um arquivo SQLite ou postgresql://usuário@máquina:porta/banco\n";

// Thrown by any step that reads the command line or its files. main prints the message with a
// pointer to --help and returns kExitUsage.
struct UsageError {
    QString message;
};

// A command that could not do its work, with its exit code and what to do next.
struct CommandFailure {
    // Returned by main as the process exit code, unchanged, after the message is printed.
    int exitCode;
    QString message;
};

// VEKHISTORY_DB wins when set and non-empty. Otherwise the path is the user's generic data folder
// plus /vekhistory/history.db.
QString defaultDb() {
    const QString fromEnvironment = qEnvironmentVariable("VEKHISTORY_DB");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/vekhistory/history.db";
}

// The database the command names: the default location's folder is made, but a folder named on
// the command line must exist, so that a typo never makes a new, empty history.
QString databaseOf(const QCommandLineParser& parser) {
    // A PostgreSQL location names no file, so it skips the folder check entirely.
    const QString db = parser.value("db");
    if (HistoryStore::isPostgresLocation(db))
        return db;
    // parser.value("db") holds the default from defaultDb when --db is absent, so this folder is
    // always that of the path actually used.
    const QString folder = QFileInfo(db).absolutePath();
    // Only a path that came from neither --db nor VEKHISTORY_DB gets its folder made. For example,
    // --db /tmp/typo/h.db with /tmp/typo missing is refused rather than creating /tmp/typo.
    if (!parser.isSet("db") && qEnvironmentVariableIsEmpty("VEKHISTORY_DB"))
        QDir().mkpath(folder);
    else if (!QFileInfo(folder).isDir())
        throw UsageError{"a pasta " + folder + " não existe: confira o caminho do banco (" + db +
                         "); um banco novo só é criado numa pasta que existe"};
    return db;
}

// "; você quis dizer serve?" when typed is a slip of one of the known words.
QString suggestion(const QString& typed, const QStringList& known, const QString& prefix = {}) {
    // nearestWord works on std::string, so the known words are converted once here.
    std::vector<std::string> words;
    for (const QString& word : known)
        words.push_back(word.toStdString());
    const auto meant = vek::nearestWord(typed.toStdString(), words);
    // An empty result when nothing is near lets every caller append it unconditionally. The prefix
    // ("--", "token ") makes the hint read like what the user should type.
    return meant ? "; você quis dizer " + prefix + QString::fromStdString(*meant) + "?" : QString();
}

// Parses the command's options; the database option is common to all.
QCommandLineParser& parse(QCommandLineParser& parser, const QStringList& args,
                          const QList<QCommandLineOption>& options) {
    // Every command gets --db, its default computed now from defaultDb, so the environment is read
    // at parse time.
    parser.addOption({"db", "banco", "BANCO", defaultDb()});
    parser.addOptions(options);
    // A successful parse returns at once; the rest turns the parser's failure into one usage
    // message.
    if (parser.parse(args))
        return parser;
    // The known names include every alias of each option (both "o" and "output"), so a near slip
    // of either is suggested.
    QStringList known{"db"};
    for (const QCommandLineOption& option : options)
        known += option.names();
    // The throw leaves the loop, so only the first unknown option is reported even when several
    // were typed.
    for (const QString& unknown : parser.unknownOptionNames())
        throw UsageError{"opção desconhecida: --" + unknown + suggestion(unknown, known, "--")};
    // Matches the parser's own missing-value text. Static, so the pattern is compiled once; any
    // other error text falls to the generic message below.
    static const QRegularExpression missing("Missing value after '(.*)'");
    if (const auto match = missing.match(parser.errorText()); match.hasMatch())
        throw UsageError{"falta o valor de " + match.captured(1)};
    throw UsageError{"a linha de comando não pôde ser lida (" + parser.errorText() + ")"};
}

// Splits at the last colon so an IPv6 host keeps its colons. "[::1]:8470" gives host "::1" and
// port 8470. No colon (-1) or an empty host (":8470", colon 0) is refused, and port 0 passes the
// range check.
std::pair<std::string, int> listenAddress(const QString& text) {
    const int colon = int(text.lastIndexOf(':'));
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (colon <= 0 || !ok || port < 0 || port > 65535)
        throw UsageError{"--listen deve ser ENDEREÇO:PORTA, como 127.0.0.1:8470"};
    QString host = text.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    return {host.toStdString(), port};
}

// Every descriptor the system allows: each client holds one, and a service starts with few.
void allowAllDescriptors() {
    // Raises the soft limit up to the hard limit only when it is lower. A failing setrlimit is
    // ignored and the server runs with the old limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Checks every option before touching signals or the server, so a usage error leaves nothing
// running.
int serve(const QStringList& args) {
    QCommandLineParser parser;
    // Default-constructed settings supply the shown default of --max-per-address, so help and
    // behaviour agree.
    ServerSettings settings;
    parse(parser, args,
          {{"listen", "endereço", "ENDEREÇO:PORTA", "127.0.0.1:8470"},
           {"tls-cert", "certificado", "ARQ"},
           {"tls-key", "chave", "ARQ"},
           {"max-per-address", "conexões por endereço", "N",
            QString::number(settings.maxPerAddress)}});
    settings.db = databaseOf(parser);
    std::tie(settings.host, settings.port) = listenAddress(parser.value("listen"));
    settings.tlsCert = parser.value("tls-cert").toStdString();
    settings.tlsKey = parser.value("tls-key").toStdString();
    bool counted = false;
    // A value that is not an unsigned number, or is zero, is refused: "abc" and "0" both give the
    // usage error.
    settings.maxPerAddress = parser.value("max-per-address").toUInt(&counted);
    if (!counted || settings.maxPerAddress == 0)
        throw UsageError{"--max-per-address deve ser um número de conexões, como 128"};
    // Done before HistoryServer is built, so the limit is in place before it accepts anyone.
    allowAllDescriptors();

    // SIGINT and SIGTERM are taken by a thread of their own, which stops the server cleanly.
    sigset_t stopSignals;
    // SIGINT and SIGTERM are blocked here, before the server and the stopper thread exist. Threads
    // created afterwards inherit the mask, so these signals stay pending until sigwait takes them
    // instead of killing the process.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a client that hung up fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    HistoryServer server(settings);
    // TLS is in use exactly when a certificate path was given; only the scheme shown depends on it
    // here.
    const char* scheme = settings.tlsCert.empty() ? "http" : "https";
    const QString host = QString::fromStdString(settings.host);
    // One write, so that whoever reads it never sees half the address.
    const QString shownDb = HistoryStore::isPostgresLocation(settings.db)
                                ? QUrl(settings.db).toDisplayString(QUrl::RemovePassword)
                                : QFileInfo(settings.db).absoluteFilePath();
    // A host containing a colon is shown in brackets, as an IPv6 address must be in a URL. The
    // PostgreSQL password is removed before the location is printed.
    std::cerr << QString("vekhistory: ouvindo em %1://%2:%3%4 com o banco %5\n")
                     .arg(scheme, host.contains(':') ? "[" + host + "]" : host)
                     .arg(server.port())
                     .arg(server.openWithoutTokens() ? " (aberto: sem tokens)" : "", shownDb)
                     .toStdString()
              << std::flush;
    // stopSignals is captured by value. sigwait blocks this thread until one of the two signals
    // arrives, then stop makes run return.
    std::thread stopper([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    // Blocks until the server stops, whether through the stopper or on its own.
    server.run();
    // The server stopped for another reason than a signal: wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return kExitOk;
}

// Any role other than station or manager, reader included, is shown as leitura.
QString roleWords(const QString& role) {
    return role == "station" ? "estação" : role == "manager" ? "gerente" : "leitura";
}

// Prints a new token, this once: only its hash is kept.
void showNewToken(const QString& token, const QString& role, const QString& name) {
    // Only the token goes to stdout and the notice to stderr, so redirecting stdout captures the
    // bare token.
    std::cout << token.toStdString() << std::endl;
    std::cerr << "vekhistory: token de " << roleWords(role).toStdString() << " \""
              << name.toStdString() << "\" criado; guarde-o agora, ele não será mostrado de novo"
              << std::endl;
}

int addToken(HistoryStore& store, const QCommandLineParser& parser) {
    const QString role = parser.value("role");
    const QString name = parser.value("name");
    // The name is trimmed only for the emptiness test, so "  " is refused but " a" is stored as
    // given.
    if ((role != "station" && role != "reader" && role != "manager") || name.trimmed().isEmpty())
        throw UsageError{"--role deve ser station, reader ou manager, e --name não pode ser vazio"};
    // Counted before the new token is added, so the count is of tokens the name already had.
    qint64 live = 0;
    for (const TokenEntry& entry : store.tokens())
        live += entry.name == name ? 1 : 0;
    const QString token = newToken();
    // Only the hash of the token is stored; the plain token exists only in this process and in its
    // output.
    store.addToken({tokenHash(token.toUtf8()), role, name});
    showNewToken(token, role, name);
    if (live > 0)
        std::cerr << "vekhistory: \"" << name.toStdString() << "\" já tinha " << live
                  << " token(s) válido(s), que continuam valendo: para trocar um token, use "
                     "\"vekhistory token rotate "
                  << name.toStdString() << "\"; para cancelá-lo, \"vekhistory token revoke ID\""
                  << std::endl;
    return kExitOk;
}

int listTokens(HistoryStore& store) {
    const std::vector<TokenInfo> tokens = store.tokenList();
    // With no tokens the notice goes to stderr and stdout stays empty, header included.
    if (tokens.empty())
        std::cerr << "vekhistory: nenhum token cadastrado" << std::endl;
    else
        std::cout << QString("%1  %2  %3  %4  %5  %6\n")
                         .arg("ID", -12)
                         .arg("PAPEL", -8)
                         .arg("NOME", -20)
                         .arg("CRIADO", -20)
                         .arg("ÚLTIMO USO", -20)
                         .arg("SITUAÇÃO")
                         .toStdString();
    // now has the same fixed-width ISO form with milliseconds and Z. The textual comparison below
    // therefore orders correctly only when expiresAt is stored in that same form.
    const QString now = QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
    for (const TokenInfo& token : tokens) {
        // Revocation wins over everything. No expiry means valid; a future expiry is a rotated
        // token still in its grace period; a past one is expired. left(19) keeps
        // yyyy-MM-ddTHH:mm:ss.
        const QString state = !token.revokedAt.isEmpty() ? "revogado em " + token.revokedAt.left(19)
                              : token.expiresAt.isEmpty() ? QString("válido")
                              : token.expiresAt > now
                                  ? "válido até " + token.expiresAt.left(19) + " (trocado)"
                                  : "vencido em " + token.expiresAt.left(19);
        // Negative field widths left-align and pad, so the columns line up under the header above.
        std::cout << QString("%1  %2  %3  %4  %5  %6\n")
                         .arg(token.id, -12)
                         .arg(roleWords(token.role), -8)
                         .arg(token.name, -20)
                         .arg(token.createdAt.left(19), -20)
                         .arg(token.lastUsedAt.isEmpty() ? "nunca" : token.lastUsedAt.left(19), -20)
                         .arg(state)
                         .toStdString();
    }
    return kExitOk;
}

// args is [program, verb, ...]. Passing args.mid(1) makes the parser treat the verb as its program
// name, so positionalArguments holds only what follows the verb.
int tokenCommand(const QStringList& args) {
    const QString verb = args.value(1);
    QCommandLineParser parser;
    parse(parser, args.mid(1),
          {{"role", "papel", "PAPEL"},
           {"name", "nome", "NOME"},
           {"grace", "segundos em que o token antigo ainda vale", "SEGUNDOS", "0"}});
    const QStringList words = parser.positionalArguments();
    // The store is opened before the verb is checked, so even an unknown verb opens the database
    // first.
    HistoryStore store(databaseOf(parser));
    if (verb == "add")
        return addToken(store, parser);
    if (verb == "list")
        return listTokens(store);
    if (verb == "revoke") {
        if (words.size() != 1)
            throw UsageError{"diga o nome ou o ID do token a revogar (vekhistory token list)"};
        // Matches by name or by ID. Zero means nothing valid matched and becomes a usage error
        // rather than a silent success.
        const int revoked = store.revokeTokens(words[0]);
        if (revoked == 0)
            throw UsageError{"nenhum token válido com o nome ou ID \"" + words[0] +
                             "\" (vekhistory token list mostra os tokens)"};
        std::cerr << "vekhistory: " << revoked
                  << " token(s) revogado(s); recusado(s) já no próximo pedido, em todos os "
                     "servidores deste banco"
                  << std::endl;
        return kExitOk;
    }
    if (verb == "rotate") {
        bool number = false;
        // The grace is whole seconds; a non-number or a negative value is refused together with a
        // wrong word count.
        const qint64 grace = parser.value("grace").toLongLong(&number);
        if (words.size() != 1 || !number || grace < 0)
            throw UsageError{"use: vekhistory token rotate NOME [--grace SEGUNDOS]"};
        const QString token = newToken();
        // An empty result means the name has no valid token to replace. On success the returned
        // entry gives the role and name to print.
        const auto fresh = store.rotateToken(words[0], tokenHash(token.toUtf8()), grace);
        if (!fresh)
            throw UsageError{"\"" + words[0] + "\" não tem token válido a trocar"};
        showNewToken(token, fresh->role, fresh->name);
        std::cerr << "vekhistory: o token anterior vale por mais " << grace
                  << " s; configure o novo na estação antes disso" << std::endl;
        return kExitOk;
    }
    throw UsageError{"use: vekhistory token add|list|revoke|rotate" +
                     suggestion(verb, {"add", "list", "revoke", "rotate"}, "token ")};
}

// Lines handed to the store per ingest call, each batch in one transaction as the class comment
// says.
constexpr int kImportBatch = 500;

// A journal's lines into the store, a batch per transaction. A line a crash cut short (closed
// off by the station, or the file's unended last line) is skipped, not refused.
class JournalImport {
  public:
    // Keeps a reference to the store, which must outlive this object. An empty station means no
    // fallback for lines that lack one.
    JournalImport(HistoryStore& store, const QString& station) : store_(store), station_(station) {}

    void importFile(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // An unreadable file counts as one refusal and is reported with number 0, which prints
            // only the path. The import then continues with the next file.
            report(path, 0, vek::inOurWords(file.errorString()), "refused");
            return;
        }
        // number counts lines as read, so blank lines still advance it and messages point at the
        // real line. An overlong line advances it once despite several reads.
        for (int number = 1; !file.atEnd(); ++number) {
            // A read that stops without a newline while bytes remain means the line exceeded this
            // cap. That case is caught on the next test.
            const QByteArray bytes = file.readLine(kMaxLineBytes + 3);
            if (bytes.trimmed().isEmpty())
                continue;
            // Refuses the long line, then discards the rest of it in chunks until one ends with a
            // newline or the file ends. Parsing resumes at the following line.
            if (!bytes.endsWith('\n') && !file.atEnd()) {
                report(path, number, "linha longa demais", "refused");
                while (!file.atEnd() && !file.readLine(kMaxLineBytes).endsWith('\n')) {
                }
                continue;
            }
            ParsedLine parsed = parseJournalLine(bytes);
            // Truncation is checked first, so an unended last line is skipped even if it would
            // parse. JSON that cannot be read counts as cut short, not as refused.
            if (!bytes.endsWith('\n') || parsed.refusal.reason == "malformed_json")
                report(path, number, "linha incompleta, ignorada", "skipped");
            else if (!parsed.ok())
                report(path, number, parsed.refusal.message, "refused");
            else if (parsed.line.chain.station.isEmpty() && station_.isEmpty())
                report(path, number, "linha sem station: importe com --station NOME", "refused");
            else
                pending_.push_back(std::move(parsed));
            // Checked after every line. pending_ is emptied at each flush, so it never grows past
            // kImportBatch.
            if (pending_.size() == kImportBatch)
                flush();
        }
        // Sends the last partial batch, which may be empty.
        flush();
    }

    // operator[] yields 0 for names never counted, so every figure prints even when absent. Only
    // refusals fail the run; duplicates, conflicts and skipped lines still exit 0.
    int finish() {
        std::cout << counts_["stored"] << " guardada(s), " << counts_["duplicate"]
                  << " já no histórico, " << counts_["conflict"] << " em conflito (à parte), "
                  << counts_["refused"] << " recusada(s), " << counts_["skipped"]
                  << " incompleta(s) ignorada(s)" << std::endl;
        return counts_["refused"] > 0 ? kExitFound : kExitOk;
    }

  private:
    // number 0 omits the ":line" part. The named counter is created on first use.
    void report(const QString& path, int number, const QString& what, const char* count) {
        std::cerr << path.toStdString() << (number > 0 ? ":" + std::to_string(number) : "") << ": "
                  << what.toStdString() << '\n';
        ++counts_[count];
    }

    // The batch holds pointers into pending_'s elements, so pending_ is cleared only after ingest
    // has returned.
    void flush() {
        std::vector<HistoryStore::LineFrom> batch;
        for (const ParsedLine& parsed : pending_)
            batch.push_back({&parsed.line, station_});
        // Each outcome is counted under its name; finish prints only stored, duplicate, conflict,
        // refused and skipped.
        for (const IngestOutcome outcome : store_.ingest(batch))
            ++counts_[outcomeName(outcome)];
        pending_.clear();
    }

    HistoryStore& store_;
    QString station_;
    std::vector<ParsedLine> pending_;
    // Outcome or report name to how many lines ended that way, summed over every file imported.
    std::map<QString, int> counts_;
};

// One JournalImport serves every file, so the totals and the exit code cover all files together.
int importJournals(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {{"station", "estação das linhas antigas sem station", "NOME"}});
    if (parser.positionalArguments().isEmpty())
        throw UsageError{"diga os diários a importar"};
    HistoryStore store(databaseOf(parser));
    JournalImport import(store, parser.value("station"));
    for (const QString& path : parser.positionalArguments())
        import.importFile(path);
    return import.finish();
}

// The heads as kept outside the database: every journal's last seq, that line's hash and its count,
// with the SHA-256 of the list so that a copy damaged on its way shows.
QJsonArray headsJson(const std::vector<JournalState>& heads) {
    // Order and values follow heads as given, so the digest below changes if either changes.
    QJsonArray list;
    for (const JournalState& head : heads)
        list.append(QJsonObject{{"journal", head.journal},
                                {"station", head.station},
                                {"last_seq", head.lastSeq},
                                {"last_hash", head.lastHash},
                                {"lines", head.lines}});
    return list;
}

// Hashes the compact form of the array alone. An indented or re-spaced file still checks, since
// recordedHeads recomputes the digest over the parsed array.
QString digestOf(const QJsonArray& heads) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(heads).toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Sha256)
            .toHex());
}

int exportHeads(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {{{"o", "output"}, "arquivo", "ARQ"}});
    // The store is a temporary, closed once the heads are read.
    const QJsonArray heads = headsJson(HistoryStore(databaseOf(parser)).heads());
    const QByteArray bytes =
        QJsonDocument(
            QJsonObject{{"format", 1},
                        {"made_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                        {"journals", heads},
                        {"sha256", digestOf(heads)}})
            .toJson();
    // Without -o the JSON goes to stdout, with no notice on stderr.
    if (!parser.isSet("output")) {
        std::cout << bytes.toStdString();
        return kExitOk;
    }
    // QSaveFile writes to a temporary and replaces the target only on commit, so a failed write
    // leaves any earlier heads file intact.
    QSaveFile file(parser.value("output"));
    // A short write counts as a failure just like a failed open or commit.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw UsageError{"não foi possível gravar " + parser.value("output") + ": " +
                         vek::inOurWords(file.errorString())};
    std::cerr << "cabeças de " << heads.size() << " diários gravadas em "
              << parser.value("output").toStdString()
              << "; guarde o arquivo fora do alcance do banco (outra máquina, outro dono)\n";
    return kExitOk;
}

// Rebuilds only journal, last seq and last hash. Station and line count are not read back.
std::vector<JournalState> recordedHeads(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError{"não foi possível ler " + path + ": " +
                         vek::inOurWords(file.errorString())};
    // Reads at most 256 MiB. Text that is not a JSON object yields an empty object, which fails
    // the format test below.
    const QJsonObject o = QJsonDocument::fromJson(file.read(256 << 20)).object();
    const QJsonArray heads = o.value("journals").toArray();
    // Both a wrong format number and a digest mismatch give the same refusal.
    if (o.value("format").toInt() != 1 || o.value("sha256").toString() != digestOf(heads))
        throw UsageError{path +
                         " não é um arquivo de cabeças do vekhistory heads, ou foi "
                         "alterado (seu SHA-256 não confere)"};
    std::vector<JournalState> recorded;
    for (const QJsonValue& head : heads) {
        JournalState& state = recorded.emplace_back();
        state.journal = head["journal"].toString();
        state.lastSeq = head["last_seq"].toInteger();
        state.lastHash = head["last_hash"].toString();
    }
    return recorded;
}

// Without --against, an empty list of heads is passed and no head comparison is reported.
int verify(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {{"against", "cabeças", "ARQ"}});
    // The heads file is read and checked before the database is opened, so a bad file is refused
    // first.
    const std::vector<JournalState> heads = parser.isSet("against")
                                                ? recordedHeads(parser.value("against"))
                                                : std::vector<JournalState>{};
    HistoryStore store(databaseOf(parser));
    const VerifyReport report = store.verify(heads);
    // Pairs each label with a pointer to its list of findings. Differing boxes and journals share
    // the label "difere".
    for (const auto& [label, findings] :
         {std::pair{"alterada", &report.altered}, std::pair{"difere", &report.boxesOff},
          std::pair{"difere", &report.journalsOff}, std::pair{"cabeça", &report.headsOff}})
        for (const Finding& finding : *findings)
            std::cout << label << ": " << finding.subject.toStdString() << ": "
                      << finding.what.toStdString() << '\n';
    // Each broken journal prints its missing seq ranges and then the seqs where the chain breaks,
    // on one line.
    for (const JournalState& journal : report.brokenJournals) {
        std::cout << "cadeia: diário " << journal.journal.toStdString() << " ("
                  << journal.station.toStdString() << "):";
        for (const SeqRange& range : journal.missing)
            std::cout << " faltam " << range.first << ".." << range.last << ';';
        for (const qint64 seq : journal.breaks)
            std::cout << " quebra em " << seq << ';';
        std::cout << '\n';
    }
    std::cout << report.lines << " linhas verificadas, " << report.altered.size() << " alteradas; "
              << report.boxes << " caixas, " << report.boxesOff.size()
              << " com estado diferente das visitas; " << report.journals << " diários, "
              << report.journalsOff.size() << " com contagem ou cabeça diferente, "
              << report.brokenJournals.size() << " com falhas na cadeia";
    if (parser.isSet("against"))
        std::cout << "; " << heads.size() << " cabeças registradas, " << report.headsOff.size()
                  << " não conferem";
    std::cout << std::endl;
    // Any finding makes the exit code kExitFound; the summary above is printed either way.
    return report.clean() ? kExitOk : kExitFound;
}

// A profile file checked as vekctl config check checks it; its fields in canonical JSON.
QString checkedProfileFields(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError{"não foi possível ler " + path + ": " +
                         vek::inOurWords(file.errorString())};
    // Reads one byte past the size limit, so a file that is too long does not reach parseProfile
    // cut to exactly the limit.
    const auto parsed = vek::parseProfile(file.read(vek::kProfileMaxBytes + 1));
    // A parse failure reports every problem, each prefixed by its field when it has one, joined by
    // "; ".
    if (const auto* problems = std::get_if<std::vector<vek::ProfileError>>(&parsed)) {
        QStringList said;
        for (const vek::ProfileError& problem : *problems)
            said << QString::fromStdString((problem.field.empty() ? "" : problem.field + ": ") +
                                           problem.message);
        throw UsageError{path + ": " + said.join("; ")};
    }
    const vek::Profile& profile = std::get<vek::Profile>(parsed);
    // Of the write problems only the first is reported.
    if (const auto problems = vek::writeProblems(profile.panel); !problems.empty())
        throw UsageError{
            path + ": " +
            QString::fromStdString(problems.front().field + ": " + problems.front().message)};
    // What is stored is the canonical JSON of the panel fields, not the file's own text.
    return canonicalConfig(vek::panelFields(profile.panel));
}

// USER, else USERNAME, else "vekhistory": the author recorded when --by is absent.
QString whoRuns() {
    return qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME", "vekhistory"));
}

// The shared rule's refusal in the command line's words.
template <typename Step>
auto refusedAsUsage(const Step& step) {
    try {
        return step();
    } catch (const AssignmentRefused& refused) {
        throw UsageError{refused.message};
    }
}

// Uses the same verb-as-program-name parsing as tokenCommand, so words are what follows the verb.
int profileCommand(const QStringList& args) {
    const QString verb = args.value(1);
    QCommandLineParser parser;
    parse(parser, args.mid(1), {{"by", "quem", "NOME"}});
    const QStringList words = parser.positionalArguments();
    HistoryStore store(databaseOf(parser));
    if (verb == "add") {
        if (words.size() != 2)
            throw UsageError{"use: vekhistory profile add NOME ARQUIVO.json"};
        // Set by addProfile when these fields were already stored under this name. The message
        // then says so instead of claiming a new version.
        bool existed = false;
        const ProfileVersion kept =
            store.addProfile(words[0], checkedProfileFields(words[1]),
                             parser.isSet("by") ? parser.value("by") : whoRuns(), existed);
        // Stdout gets name@ and the first 12 characters of the version for scripts; the full
        // version goes to stderr.
        std::cout << kept.name.toStdString() << '@' << kept.version.left(12).toStdString()
                  << std::endl;
        std::cerr << "vekhistory: "
                  << (existed ? "o histórico já tinha esta versão do perfil " : "perfil guardado: ")
                  << kept.name.toStdString() << " versão " << kept.version.toStdString()
                  << std::endl;
        return kExitOk;
    }
    if (verb == "list") {
        // For each entry of profiles(), profiles(name) is queried again to count that profile's
        // versions.
        for (const ProfileVersion& newest : store.profiles())
            std::cout << QString("%1@%2  %3 versão(ões), a última de %4 por %5\n")
                             .arg(newest.name, newest.version.left(12))
                             .arg(store.profiles(newest.name).size())
                             .arg(newest.addedAt.left(19), newest.addedBy)
                             .toStdString();
        return kExitOk;
    }
    if (verb == "show") {
        if (words.size() != 1)
            throw UsageError{"use: vekhistory profile show NOME[@VERSÃO]"};
        // Resolves NOME or NOME@VERSÃO. A refusal becomes a usage error.
        const ProfileVersion kept = refusedAsUsage([&] { return namedProfile(store, words[0]); });
        vek::Profile profile;
        profile.name = kept.name.toStdString();
        // The stored canonical fields are parsed back into a panel, so the output is the profile
        // JSON rather than the stored text.
        profile.panel = *vek::panelOfFields(QJsonDocument::fromJson(kept.fields.toUtf8()).object());
        std::cout << vek::profileJson(profile).toStdString();
        std::cerr << "vekhistory: " << kept.name.toStdString() << " versão "
                  << kept.version.toStdString() << ", de " << kept.addedAt.left(19).toStdString()
                  << " por " << kept.addedBy.toStdString() << std::endl;
        return kExitOk;
    }
    throw UsageError{"use: vekhistory profile add|list|show" +
                     suggestion(verb, {"add", "list", "show"}, "profile ")};
}

int assignCommand(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args,
          {{"profile", "perfil", "NOME[@VERSÃO]"},
           {"firmware", "firmware", "VERSÃO"},
           {"boxes", "caixas", "IDS"},
           {"boxes-from", "caixas de um CSV", "ARQ"},
           {"where", "caixas cuja última visita tem", "CAMPO=VALOR"},
           {"by", "quem", "NOME"}});
    if (!parser.isSet("profile"))
        throw UsageError{"diga o perfil: --profile NOME[@VERSÃO]"};
    // Exactly one way of choosing boxes is accepted; none or two give the same message.
    const int choices =
        int(parser.isSet("boxes")) + int(parser.isSet("boxes-from")) + int(parser.isSet("where"));
    if (choices != 1)
        throw UsageError{
            "diga as caixas de um jeito: --boxes ID,... ou --boxes-from ARQ.csv ou "
            "--where profile=X|firmware=Y|station=Z"};
    AssignmentAsked asked{parser.value("profile"),
                          parser.value("firmware"),
                          {},
                          parser.value("where"),
                          {},
                          parser.isSet("by") ? parser.value("by") : whoRuns()};
    // --boxes may repeat, and empty parts are dropped: "--boxes A,,B --boxes C" gives A, B, C.
    for (const QString& given : parser.values("boxes"))
        asked.boxes += given.split(',', Qt::SkipEmptyParts);
    if (parser.isSet("boxes-from")) {
        const QString path = parser.value("boxes-from");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw UsageError{"não foi possível ler " + path + ": " +
                             vek::inOurWords(file.errorString())};
        // CSV refusals become usage errors. The box list comes from the file only; --boxes cannot
        // be set together with it.
        asked.boxes = refusedAsUsage([&] { return boxesOfCsv(file.readAll(), path); });
        // Records only the CSV's file name, without its folder.
        asked.chosenBy = "caixas de " + QFileInfo(path).fileName();
    }
    // The database is opened only after every option and file has been checked.
    HistoryStore store(databaseOf(parser));
    const Assignment made = refusedAsUsage([&] { return makeAssignment(store, asked); });
    std::cout << made.id << std::endl;
    std::cerr << "vekhistory: atribuição " << made.id << ": " << made.profileName.toStdString()
              << " versão " << made.profileVersion.left(12).toStdString()
              << (made.firmware.isEmpty() ? "" : " e firmware " + made.firmware.toStdString())
              << " para " << made.boxes << " caixa(s)" << std::endl;
    return kExitOk;
}

int remoteCommandsCommand(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {});
    if (parser.positionalArguments().size() != 1)
        throw UsageError{"use: vekhistory remote-commands CAIXA"};
    const QString box = parser.positionalArguments().first();
    HistoryStore store(databaseOf(parser));
    // An empty drift means the box has no assignment.
    const auto drift = store.boxDrift(box);
    if (!drift)
        throw UsageError{"a caixa " + box + " não tem atribuição"};
    // An empty result means no visit recorded the box's configuration, so there is nothing to
    // compare.
    const auto lines = driftRemoteCommands(*drift);
    if (!lines)
        throw UsageError{"o histórico não tem a configuração da caixa " + box +
                         " (nenhuma visita a leu)"};
    // Heading and commands go to stdout, one per line, so the output can be used as it is; the
    // count goes to stderr.
    std::cout << vek::kRemoteCommandsHeading << '\n';
    for (const std::string& line : *lines)
        std::cout << line << '\n';
    std::cerr << "vekhistory: " << lines->size() << " comando(s) levam a caixa "
              << box.toStdString() << " ao perfil " << drift->assignment.profileName.toStdString()
              << std::endl;
    return kExitOk;
}

// Prints one station: a header, a row per period, a total row, then the ports that stand out and
// the first failures.
void printProduction(const StationProduction& station, const ProductionQuery& query) {
    std::cout << station.station.toStdString() << ", de " << query.from.toStdString() << " a "
              << query.to.toStdString() << "\n";
    // One formatter serves both the periods and the total, so both use the same columns. Shares
    // are over boxes for first and final passes, and over visits for good visits.
    const auto row = [](const ProductionPeriod& p) {
        return QString("  %1 %2 %3 %4 %5 %6 %7 %8 %9\n")
            .arg(periodWords(p), -32)
            .arg(p.visits, 8)
            .arg(p.boxes, 7)
            .arg(formatShare(p.firstPassed, p.boxes), 12)
            .arg(formatShare(p.finallyPassed, p.boxes), 8)
            .arg(formatShare(p.passed, p.visits), 13)
            .arg(formatDecimal(p.unitsPerHour(), 1), 9)
            .arg(formatDuration(p.medianMs("visit")), 14)
            .arg(formatDuration(p.p95Ms("visit")), 10)
            .toStdString();
    };
    // Widths match the row formatter. The period column is left-aligned at 32 and the rest
    // right-aligned.
    std::cout << QString("  %1 %2 %3 %4 %5 %6 %7 %8 %9\n")
                     .arg(query.byShift ? "turno" : "dia", -32)
                     .arg("visitas", 8)
                     .arg("caixas", 7)
                     .arg("1ª passagem", 12)
                     .arg("final", 8)
                     .arg("visitas boas", 13)
                     .arg("un./hora", 9)
                     .arg("ciclo mediano", 14)
                     .arg("ciclo p95", 10)
                     .toStdString();
    for (const ProductionPeriod& p : station.periods)
        std::cout << row(p);
    std::cout << row(station.total);
    // Only ports flagged standsOut are printed, each with its failed and total visits and their
    // share.
    for (const PortCount& port : station.ports)
        if (port.standsOut)
            std::cout << "  a porta " << port.port.toStdString()
                      << " falha bem mais que as outras: " << port.failed << " de " << port.visits
                      << " visitas (" << formatShare(port.failed, port.visits).toStdString()
                      << ")\n";
    // A first failure with no step shows a dash in place of the step.
    for (const FirstFailure& f : station.firstFailures)
        std::cout << "  primeira falha: " << reasonWords(f.reason).toStdString() << " ("
                  << (f.step.isEmpty() ? QString("—") : stepWords(f.step)).toStdString()
                  << "): " << f.boxes << " caixa(s)\n";
}

int reportCommand(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args,
          {{"station", "estação", "NOME"},
           {"from", "primeiro dia", "AAAA-MM-DD"},
           {"to", "último dia", "AAAA-MM-DD"},
           {"by", "day ou shift", "POR"},
           {"format", "text, csv, csv-planilha ou json", "FORMATO"}});
    ProductionQuery query;
    // The query is validated before the database is opened. The refusal's message gets "--" in
    // front so it reads as the faulty option.
    try {
        query = productionQuery(parser.value("station"), parser.value("from"), parser.value("to"),
                                parser.value("by"));
    } catch (const Refusal& refusal) {
        throw UsageError{"--" + refusal.message};
    }
    // Without --format the report is text.
    const QString format = parser.isSet("format") ? parser.value("format") : "text";
    if (!QStringList{"text", "csv", "csv-planilha", "json"}.contains(format))
        throw UsageError{"--format " + format + " não existe; use text, csv, csv-planilha ou json"};
    HistoryStore store(databaseOf(parser));
    const std::vector<StationProduction> stations = store.production(query);
    // JSON and both CSV forms go to stdout. The spreadsheet form uses the system time zone. The
    // text form reports an empty result on stderr instead.
    if (format == "json")
        std::cout << QJsonDocument(productionJson(query, stations)).toJson().toStdString();
    else if (format != "text")
        std::cout << productionCsv(stations, format == "csv" ? CsvForm::forPrograms()
                                                             : CsvForm::forBrazilianSpreadsheet(
                                                                   QTimeZone::systemTimeZone()));
    else if (stations.empty())
        std::cerr << "vekhistory: nenhuma visita de " << query.from.toStdString() << " a "
                  << query.to.toStdString() << std::endl;
    // Iterates the stations only for text, an empty list otherwise, so the other formats print
    // nothing here.
    for (const StationProduction& station :
         format == "text" ? stations : std::vector<StationProduction>())
        printProduction(station, query);
    return kExitOk;
}

// One visit's service certificate as a PDF, the same paper as its page (/visita?id=...).
int certificateCommand(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {{{"o", "output"}, "arquivo", "ARQ.pdf"}});
    const QStringList words = parser.positionalArguments();
    // Both the visit and -o are required; there is no default output file.
    if (words.size() != 1 || !parser.isSet("output"))
        throw UsageError{"use: vekhistory certificate VISITA -o ARQ.pdf"};
    const QString visit = words[0];
    // Text that does not parse as a UUID gives a null UUID and is refused before the database is
    // opened.
    if (QUuid::fromString(visit).isNull())
        throw UsageError{"\"" + visit +
                         "\" não é o identificador de uma visita: um UUID, como o que o link "
                         "\"certificado\" de cada visita na página da caixa traz"};
    const QString db = databaseOf(parser);
    const std::optional<StoredVisit> stored = HistoryStore(db).visit(visit);
    // An unknown visit exits with kExitUnknownVisit, not kExitUsage, so scripts can tell the two
    // apart.
    if (!stored)
        throw CommandFailure{kExitUnknownVisit,
                             "nenhuma visita " + visit + " no histórico " + db +
                                 ": confira o identificador (a página da caixa lista as visitas "
                                 "com seus certificados) e o banco (--db)"};
    // The certificate is built from the stored journal line, parsed again here.
    const ServiceCertificate paper = serviceCertificate(parseJournalLine(stored->line).line);
    // Times on the paper are in the system time zone.
    const QByteArray pdf = vek::paper::certificatePdf(paper, QTimeZone::systemTimeZone());
    const QString output = parser.value("output");
    QSaveFile file(output);
    // Any failure to open, fully write or commit gives kExitUnwritable, leaving any earlier file
    // at that path intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit())
        throw CommandFailure{kExitUnwritable,
                             "não foi possível gravar " + output + " (" +
                                 vek::inOurWords(file.errorString()) +
                                 "): escolha com -o um arquivo numa pasta que existe e onde "
                                 "você pode gravar"};
    std::cerr << "vekhistory: certificado da visita " << paper.visit.toStdString() << " ("
              << paper.subject.toStdString() << ") gravado em " << output.toStdString()
              << "; SHA-256 da linha " << paper.hash.toStdString() << std::endl;
    return kExitOk;
}

int grant(const QStringList& args) {
    QCommandLineParser parser;
    parse(parser, args, {});
    if (parser.positionalArguments().size() != 1)
        throw UsageError{"diga o papel do PostgreSQL que roda o servidor"};
    const QString role = parser.positionalArguments().first();
    // The store is a temporary, used only for this grant.
    HistoryStore(databaseOf(parser)).grantServerRole(role);
    std::cerr << "vekhistory: o papel " << role.toStdString()
              << " pode ler o histórico e incluir visitas, nunca alterá-las nem apagá-las;"
                 " rode o servidor com ele (--db postgresql://"
              << role.toStdString() << "@...)" << std::endl;
    return kExitOk;
}

}  // namespace

// Exit codes come from the commands, and from the catch clauses below when a command throws.
int main(int argc, char** argv) {
    // Only a paper is painted: every other command keeps off Qt Gui and any display.
    const std::unique_ptr<QCoreApplication> app =
        argc > 1 && std::strcmp(argv[1], "certificate") == 0
            ? vek::paper::paperApplication(argc, argv)
            : std::make_unique<QCoreApplication>(argc, argv);
    // Read from the application after it is created, so these are the arguments it has kept.
    QStringList args = QCoreApplication::arguments();
    const QString command = args.value(1);
    // Dropping the command leaves [program, options...], the shape each command's parser expects.
    if (args.size() > 1)
        args.removeAt(1);
    try {
        if (command == "serve")
            return serve(args);
        if (command == "token")
            return tokenCommand(args);
        if (command == "import")
            return importJournals(args);
        if (command == "verify")
            return verify(args);
        if (command == "heads")
            return exportHeads(args);
        if (command == "profile")
            return profileCommand(args);
        if (command == "assign")
            return assignCommand(args);
        if (command == "remote-commands")
            return remoteCommandsCommand(args);
        if (command == "grant")
            return grant(args);
        if (command == "report")
            return reportCommand(args);
        if (command == "certificate")
            return certificateCommand(args);
        // Only help prints the usage to stdout and exits 0.
        if (command == "--help" || command == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
        // An empty command prints the usage alone; an unknown one first names it with a
        // suggestion. Both exit 2.
        if (!command.isEmpty())
            std::cerr << "vekhistory: comando desconhecido: " << command.toStdString()
                      << suggestion(command, {"serve", "token", "import", "verify", "heads",
                                              "grant", "profile", "assign", "remote-commands",
                                              "report", "certificate"})
                             .toStdString()
                      << '\n';
        std::cerr << kUsage;
        return kExitUsage;
    } catch (const UsageError& error) {
        std::cerr << "vekhistory: " << error.message.toStdString()
                  << "\n'vekhistory --help' mostra o uso\n";
        return kExitUsage;
    } catch (const CommandFailure& failure) {
        std::cerr << "vekhistory: " << failure.message.toStdString() << std::endl;
        return failure.exitCode;
    } catch (const StoreError& error) {
        std::cerr << "vekhistory: " << error.what() << std::endl;
        return kExitDatabase;
    } catch (const ServerError& error) {
        std::cerr << "vekhistory: " << error.what() << std::endl;
        return kExitUsage;
    }
}
