#pragma once

#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "history/JournalLine.h"
#include "history/ProductionFigures.h"

class QSqlQuery;

namespace vek::history {

// Why the database cannot be used, in words that say what to do next.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The schema this program reads and writes; a database made by a newer program is refused.
constexpr int kSchemaVersion = 12;

// Forked: the line's journal already holds another visit at its seq (a station writing on from
// an older copy of its journal); kept aside as a conflict, out of the chain. ForeignJournal: the
// journal belongs to another station; refused.
enum class IngestOutcome { Stored, Duplicate, Conflict, Forked, ForeignJournal };
// "stored", "duplicate", "conflict" or "refused", as the answer to a station says it.
const char* outcomeName(IngestOutcome outcome);
// Why a line was not stored, a stable identifier and a text; empty for a stored or duplicate one.
LineRefusal outcomeRefusal(IngestOutcome outcome);

// Where a page ends: lists are paged by (time, visit), never by offset.
struct PageKey {
    QString time, visit;
    bool isEmpty() const { return visit.isEmpty(); }
    QString toToken() const;
    static std::optional<PageKey> fromToken(const QString& token);  // nullopt: not ours
};

// Filters shared by the box list and the visit list; empty means any.
struct HistoryFilter {
    QString search;  // a piece of the box's identifier, dashes or not
    QString identifier;
    QString firmware, profile, result, station, operatorName, tool;
    QString since, until;  // UTC times as stored: since <= time < until
};

struct BoxState {
    QString identifier, lastTime, lastVisit, station, firmware, profile, result;
    QString config;          // what its latest visit left, a profile's fields in canonical JSON
    QString changedOutside;  // the visit that found it changed by nobody's visit, if one did
};

struct StoredVisit {
    QString visit, time, receivedAt;
    QByteArray line;
};

struct SeqRange {
    qint64 first = 0, last = 0;
};

// What the history holds of a journal.
struct JournalState {
    QString journal, station, lastHash;  // lastHash: the line at lastSeq's
    qint64 lastSeq = 0, lines = 0;
    std::vector<SeqRange> missing;  // seqs never received
    std::vector<qint64> breaks;     // seqs whose prev does not name the line before, or taken twice
    qint64 conflicts = 0;           // lines for a seq it already held, kept aside
    qint64 stationSeq = 0;          // the last seq its station said it holds
    bool intact() const { return missing.empty() && breaks.empty(); }
    // The station holds lines the history lacks (it was restored from a backup, say).
    bool behind() const { return stationSeq > lastSeq || !missing.empty(); }
};

struct StationState {
    QString station, lastReceived, lastVisit;
    QString lastSeen;  // its last request of any kind
    // How far ahead of the server's the station's clock was at its last request.
    std::optional<qint64> clockOffsetMs;
    // How long the newest line of its last batch waited on the station before it arrived.
    std::optional<qint64> lastWaitMs;
    std::vector<JournalState> journals;
};

// What a station tells of itself with a request.
struct StationReport {
    QString station;
    std::optional<qint64> backlog;  // lines it still has to send once this request is answered
    QString stationTime;            // its clock, UTC, when it sent the request
    QString journal;                // the journal it is syncing, and the last seq it holds
    std::optional<qint64> journalHeld;
};

// Something the audit found that is not what was written: a visit, a box or a journal, and what
// differs, in words.
struct Finding {
    QString subject, what;
};

struct VerifyReport {
    qint64 lines = 0, boxes = 0, journals = 0;
    std::vector<Finding> altered;   // stored lines whose bytes or columns were changed
    std::vector<Finding> boxesOff;  // boxes whose latest state is not their latest visit's
    std::vector<Finding>
        journalsOff;  // journals whose count, head or chain state is not their lines'
    std::vector<JournalState> brokenJournals;  // with gaps or breaks
    std::vector<Finding> headsOff;  // heads recorded elsewhere that the history no longer holds
    bool clean() const {
        return altered.empty() && boxesOff.empty() && journalsOff.empty() &&
               brokenJournals.empty() && headsOff.empty();
    }
};

// What each box's latest visit holds, counted over the whole fleet.
struct FleetState {
    qint64 boxes = 0;
    std::map<QString, qint64> firmware, profiles, lastResults;
};

// Visits that began from a whole UTC hour on.
struct VisitWindow {
    qint64 visits = 0, failed = 0;
};

struct DayCount {
    QString day;  // as it was at the visit's station
    QString result;
    qint64 visits = 0;
};

struct ReasonCount {
    QString result, reason;
    qint64 visits = 0;
};

struct StationBacklog {
    qint64 lines = 0;
    QString reportedAt;
};

// A profile kept in the history: a name and a version, the SHA-256 of its fields in canonical
// JSON; a new version of a name never overwrites another.
struct ProfileVersion {
    QString name, version, fields, addedBy, addedAt;  // fields: canonical JSON
};

// What a manager decided some boxes should be: a profile's version and, when given, a firmware.
struct Assignment {
    qint64 id = 0;
    QString madeBy, madeAt, profileName, profileVersion, firmware;
    QString rule;  // how the boxes were chosen, as the manager gave it
    qint64 boxes = 0;
};

// A visit that met an assigned box after its assignment without bringing it there, and why.
struct AssignmentMiss {
    QString visit, station, time, why;
};

// A box against what it should be.
struct BoxDrift {
    QString identifier;
    Assignment assignment;
    QString profileFields;          // the assigned profile's, canonical JSON
    QString assignedAt, reachedAt;  // reachedAt empty while it is not there
    QString reachedVisit;
    BoxState last;  // as its latest visit left it
    std::vector<AssignmentMiss> misses;
    bool reached() const { return !reachedAt.isEmpty(); }
};

struct DriftCounts {
    qint64 assigned = 0, pending = 0, changedOutside = 0;
};

// Whether a box as last seen is what an assignment wants: the profile's fields, and the
// firmware at least the one assigned ("2.36" against "3.0.2.36").
bool meetsAssignment(const QString& config, const QString& firmware, const QString& profileFields,
                     const QString& assignedFirmware);

struct TokenEntry {
    QByteArray hash;     // SHA-256 of the token
    QString role, name;  // role: station, reader or manager
};

// A token as its list shows it: never its secret.
struct TokenInfo {
    QString id;  // the start of its hash, enough to name it
    QString role, name, createdAt, lastUsedAt, revokedAt, expiresAt;
};

// The service history in SQLite (a file path) or PostgreSQL (postgresql://user@host:port/db),
// through one interface. Opening creates or migrates the schema. An object and its connection
// belong to the thread that made it.
class HistoryStore {
  public:
    explicit HistoryStore(const QString& location);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    static bool isPostgresLocation(const QString& location);
    bool isPostgres() const { return postgres_; }

    // Stores the line once by its visit; the same visit with other bytes is kept aside as a
    // conflict and never replaces the original. station fills the line's station when it has
    // none (a line written before the chain).
    IngestOutcome ingest(const JournalLine& line, const QString& station);
    // A batch in one transaction: outcomes in the lines' order.
    struct LineFrom {
        const JournalLine* line;
        QString station;
    };
    std::vector<IngestOutcome> ingest(const std::vector<LineFrom>& lines);

    // Newest visit first.
    std::vector<BoxState> boxes(const HistoryFilter& filter, const PageKey& after, int limit);
    // In the boxes' identifiers' order, which no visit moves: an export paging through it gives
    // each box once however many are serviced meanwhile. afterIdentifier: the last one given.
    std::vector<BoxState> boxesByIdentifier(const HistoryFilter& filter,
                                            const QString& afterIdentifier, int limit);
    // Oldest first when chronological, else newest first.
    std::vector<StoredVisit> visits(const HistoryFilter& filter, const PageKey& after, int limit,
                                    bool chronological);
    // One visit by its UUID; nullopt when the history holds none.
    std::optional<StoredVisit> visit(const QString& visitId);
    std::vector<StationState> stations();
    // What the history holds of each journal named (unknown ones left out).
    std::vector<JournalState> journals(const QStringList& journals);
    FleetState fleetState();
    // hourUtc: "yyyy-MM-ddTHH", the first hour counted.
    VisitWindow visitsSince(const QString& hourUtc);
    // Days from firstDay ("yyyy-MM-dd") on, by result.
    std::vector<DayCount> visitsByDay(const QString& firstDay);
    // Failed and interrupted visits from hourUtc on, most frequent first.
    std::vector<ReasonCount> failuresByReason(const QString& hourUtc);
    // Keeps what a station told with a request: its backlog, its clock, the journal it holds.
    void recordStationReport(const StationReport& report);
    std::map<QString, StationBacklog> backlogs();

    // The other lines that came with a stored visit's identifier, for the audit.
    std::vector<QByteArray> conflicts(const QString& visit);
    // Re-hashes every stored line and checks every column against it, each box's latest state
    // against its visits, each journal's count, head, gaps and breaks against its lines; with
    // heads recorded elsewhere (heads()), that the history still holds each of them. Read a page
    // at a time.
    VerifyReport verify(const std::vector<JournalState>& recordedHeads = {});
    // Every journal's head (last seq, its line's hash, its count), to be kept outside the
    // database's reach.
    std::vector<JournalState> heads();

    // What each box should be. A profile's fields that are already kept under its name are that
    // version again (existed is set).
    ProfileVersion addProfile(const QString& name, const QString& fields, const QString& by,
                              bool& existed);
    // Every version of a name, newest first; with no name, each name's newest.
    std::vector<ProfileVersion> profiles(const QString& name = {});
    // A name's version (a prefix of it is enough), or its newest with no version.
    std::optional<ProfileVersion> profile(const QString& name, const QString& version = {});
    // The boxes whose latest visit has the column's value (profile, firmware or station).
    QStringList boxesWhere(const QString& column, const QString& value);
    // The identifiers of those that the history has no visit of.
    QStringList unknownBoxes(const QStringList& identifiers);
    // Assigns the profile (and firmware) to the boxes, the latest assignment covering a box being
    // its own; every assignment is kept.
    Assignment assign(const ProfileVersion& profile, const QString& firmware, const QString& rule,
                      const QStringList& identifiers, const QString& by);
    std::vector<Assignment> assignments(int limit);
    std::optional<BoxDrift> boxDrift(const QString& identifier);
    // The assigned boxes not where they should be, by identifier, a page at a time (after: the
    // last box's identifier key of the page before).
    std::vector<BoxDrift> drift(const QString& station, const QString& after, int limit);
    DriftCounts driftCounts();

    // Each station's yields, cycle times, ports and first failures over the days asked, from the
    // figures kept with each insert.
    std::vector<StationProduction> production(const ProductionQuery& query);

    void addToken(const TokenEntry& token);
    // The tokens that open the server now: not revoked, not past their grace.
    std::vector<TokenEntry> tokens();
    std::vector<TokenInfo> tokenList();
    // Revokes the live tokens of a name, or the one whose id is given; how many.
    int revokeTokens(const QString& nameOrId);
    // A new token for a name, in the role of its live ones, which stay valid for grace seconds
    // more; nullopt when the name has none.
    std::optional<TokenEntry> rotateToken(const QString& name, const QByteArray& newHash,
                                          qint64 graceSeconds);
    void tokenUsed(const QByteArray& hash);
    // Whether this connection's PostgreSQL role may change visits past the trigger's guard (the
    // owner's can); false on SQLite, where the file's owner can anyway.
    bool roleMayChangeVisits();
    // Lets a PostgreSQL role run the server: read and add visits, never change or remove them.
    void grantServerRole(const QString& role);

  private:
    std::vector<BoxState> boxPage(const QString& where, const QVariantList& values,
                                  const QString& order, int limit);
    QSqlQuery prepare(const QString& sql);
    // The write path's statements, prepared once for the connection's life and run again with
    // new values; the caller reads its rows before the statement is run again.
    QSqlQuery& prepared(const QString& sql);
    void runWith(QSqlQuery& query, const QVariantList& values);
    // Runs the query with the values; onResult reads each result row.
    void runReading(QSqlQuery& query, const QVariantList& values,
                    const std::function<void(const QSqlQuery&)>& onResult);
    // Runs the statement sqlFor(n) takes n rows with over every row, a few statements in all;
    // leading values are bound before each statement's rows.
    void runRows(const std::function<QString(std::size_t)>& sqlFor,
                 const std::vector<QVariantList>& rows,
                 const std::function<void(const QSqlQuery&)>& onResult = {},
                 const QVariantList& leading = {});
    struct Column {
        const char* name;
        const char* postgresType;
    };
    // INSERT INTO table (columns) of the rows, then onConflict, which may return rows.
    void insertRows(const QString& table, const std::vector<Column>& columns,
                    const QString& onConflict, const std::vector<QVariantList>& rows,
                    const std::function<void(const QSqlQuery&)>& onResult = {});
    static const std::vector<Column> kBoxAssignmentColumns;
    void run(QSqlQuery& query);
    void exec(const QString& sql);
    void begin();
    void commit();
    void rollback();
    void migrate();
    int schemaVersion();
    // Every journal's head as its row holds it; the gaps and breaks left for the caller.
    std::vector<JournalState> journalRows(const QString& where = {},
                                          const QVariantList& values = {});
    // The gaps, breaks and conflicts kept of the journals listed.
    void addChainState(std::vector<JournalState>& journals);
    // Walks a chain from its start, a page at a time, noting its gaps and breaks.
    void followChain(JournalState& state);
    void verifyLines(VerifyReport& report);
    void verifyBoxes(VerifyReport& report);
    void verifyJournals(VerifyReport& report);
    void verifyHeads(VerifyReport& report, const std::vector<JournalState>& recorded);
    void countStoredVisits();
    // The chain state of the journals stored before it was kept with each insert.
    void keepChainStateOfStoredJournals();

    // What a batch's stored lines change in the per-box, per-journal and per-station tables.
    struct BoxSeen {
        const JournalLine* line;
        QString station;
    };
    struct JournalSeen {
        QString station;
        std::vector<const JournalLine*> lines;
    };
    struct StationSeen {
        QString lastVisit, lastTime;
        qint64 lastWaitMs;  // of its newest line
    };
    struct CountKey {
        QString hour, day, result, reason;
        bool operator<(const CountKey& other) const {
            return std::tie(hour, day, result, reason) <
                   std::tie(other.hour, other.day, other.result, other.reason);
        }
    };
    static CountKey countKey(const JournalLine& line);
    struct BatchSummary {
        std::map<CountKey, qint64> counts;
        std::map<QString, BoxSeen> boxes;  // by identifier key
        std::vector<BoxSeen> boxVisits;    // every line that names a box
        std::vector<BoxSeen> lines;        // every line
        std::map<QString, JournalSeen> journals;
        std::map<QString, StationSeen> stations;
        void add(const JournalLine& line, const QString& station, const QString& receivedAt);
    };
    struct Arrival {
        const JournalLine* line;
        QString station;
        IngestOutcome* outcome;  // where its outcome goes; set early when it is not inserted
    };
    // What a journal held before the batch, read under its row's lock.
    struct JournalRow {
        bool known = false;
        QString station, lastHash;
        qint64 lastSeq = 0;
    };
    std::map<QString, JournalRow> lockJournals(const std::vector<Arrival>& arrivals);
    // Marks the lines whose journal is another station's, or that claim a seq held by another
    // visit; the others are left to insert.
    void judgeChainPlaces(std::vector<Arrival>& arrivals,
                          const std::map<QString, JournalRow>& rows);
    // The visit held at each seq named, of one journal.
    std::map<qint64, QStringList> visitsAtSeqs(const QString& journal,
                                               const std::vector<qint64>& seqs);
    // Inserts the arrivals, in their order, in as few statements as the database takes; the
    // (visit, line hash) of each row stored.
    std::vector<std::pair<QString, QString>> insertVisits(const std::vector<Arrival>& arrivals,
                                                          const QString& receivedAt);
    std::map<QString, QString> storedHashes(const QStringList& visits);
    void keepConflict(const Arrival& arrival, const QString& receivedAt);
    void updateSummaries(const BatchSummary& stored, const QString& receivedAt,
                         const std::map<QString, JournalRow>& journalsBefore);
    void addVisitCounts(const std::map<CountKey, qint64>& counts);
    void updateBoxes(const std::map<QString, BoxSeen>& boxes);
    // Each assigned box the batch touched: whether its latest state is what it should be, and
    // the visits since its assignment that did not bring it there.
    void updateDrift(const std::vector<BoxSeen>& visits);
    void updateProduction(const std::vector<BoxSeen>& visits);
    // Every stored line, a page at a time, in the visits' order.
    void readStoredLines(const std::function<void(const std::vector<BoxSeen>&)>& onPage);
    std::vector<BoxDrift> driftRows(const QString& where, const QVariantList& values, int limit);
    void updateJournal(const QString& journal, const JournalSeen& seen, const JournalRow& before);
    // The prev and hash of the lines held at the seqs named, of one journal.
    std::map<qint64, std::pair<QString, QString>> chainLinks(const QString& journal,
                                                             const std::vector<qint64>& seqs);
    std::vector<SeqRange> gapsOf(const QString& journal);

    QString connectionName_;
    QSqlDatabase db_;
    std::map<QString, QSqlQuery> prepared_;
    std::unique_lock<std::mutex> writing_;  // SQLite: this process's turn to write
    bool postgres_ = false;
};

}  // namespace vek::history
