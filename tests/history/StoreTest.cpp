/*
 * Runs the history store's tests twice, once on SQLite and once on PostgreSQL, with SetUp pointing
 * `location` at a new SQLite file in a per-test temporary directory or at a new database on one
 * PostgreSQL server shared by the suite. Each test drives HistoryStore through ingest, its queries
 * and verify. executeAsOwner reaches past the store with plain SQL, so a test can rebuild an old
 * schema or tamper with tables as only the database owner could. allowChanges gives each backend's
 * statements that lift the guard on visits before such tampering, so the tests can check what
 * verify and saved heads still catch.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "TempPostgres.h"
#include "TestJournal.h"
#include "history/HistorySchema.h"
#include "history/HistoryStore.h"

using namespace vek::history;

namespace {

enum class Backend { Sqlite, Postgres };

// Parses raw journal bytes for a test. A line that fails to parse is only a non-fatal failure
// carrying the refusal message, and the caller still gets `line.line` to go on with.
JournalLine parsed(const QByteArray& bytes) {
    const ParsedLine line = parseJournalLine(bytes);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(line.ok()) << line.refusal.message.toStdString();
    return line.line;
}

// The same behaviour on both databases: each test gets a new, empty one.
class StoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    // The server is static and shared by every test of the suite, so it is stopped once, after the
    // last test has run.
    static void TearDownTestSuite() { postgres.reset(); }

    void SetUp() override {
        if (GetParam() == Backend::Sqlite) {
            // sqliteDir is a member, so each test gets its own directory and a database file that
            // does not exist yet.
            location = sqliteDir.path() + "/history.db";
            return;
        }
        // Without server binaries the PostgreSQL instance of each test is skipped, and the SQLite
        // instance still runs.
        if (TempPostgres::serverBinaries().isEmpty())
            GTEST_SKIP() << "no PostgreSQL server here (apt-get install postgresql)";
        // The server starts on the first PostgreSQL test and stays up for the rest; each test then
        // gets a database of its own on it.
        if (!postgres)
            postgres = std::make_unique<TempPostgres>();
        database = postgres->createDatabase();
        location = postgres->url(database);
    }

    // SQL straight to the database as its owner, past the store; the error, empty on success.
    QString executeAsOwner(const QString& sql) {
        if (GetParam() == Backend::Postgres)
            return postgres->execute(database, sql);
        QString error;
        {
            // A separate named connection, so the store's own connection is left alone.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "owner");
            db.setDatabaseName(location);
            db.open();
            if (QSqlQuery query(db); !query.exec(sql))
                error = query.lastError().text();
        }
        // Removed only after the inner scope has destroyed `db` and `query`; Qt warns and keeps
        // the connection if handles to it are still alive.
        QSqlDatabase::removeDatabase("owner");
        return error;
    }

    // What the owner runs to change visits past the guard against it.
    QStringList allowChanges() const {
        // PostgreSQL guards visits with one trigger that can be disabled, while SQLite has one
        // trigger for UPDATE and one for DELETE, both dropped.
        if (GetParam() == Backend::Postgres)
            return {"ALTER TABLE visits DISABLE TRIGGER visits_append_only"};
        return {"DROP TRIGGER visits_no_update", "DROP TRIGGER visits_no_delete"};
    }

    static inline std::unique_ptr<TempPostgres> postgres;
    QTemporaryDir sqliteDir;
    QString database, location;
};

}  // namespace

TEST_P(StoreTest, StoresEachVisitOnceAndKeepsConflictsAside) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    const QByteArray original = journal.next("0011A2B3-44556677-8899FA0B");
    const JournalLine line = parsed(original);
    // Same visit id and chain as `line`, with only the result changed, so the store sees one visit
    // told two ways.
    JournalLine altered = parsed(QByteArray(original).replace("serviced", "failed"));

    EXPECT_EQ(store.ingest(line, ""), IngestOutcome::Stored);
    EXPECT_EQ(store.ingest(line, ""), IngestOutcome::Duplicate);
    EXPECT_EQ(store.ingest(altered, ""), IngestOutcome::Conflict);
    // A second identical conflict is still answered Conflict, but `conflicts` below holds its
    // bytes once.
    EXPECT_EQ(store.ingest(altered, ""), IngestOutcome::Conflict);

    HistoryFilter box;
    // Lowercased and without dashes, yet it still finds the visit whose line writes the identifier
    // in dashed uppercase.
    box.identifier = "0011a2b3445566778899fa0b";
    const std::vector<StoredVisit> visits = store.visits(box, {}, 10, true);
    ASSERT_EQ(visits.size(), 1u);
    // The journal line carries its trailing newline; the stored line does not.
    EXPECT_EQ(visits[0].line + "\n", original);
    EXPECT_EQ(store.conflicts(line.chain.visit), std::vector<QByteArray>{altered.bytes});
    // The box summary keeps the first stored result, "serviced"; the conflicting line changes
    // nothing in it.
    EXPECT_EQ(store.boxes({}, {}, 10)[0].result, "serviced");
}

TEST_P(StoreTest, EachLineOfABatchIsAnsweredAsIfItCameAloneAndItsChainFollowed) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    // Stored alone first, so the batch can be checked for a visit known before the batch as well
    // as for one first seen inside it.
    const JournalLine before = parsed(journal.next("B0"));
    ASSERT_EQ(store.ingest(before, ""), IngestOutcome::Stored);
    // Lines enough for statements of several sizes, then lines for visits already known.
    std::vector<JournalLine> lines;
    // Box names cycle through B0..B39, so most boxes get several visits within the one batch.
    for (int i = 0; i < 300; ++i)
        lines.push_back(parsed(journal.next(QString("B%1").arg(i % 40))));
    // An exact copy of a line stored earlier in this same batch, so the answer must see rows
    // written by the batch itself.
    lines.push_back(lines[5]);
    lines.push_back(parsed(QByteArray(lines[7].bytes).replace("serviced", "failed")));
    // Indices 300..303 are lines[5] again, lines[7] altered, `before` again and `before` altered,
    // which gives the expected Duplicate, Conflict, Duplicate, Conflict.
    lines.push_back(before);
    lines.push_back(parsed(QByteArray(before.bytes).replace("serviced", "failed")));
    std::vector<HistoryStore::LineFrom> batch;
    // The batch holds pointers into `lines`, so `lines` must not grow or be reallocated after this
    // loop.
    for (const JournalLine& line : lines)
        batch.push_back({&line, ""});

    const std::vector<IngestOutcome> outcomes = store.ingest(batch);
    ASSERT_EQ(outcomes.size(), lines.size());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.begin() + 300, IngestOutcome::Stored), 300);
    EXPECT_EQ(std::vector(outcomes.begin() + 300, outcomes.end()),
              (std::vector{IngestOutcome::Duplicate, IngestOutcome::Conflict,
                           IngestOutcome::Duplicate, IngestOutcome::Conflict}));
    // 301 = `before` plus the 300 new lines; the repeated and conflicting lines add no visits.
    EXPECT_EQ(store.visits({}, {}, 500, true).size(), 301u);
    EXPECT_EQ(store.conflicts(lines[7].chain.visit), std::vector<QByteArray>{lines[301].bytes});
    // Seqs 1..301 arrived in order, so the chain must read intact before the forged line comes.
    ASSERT_TRUE(store.stations()[0].journals[0].intact());
    // A line that names no line of the journal, after a chain known intact to its end.
    QByteArray forged = journal.next("B1");
    const QString prev = parsed(forged).chain.prev;
    // Its prev is replaced by 64 'c' characters, a value that is the hash of no line held.
    store.ingest(parsed(forged.replace(prev.toLatin1(), QByteArray(64, 'c'))), "");
    // The break is recorded at the forged line's own seq, 302.
    EXPECT_EQ(store.stations()[0].journals[0].breaks, std::vector<qint64>{302});
}

TEST_P(StoreTest, AVersion2DatabaseIsMigratedAndItsBoxesFoundByAPiece) {
    // Applies the steps from schema 0 and from schema 1 only, which builds the version-2 layout
    // directly with the owner's SQL.
    for (int from = 0; from < 2; ++from)
        for (const QString& statement : migrationStatements(from, GetParam() == Backend::Postgres))
            ASSERT_EQ(executeAsOwner(statement), QString());
    ASSERT_EQ(executeAsOwner("UPDATE schema_version SET version = 2"), QString());
    // A box row in the version-2 column order, written before any program of the current version
    // has opened the database.
    ASSERT_EQ(executeAsOwner("INSERT INTO boxes VALUES ('0011A2B344556677', '0011A2B3-44556677',"
                             " '2024-01-01T00:00:00.000Z', 'v1', 'bancada-1', '2.31', 'frota',"
                             " 'serviced')"),
              QString());

    // The server's own role, let in as the previous program let it, stores new boxes too.
    QString serverLocation = location;
    // On PostgreSQL a role with only these grants stands in for the server's connection; on SQLite
    // there are no roles, and the same file is opened.
    if (GetParam() == Backend::Postgres) {
        for (const char* statement :
             {"CREATE ROLE vekapp2 LOGIN", "GRANT SELECT, INSERT ON visits, conflicts TO vekapp2",
              "GRANT SELECT, INSERT, UPDATE ON boxes, journals, stations TO vekapp2",
              "GRANT SELECT ON tokens, schema_version TO vekapp2"})
            ASSERT_EQ(executeAsOwner(statement), QString());
        serverLocation = postgres->url(database, "vekapp2");
    }

    { HistoryStore owner(location); }
    HistoryStore store(serverLocation);
    store.ingest(parsed(TestJournal("bancada-1").next("0099A2B3-00000000")), "");
    HistoryFilter search;
    // "a2b3" matches both the migrated box 0011A2B3-... and the new 0099A2B3-..., hence 2.
    search.search = "a2b3";
    EXPECT_EQ(store.boxes(search, {}, 10).size(), 2u);
}

TEST_P(StoreTest, FindsGapsAndBreaksInAJournalsChainAndKeepsAForkAside) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    store.ingest(parsed(journal.next("A1")), "");
    const QByteArray second = journal.next("A1");
    store.ingest(parsed(second), "");
    ASSERT_TRUE(store.stations()[0].journals[0].intact());
    // Another visit written in the place of one already held: a station writing on from an
    // older copy of its journal. It stays out of the chain.
    const QString visit = parsed(second).chain.visit;
    // Seq 2 again with a different visit id is answered Forked and kept out of the chain.
    EXPECT_EQ(store.ingest(parsed(QByteArray(second).replace(
                               visit.toLatin1(), "0e0e0e0e-0000-4000-8000-000000000000")),
                           ""),
              IngestOutcome::Forked);
    // Seqs 3 and 4 are made but held back, and seq 5 is stored, which leaves a gap of 3..4.
    const QByteArray third = journal.next("A1"), fourth = journal.next("A1");
    store.ingest(parsed(journal.next("A1")), "");
    // A line whose prev names no line of this journal: rewritten or forged.
    QByteArray forged = journal.next("A1");
    const QString prev = parsed(forged).chain.prev;
    store.ingest(parsed(forged.replace(prev.toLatin1(), QByteArray(64, 'c'))), "");

    JournalState chain = store.stations().at(0).journals.at(0);
    EXPECT_FALSE(chain.intact());
    ASSERT_EQ(chain.missing.size(), 1u);
    // The gap is reported as one range, first 3 and last 4.
    EXPECT_EQ(chain.missing[0].first, 3);
    EXPECT_EQ(chain.missing[0].last, 4);
    EXPECT_EQ(chain.breaks, std::vector<qint64>{6});
    EXPECT_EQ(chain.lastSeq, 6);
    // The forked line is the one conflict counted for this journal.
    EXPECT_EQ(chain.conflicts, 1);
    // The gap filled late, one line at a time: each checked against the lines on its sides.
    store.ingest(parsed(fourth), "");
    store.ingest(parsed(third), "");
    chain = store.journals({journal.id()}).at(0);
    EXPECT_TRUE(chain.missing.empty());
    // The break at 6 stays, because seq 5's hash still differs from the forged line's prev;
    // `lines` counts seqs 1..6 and not the fork.
    EXPECT_EQ(chain.breaks, std::vector<qint64>{6});
    EXPECT_EQ(chain.lines, 6);
    const VerifyReport audit = store.verify();
    ASSERT_EQ(audit.brokenJournals.size(), 1u);
    EXPECT_EQ(audit.brokenJournals[0].breaks, std::vector<qint64>{6});
}

TEST_P(StoreTest, TheServersConnectionCannotChangeOrRemoveAVisit) {
    QString serverLocation = location;
    {
        // The owner's store is closed at the end of this scope, before the server's store opens.
        HistoryStore owner(location);
        owner.ingest(parsed(TestJournal("bancada-1").next("A1")), "");
        if (GetParam() == Backend::Postgres) {
            ASSERT_EQ(postgres->execute(database, "CREATE ROLE vekapp LOGIN"), QString());
            owner.grantServerRole("vekapp");
            serverLocation = postgres->url(database, "vekapp");
        }
    }
    HistoryStore server(serverLocation);
    // On SQLite the server opens the same file as the owner, so only the triggers keep its visits
    // from changing.
    EXPECT_FALSE(server.roleMayChangeVisits());
    server.ingest(parsed(TestJournal("bancada-2").next("A2")), "");
    EXPECT_EQ(server.visits({}, {}, 10, true).size(), 2u);
    std::vector<QString> changes{"UPDATE visits SET result = 'failed'", "DELETE FROM visits"};
    // SQLite has no TRUNCATE statement, so it is tried on PostgreSQL only.
    if (GetParam() == Backend::Postgres)
        changes.push_back("TRUNCATE visits");
    for (const QString& change : changes) {
        // On SQLite there is no separate role, so the server's attempt is the owner's connection.
        const QString asServer = GetParam() == Backend::Postgres
                                     ? postgres->execute(database, change, "vekapp")
                                     : executeAsOwner(change);
        EXPECT_FALSE(asServer.isEmpty()) << change.toStdString();
        // The owner is stopped too, by the trigger.
        EXPECT_FALSE(executeAsOwner(change).isEmpty()) << change.toStdString();
    }
    // Still the two visits from before, so none of the attempts took effect.
    EXPECT_EQ(server.visits({}, {}, 10, true).size(), 2u);
}

TEST_P(StoreTest, VerifyNamesEveryColumnBoxAndJournalThatIsNotWhatItsLinesSay) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    // Seqs 1..5 for boxes A1..A5, one visit each.
    for (int i = 1; i <= 5; ++i)
        store.ingest(parsed(journal.next(QString("A%1").arg(i))), "");
    ASSERT_TRUE(store.verify().clean());

    for (const QString& step : allowChanges())
        ASSERT_EQ(executeAsOwner(step), QString());
    // Visits 4 and 5 are removed, two columns of seq 1 are changed, and A2's box row is changed,
    // each against what its lines say.
    for (const QString& change :
         {QString("DELETE FROM visits WHERE seq >= 4"),
          QString("UPDATE visits SET firmware = '9.9', profile = 'outro' WHERE seq = 1"),
          QString("UPDATE boxes SET result = 'failed' WHERE identifier = '%1'")
              .arg(TestJournal::identifierOf("A2"))})
        ASSERT_EQ(executeAsOwner(change), QString()) << change.toStdString();

    const VerifyReport report = store.verify();
    // Only seq 1 remains changed in place; the deleted rows show up in the box and journal reports
    // instead.
    ASSERT_EQ(report.altered.size(), 1u);
    // The message gives the table's value first and the line's value second.
    EXPECT_TRUE(report.altered[0].what.contains("firmware: \"9.9\" na tabela, \"2.36\""))
        << report.altered[0].what.toStdString();
    EXPECT_TRUE(report.altered[0].what.contains("profile"));
    // A2's state is false; A4's and A5's name visits that are gone.
    ASSERT_EQ(report.boxesOff.size(), 3u);
    ASSERT_EQ(report.journalsOff.size(), 1u);
    // The journal row still counts 5 lines while 3 remain.
    EXPECT_TRUE(report.journalsOff[0].what.contains("lines: \"5\" na tabela, \"3\""))
        << report.journalsOff[0].what.toStdString();
}

TEST_P(StoreTest, HeadsKeptElsewhereCatchALastLineRewrittenWithItsColumns) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    store.ingest(parsed(journal.next("A1")), "");
    const JournalLine last = parsed(journal.next("A2"));
    store.ingest(last, "");
    // Each journal's head as it stands now, kept outside the database for the later check.
    const std::vector<JournalState> heads = store.heads();

    // The last line rewritten with every column and summary that names it: nothing inside the
    // database tells.
    const JournalLine forged = parsed(QByteArray(last.bytes).replace("serviced", "failed"));
    for (const QString& step : allowChanges())
        ASSERT_EQ(executeAsOwner(step), QString());
    // The forged bytes written as a hex literal: a bytea cast for PostgreSQL, an X'' blob for
    // SQLite.
    const QString hex = QString::fromLatin1(forged.bytes.toHex());
    const QString bytes =
        GetParam() == Backend::Postgres ? "'\\x" + hex + "'::bytea" : "X'" + hex + "'";
    // The line, its hash, its result, the box's summary and the journal's last hash are all
    // changed together, so every table agrees with the forgery.
    for (const QString& change :
         {QString("UPDATE visits SET line = %1, line_hash = '%2', result = 'failed'"
                  " WHERE visit = '%3'")
              .arg(bytes, forged.hash, last.chain.visit),
          QString("UPDATE boxes SET result = 'failed' WHERE last_visit = '%1'")
              .arg(last.chain.visit),
          QString("UPDATE journals SET last_hash = '%1'").arg(forged.hash)})
        ASSERT_EQ(executeAsOwner(change), QString()) << change.toStdString();
    EXPECT_TRUE(store.verify().clean());
    // Compared with the heads saved before the change, the rewritten last line is found.
    const VerifyReport report = store.verify(heads);
    ASSERT_EQ(report.headsOff.size(), 1u);
    EXPECT_TRUE(report.headsOff[0].what.contains("foi reescrita"));
}

// What each box should be, judged with every insert: reached when its latest visit left the
// assigned profile, each visit since its assignment that did not bring it there kept with why,
// and a box changed by nobody's visit marked.
TEST_P(StoreTest, AssignedBoxesAreJudgedByWhatTheirLatestVisitLeft) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    // Two configurations that differ only in their ping value.
    const QJsonObject fleet{{"ping", 60}}, other{{"ping", 300}};
    // Each visit records a config_after and blocks before and after of 64 repeats of a letter, so
    // equal letters mean the same block; `more` adds fields or overrides them.
    const auto visit = [&](const char* box, const QJsonObject& config, const char* before,
                           const char* after, const QJsonObject& more = {}) {
        QJsonObject fields{{"config_after", config},
                           {"block_before", QString(64, before[0])},
                           {"block_after", QString(64, after[0])},
                           {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
        for (auto field = more.begin(); field != more.end(); ++field)
            fields.insert(field.key(), field.value());
        return store.ingest(parsed(journal.next(box, fields)), "");
    };
    // All three boxes are left holding `other` and block "b".
    for (const char* box : {"A1", "A2", "A3"})
        visit(box, other, "a", "b");
    bool existed = false;
    // `existed` is an out-parameter: false here for new fields, true on the identical second call.
    const ProfileVersion profile =
        store.addProfile("frota", canonicalConfig(fleet), "gerente", existed);
    EXPECT_FALSE(existed);
    store.addProfile("frota", canonicalConfig(fleet), "gerente", existed);
    EXPECT_TRUE(existed) << "the same fields are the same version";
    // Only A1 and A2 are assigned, so both are pending until a visit leaves the profile.
    const Assignment assignment =
        store.assign(profile, "", "lista",
                     {TestJournal::identifierOf("A1"), TestJournal::identifierOf("A2")}, "gerente");
    EXPECT_EQ(store.driftCounts().pending, 2);

    // Carries the assignment id and leaves `fleet`, so A1 counts as reached.
    visit("A1", fleet, "b", "c", {{"assignment", QJsonObject{{"id", assignment.id}}}});
    // Leaves `other` and has no assignment field, so A2 stays pending with one miss and its
    // reason.
    visit("A2", other, "b", "b");
    // Block before "f" while its last visit left "b": a change no recorded visit made.
    visit("A3", other, "f", "f");  // not the block its last visit left
    EXPECT_TRUE(store.boxDrift(TestJournal::identifierOf("A1"))->reached());
    // A3 was never assigned, so only A2 is listed.
    const std::vector<BoxDrift> pending = store.drift("", "", 10);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].identifier, TestJournal::identifierOf("A2"));
    ASSERT_EQ(pending[0].misses.size(), 1u);
    EXPECT_TRUE(pending[0].misses[0].why.contains("sem --assigned"))
        << pending[0].misses[0].why.toStdString();
    HistoryFilter a3;
    a3.identifier = TestJournal::identifierOf("A3");
    EXPECT_FALSE(store.boxes(a3, {}, 1).at(0).changedOutside.isEmpty());
}

TEST_P(StoreTest, ASchemaNewerThanTheProgramIsRefused) {
    { HistoryStore store(location); }
    ASSERT_EQ(executeAsOwner("UPDATE schema_version SET version = 99"), QString());
    try {
        // The constructor must throw StoreError rather than open the database.
        HistoryStore store(location);
        FAIL() << "opened a schema newer than its own";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("mais novo"), std::string::npos) << error.what();
    }
}

TEST_P(StoreTest, BoxesAreFoundByAPieceOfTheirIdentifierAndPagedByKey) {
    HistoryStore store(location);
    TestJournal journal("bancada-1");
    for (int i = 0; i < 5; ++i)
        store.ingest(parsed(journal.next(QString("0011A2B3-4455667%1-8899FA0B").arg(i))), "");
    // Does not match the search; it is the one box that the result filter below finds.
    store.ingest(parsed(journal.next("0099FFFF-00000000", {{"result", "failed"}})), "");

    HistoryFilter search;
    // The piece spans the dash in "A2B3-4455", and it is still found.
    search.search = "a2b34455";
    std::vector<QString> found;
    PageKey after;
    // Pages of two: 2 + 2 + 1 boxes; the cap of 10 only guards against a key that does not
    // advance.
    for (int pages = 0; pages < 10; ++pages) {
        const std::vector<BoxState> page = store.boxes(search, after, 2);
        for (const BoxState& box : page)
            found.push_back(box.identifier);
        // A short page is the last one.
        if (page.size() < 2)
            break;
        // The next page starts after the last box's (lastTime, lastVisit) key.
        after = {page.back().lastTime, page.back().lastVisit};
    }
    // Newest first, so the box ingested last comes first.
    EXPECT_EQ(found,
              (std::vector<QString>{"0011A2B3-44556674-8899FA0B", "0011A2B3-44556673-8899FA0B",
                                    "0011A2B3-44556672-8899FA0B", "0011A2B3-44556671-8899FA0B",
                                    "0011A2B3-44556670-8899FA0B"}));
    HistoryFilter failed;
    failed.result = "failed";
    ASSERT_EQ(store.boxes(failed, {}, 10).size(), 1u);
    HistoryFilter wildcard;
    // "%" is matched as a literal character and not as a LIKE wildcard, so nothing is found.
    wildcard.search = "%";
    EXPECT_TRUE(store.boxes(wildcard, {}, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
                         });
