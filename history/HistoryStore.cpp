/*
 * Stores journal lines ("visits") in SQLite or PostgreSQL through Qt SQL and answers queries about
 * boxes, visits, journals, stations and access tokens. The constructor opens a named connection
 * and migrates the schema. A batch is ingested in one transaction: journal rows are locked, each
 * line's place in its journal chain is judged, new visits are inserted with multi-row statements,
 * each line is sorted into stored, duplicate or conflict by comparing hashes, and the summary
 * tables (boxes, journals, gaps, breaks, counts, stations) are updated from the stored lines.
 * Statements are cached per SQL text in prepared_, and every write goes through
 * begin/commit/rollback, which for SQLite also hold a lock shared by the whole process in
 * writing_. verify parses the stored lines again and walks each chain again to compare them with
 * the summary tables.
 */
#include "history/HistoryStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <numeric>
#include <set>

#include "history/HistorySchema.h"
#include "history/StoreText.h"

namespace vek::history {

namespace {

// Rows per page for the paged reads (readStoredLines, verifyLines, verifyBoxes, followChain). A
// loop stops at the first page with fewer rows, so a table whose size is a multiple of this costs
// one extra empty query.
constexpr int kVerifyPage = 1000;
// tokenList shows only this prefix of the stored hex hash, and revokeTokens accepts a hash prefix
// of 8 or more digits, so the id shown in the list is enough to revoke a token.
constexpr int kTokenIdLength = 12;  // hex digits of a token's hash that name it in its list

// Each store needs its own Qt connection name, because addDatabase with a name already in use
// replaces that connection. The atomic counter keeps names distinct when several threads build
// stores at once: "vekhistory-0", "vekhistory-1", and so on.
QString newConnectionName() {
    static std::atomic<int> next{0};
    return QString("vekhistory-%1").arg(next++);
}

// What the box holds after the visit.
QString firmwareHeld(const JournalLine& line) {
    // A visit that wrote no firmware leaves firmwareAfter empty, and the firmware it read stays on
    // the box.
    return line.firmwareAfter.isEmpty() ? line.firmwareBefore : line.firmwareAfter;
}

// Paired with likePattern's output: the ESCAPE character makes the \% and \_ it writes match a
// literal percent sign and underscore.
constexpr char kPieceClause[] = "identifier_key LIKE ? ESCAPE '\\'";

// LIKE sees only what the user typed: its wildcards are escaped.
QString likePattern(const QString& piece) {
    // The backslash is doubled first. Doing it after the other two replacements would double the
    // backslashes they add. For a key "5_" the pattern is "%5\_%", which matches any key
    // containing "5_" and not "5" followed by any character.
    QString escaped = identifierKey(piece);
    escaped.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_");
    return "%" + escaped + "%";
}

// Rows per multi-row statement: a batch takes a few round trips to PostgreSQL, not one per
// line, and the values stay far below its limit on bound values. SQLite has no round trips to
// save, and the Qt driver binds a statement's values in a time that grows with their square.
constexpr std::size_t kPostgresRowsPerStatement = 500;
constexpr std::size_t kSqliteRowsPerStatement = 16;

// How many rows each statement takes: full ones, then powers of two, so that a connection
// prepares at most a handful of statement shapes whatever the batches' sizes.
std::vector<std::size_t> statementSizes(std::size_t rows, std::size_t most) {
    // Example with 37 rows and most = 16: two full statements of 16, then the remainder 5 is split
    // by its bits from bit_floor(15) = 8 down: 5 & 4 gives 4 and 5 & 1 gives 1, so the sizes are
    // {16, 16, 4, 1}. Starting at bit_floor(most - 1) covers every remainder, since a remainder is
    // at most most - 1. Zero rows give an empty list, so runRows runs nothing.
    std::vector<std::size_t> sizes(rows / most, most);
    for (std::size_t size = std::bit_floor(most - 1); size > 0; size /= 2)
        if (rows % most & size)
            sizes.push_back(size);
    return sizes;
}

// A PostgreSQL array literal of one column of the rows: each value quoted, bytes as hex. A
// batch's lines make megabytes of it, so whole values are appended wherever nothing needs escaping.
QString arrayLiteral(const std::vector<QVariantList>& rows, qsizetype column) {
    QString literal = "{";
    for (const QVariantList& row : rows) {
        if (literal.size() > 1)
            literal += ',';
        const QVariant& value = row[column];
        if (value.isNull()) {
            literal += "NULL";
        } else if (value.typeId() == QMetaType::QByteArray) {
            literal += QLatin1StringView(R"("\\x)");
            literal += QLatin1StringView(value.toByteArray().toHex());
            literal += '"';
        } else {
            const QString element = value.toString();
            literal += '"';
            // Fast path: the whole string is appended at once, and the loop runs only when a quote
            // or backslash has to be escaped.
            if (!element.contains('"') && !element.contains('\\')) {
                literal += element;
            } else {
                for (const QChar c : element) {
                    if (c == '"' || c == '\\')
                        literal += '\\';
                    literal += c;
                }
            }
            literal += '"';
        }
    }
    return literal + '}';
}

// The WHERE clause for a filter over a table whose time and key columns are named; values are
// only ever bound.
struct Where {
    // Values are kept in the order their placeholders appear in the joined clauses, not one per
    // clause. addPageKey adds two values for one clause, and the "1 = 0" clause adds none.
    QStringList clauses;
    QVariantList values;

    void add(const QString& clause, const QVariant& value) {
        clauses << clause;
        values << value;
    }
    // An empty filter yields "", so callers can append ORDER BY or LIMIT straight after it.
    QString sql() const { return clauses.isEmpty() ? "" : " WHERE " + clauses.join(" AND "); }
};

// A piece of an identifier is looked up among the boxes' trigrams (PostgreSQL's index serves a
// LIKE, SQLite's a phrase of three characters or more), and the rows by the boxes found; a piece
// that is no part of any identifier finds nothing without a look.
void addPieceClause(Where& where, const QString& search, bool postgres) {
    // An empty key adds no clause and every row passes. A key with any character outside 0-9 and
    // A-F adds "1 = 0", so the query returns nothing without a lookup in box_pieces.
    const QString piece = identifierKey(search);
    if (piece.isEmpty())
        return;
    static const QRegularExpression identifierCharacters("^[0-9A-F]+$");
    if (!identifierCharacters.match(piece).hasMatch()) {
        where.clauses << "1 = 0";
        return;
    }
    const QString amongPieces =
        "identifier_key IN (SELECT identifier_key FROM box_pieces WHERE %1)";
    // On SQLite the key goes into a quoted MATCH phrase. The pattern check above admits only 0-9
    // and A-F, so the key cannot hold a quote that ends the phrase. Keys of one or two characters
    // are matched by LIKE on the filtered table's own identifier_key.
    if (postgres)
        where.add(amongPieces.arg(kPieceClause), likePattern(piece));
    else if (piece.size() >= 3)
        where.add(amongPieces.arg("box_pieces MATCH ?"), '"' + piece + '"');
    else
        where.add(kPieceClause, likePattern(piece));
}

// Each non-empty field adds one clause, and all clauses are joined by AND. since is inclusive and
// until exclusive. Both are compared as text against the time column, so they must be written in
// the same form as the stored times.
Where filterWhere(const HistoryFilter& f, const QString& timeColumn, bool postgres) {
    Where where;
    addPieceClause(where, f.search, postgres);
    if (!f.identifier.isEmpty())
        where.add("identifier_key = ?", identifierKey(f.identifier));
    // Column names come only from this fixed list and are written into the SQL. The user's values
    // are only ever bound.
    const std::pair<const char*, const QString*> exact[] = {
        {"firmware", &f.firmware}, {"profile", &f.profile},       {"result", &f.result},
        {"station", &f.station},   {"operator", &f.operatorName}, {"tool", &f.tool}};
    for (const auto& [column, value] : exact)
        if (!value->isEmpty())
            where.add(QString("%1 = ?").arg(column), *value);
    if (!f.since.isEmpty())
        where.add(timeColumn + " >= ?", f.since);
    if (!f.until.isEmpty())
        where.add(timeColumn + " < ?", f.until);
    return where;
}

// Keyset paging: the next page starts right after the last row shown, by comparing the row value
// (time, visit) with it. With a descending order and the key (T, v5), the page holds rows with
// time < T, and rows with time = T and visit < v5, so rows that share a time are neither skipped
// nor repeated. The caller's ORDER BY must use the same two columns in the same direction.
void addPageKey(Where& where, const PageKey& after, const QString& timeColumn,
                const QString& visitColumn, bool ascending) {
    if (after.isEmpty())
        return;
    where.clauses
        << QString("(%1, %2) %3 (?, ?)").arg(timeColumn, visitColumn, ascending ? ">" : "<");
    where.values << after.time << after.visit;
}

}  // namespace

// hour is the first 13 characters of the UTC time ("yyyy-MM-ddTHH"). day is the date at the
// station: with offset "-03:00" a visit at 01:30 UTC moves back 180 minutes and counts on the
// previous day. An offset that does not match the pattern leaves the UTC date.
HistoryStore::CountKey HistoryStore::countKey(const JournalLine& line) {
    // The day at the station: a visit at 22:00 in Recife is that day's, not the next UTC one's.
    static const QRegularExpression offset("^([+-])(\\d\\d):(\\d\\d)$");
    QDateTime atStation = QDateTime::fromString(line.time, Qt::ISODateWithMs);
    if (const auto match = offset.match(line.chain.utcOffset); match.hasMatch())
        atStation = atStation.addSecs((match.captured(1) == "-" ? -60 : 60) *
                                      (match.captured(2).toInt() * 60 + match.captured(3).toInt()));
    // Only failed and interrupted visits keep their reason. Every other result counts under an
    // empty reason, so each result has one counter per hour and day.
    const bool failure = line.result == "failed" || line.result == "interrupted";
    return {line.time.left(13), atStation.toString("yyyy-MM-dd"), line.result,
            failure ? line.fields.value("reason").toString() : QString("")};
}

// Stores pointers to the lines, so the lines must outlive the summary. Only lines with an
// identifier feed the box state, and only lines that are not legacy feed the journal state.
void HistoryStore::BatchSummary::add(const JournalLine& line, const QString& station,
                                     const QString& receivedAt) {
    ++counts[countKey(line)];
    lines.push_back({&line, station});
    if (!line.identifier.isEmpty()) {
        boxVisits.push_back({&line, station});
        const auto [box, added] = boxes.try_emplace(identifierKey(line.identifier), &line, station);
        // A box keeps the latest of its lines by (time, visit), so lines may come in any order
        // within the batch.
        if (!added && std::pair(line.time, line.chain.visit) >
                          std::pair(box->second.line->time, box->second.line->chain.visit))
            box->second = {&line, station};
    }
    if (!line.legacy) {
        JournalSeen& chain = journals[line.chain.journal];
        chain.station = station;
        chain.lines.push_back(&line);
    }
    // How long the line waited on the station: from the visit's end by the station's clock to
    // its arrival by the server's, so a station's clock error counts in it.
    const QDateTime ended = QDateTime::fromString(line.time, Qt::ISODateWithMs)
                                .addMSecs(qint64(line.durationSeconds * 1000));
    // Example: a line timed 10:00:00.000 with a duration of 2.5 s, received at 10:00:05.000 by the
    // server's clock, waited 2500 ms. A station clock 3 s behind makes the same wait read 5500 ms.
    const qint64 wait = ended.msecsTo(QDateTime::fromString(receivedAt, Qt::ISODateWithMs));
    const auto [seen, added] =
        stations.try_emplace(station, StationSeen{line.chain.visit, line.time, wait});
    // The first line of a station is emplaced and then assigned again with the same values. Later
    // lines replace it when their time is not earlier, so a tie goes to the later line in batch
    // order.
    if (line.time >= seen->second.lastTime)
        seen->second = {line.chain.visit, line.time, wait};
}

// Conflict and Forked share one name. The return after the switch covers values outside the enum.
const char* outcomeName(IngestOutcome outcome) {
    switch (outcome) {
        case IngestOutcome::Stored:
            return "stored";
        case IngestOutcome::Duplicate:
            return "duplicate";
        case IngestOutcome::Conflict:
        case IngestOutcome::Forked:
            return "conflict";
        case IngestOutcome::ForeignJournal:
            return "refused";
    }
    return "";
}

// Stored and Duplicate break out of the switch and return an empty refusal. The other outcomes
// give a code and a message for the station.
LineRefusal outcomeRefusal(IngestOutcome outcome) {
    switch (outcome) {
        case IngestOutcome::Stored:
        case IngestOutcome::Duplicate:
            break;
        case IngestOutcome::Conflict:
            return {"visit_taken",
                    "o histórico já tem esta visita com outros bytes; a linha ficou à parte"};
        case IngestOutcome::Forked:
            return {"seq_taken",
                    "o histórico já tem outra visita nesta posição do diário (a estação voltou a "
                    "uma cópia antiga do diário?); a linha ficou à parte e a estação segue num "
                    "diário novo"};
        case IngestOutcome::ForeignJournal:
            return {"journal_of_another_station",
                    "o diário desta linha é de outra estação: cada diário tem uma estação só"};
    }
    return {};
}

// The cursor handed to clients is "time|visit" in UTF-8, encoded as URL-safe base64 with no
// padding.
QString PageKey::toToken() const {
    return QString::fromLatin1(
        (time + "|" + visit)
            .toUtf8()
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Returns nullopt on bad base64, on anything other than exactly two parts, or on an empty visit.
// An empty token decodes to an empty string, which splits into one part and so yields nullopt.
std::optional<PageKey> PageKey::fromToken(const QString& token) {
    const auto decoded = QByteArray::fromBase64Encoding(
        token.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QStringList parts = QString::fromUtf8(*decoded).split('|');
    if (parts.size() != 2 || parts[1].isEmpty())
        return std::nullopt;
    return PageKey{parts[0], parts[1]};
}

// Any other location is taken as a SQLite file path.
bool HistoryStore::isPostgresLocation(const QString& location) {
    return location.startsWith("postgresql://") || location.startsWith("postgres://");
}

HistoryStore::HistoryStore(const QString& location)
    : connectionName_(newConnectionName()), postgres_(isPostgresLocation(location)) {
    if (postgres_) {
        const QUrl url(location);
        db_ = QSqlDatabase::addDatabase("QPSQL", connectionName_);
        // A socket folder is given as ?host=/run/postgresql, as libpq takes it.
        const QString socketFolder = QUrlQuery(url).queryItemValue("host");
        // A host query item overrides the URL's host, so a Unix socket folder can be named.
        db_.setHostName(socketFolder.isEmpty() ? url.host() : socketFolder);
        if (url.port() > 0)
            db_.setPort(url.port());
        db_.setUserName(url.userName());
        db_.setPassword(url.password());
        db_.setDatabaseName(url.path().mid(1));
        // connect_timeout is passed to libpq, so an unreachable server fails the open after 10
        // seconds.
        db_.setConnectOptions("connect_timeout=10");
    } else {
        db_ = QSqlDatabase::addDatabase("QSQLITE", connectionName_);
        db_.setDatabaseName(location);
        // Writers from the server's threads wait for each other instead of failing.
        db_.setConnectOptions("QSQLITE_BUSY_TIMEOUT=30000");
    }
    // The connection is invalid when the Qt driver plugin cannot be loaded.
    if (!db_.isValid())
        throw StoreError(
            QString("o driver %1 do Qt SQL não está instalado (instale %2)")
                .arg(db_.driverName(), postgres_ ? "libqt6sql6-psql" : "libqt6sql6-sqlite")
                .toStdString());
    // The error message shows the URL with its password removed.
    if (!db_.open())
        throw StoreError(
            QString("não foi possível abrir o banco de dados %1: %2")
                .arg(postgres_ ? QUrl(location).toDisplayString(QUrl::RemovePassword) : location,
                     db_.lastError().text())
                .toStdString());
    if (!postgres_) {
        // A stored line is answered as stored only once it is on the disk.
        exec("PRAGMA journal_mode = WAL");
        // With WAL, FULL syncs the log on each commit, so a committed batch survives a power loss.
        exec("PRAGMA synchronous = FULL");
        // Pages that every batch changes (the boxes and their indexes) are copied back into
        // the database once per 64 MiB of log rather than once per batch or two.
        exec("PRAGMA wal_autocheckpoint = 16384");
        // Room for the indexes a batch walks; SQLite's 2 MiB default rereads them from the file.
        exec("PRAGMA cache_size = -16384");
    }
    // Runs inside its own transaction, so the store is usable only once the schema is current.
    migrate();
}

// The cached queries and db_'s own handle are released before removeDatabase, which otherwise
// finds the connection still in use.
HistoryStore::~HistoryStore() {
    prepared_.clear();
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName_);
}

// The query is bound to this store's connection. Forward-only lets the driver skip buffering
// results for backward moves.
QSqlQuery HistoryStore::prepare(const QString& sql) {
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw StoreError(("erro no banco de dados: " + query.lastError().text()).toStdString());
    return query;
}

// Every database failure leaves this file as a StoreError that carries the driver's text.
void HistoryStore::run(QSqlQuery& query) {
    if (!query.exec())
        throw StoreError(("erro no banco de dados: " + query.lastError().text()).toStdString());
}

// Cache keyed by the exact SQL text. References to cached elements stay valid until prepared_ is
// cleared in the destructor, so callers may hold the returned query across later calls. runRows
// and statementSizes keep the number of distinct texts small.
QSqlQuery& HistoryStore::prepared(const QString& sql) {
    const auto found = prepared_.find(sql);
    if (found != prepared_.end())
        return found->second;
    return prepared_.emplace(sql, prepare(sql)).first->second;
}

// Binds by position from 0, so values must come in the order of the placeholders in the SQL.
void HistoryStore::runWith(QSqlQuery& query, const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    run(query);
}

// onResult may be empty when only the statement's effect matters.
void HistoryStore::runReading(QSqlQuery& query, const QVariantList& values,
                              const std::function<void(const QSqlQuery&)>& onResult) {
    runWith(query, values);
    while (query.next())
        if (onResult)
            onResult(query);
    // finish releases the result set, so the cached query can run again with new values.
    query.finish();
}

// leading values, such as a journal name, are bound before each chunk's rows. sqlFor(size) must
// build SQL whose placeholders take exactly the leading values plus size rows. Example on SQLite:
// 37 rows run as 4 statements of 16, 16, 4 and 1 rows, and each of those shapes is prepared once
// per connection.
void HistoryStore::runRows(const std::function<QString(std::size_t)>& sqlFor,
                           const std::vector<QVariantList>& rows,
                           const std::function<void(const QSqlQuery&)>& onResult,
                           const QVariantList& leading) {
    const std::size_t most = postgres_ ? kPostgresRowsPerStatement : kSqliteRowsPerStatement;
    auto row = rows.begin();
    for (const std::size_t size : statementSizes(rows.size(), most)) {
        // Row values are flattened in row order after the leading ones, as the VALUES groups or IN
        // lists expect.
        QVariantList values = leading;
        for (const auto end = row + std::ptrdiff_t(size); row != end; ++row)
            values += *row;
        runReading(prepared(sqlFor(size)), values, onResult);
    }
}

// The columns in columns must match the values of every row in rows, in the same order. onConflict
// is appended as given and may carry DO UPDATE or RETURNING, whose rows go to onResult.
void HistoryStore::insertRows(const QString& table, const std::vector<Column>& columns,
                              const QString& onConflict, const std::vector<QVariantList>& rows,
                              const std::function<void(const QSqlQuery&)>& onResult) {
    QStringList names;
    for (const Column& column : columns)
        names << column.name;
    const QString insert = "INSERT INTO " + table + " (" + names.join(", ") + ") ";
    // On SQLite, placeholders gets the column count and the row count of each chunk, and runRows
    // splits the batch.
    if (!postgres_) {
        runRows(
            [&](std::size_t n) {
                return insert + "VALUES " + placeholders(int(columns.size()), n) + " " + onConflict;
            },
            rows, onResult);
        return;
    }
    // One statement whatever the batch: each column's values as one array, which PostgreSQL
    // reads far quicker than as many values in the statement's text.
    if (rows.empty())
        return;
    QStringList arrays;
    QVariantList values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Each column's array literal is bound as one text value and cast to an array of the
        // column's PostgreSQL type. unnest turns the arrays back into rows, one element of each
        // per row.
        arrays << QString("?::%1[]").arg(columns[i].postgresType);
        values << arrayLiteral(rows, qsizetype(i));
    }
    runReading(prepared(insert + "SELECT * FROM unnest(" + arrays.join(", ") + ") " + onConflict),
               values, onResult);
}

void HistoryStore::exec(const QString& sql) {
    QSqlQuery query(db_);
    if (!query.exec(sql))
        throw StoreError(("erro no banco de dados: " + query.lastError().text()).toStdString());
}

// Every write in this file goes between begin and either commit or rollback. On SQLite the
// process-wide writer lock is held in writing_ from here until then.
void HistoryStore::begin() {
    if (postgres_) {
        exec("BEGIN");
        return;
    }
    // The process's writers queue here, each woken as soon as the one before ends; SQLite's own
    // wait for its lock sleeps in steps and leaves the database idle between writers.
    static std::mutex sqliteWriters;
    // The mutex is static, so it is shared by every store in the process, even stores on different
    // SQLite files.
    writing_ = std::unique_lock(sqliteWriters);
    // SQLite takes the write lock at once, so that a reader's snapshot never has to be upgraded.
    try {
        exec("BEGIN IMMEDIATE");
    } catch (...) {
        // The lock is released before rethrowing, so a failed BEGIN does not block the next
        // writer.
        writing_ = {};
        throw;
    }
}

// The writer lock is released only after COMMIT has succeeded.
void HistoryStore::commit() {
    exec("COMMIT");
    writing_ = {};
}

void HistoryStore::rollback() {
    // The result of ROLLBACK is ignored, so rollback can run in a catch block without throwing a
    // second error.
    QSqlQuery(db_).exec("ROLLBACK");
    writing_ = {};
}

// A database without the schema_version table counts as version 0, and migrate then builds the
// whole schema.
int HistoryStore::schemaVersion() {
    if (!db_.tables().contains("schema_version"))
        return 0;
    QSqlQuery query = prepare("SELECT version FROM schema_version");
    run(query);
    return query.next() ? query.value(0).toInt() : 0;
}

// Each step from version to version + 1 runs its statements and then records the new version. Some
// steps then fill the new tables from the lines already stored. Everything runs in one
// transaction, so a failing step leaves the database at the version it had.
void HistoryStore::migrate() {
    // pg_advisory_xact_lock, taken just below on PostgreSQL, is held until this transaction ends,
    // so a second server waits here and then finds the schema already current.
    begin();
    try {
        // Servers started together on one database migrate one after the other.
        if (postgres_)
            exec("SELECT pg_advisory_xact_lock(7340512)");
        const int found = schemaVersion();
        // A database made by a newer program is refused rather than run with a schema this code
        // does not know.
        if (found > kSchemaVersion)
            throw StoreError(QString("o banco de dados está no esquema %1, mais novo que o %2 "
                                     "deste vekhistory: instale a versão do vekhistory que o criou "
                                     "ou uma mais nova")
                                 .arg(found)
                                 .arg(kSchemaVersion)
                                 .toStdString());
        for (int version = found; version < kSchemaVersion; ++version) {
            for (const QString& statement : migrationStatements(version, postgres_))
                exec(statement);
            // Backfills follow the schema statements of their step, so the tables they fill
            // already exist: visit counts after step 2, chain state after step 5, and production
            // (through updateProduction) after step 11.
            if (version == 2)
                countStoredVisits();
            if (version == 5)
                keepChainStateOfStoredJournals();
            if (version == 11)
                readStoredLines(
                    [this](const std::vector<BoxSeen>& lines) { updateProduction(lines); });
            QSqlQuery query = prepare("UPDATE schema_version SET version = ?");
            query.addBindValue(version + 1);
            run(query);
        }
        commit();
    } catch (const StoreError& error) {
        rollback();
        // A PostgreSQL permission error gets a hint about running once with the database's owner,
        // and every other error is rethrown unchanged.
        if (postgres_ && QString(error.what()).contains("permission denied"))
            throw StoreError(std::string(error.what()) +
                             " (crie ou atualize o esquema rodando o vekhistory uma vez com o "
                             "usuário dono do banco de dados)");
        throw;
    }
}

// A batch of one. The outcome vector has exactly one element, so front is defined.
IngestOutcome HistoryStore::ingest(const JournalLine& line, const QString& station) {
    return ingest({{&line, station}}).front();
}

// Returns one outcome per input line, in input order. Every outcome starts as Stored and is
// changed by later steps. Any exception rolls back the whole batch and is rethrown, so a failing
// batch stores nothing.
std::vector<IngestOutcome> HistoryStore::ingest(const std::vector<LineFrom>& lines) {
    std::vector<IngestOutcome> outcomes(lines.size(), IngestOutcome::Stored);
    std::vector<Arrival> arrivals;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const JournalLine& line = *lines[i].line;
        // A line that names its own station is counted for that station, and otherwise for the
        // station it arrived from.
        arrivals.push_back({&line,
                            line.chain.station.isEmpty() ? lines[i].station : line.chain.station,
                            &outcomes[i]});
    }
    // One arrival time for the whole batch, written to visits, conflicts and stations.
    const QString receivedAt = nowUtc();
    begin();
    try {
        // Rows are locked in one order whatever the batch (journals, then visits, boxes and
        // stations, each by key), so that batches stored at once by several servers never
        // dead-lock.
        const std::map<QString, JournalRow> journalsBefore = lockJournals(arrivals);
        // Afterwards outcomes are Stored, Forked or ForeignJournal. Forked lines are kept apart at
        // once, and ForeignJournal lines are not written anywhere.
        judgeChainPlaces(arrivals, journalsBefore);
        std::vector<Arrival> inserting;
        for (const Arrival& arrival : arrivals) {
            if (*arrival.outcome == IngestOutcome::Stored)
                inserting.push_back(arrival);
            else if (*arrival.outcome == IngestOutcome::Forked)
                keepConflict(arrival, receivedAt);
        }
        // Sorting by visit id makes the inserts take row locks in key order. The sort is stable,
        // so lines that share a visit keep their batch order.
        std::stable_sort(inserting.begin(), inserting.end(),
                         [](const Arrival& a, const Arrival& b) {
                             return a.line->chain.visit < b.line->chain.visit;
                         });
        // The hash each visit of the batch is stored with: by this batch or before it.
        std::map<QString, QString> storedHash;
        // Holds the visits this batch inserted until the first line carrying the stored hash
        // claims its visit. A later line for the same visit then counts as a duplicate, not as
        // stored again.
        std::set<QString> storedNow;  // until a line is answered as the one stored
        // The insert uses DO NOTHING on an existing visit, so it returns only the rows it
        // inserted, each with the hash it stored.
        for (auto& [visit, hash] : insertVisits(inserting, receivedAt)) {
            storedNow.insert(visit);
            storedHash.emplace(visit, hash);
        }
        // Visits present before this batch took no insert, so their stored hashes are read from
        // the table.
        QStringList storedBefore;
        for (const Arrival& arrival : inserting)
            if (!storedNow.contains(arrival.line->chain.visit))
                storedBefore << arrival.line->chain.visit;
        storedHash.merge(storedHashes(storedBefore));

        BatchSummary stored;
        // Example: a visit new to the history, sent twice in a batch with identical bytes, is
        // Stored for the first line and Duplicate for the second. A line with different bytes for
        // that visit is a Conflict. A visit found neither inserted nor stored is kept as a
        // conflict too.
        for (const Arrival& arrival : inserting) {
            const JournalLine& line = *arrival.line;
            const auto known = storedHash.find(line.chain.visit);
            if (known == storedHash.end() || known->second != line.hash) {
                keepConflict(arrival, receivedAt);
                *arrival.outcome = IngestOutcome::Conflict;
            } else if (storedNow.erase(line.chain.visit) == 1) {
                stored.add(line, arrival.station, receivedAt);
            } else {
                *arrival.outcome = IngestOutcome::Duplicate;
            }
        }
        // Only the lines stored by this batch feed the summaries, so duplicates and conflicts
        // change no counters.
        updateSummaries(stored, receivedAt, journalsBefore);
        commit();
        return outcomes;
    } catch (...) {
        rollback();
        throw;
    }
}

// Reads one row per distinct journal among the lines that are not legacy, in key order, since the
// map is ordered. On PostgreSQL FOR UPDATE holds those rows until commit. On SQLite BEGIN
// IMMEDIATE already keeps other writers out. A journal without a row keeps a default-built
// JournalRow whose known is false.
std::map<QString, HistoryStore::JournalRow> HistoryStore::lockJournals(
    const std::vector<Arrival>& arrivals) {
    std::map<QString, JournalRow> rows;
    for (const Arrival& arrival : arrivals)
        if (!arrival.line->legacy)
            rows.try_emplace(arrival.line->chain.journal);
    QSqlQuery& read =
        prepared(QString("SELECT station, last_seq, last_hash FROM journals WHERE journal = ?") +
                 (postgres_ ? " FOR UPDATE" : ""));
    for (auto& [journal, row] : rows)
        runReading(read, {journal}, [&row](const QSqlQuery& found) {
            // The braces follow JournalRow's member order, not the SELECT's column order.
            row = {true, found.value(0).toString(), found.value(2).toString(),
                   found.value(1).toLongLong()};
        });
    return rows;
}

// Judges the lines that are not legacy against the chain rows read by lockJournals. Legacy lines
// are skipped and keep their outcome.
void HistoryStore::judgeChainPlaces(std::vector<Arrival>& arrivals,
                                    const std::map<QString, JournalRow>& rows) {
    // The first line of an unknown journal makes its own station the journal's owner for the rest
    // of the batch.
    std::map<QString, QString> owners;                    // the station each journal belongs to
    // Two different visits at one (journal, seq) in a batch: the first keeps the place and the
    // later ones are Forked. The same visit sent twice is left Stored here, and ingest answers the
    // copy as a duplicate.
    std::map<std::pair<QString, qint64>, QString> taken;  // the visit at each place, this batch
    // Places at or below the stored head may hold a visit already or may be a gap, so they are
    // looked up in one query per journal.
    std::map<QString, std::vector<qint64>> heldBefore;    // places the journal may already hold
    for (Arrival& arrival : arrivals) {
        const ChainFields& chain = arrival.line->chain;
        if (arrival.line->legacy)
            continue;
        const JournalRow& row = rows.at(chain.journal);
        const QString& owner =
            owners.try_emplace(chain.journal, row.known ? row.station : arrival.station)
                .first->second;
        if (owner != arrival.station) {
            *arrival.outcome = IngestOutcome::ForeignJournal;
            continue;
        }
        const auto [place, added] = taken.try_emplace({chain.journal, chain.seq}, chain.visit);
        if (!added && place->second != chain.visit)
            *arrival.outcome = IngestOutcome::Forked;
        else if (chain.seq <= row.lastSeq)
            heldBefore[chain.journal].push_back(chain.seq);
    }
    // A place at or below the head that already holds other visits forks the chain. A place that
    // holds nothing is a gap, and the line stays Stored to fill it.
    for (const auto& [journal, seqs] : heldBefore) {
        const std::map<qint64, QStringList> held = visitsAtSeqs(journal, seqs);
        for (Arrival& arrival : arrivals) {
            const ChainFields& chain = arrival.line->chain;
            if (arrival.line->legacy || chain.journal != journal ||
                *arrival.outcome != IngestOutcome::Stored)
                continue;
            const auto visits = held.find(chain.seq);
            if (visits != held.end() && !visits->second.contains(chain.visit))
                *arrival.outcome = IngestOutcome::Forked;
        }
    }
}

// A place may hold more than one visit, so each seq maps to a list. The journal is bound once
// before each chunk of seqs.
std::map<qint64, QStringList> HistoryStore::visitsAtSeqs(const QString& journal,
                                                         const std::vector<qint64>& seqs) {
    std::vector<QVariantList> rows;
    for (const qint64 seq : seqs)
        rows.push_back({QVariant(seq)});
    std::map<qint64, QStringList> held;
    runRows(
        [](std::size_t n) {
            return "SELECT seq, visit FROM visits WHERE journal = ? AND seq IN " +
                   placeholders(int(n), 1);
        },
        rows,
        [&held](const QSqlQuery& row) {
            // Results come back in no set order, so they are grouped by seq here.
            held[row.value(0).toLongLong()] << row.value(1).toString();
        },
        {journal});
    return held;
}

// Returns (visit, stored hash) for each row the insert actually added. Legacy lines have no place
// in a chain and get a NULL seq.
std::vector<std::pair<QString, QString>> HistoryStore::insertVisits(
    const std::vector<Arrival>& arrivals, const QString& receivedAt) {
    std::vector<QVariantList> rows;
    // The values in each row must follow the column list passed to insertRows below.
    for (const auto& [line, station, outcome] : arrivals)
        rows.push_back({text(line->chain.visit), text(line->chain.journal),
                        line->legacy ? QVariant() : QVariant(line->chain.seq),
                        text(line->chain.prev), text(line->hash), text(station), text(line->time),
                        text(line->identifier), text(identifierKey(line->identifier)),
                        text(firmwareHeld(*line)), text(line->profile), text(line->result),
                        text(receivedAt), QVariant(line->bytes), text(line->operatorName),
                        text(line->tool)});
    std::vector<std::pair<QString, QString>> inserted;
    insertRows("visits",
               {{"visit", "text"},
                {"journal", "text"},
                {"seq", "bigint"},
                {"prev", "text"},
                {"line_hash", "text"},
                {"station", "text"},
                {"time", "text"},
                {"identifier", "text"},
                {"identifier_key", "text"},
                {"firmware", "text"},
                {"profile", "text"},
                {"result", "text"},
                {"received_at", "text"},
                {"line", "bytea"},
                {"operator", "text"},
                {"tool", "text"}},
               "ON CONFLICT (visit) DO NOTHING RETURNING visit, line_hash", rows,
               [&inserted](const QSqlQuery& row) {
                   inserted.emplace_back(row.value(0).toString(), row.value(1).toString());
               });
    return inserted;
}

std::map<QString, QString> HistoryStore::storedHashes(const QStringList& visits) {
    std::vector<QVariantList> rows;
    for (const QString& visit : visits)
        rows.push_back({visit});
    std::map<QString, QString> hashes;
    runRows(
        [](std::size_t n) {
            return "SELECT visit, line_hash FROM visits WHERE visit IN " + placeholders(int(n), 1);
        },
        rows,
        [&hashes](const QSqlQuery& row) {
            hashes.emplace(row.value(0).toString(), row.value(1).toString());
        });
    return hashes;
}

void HistoryStore::keepConflict(const Arrival& arrival, const QString& receivedAt) {
    // The key (visit, line_hash) keeps each distinct set of bytes once, so a station that resends
    // the same differing line adds no rows. Legacy lines are kept with an empty journal and a NULL
    // seq.
    QSqlQuery& conflict = prepared(
        "INSERT INTO conflicts (visit, line_hash, station, received_at, line, journal, seq)"
        " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (visit, line_hash) DO NOTHING");
    const JournalLine& line = *arrival.line;
    runWith(conflict,
            {text(line.chain.visit), text(line.hash), text(arrival.station), text(receivedAt),
             QVariant(line.bytes), text(line.legacy ? QString() : line.chain.journal),
             line.legacy ? QVariant() : QVariant(line.chain.seq)});
}

// Runs inside ingest's transaction, after the inserts. Every journal in stored.journals comes from
// a line that is not legacy, and lockJournals read all such journals, so journalsBefore.at finds
// each one.
void HistoryStore::updateSummaries(const BatchSummary& stored, const QString& receivedAt,
                                   const std::map<QString, JournalRow>& journalsBefore) {
    updateBoxes(stored.boxes);
    updateDrift(stored.boxVisits);
    updateProduction(stored.lines);
    for (const auto& [journal, seen] : stored.journals)
        updateJournal(journal, seen, journalsBefore.at(journal));
    addVisitCounts(stored.counts);
    // least_lag_ms is written as 0 only when a station's row is created. The update leaves it as
    // it is.
    QSqlQuery& station = prepared(
        "INSERT INTO stations (station, last_received, last_visit, least_lag_ms, last_seen,"
        " last_wait_ms) VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT (station) DO UPDATE SET"
        " last_received = excluded.last_received, last_visit = excluded.last_visit,"
        " last_seen = excluded.last_seen, last_wait_ms = excluded.last_wait_ms");
    for (const auto& [name, seen] : stored.stations)
        runWith(station, {text(name), text(receivedAt), text(seen.lastVisit), text(receivedAt),
                          QVariant(seen.lastWaitMs)});
}

// One row per box: the latest of its lines in this batch. The WHERE on DO UPDATE skips the update
// when the stored row is at least as late by (last_time, last_visit), so a line older than the
// box's state changes nothing.
void HistoryStore::updateBoxes(const std::map<QString, BoxSeen>& boxes) {
    std::vector<QVariantList> rows;
    for (const auto& [key, latest] : boxes) {
        const JournalLine& line = *latest.line;
        rows.push_back({text(key), text(line.identifier), text(line.time), text(line.chain.visit),
                        text(latest.station), text(firmwareHeld(line)), text(line.profile),
                        text(line.result), text(line.blockBefore), text(line.blockAfter),
                        text(line.configAfter)});
    }
    // Every column is cast as text in the PostgreSQL array path.
    std::vector<Column> columns;
    for (const char* name :
         {"identifier_key", "identifier", "last_time", "last_visit", "station", "firmware",
          "profile", "result", "block_before", "block_after", "config"})
        columns.push_back({name, "text"});
    // A visit that read another block than the one the visit before left found the box changed
    // by nobody's visit. What a visit did not read (or did not leave) is kept from before.
    insertRows("boxes", columns,
               "ON CONFLICT (identifier_key) DO UPDATE SET identifier = excluded.identifier,"
               " last_time = excluded.last_time, last_visit = excluded.last_visit,"
               " station = excluded.station, firmware = excluded.firmware,"
               " profile = excluded.profile, result = excluded.result,"
               " changed_outside = CASE WHEN excluded.block_before <> ''"
               " AND boxes.block_after <> '' AND excluded.block_before <> boxes.block_after"
               " THEN excluded.last_visit ELSE boxes.changed_outside END,"
               " block_before = excluded.block_before,"
               " block_after = CASE WHEN excluded.block_after <> '' THEN excluded.block_after"
               " ELSE boxes.block_after END,"
               " config = CASE WHEN excluded.config <> '' THEN excluded.config"
               " ELSE boxes.config END"
               " WHERE (excluded.last_time, excluded.last_visit) >"
               " (boxes.last_time, boxes.last_visit)",
               rows);
}

// Records the journal's breaks and gaps and moves its head forward for the lines of this batch.
// before holds the row as locked before the batch was stored.
void HistoryStore::updateJournal(const QString& journal, const JournalSeen& seen,
                                 const JournalRow& before) {
    std::vector<const JournalLine*> lines = seen.lines;
    std::sort(lines.begin(), lines.end(), [](const JournalLine* a, const JournalLine* b) {
        return a->chain.seq < b->chain.seq;
    });
    // fresh maps each seq to the first line at it after sorting by seq. A place can hold only one
    // new line, since judgeChainPlaces forks the others.
    std::map<qint64, const JournalLine*> fresh;
    for (const JournalLine* line : lines)
        fresh.emplace(line->chain.seq, line);
    // Lines that fill a gap are checked against the held lines on both sides; lines after the
    // head need only the head's hash, which the journal's row holds.
    std::vector<qint64> neighbours;
    bool fillsGaps = false;
    // Lines are sorted, so the loop stops at the first seq past the stored head. The lines before
    // it fill gaps.
    for (const JournalLine* line : lines) {
        const qint64 seq = line->chain.seq;
        if (seq > before.lastSeq)
            break;
        fillsGaps = true;
        // Example: head 10 and a batch filling seq 6 reads seqs 5 and 7 from the table, unless the
        // batch itself brings them.
        for (const qint64 next : {seq - 1, seq + 1})
            if (next >= 1 && next <= before.lastSeq && !fresh.contains(next))
                neighbours.push_back(next);
    }
    const auto held = chainLinks(journal, neighbours);  // seq: (prev, hash)
    // Looks for the hash at a seq, first in this batch, then among the rows just read, then in the
    // head stored on the journal row. It returns nullopt for a place nobody holds, and then no
    // break is claimed.
    const auto hashAt = [&](qint64 seq) -> std::optional<QString> {
        if (const auto line = fresh.find(seq); line != fresh.end())
            return line->second->hash;
        if (const auto line = held.find(seq); line != held.end())
            return line->second.second;
        if (before.known && seq == before.lastSeq)
            return before.lastHash;
        return std::nullopt;
    };
    std::set<qint64> breaks;
    for (const JournalLine* line : lines) {
        const qint64 seq = line->chain.seq;
        // Seq 1 must have an empty prev. Any other seq must name the hash at seq - 1 when that
        // hash is known. value_or(prev) makes an unknown hash compare equal.
        if (seq == 1 ? !line->chain.prev.isEmpty()
                     : hashAt(seq - 1).value_or(line->chain.prev) != line->chain.prev)
            breaks.insert(seq);
        // The held line after a filled gap names the line that filled it.
        if (const auto next = held.find(seq + 1);
            next != held.end() && next->second.first != line->hash)
            breaks.insert(seq + 1);
    }
    // Breaks already recorded stay recorded, since DO NOTHING keeps the existing row.
    QSqlQuery& addBreak = prepared(
        "INSERT INTO journal_breaks (journal, seq) VALUES (?, ?)"
        " ON CONFLICT (journal, seq) DO NOTHING");
    for (const qint64 seq : breaks)
        runWith(addBreak, {journal, QVariant(seq)});

    std::vector<SeqRange> gaps = fillsGaps ? gapsOf(journal) : std::vector<SeqRange>{};
    const std::size_t gapsBefore = gaps.size();
    if (fillsGaps) {
        std::vector<SeqRange> left;
        for (const SeqRange& gap : gaps) {
            qint64 from = gap.first;
            // fresh is ordered by seq, so lower_bound visits exactly the new lines inside this
            // gap.
            for (auto line = fresh.lower_bound(gap.first);
                 line != fresh.end() && line->first <= gap.last; ++line) {
                if (line->first > from)
                    left.push_back({from, line->first - 1});
                from = line->first + 1;
            }
            if (from <= gap.last)
                left.push_back({from, gap.last});
        }
        gaps = std::move(left);
        QSqlQuery& clear = prepared("DELETE FROM journal_gaps WHERE journal = ?");
        runWith(clear, {journal});
    }
    qint64 head = before.lastSeq;
    for (const JournalLine* line : lines) {
        if (line->chain.seq > head + 1)
            gaps.push_back({head + 1, line->chain.seq - 1});
        head = std::max(head, line->chain.seq);
    }
    QSqlQuery& addGap =
        prepared("INSERT INTO journal_gaps (journal, first_seq, last_seq) VALUES (?, ?, ?)");
    for (std::size_t i = fillsGaps ? 0 : gapsBefore; i < gaps.size(); ++i)
        runWith(addGap, {journal, QVariant(gaps[i].first), QVariant(gaps[i].last)});

    const JournalLine& last = *lines.back();
    // lines counts every stored line of the journal. last_seq and last_hash move only forward, so
    // a batch that only fills gaps keeps the head as it was.
    QSqlQuery& upsert = prepared(
        "INSERT INTO journals (journal, station, last_seq, last_hash, lines)"
        " VALUES (?, ?, ?, ?, ?) ON CONFLICT (journal) DO UPDATE SET"
        " lines = journals.lines + excluded.lines,"
        " last_hash = CASE WHEN excluded.last_seq > journals.last_seq"
        " THEN excluded.last_hash ELSE journals.last_hash END,"
        " last_seq = CASE WHEN excluded.last_seq > journals.last_seq"
        " THEN excluded.last_seq ELSE journals.last_seq END");
    runWith(upsert, {text(journal), text(seen.station), QVariant(last.chain.seq), text(last.hash),
                     QVariant(qint64(lines.size()))});
}

// Maps seq to (prev, hash). When a seq holds more than one visit, emplace keeps the first row
// returned.
std::map<qint64, std::pair<QString, QString>> HistoryStore::chainLinks(
    const QString& journal, const std::vector<qint64>& seqs) {
    std::vector<QVariantList> rows;
    for (const qint64 seq : seqs)
        rows.push_back({QVariant(seq)});
    std::map<qint64, std::pair<QString, QString>> links;
    runRows(
        [](std::size_t n) {
            return "SELECT seq, prev, line_hash FROM visits WHERE journal = ? AND seq IN " +
                   placeholders(int(n), 1);
        },
        rows,
        [&links](const QSqlQuery& row) {
            links.emplace(row.value(0).toLongLong(),
                          std::pair(row.value(1).toString(), row.value(2).toString()));
        },
        {journal});
    return links;
}

// Ordered by first_seq, so the trimming in updateJournal walks the gaps in order.
std::vector<SeqRange> HistoryStore::gapsOf(const QString& journal) {
    std::vector<SeqRange> gaps;
    runReading(prepared("SELECT first_seq, last_seq FROM journal_gaps WHERE journal = ?"
                        " ORDER BY first_seq"),
               {journal}, [&gaps](const QSqlQuery& row) {
                   gaps.push_back({row.value(0).toLongLong(), row.value(1).toLongLong()});
               });
    return gaps;
}

// Counters are added to, so each batch increases the counters it touches.
void HistoryStore::addVisitCounts(const std::map<CountKey, qint64>& counts) {
    QSqlQuery& count = prepared(
        "INSERT INTO visit_counts (hour, day, result, reason, visits) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (hour, day, result, reason) DO UPDATE SET"
        " visits = visit_counts.visits + excluded.visits");
    for (const auto& [key, visits] : counts)
        runWith(count, {text(key.hour), text(key.day), text(key.result), text(key.reason),
                        QVariant(visits)});
}

// Pages through every visit by id. after starts as "" and not as a null QString, which would bind
// as NULL and match nothing. Lines that no longer parse are skipped. The BoxSeen pointers point
// into this page's parsed lines and are valid only during onPage.
void HistoryStore::readStoredLines(const std::function<void(const std::vector<BoxSeen>&)>& onPage) {
    QString after = "";
    for (int rows = kVerifyPage; rows == kVerifyPage;) {
        QSqlQuery page = prepare(
            "SELECT visit, line, station FROM visits WHERE visit > ? ORDER BY visit LIMIT ?");
        page.addBindValue(after);
        page.addBindValue(kVerifyPage);
        run(page);
        std::vector<ParsedLine> parsed;
        QStringList stations;
        for (rows = 0; page.next(); ++rows) {
            after = page.value(0).toString();
            parsed.push_back(parseJournalLine(page.value(1).toByteArray()));
            stations << page.value(2).toString();
        }
        page.finish();
        std::vector<BoxSeen> lines;
        for (std::size_t i = 0; i < parsed.size(); ++i)
            if (parsed[i].ok())
                lines.push_back({&parsed[i].line, stations[qsizetype(i)]});
        onPage(lines);
    }
}

// The visits stored before the counts were kept, counted once when the schema gains them.
void HistoryStore::countStoredVisits() {
    // Runs inside migrate's transaction, so the counts and the new schema version are committed
    // together.
    readStoredLines([this](const std::vector<BoxSeen>& lines) {
        std::map<CountKey, qint64> counts;
        for (const BoxSeen& seen : lines)
            ++counts[countKey(*seen.line)];
        addVisitCounts(counts);
    });
}

// One grouped query. Each group adds its box count to the total and to the tallies by firmware, by
// profile and by last result.
FleetState HistoryStore::fleetState() {
    QSqlQuery query = prepare(
        "SELECT firmware, profile, result, COUNT(*) FROM boxes GROUP BY firmware, profile, result");
    run(query);
    FleetState fleet;
    while (query.next()) {
        const qint64 boxes = query.value(3).toLongLong();
        fleet.boxes += boxes;
        fleet.firmware[query.value(0).toString()] += boxes;
        fleet.profiles[query.value(1).toString()] += boxes;
        fleet.lastResults[query.value(2).toString()] += boxes;
    }
    return fleet;
}

// hourUtc is compared as text with hour values of the form "yyyy-MM-ddTHH". COALESCE turns an
// empty window into zeros, and only "failed" counts as a failure here.
VisitWindow HistoryStore::visitsSince(const QString& hourUtc) {
    QSqlQuery query = prepare(
        "SELECT COALESCE(SUM(visits), 0),"
        " COALESCE(SUM(CASE WHEN result = 'failed' THEN visits ELSE 0 END), 0)"
        " FROM visit_counts WHERE hour >= ?");
    query.addBindValue(hourUtc);
    run(query);
    query.next();
    return {query.value(0).toLongLong(), query.value(1).toLongLong()};
}

// Example: a firstDay gives a firstHour of 10:00 UTC on the day before. The hour bound narrows the
// rows read, and the day bound then keeps only the station days asked for.
std::vector<DayCount> HistoryStore::visitsByDay(const QString& firstDay) {
    // A station's day starts at most 14 hours from the UTC one: the hour bounds the range read.
    const QString firstHour =
        QDateTime(QDate::fromString(firstDay, Qt::ISODate), QTime(0, 0), Qt::UTC)
            .addSecs(-14 * 3600)
            .toString("yyyy-MM-ddTHH");
    QSqlQuery query = prepare(
        "SELECT day, result, SUM(visits) FROM visit_counts WHERE hour >= ? AND day >= ?"
        " GROUP BY day, result ORDER BY day, result");
    query.addBindValue(firstHour);
    query.addBindValue(firstDay);
    run(query);
    std::vector<DayCount> days;
    while (query.next())
        days.push_back(
            {query.value(0).toString(), query.value(1).toString(), query.value(2).toLongLong()});
    return days;
}

// Sorted by count, largest first. The sort on result and reason keeps equal counts in a fixed
// order.
std::vector<ReasonCount> HistoryStore::failuresByReason(const QString& hourUtc) {
    QSqlQuery query = prepare(
        "SELECT result, reason, SUM(visits) AS n FROM visit_counts WHERE hour >= ?"
        " AND result IN ('failed', 'interrupted') GROUP BY result, reason"
        " ORDER BY n DESC, result, reason");
    query.addBindValue(hourUtc);
    run(query);
    std::vector<ReasonCount> reasons;
    while (query.next())
        reasons.push_back(
            {query.value(0).toString(), query.value(1).toString(), query.value(2).toLongLong()});
    return reasons;
}

// A report may carry a backlog, the station's clock and the journal it holds. Each part is written
// only when present or readable.
void HistoryStore::recordStationReport(const StationReport& report) {
    const QString now = nowUtc();
    if (report.backlog) {
        QSqlQuery& backlog = prepared(
            "INSERT INTO station_backlogs (station, backlog, reported_at) VALUES (?, ?, ?)"
            " ON CONFLICT (station) DO UPDATE SET backlog = excluded.backlog,"
            " reported_at = excluded.reported_at");
        runWith(backlog, {text(report.station), QVariant(*report.backlog), QVariant(now)});
    }
    // A time written without an offset parses as LocalTime and is not trusted for the offset. The
    // offset is the station's clock minus the server's, in ms, so it is positive when the station
    // is ahead.
    const QDateTime told = QDateTime::fromString(report.stationTime, Qt::ISODateWithMs);
    const QVariant offset =
        told.isValid() && told.timeSpec() != Qt::LocalTime
            ? QVariant(QDateTime::fromString(now, Qt::ISODateWithMs).msecsTo(told))
            : QVariant();
    // A report from a station with no row yet creates one with empty last_received and last_visit.
    // A NULL offset keeps the offset recorded before.
    QSqlQuery& seen = prepared(
        "INSERT INTO stations (station, last_received, last_visit, least_lag_ms, last_seen,"
        " clock_offset_ms) VALUES (?, '', '', 0, ?, ?) ON CONFLICT (station) DO UPDATE SET"
        " last_seen = excluded.last_seen,"
        " clock_offset_ms = COALESCE(excluded.clock_offset_ms, stations.clock_offset_ms)");
    runWith(seen, {text(report.station), QVariant(now), offset});
    if (report.journal.isEmpty() || !report.journalHeld)
        return;
    // A journal the history has no line of yet is known from what its station says it holds.
    QSqlQuery& held = prepared(
        "INSERT INTO journals (journal, station, last_seq, last_hash, lines, station_seq,"
        " station_told_at) VALUES (?, ?, 0, '', 0, ?, ?) ON CONFLICT (journal) DO UPDATE SET"
        " station_seq = excluded.station_seq, station_told_at = excluded.station_told_at"
        " WHERE journals.station = excluded.station");
    runWith(held, {text(report.journal), text(report.station), QVariant(*report.journalHeld),
                   QVariant(now)});
}

// Keyed by station name, with the last reported backlog and the time it was reported.
std::map<QString, StationBacklog> HistoryStore::backlogs() {
    QSqlQuery query = prepare("SELECT station, backlog, reported_at FROM station_backlogs");
    run(query);
    std::map<QString, StationBacklog> result;
    while (query.next())
        result[query.value(0).toString()] = {query.value(1).toLongLong(),
                                             query.value(2).toString()};
    return result;
}

namespace {

// Time bounds apply to the box's last_time. A box matches operator or tool when any of its visits
// has them, not only its latest visit.
Where boxFilterWhere(const HistoryFilter& filter, bool postgres) {
    HistoryFilter exact = filter;
    // Who made a visit and with what is the visits' own: a box is chosen by any of its visits.
    exact.operatorName.clear();
    exact.tool.clear();
    Where where = filterWhere(exact, "last_time", postgres);
    for (const auto& [column, value] :
         {std::pair{"operator", &filter.operatorName}, std::pair{"tool", &filter.tool}})
        if (!value->isEmpty())
            where.add(QString("identifier_key IN (SELECT identifier_key FROM visits WHERE %1 = ?)")
                          .arg(column),
                      *value);
    return where;
}

}  // namespace

// Newest boxes first. after is the (last_time, last_visit) of the previous page's last box.
std::vector<BoxState> HistoryStore::boxes(const HistoryFilter& filter, const PageKey& after,
                                          int limit) {
    Where where = boxFilterWhere(filter, postgres_);
    addPageKey(where, after, "last_time", "last_visit", false);
    return boxPage(where.sql(), where.values, "last_time DESC, last_visit DESC", limit);
}

// Ordered by identifier_key. afterIdentifier is turned into a key the same way, so it compares in
// the same order.
std::vector<BoxState> HistoryStore::boxesByIdentifier(const HistoryFilter& filter,
                                                      const QString& afterIdentifier, int limit) {
    Where where = boxFilterWhere(filter, postgres_);
    if (!afterIdentifier.isEmpty())
        where.add("identifier_key > ?", identifierKey(afterIdentifier));
    return boxPage(where.sql(), where.values, "identifier_key", limit);
}

// Binds where's values before the limit, matching where the placeholders sit in the SQL.
std::vector<BoxState> HistoryStore::boxPage(const QString& where, const QVariantList& values,
                                            const QString& order, int limit) {
    QSqlQuery query = prepare(
        "SELECT identifier, last_time, last_visit, station, firmware, profile, result, config,"
        " changed_outside FROM boxes" +
        where + " ORDER BY " + order + " LIMIT ?");
    for (const QVariant& value : values)
        query.addBindValue(value);
    query.addBindValue(limit);
    run(query);
    std::vector<BoxState> page;
    while (query.next()) {
        BoxState& box = page.emplace_back();
        // The column order follows the SELECT list.
        int column = 0;
        for (QString* field :
             {&box.identifier, &box.lastTime, &box.lastVisit, &box.station, &box.firmware,
              &box.profile, &box.result, &box.config, &box.changedOutside})
            *field = query.value(column++).toString();
    }
    return page;
}

// chronological sets both the order and the direction of the page key, so paging continues the way
// the rows are sorted.
std::vector<StoredVisit> HistoryStore::visits(const HistoryFilter& filter, const PageKey& after,
                                              int limit, bool chronological) {
    Where where = filterWhere(filter, "time", postgres_);
    addPageKey(where, after, "time", "visit", chronological);
    const QString order = chronological ? "ASC" : "DESC";
    QSqlQuery query = prepare("SELECT visit, time, received_at, line FROM visits" + where.sql() +
                              QString(" ORDER BY time %1, visit %1 LIMIT ?").arg(order));
    for (const QVariant& value : where.values)
        query.addBindValue(value);
    query.addBindValue(limit);
    run(query);
    std::vector<StoredVisit> page;
    while (query.next())
        page.push_back({query.value(0).toString(), query.value(1).toString(),
                        query.value(2).toString(), query.value(3).toByteArray()});
    return page;
}

// The id is normalised through QUuid to the form without braces, so an id written with braces
// finds the same row.
std::optional<StoredVisit> HistoryStore::visit(const QString& visitId) {
    QSqlQuery query = prepare("SELECT visit, time, received_at, line FROM visits WHERE visit = ?");
    query.addBindValue(QUuid::fromString(visitId).toString(QUuid::WithoutBraces));
    run(query);
    if (!query.next())
        return std::nullopt;
    return StoredVisit{query.value(0).toString(), query.value(1).toString(),
                       query.value(2).toString(), query.value(3).toByteArray()};
}

// Fills state.missing and state.breaks from the stored visits alone, for state.journal. Rows come
// ordered by (seq, visit), and seq > 0 leaves legacy lines out.
void HistoryStore::followChain(JournalState& state) {
    // The chain is walked in seq order a page at a time: one pass over the journal's index,
    // memory flat however long the journal.
    qint64 expected = 1;
    // Several hashes when a seq holds more than one visit, since the next line may follow any of
    // them.
    QStringList hashesBefore;  // of the line(s) at expected - 1
    // Keyset cursor over (seq, visit), so visits sharing a seq split across pages are neither
    // skipped nor repeated.
    qint64 afterSeq = 0;
    QString afterVisit = "";
    for (;;) {
        QSqlQuery page = prepare(
            "SELECT seq, visit, prev, line_hash FROM visits WHERE journal = ? AND seq > 0"
            " AND (seq, visit) > (?, ?) ORDER BY seq, visit LIMIT ?");
        for (const QVariant& value : {QVariant(state.journal), QVariant(afterSeq),
                                      QVariant(afterVisit), QVariant(kVerifyPage)})
            page.addBindValue(value);
        run(page);
        int rows = 0;
        while (page.next()) {
            ++rows;
            afterSeq = page.value(0).toLongLong();
            afterVisit = page.value(1).toString();
            const QString prev = page.value(2).toString();
            const QString hash = page.value(3).toString();
            // Example: seqs 1, 2, 2 and 5 give a break at 2 for the second visit, then the missing
            // range 3..4, and seq 5 is not checked against a predecessor that is absent.
            if (afterSeq == expected - 1) {
                // A second line for a seq: another visit written in the place of one.
                if (state.breaks.empty() || state.breaks.back() != afterSeq)
                    state.breaks.push_back(afterSeq);
                hashesBefore << hash;
                continue;
            }
            // After a gap the line's prev is not checked, since the hash it should name is not
            // held.
            if (afterSeq > expected)
                state.missing.push_back({expected, afterSeq - 1});
            else if (!(afterSeq == 1 ? prev.isEmpty() : hashesBefore.contains(prev)))
                state.breaks.push_back(afterSeq);
            hashesBefore = {hash};
            expected = afterSeq + 1;
        }
        // A short page means the end of the journal.
        if (rows < kVerifyPage)
            return;
    }
}

// Stations come sorted by name. Each journal is attached to its station's entry, and a journal
// whose station has no row is left out.
std::vector<StationState> HistoryStore::stations() {
    std::vector<StationState> result;
    std::map<QString, std::size_t> byName;
    QSqlQuery query = prepare(
        "SELECT station, last_received, last_visit, last_seen, clock_offset_ms, last_wait_ms"
        " FROM stations ORDER BY station");
    run(query);
    // Absent clock offset and wait stay nullopt instead of reading as 0.
    const auto optional = [&query](int column) {
        return query.value(column).isNull() ? std::nullopt
                                            : std::optional(query.value(column).toLongLong());
    };
    while (query.next()) {
        byName[query.value(0).toString()] = result.size();
        result.push_back({query.value(0).toString(),
                          query.value(1).toString(),
                          query.value(2).toString(),
                          query.value(3).toString(),
                          optional(4),
                          optional(5),
                          {}});
    }
    std::vector<JournalState> journals = journalRows();
    addChainState(journals);
    for (JournalState& journal : journals)
        if (const auto station = byName.find(journal.station); station != byName.end())
            result[station->second].journals.push_back(std::move(journal));
    return result;
}

std::vector<JournalState> HistoryStore::journals(const QStringList& names) {
    QStringList marks;
    QVariantList values;
    for (const QString& name : names) {
        marks << "?";
        values << name;
    }
    // An empty IN list is not valid SQL, so no names means no query.
    if (names.isEmpty())
        return {};
    std::vector<JournalState> found =
        journalRows(" WHERE journal IN (" + marks.join(", ") + ")", values);
    addChainState(found);
    return found;
}

// With no where the whole table is read. values are bound in the order of where's placeholders.
std::vector<JournalState> HistoryStore::journalRows(const QString& where,
                                                    const QVariantList& values) {
    QSqlQuery query =
        prepare("SELECT journal, station, last_seq, last_hash, lines, station_seq FROM journals" +
                where + " ORDER BY journal");
    for (const QVariant& value : values)
        query.addBindValue(value);
    run(query);
    std::vector<JournalState> rows;
    while (query.next()) {
        JournalState& row = rows.emplace_back();
        row.journal = query.value(0).toString();
        row.station = query.value(1).toString();
        row.lastSeq = query.value(2).toLongLong();
        row.lastHash = query.value(3).toString();
        row.lines = query.value(4).toLongLong();
        row.stationSeq = query.value(5).toLongLong();
    }
    return rows;
}

// Adds each journal's stored gaps, breaks and conflict count to the states given. The states are
// reached through pointers, so the vector must not change size while this runs.
void HistoryStore::addChainState(std::vector<JournalState>& journals) {
    std::map<QString, JournalState*> byName;
    QStringList marks;
    QVariantList names;
    for (JournalState& journal : journals) {
        byName[journal.journal] = &journal;
        marks << "?";
        names << journal.journal;
    }
    // Gaps, breaks and conflicts are few: read whole unless a few journals are asked for.
    const QString among =
        journals.size() <= 16 ? " WHERE journal IN (" + marks.join(", ") + ")" : QString();
    // sql carries %1 where the optional filter goes. Rows for journals not asked for are dropped
    // through byName when the whole table is read.
    const auto read = [&](const QString& sql, const auto& onRow) {
        QSqlQuery query = prepare(sql.arg(among));
        if (!among.isEmpty())
            for (const QVariant& name : names)
                query.addBindValue(name);
        run(query);
        while (query.next())
            if (const auto journal = byName.find(query.value(0).toString());
                journal != byName.end())
                onRow(*journal->second, query);
    };
    read("SELECT journal, first_seq, last_seq FROM journal_gaps%1 ORDER BY journal, first_seq",
         [](JournalState& journal, const QSqlQuery& row) {
             journal.missing.push_back({row.value(1).toLongLong(), row.value(2).toLongLong()});
         });
    read("SELECT journal, seq FROM journal_breaks%1 ORDER BY journal, seq",
         [](JournalState& journal, const QSqlQuery& row) {
             journal.breaks.push_back(row.value(1).toLongLong());
         });
    // Journals with no conflict rows are left with the conflicts count they already had.
    read("SELECT journal, COUNT(*) FROM conflicts%1 GROUP BY journal",
         [](JournalState& journal, const QSqlQuery& row) {
             journal.conflicts = row.value(1).toLongLong();
         });
}

// A migration step: journals stored before gaps and breaks were kept get them from a walk of their
// chain.
void HistoryStore::keepChainStateOfStoredJournals() {
    for (JournalState& journal : journalRows()) {
        followChain(journal);
        for (const SeqRange& gap : journal.missing)
            runWith(prepared("INSERT INTO journal_gaps (journal, first_seq, last_seq)"
                             " VALUES (?, ?, ?)"),
                    {journal.journal, QVariant(gap.first), QVariant(gap.last)});
        for (const qint64 seq : journal.breaks)
            runWith(prepared("INSERT INTO journal_breaks (journal, seq) VALUES (?, ?)"),
                    {journal.journal, QVariant(seq)});
    }
}

// Every differing line kept for the visit, in arrival order, so the stored visit can be compared
// with what came later.
std::vector<QByteArray> HistoryStore::conflicts(const QString& visit) {
    QSqlQuery query = prepare("SELECT line FROM conflicts WHERE visit = ? ORDER BY received_at");
    query.addBindValue(visit);
    run(query);
    std::vector<QByteArray> lines;
    while (query.next())
        lines.push_back(query.value(0).toByteArray());
    return lines;
}

// Runs the four checks in turn into one report. recordedHeads are journal heads saved outside the
// database, for example from an earlier heads().
VerifyReport HistoryStore::verify(const std::vector<JournalState>& recordedHeads) {
    VerifyReport report;
    verifyLines(report);
    verifyBoxes(report);
    verifyJournals(report);
    verifyHeads(report, recordedHeads);
    return report;
}

namespace {

// "firmware: "9.9" na tabela, "2.36" na linha" for each column whose value is not what it was
// made from (source: "na linha").
QString columnsOff(const std::vector<std::tuple<const char*, QString, QString>>& columns,
                   const char* source) {
    // Returns an empty string when every pair matches, so callers report only when something is
    // off.
    QStringList off;
    for (const auto& [name, held, written] : columns)
        if (held != written)
            off << QString("%1: \"%2\" na tabela, \"%3\" %4").arg(name, held, written, source);
    return off.join("; ");
}

}  // namespace

// Each stored line is parsed again. It is reported when it no longer parses, when its hash differs
// from the stored one, or when a column differs from the value the ingest would derive from the
// line.
void HistoryStore::verifyLines(VerifyReport& report) {
    QString after = "";  // not null: a null binds as NULL and matches nothing
    for (int rows = kVerifyPage; rows == kVerifyPage;) {
        QSqlQuery page = prepare(
            "SELECT visit, journal, seq, prev, line_hash, station, time, identifier,"
            " identifier_key, firmware, profile, result, line, operator, tool FROM visits"
            " WHERE visit > ? ORDER BY visit LIMIT ?");
        page.addBindValue(after);
        page.addBindValue(kVerifyPage);
        run(page);
        for (rows = 0; page.next(); ++rows) {
            ++report.lines;
            after = page.value(0).toString();
            const ParsedLine parsed = parseJournalLine(page.value(12).toByteArray());
            const JournalLine& line = parsed.line;
            QString what;
            // The checks run in this order. A line that fails to parse or has another hash is not
            // compared column by column.
            if (!parsed.ok())
                what = "a linha guardada não é mais válida: " + parsed.refusal.message;
            else if (line.hash != page.value(4).toString())
                what = "os bytes da linha não têm mais o SHA-256 guardado";
            else
                what = columnsOff(
                    {{"visit", after, line.chain.visit},
                     {"journal", page.value(1).toString(), line.chain.journal},
                     {"seq", line.legacy ? QString() : page.value(2).toString(),
                      line.legacy ? QString() : QString::number(line.chain.seq)},
                     {"prev", page.value(3).toString(), line.chain.prev},
                     {"station", page.value(5).toString(),
                      line.chain.station.isEmpty() ? page.value(5).toString() : line.chain.station},
                     {"time", page.value(6).toString(), line.time},
                     {"identifier", page.value(7).toString(), line.identifier},
                     {"identifier_key", page.value(8).toString(), identifierKey(line.identifier)},
                     {"firmware", page.value(9).toString(), firmwareHeld(line)},
                     {"profile", page.value(10).toString(), line.profile},
                     {"result", page.value(11).toString(), line.result},
                     {"operator", page.value(13).toString(), line.operatorName},
                     {"tool", page.value(14).toString(), line.tool}},
                    "na linha");
            // Only visits with a difference are reported.
            if (!what.isEmpty())
                report.altered.push_back({"visita " + after, what});
        }
        page.finish();
    }
}

// A box with no visit at all shows up through a null v.visit, since the LEFT JOIN keeps the box.
void HistoryStore::verifyBoxes(VerifyReport& report) {
    // Each box against the latest of its visits, by the order its row is kept in.
    QString after = "";
    // Paged by identifier_key, with the same stop rule as the other paged reads.
    for (int rows = kVerifyPage; rows == kVerifyPage;) {
        QSqlQuery page = prepare(
            "SELECT b.identifier_key, b.identifier, b.last_time, b.last_visit, b.station,"
            " b.firmware, b.profile, b.result, v.visit, v.station, v.line FROM boxes b"
            " LEFT JOIN visits v ON v.visit = (SELECT w.visit FROM visits w"
            " WHERE w.identifier_key = b.identifier_key ORDER BY w.time DESC, w.visit DESC"
            " LIMIT 1) WHERE b.identifier_key > ? ORDER BY b.identifier_key LIMIT ?");
        page.addBindValue(after);
        page.addBindValue(kVerifyPage);
        run(page);
        for (rows = 0; page.next(); ++rows) {
            ++report.boxes;
            after = page.value(0).toString();
            const auto at = [&page](int column) { return page.value(column).toString(); };
            // What the latest visit's line says, not its columns, which the audit checks apart.
            const JournalLine line = parseJournalLine(page.value(10).toByteArray()).line;
            // The station of a line without one is the stored visit's station, as ingest chose it.
            const QString what =
                page.value(8).isNull()
                    ? QString("não há visita desta caixa no histórico")
                    : columnsOff({{"last_visit", at(3), at(8)},
                                  {"identifier", at(1), line.identifier},
                                  {"last_time", at(2), line.time},
                                  {"station", at(4),
                                   line.chain.station.isEmpty() ? at(9) : line.chain.station},
                                  {"firmware", at(5), firmwareHeld(line)},
                                  {"profile", at(6), line.profile},
                                  {"result", at(7), line.result}},
                                 "na última visita");
            if (!what.isEmpty())
                report.boxesOff.push_back({"caixa " + at(1), what});
        }
        page.finish();
    }
    // Boxes whose visits are held but that the list of boxes lost.
    QSqlQuery lost = prepare(
        "SELECT DISTINCT identifier FROM visits WHERE identifier_key <> '' AND identifier_key"
        " NOT IN (SELECT identifier_key FROM boxes)");
    // Visits with an empty key have no box and are not reported.
    run(lost);
    while (lost.next())
        report.boxesOff.push_back(
            {"caixa " + lost.value(0).toString(), "tem visitas, mas falta na tabela das caixas"});
}

// Compares each journal row and its stored gaps and breaks with what the visits give now: their
// count, the highest seq, the hash at that seq and a fresh walk of the chain.
void HistoryStore::verifyJournals(VerifyReport& report) {
    for (JournalState& kept : journalRows()) {
        ++report.journals;
        // addChainState needs a vector, so the row is copied into one of its own.
        std::vector<JournalState> withState{kept};
        addChainState(withState);
        JournalState walked;
        walked.journal = kept.journal;
        QSqlQuery counted = prepare("SELECT COUNT(*), MAX(seq) FROM visits WHERE journal = ?");
        counted.addBindValue(kept.journal);
        run(counted);
        counted.next();
        walked.lines = counted.value(0).toLongLong();
        walked.lastSeq = counted.value(1).toLongLong();
        counted.finish();
        QSqlQuery head = prepare("SELECT line_hash FROM visits WHERE journal = ? AND seq = ?");
        head.addBindValue(kept.journal);
        head.addBindValue(walked.lastSeq);
        run(head);
        walked.lastHash = head.next() ? head.value(0).toString() : QString();
        head.finish();
        // The walk runs only after the count and head are set, so the report shows all of them.
        followChain(walked);
        const auto ranges = [](const std::vector<SeqRange>& missing) {
            QStringList shown;
            for (const SeqRange& range : missing)
                shown << QString("%1..%2").arg(range.first).arg(range.last);
            return shown.join(" ");
        };
        const auto seqs = [](const std::vector<qint64>& breaks) {
            QStringList shown;
            for (const qint64 seq : breaks)
                shown << QString::number(seq);
            return shown.join(" ");
        };
        // Gaps and breaks are compared as text, so a difference in a range or a seq shows both
        // lists.
        const QString what = columnsOff(
            {{"lines", QString::number(kept.lines), QString::number(walked.lines)},
             {"last_seq", QString::number(kept.lastSeq), QString::number(walked.lastSeq)},
             {"last_hash", kept.lastHash, walked.lastHash},
             {"faltam", ranges(withState[0].missing), ranges(walked.missing)},
             {"quebras", seqs(withState[0].breaks), seqs(walked.breaks)}},
            "nas linhas guardadas");
        if (!what.isEmpty())
            report.journalsOff.push_back({"diário " + kept.journal, what});
        // A journal whose walk is not intact is reported with its full state and its station,
        // whether or not the kept row agrees.
        if (!walked.intact()) {
            walked.station = kept.station;
            report.brokenJournals.push_back(std::move(walked));
        }
    }
}

// A place may hold more than one visit, so a recorded head passes when any of them has the
// recorded hash.
void HistoryStore::verifyHeads(VerifyReport& report, const std::vector<JournalState>& recorded) {
    QSqlQuery& held = prepared("SELECT line_hash FROM visits WHERE journal = ? AND seq = ?");
    for (const JournalState& head : recorded) {
        QStringList hashes;
        runReading(held, {head.journal, QVariant(head.lastSeq)},
                   [&hashes](const QSqlQuery& row) { hashes << row.value(0).toString(); });
        if (hashes.isEmpty())
            report.headsOff.push_back(
                {"diário " + head.journal,
                 QString("a linha %1, registrada nas cabeças, não está mais no histórico")
                     .arg(head.lastSeq)});
        else if (!hashes.contains(head.lastHash))
            report.headsOff.push_back(
                {"diário " + head.journal,
                 QString("a linha %1 foi reescrita: seu SHA-256 não é o registrado nas cabeças")
                     .arg(head.lastSeq)});
    }
}

std::vector<JournalState> HistoryStore::heads() {
    std::vector<JournalState> rows = journalRows();
    std::erase_if(rows, [](const JournalState& row) { return row.lines == 0; });
    return rows;
}

// The hash is stored as lowercase hex, since toHex writes lowercase. revokeTokens matches prefixes
// against that form.
void HistoryStore::addToken(const TokenEntry& token) {
    QSqlQuery query =
        prepare("INSERT INTO tokens (hash, role, name, created_at) VALUES (?, ?, ?, ?)");
    for (const QVariant& value : {QVariant(QString::fromLatin1(token.hash.toHex())),
                                  QVariant(token.role), QVariant(token.name), QVariant(nowUtc())})
        query.addBindValue(value);
    run(query);
}

// Live tokens: not revoked, and with no expiry or an expiry after now. The expiry is compared as
// text, so it must share the format nowUtc writes.
std::vector<TokenEntry> HistoryStore::tokens() {
    QSqlQuery query = prepare(
        "SELECT hash, role, name FROM tokens WHERE revoked_at IS NULL"
        " AND (expires_at IS NULL OR expires_at > ?)");
    query.addBindValue(nowUtc());
    run(query);
    std::vector<TokenEntry> result;
    while (query.next())
        result.push_back({QByteArray::fromHex(query.value(0).toString().toLatin1()),
                          query.value(1).toString(), query.value(2).toString()});
    return result;
}

// The id shown is the first kTokenIdLength digits of the stored hash. Revoked and expired tokens
// are listed too.
std::vector<TokenInfo> HistoryStore::tokenList() {
    QSqlQuery query = prepare(
        "SELECT hash, role, name, created_at, last_used_at, revoked_at, expires_at FROM tokens"
        " ORDER BY name, created_at");
    run(query);
    std::vector<TokenInfo> list;
    while (query.next())
        list.push_back({query.value(0).toString().left(kTokenIdLength), query.value(1).toString(),
                        query.value(2).toString(), query.value(3).toString(),
                        query.value(4).toString(), query.value(5).toString(),
                        query.value(6).toString()});
    return list;
}

// Matches by name, or by a hash prefix of at least 8 characters. The input is lowercased to match
// the stored hex, so "ABCDEF12" matches hashes starting with "abcdef12". Tokens already revoked
// are not touched, and the count revoked is returned.
int HistoryStore::revokeTokens(const QString& nameOrId) {
    QSqlQuery query = prepare(
        "UPDATE tokens SET revoked_at = ? WHERE revoked_at IS NULL AND (name = ?"
        " OR (length(?) >= 8 AND substr(hash, 1, length(?)) = ?))");
    for (const QVariant& value :
         {QVariant(nowUtc()), QVariant(nameOrId), QVariant(nameOrId.toLower()),
          QVariant(nameOrId.toLower()), QVariant(nameOrId.toLower())})
        query.addBindValue(value);
    run(query);
    return query.numRowsAffected();
}

// In one transaction: find a live token with the name, give every live token of that name an
// expiry graceSeconds from now, and add the new hash with the same role. Returns nullopt, with
// nothing changed, when no live token has the name.
std::optional<TokenEntry> HistoryStore::rotateToken(const QString& name, const QByteArray& newHash,
                                                    qint64 graceSeconds) {
    begin();
    try {
        const QString now = nowUtc();
        QSqlQuery live = prepare(
            "SELECT role FROM tokens WHERE name = ? AND revoked_at IS NULL"
            " AND (expires_at IS NULL OR expires_at > ?)");
        live.addBindValue(name);
        live.addBindValue(now);
        run(live);
        if (!live.next()) {
            rollback();
            return std::nullopt;
        }
        // The role is read before finish, which discards the current row.
        const TokenEntry fresh{newHash, live.value(0).toString(), name};
        live.finish();
        QSqlQuery expire = prepare(
            "UPDATE tokens SET expires_at = ? WHERE name = ? AND revoked_at IS NULL"
            " AND (expires_at IS NULL OR expires_at > ?)");
        // Written in the same text format that tokens and rotateToken compare against now.
        expire.addBindValue(QDateTime::currentDateTimeUtc()
                                .addSecs(graceSeconds)
                                .toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'"));
        expire.addBindValue(name);
        expire.addBindValue(now);
        run(expire);
        // addToken prepares its own statement and runs inside this transaction.
        addToken(fresh);
        commit();
        return fresh;
    } catch (...) {
        rollback();
        throw;
    }
}

// Hash in lowercase hex, as addToken stores it.
void HistoryStore::tokenUsed(const QByteArray& hash) {
    QSqlQuery query = prepare("UPDATE tokens SET last_used_at = ? WHERE hash = ?");
    query.addBindValue(nowUtc());
    query.addBindValue(QString::fromLatin1(hash.toHex()));
    run(query);
}

// SQLite has no roles, so the answer there is false. On PostgreSQL it asks whether the current
// role may change or remove stored visits.
bool HistoryStore::roleMayChangeVisits() {
    if (!postgres_)
        return false;
    QSqlQuery query = prepare(
        "SELECT has_table_privilege('visits', 'UPDATE') OR has_table_privilege('visits', 'DELETE')"
        " OR has_table_privilege('visits', 'TRUNCATE')");
    run(query);
    return query.next() && query.value(0).toBool();
}

void HistoryStore::grantServerRole(const QString& role) {
    if (!postgres_)
        throw StoreError("papéis só existem no PostgreSQL");
    // Lowercase names of at most 63 characters, which PostgreSQL takes quoted and unquoted alike.
    static const QRegularExpression plainName("^[a-z_][a-z0-9_]{0,62}$");
    if (!plainName.match(role).hasMatch())
        throw StoreError("o nome do papel deve ter só letras minúsculas, algarismos e _");
    // A role name cannot be bound: it is checked above and quoted.
    const QString quoted = '"' + role + '"';
    // All grants run in one transaction, so a failure leaves the role's rights as they were.
    begin();
    try {
        // visits and conflicts are append-only for the server: it may read and insert, and any
        // right to change or remove rows is revoked explicitly.
        exec("GRANT SELECT, INSERT ON visits, conflicts TO " + quoted);
        exec("REVOKE UPDATE, DELETE, TRUNCATE ON visits, conflicts FROM " + quoted);
        exec(
            "GRANT SELECT, INSERT, UPDATE ON boxes, journals, stations, visit_counts,"
            " station_backlogs TO " +
            quoted);
        exec("GRANT SELECT, INSERT ON box_pieces TO " + quoted);
        exec("GRANT SELECT, INSERT, UPDATE, DELETE ON journal_gaps, journal_breaks TO " + quoted);
        exec("GRANT SELECT, INSERT ON profiles, assignments, assignment_misses TO " + quoted);
        exec("GRANT SELECT, INSERT, UPDATE, DELETE ON box_assignments TO " + quoted);
        exec("GRANT USAGE ON SEQUENCE assignments_id_seq TO " + quoted);
        exec(
            "GRANT SELECT, INSERT, UPDATE ON station_boxes, hour_counts, port_counts,"
            " duration_counts TO " +
            quoted);
        // tokens may be read, and only last_used_at may be updated, which tokenUsed needs.
        exec("GRANT SELECT ON tokens, schema_version TO " + quoted);
        exec("GRANT UPDATE (last_used_at) ON tokens TO " + quoted);
        commit();
    } catch (...) {
        rollback();
        throw;
    }
}

}  // namespace vek::history
