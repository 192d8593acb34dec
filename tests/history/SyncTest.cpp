// What a station's sync promises, through the real vekctl and vekhistory: nothing lost after a
// restored backup, a wrong token, a page that is not the server's or a replaced journal, and
// "up to date" said only when it is true.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <thread>
#include <variant>

#include "../cli/Vekctl.h"
#include "OnEachDatabase.h"
#include "SyncCheck.h"
#include "TempPostgres.h"
#include "TestJournal.h"
#include "Vekhistory.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "sim/SimBox.h"
#include "sim/SimStation.h"

namespace {

using namespace std::chrono_literals;
using vek::testing::Outcome;
using vek::testing::Vekctl;
using Clock = std::chrono::steady_clock;

// A port nothing listens on: the server away.
const QString kNoServer = "http://127.0.0.1:9";

// Appends, so repeated calls grow a journal line by line; ASSERT is allowed here because the
// function returns void.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(bytes);
}

// Empty when the file cannot be opened, so a missing file reads like an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString urlOf(const ServedHistory& server) {
    return "http://127.0.0.1:" + QString::number(server.port());
}

// Runs `vekctl sync` with the journal and server, plus any extra arguments.
Outcome sync(const QString& journal, const QString& server, const QStringList& more = {}) {
    return Vekctl().run(QStringList{"sync", journal, "--to", server} + more);
}

// The visits the history holds, each as many times as it holds it.
QStringList storedVisits(const ServedHistory& server, const QString& reader = {}) {
    // Reads the CSV export; `mid(1)` drops the header, and each row's first column is taken as its
    // visit.
    const auto csv = server.client(reader.toStdString()).Get("/api/v1/visits?format=csv");
    QStringList visits;
    // No response gives an empty body and so an empty list.
    for (const QByteArray& row : QByteArray::fromStdString(csv ? csv->body : "").split('\n').mid(1))
        if (!row.isEmpty())
            visits << row.left(row.indexOf(','));
    return visits;
}

// Looks for the journal's id across every station; an empty object when absent, so fields read
// from it come out false or zero.
QJsonObject journalOnServer(const ServedHistory& server, const QString& journal) {
    for (const QJsonValue& station : server.get("/api/v1/stations")["stations"].toArray())
        for (const QJsonValue& held : station["journals"].toArray())
            if (held["journal"].toString() == journal)
                return held.toObject();
    return {};
}

QString tokenFor(const QString& db, const QString& role, const QString& name) {
    // vekhistory prints the new token on stdout; trimmed, that is the token.
    const ProgramRun run =
        runVekhistory({"token", "add", "--db", db, "--role", role, "--name", name});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return run.out.trimmed();
}

QString profileIn(const QTemporaryDir& dir) {
    const QString path = dir.filePath("fleet.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // The profile is built from the trevalo preset's panel and saved as fleet.json.
    file.write(vek::profileJson({"fleet", std::nullopt, vek::presetPanel(vek::trevaloPreset())}));
    return path;
}

// Boxes on pseudo-terminals, each a -p for vekctl.
struct Boxes {
    explicit Boxes(int count, uint32_t first = 0xC0000000u) {
        for (int k = 0; k < count; ++k) {
            vek::SimModel model = vek::fieldBox(36, 100);
            // Box k of a set gets `first + k`, so the boxes of one set differ, and sets given
            // different `first` values do not overlap.
            model.id[2] = first + uint32_t(k);
            boxes.push_back(std::make_unique<vek::SimBox>(model));
            boxes.back()->start();
        }
    }
    // Gives "-p <port>" for each box, ready to append to a vekctl command line.
    QStringList ports() const {
        QStringList named;
        for (const auto& box : boxes)
            named << "-p" << QString::fromStdString(box->portPath());
        return named;
    }
    std::vector<std::unique_ptr<vek::SimBox>> boxes;
};

class SyncTest : public ::testing::Test {
  protected:
    // Declared before `db` and `journal`, which are built from it; members initialise in
    // declaration order.
    QTemporaryDir dir;
    QString db = dir.filePath("history.db");
    QString journal = dir.filePath("visitas.jsonl");
};

TEST_F(SyncTest, OnlyTheHistorysOwnAnswerForALineConfirmsIt) {
    TestJournal lines("bancada-1");
    for (int i = 0; i < 5; ++i)
        writeFile(journal, lines.next("A1"));
    // A proxy's login page answering every request, then a stand-in that answers the first
    // line only, as a wrong address or a broken middlebox might.
    httplib::Server standIn;
    bool firstLineOnly = false;
    standIn.Get(R"(/api/v1/journals/(.+))", [&](const httplib::Request& req,
                                                httplib::Response& res) {
        // Until the flag is set, every request gets an HTML page instead of JSON.
        if (!firstLineOnly)
            return res.set_content("<html><body>Entre com sua senha</body></html>", "text/html");
        // Claims the journal is held up to seq 0, so every line has to be sent.
        res.set_content(
            QJsonDocument(
                QJsonObject{{"journal", QString::fromStdString(req.matches[1])}, {"last_seq", 0}})
                .toJson()
                .toStdString(),
            "application/json");
    });
    standIn.Post("/api/v1/visits", [&](const httplib::Request& req, httplib::Response& res) {
        if (!firstLineOnly)
            return res.set_content("<html><body>Entre com sua senha</body></html>", "text/html");
        // Confirms the first line of the posted body only and says nothing of the rest.
        const QJsonObject first =
            QJsonDocument::fromJson(QByteArray::fromStdString(req.body).split('\n')[0]).object();
        res.set_content(
            QJsonDocument(QJsonObject{{"stored", 1},
                                      {"results", QJsonArray{QJsonObject{{"line", 1},
                                                                         {"visit", first["visit"]},
                                                                         {"result", "stored"}}}}})
                .toJson()
                .toStdString(),
            "application/json");
    });
    // Bound to a free port on loopback before the thread serves, so the port is known at once.
    const int port = standIn.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { standIn.listen_after_bind(); });
    const QString url = "http://127.0.0.1:" + QString::number(port);

    const Outcome login = sync(journal, url);
    // An HTML answer is refused as not coming from the history server.
    EXPECT_EQ(login.exitCode, 13) << login.err.toStdString();
    EXPECT_TRUE(login.err.contains("não é do servidor do histórico")) << login.err.toStdString();
    firstLineOnly = true;
    const Outcome partial = sync(journal, url);
    EXPECT_EQ(partial.exitCode, 13);
    EXPECT_TRUE(partial.err.contains("linha 2 de 5")) << partial.err.toStdString();
    // Stopped, then joined, before `standIn` and the lambdas' captures go out of scope.
    standIn.stop();
    serving.join();

    const ServedHistory server(db);
    const Outcome real = sync(journal, urlOf(server));
    EXPECT_EQ(real.exitCode, 0) << real.err.toStdString();
    EXPECT_TRUE(real.out.contains("Histórico em dia: 5 visita(s) enviada(s)"))
        << real.out.toStdString();
    // Nothing was set aside by the failed attempts.
    EXPECT_FALSE(QFile::exists(journal + ".refused"));
}

TEST_F(SyncTest, WhatIsConfirmedIsTiedToTheJournalNotToAnOffset) {
    const ServedHistory server(db);
    TestJournal first("bancada-1");
    for (int i = 0; i < 3; ++i)
        writeFile(journal, first.next("A1"));
    // A spoiled position is no position: everything goes again, and the history knows it.
    writeFile(journal + ".sync", "-1\n");
    EXPECT_TRUE(sync(journal, urlOf(server)).out.contains("Histórico em dia: 3"));
    // The history already holds every line, so none goes.
    EXPECT_TRUE(sync(journal, urlOf(server)).out.contains("Histórico em dia: 0"));

    // The journal moved aside and a new one begun under its name: the new one's lines go.
    ASSERT_TRUE(QFile::rename(journal, dir.filePath("visitas-2024-05.jsonl")));
    // A new TestJournal under the same station name starts a new journal in the file.
    TestJournal second("bancada-1");
    for (int i = 0; i < 3; ++i)
        writeFile(journal, second.next("B1"));
    EXPECT_TRUE(sync(journal, urlOf(server)).out.contains("Histórico em dia: 3"));

    // A line too long for the history is set aside by the station, named by its seq; the lines
    // after it go.
    writeFile(journal, second.next("B2", {{"error", QString(5 << 20, 'x')}}));
    writeFile(journal, second.next("B3"));
    const Outcome tooLong = sync(journal, urlOf(server));
    EXPECT_EQ(tooLong.exitCode, 14) << tooLong.err.toStdString();
    EXPECT_TRUE(readFile(journal + ".refused").contains("a linha seq 4 tem"));
    // 7 = 3 from the first journal, 3 from the second, and B3 after the refused line.
    EXPECT_EQ(storedVisits(server).size(), 7);
}

TEST_F(SyncTest, AWrongTokenMovesNothingAndSetAsideLinesGoAgainOnceMended) {
    const QString own = tokenFor(db, "station", "laptop-ana");
    const QString other = tokenFor(db, "station", "bancada-1");
    const QString reader = tokenFor(db, "reader", "auditoria");
    const ServedHistory server(db);
    TestJournal lines("laptop-ana");
    writeFile(journal, lines.next("A1") + lines.next("A2"));

    // Another station's token is refused before anything moves, and the message names the station
    // whose token is needed.
    const Outcome borrowed = sync(journal, urlOf(server), {"--token", other});
    EXPECT_EQ(borrowed.exitCode, 15);
    EXPECT_TRUE(borrowed.err.contains("use o token da estação laptop-ana"))
        << borrowed.err.toStdString();
    // Neither a reader's token nor no token at all lets lines in.
    EXPECT_EQ(sync(journal, urlOf(server), {"--token", reader}).exitCode, 15);
    EXPECT_EQ(sync(journal, urlOf(server)).exitCode, 15);
    EXPECT_FALSE(QFile::exists(journal + ".refused"));

    // The token from a file only its owner reads.
    const QString tokenFile = dir.filePath("token");
    writeFile(tokenFile, own.toUtf8() + "\n");
    // Readable by group and others: the sync refuses to use the file.
    ASSERT_EQ(::chmod(tokenFile.toLocal8Bit().constData(), 0644), 0);
    const Outcome exposed = sync(journal, urlOf(server), {"--token-file", tokenFile});
    EXPECT_EQ(exposed.exitCode, 2);
    EXPECT_TRUE(exposed.err.contains("chmod 600")) << exposed.err.toStdString();
    ASSERT_EQ(::chmod(tokenFile.toLocal8Bit().constData(), 0600), 0);
    const Outcome right = sync(journal, urlOf(server), {"--token-file", tokenFile});
    EXPECT_EQ(right.exitCode, 0) << right.err.toStdString();
    EXPECT_TRUE(right.out.contains("Histórico em dia: 2")) << right.out.toStdString();

    // A line an older server refused, its cause since mended, goes again when asked.
    writeFile(journal + ".refused",
              R"({"result":"refused","reason":"invalid_value","message":"..."})"
              "\t" +
                  lines.next("A3"));
    // Syncing the refused log itself is turned down, with a pointer to --resend-refused on the
    // journal.
    const Outcome log = sync(journal + ".refused", urlOf(server), {"--token-file", tokenFile});
    EXPECT_EQ(log.exitCode, 2);
    EXPECT_TRUE(log.err.contains("--resend-refused " + journal)) << log.err.toStdString();
    const Outcome resent =
        sync(journal, urlOf(server), {"--token-file", tokenFile, "--resend-refused"});
    EXPECT_EQ(resent.exitCode, 0) << resent.err.toStdString();
    // Once its lines are taken, the refused log is removed.
    EXPECT_FALSE(QFile::exists(journal + ".refused"));
    // The reader token is enough to read the CSV; 3 = A1, A2 and the resent A3.
    EXPECT_EQ(storedVisits(server, reader).size(), 3);
}

TEST_F(SyncTest, ServerAddressesAreCheckedAndTheNextServerIsTriedWhenOneIsAway) {
    TestJournal lines("bancada-1");
    writeFile(journal, lines.next("A1"));
    // A mistyped scheme and a missing scheme are both refused before any connection.
    for (const QString wrong : {"htp://127.0.0.1:8470", "127.0.0.1:18471"}) {
        const Outcome typo = sync(journal, wrong);
        EXPECT_EQ(typo.exitCode, 2) << wrong.toStdString();
        EXPECT_TRUE(typo.err.contains("use http://HOST:PORTA")) << typo.err.toStdString();
    }
    // With --json, the failure is also reported in the JSON printed on stdout.
    const Outcome away = Vekctl().run({"--json", "sync", journal, "--to", kNoServer});
    EXPECT_EQ(away.exitCode, 13);
    EXPECT_FALSE(QJsonDocument::fromJson(away.out.toUtf8())["ok"].toBool())
        << away.out.toStdString();

    const ServedHistory server(db);
    // Addresses separated by commas: the first is away, so the second is used and the switch is
    // reported.
    const Outcome second = sync(journal, kNoServer + "," + urlOf(server));
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains("agora vai para " + urlOf(server))) << second.err.toStdString();

    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    ASSERT_EQ(
        QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                      "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}),
        0);
    const ServedHistory unknownCa(dir.filePath("tls.db"), {"--tls-cert", cert, "--tls-key", key});
    // The certificate comes from no known authority, so the sync fails with a TLS error.
    const Outcome tls = sync(journal, "https://127.0.0.1:" + QString::number(unknownCa.port()));
    EXPECT_EQ(tls.exitCode, 13);
    EXPECT_TRUE(tls.err.contains("falha de TLS")) << tls.err.toStdString();
}

TEST_F(SyncTest, AStationEndsUpToDateOnlyWhenTheHistoryHasEveryLine) {
    const QString profile = profileIn(dir);
    {
        // These boxes are destroyed at the end of the scope, before the second set starts.
        const Boxes boxes(3);
        const Outcome away = Vekctl().run(QStringList{"provision", "--profile", profile, "--record",
                                                      journal, "--sync", kNoServer} +
                                          boxes.ports());
        // With the server away, provisioning still succeeds, and the backlog is told with the
        // command to send it.
        EXPECT_EQ(away.exitCode, 0) << away.err.toStdString();
        EXPECT_TRUE(away.err.contains("histórico: 3 visita(s) por enviar"))
            << away.err.toStdString();
        EXPECT_TRUE(away.err.contains("'vekctl sync " + journal + "'")) << away.err.toStdString();
    }
    const ServedHistory server(db);
    // Ids from 0xC0000010 on, distinct from the first set's.
    const Boxes boxes(3, 0xC0000010u);
    const Outcome up = Vekctl().run(QStringList{"provision", "--profile", profile, "--record",
                                                journal, "--sync", urlOf(server)} +
                                    boxes.ports());
    EXPECT_EQ(up.exitCode, 0) << up.err.toStdString();
    EXPECT_TRUE(up.err.contains("vekctl: histórico em dia")) << up.err.toStdString();
    // "Up to date" must match the record: every line of the journal is confirmed.
    EXPECT_TRUE(wholeJournalConfirmed(journal));
    // 6 = the 3 left behind plus the 3 new ones.
    EXPECT_EQ(storedVisits(server).size(), 6);
}

// The fields of a profile file, as a box would hold them.
QJsonObject panelIn(const QString& path) {
    // An empty object when the file is not a Profile, so a bad file fails the comparisons.
    const auto read = vek::parseProfile(readFile(path));
    const auto* profile = std::get_if<vek::Profile>(&read);
    return profile ? vek::panelFields(profile->panel) : QJsonObject();
}

// What a box held after a visit, written back to a profile by vekctl: from the history when it
// answers, and from the station's own journal when it does not.
TEST_F(SyncTest, AConfigurationABoxHeldComesBackFromTheHistoryOrOfflineFromTheJournal) {
    const QString fleet = profileIn(dir), defaults = dir.filePath("padrao.json");
    writeFile(defaults,
              vek::profileJson({"padrao", std::nullopt, vek::presetPanel(vek::defaultPreset())}));
    const Boxes box(1);
    const ServedHistory server(db);
    QStringList visits;
    // The same box is written with the fleet profile and then the defaults; each visit's id is the
    // journal's last line.
    for (const QString& profile : {fleet, defaults}) {
        const Outcome done = Vekctl().run(QStringList{"provision", "--profile", profile, "--record",
                                                      journal, "--sync", urlOf(server)} +
                                          box.ports());
        ASSERT_EQ(done.exitCode, 0) << done.err.toStdString();
        const QJsonObject line =
            QJsonDocument::fromJson(readFile(journal).trimmed().split('\n').last()).object();
        visits << line["visit"].toString();
    }
    // The first line's identifier is the box's, since one box made every visit.
    const QString identifier = QJsonDocument::fromJson(readFile(journal).split('\n').first())
                                   .object()["identifier"]
                                   .toString();

    const QString now = dir.filePath("agora.json"), then = dir.filePath("antes.json");
    const Outcome fromServer = Vekctl().run(
        {"config", "get", "--from-history", identifier, "--to", urlOf(server), "-o", now});
    ASSERT_EQ(fromServer.exitCode, 0) << fromServer.err.toStdString();
    EXPECT_EQ(panelIn(now), panelIn(defaults));
    // At the first visit, the fleet profile.
    ASSERT_EQ(Vekctl()
                  .run({"config", "get", "--from-history", identifier, "--at", visits.first(),
                        "--to", urlOf(server), "-o", then})
                  .exitCode,
              0);
    EXPECT_EQ(panelIn(then), panelIn(fleet));

    const QString offline = dir.filePath("offline.json");
    const Outcome fromJournal =
        Vekctl().run({"config", "get", "--from-history", identifier, "--at", visits.first(), "--to",
                      kNoServer, "--record", journal, "-o", offline});
    ASSERT_EQ(fromJournal.exitCode, 0) << fromJournal.err.toStdString();
    EXPECT_TRUE(fromJournal.err.contains("procurando no diário desta estação"))
        << fromJournal.err.toStdString();
    EXPECT_EQ(panelIn(offline), panelIn(fleet));

    // The box's past when it is next identified, and that its configuration is not the one
    // recorded last once it is written with another.
    const Outcome set = Vekctl().run(
        QStringList{"config", "set", then, "--record", journal, "--sync", urlOf(server)} +
        box.ports());
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    // The line may come on either stream, so both are checked.
    EXPECT_TRUE(set.out.contains("Última visita: ") || set.err.contains("Última visita: "))
        << set.err.toStdString();
}

// A station's backlog told each time it grows while the server is away, and a journal renamed
// under the running station still the one written and sent.
TEST_F(SyncTest, AWatchingStationTellsItsBacklogAndKeepsToTheJournalItOpened) {
    const QString hub = dir.filePath("hub");
    QDir().mkpath(hub);
    vek::StationPlan plan{
        .boxes = 1, .portDir = hub.toStdString(), .model = vek::fieldBox(36, 100)};
    QProcess watch;
    watch.setProcessChannelMode(QProcess::SeparateChannels);
    Vekctl({hub}).start(watch, {"provision", "--watch", "--profile", profileIn(dir), "--record",
                                journal, "--sync", kNoServer});
    // Polls every 50 ms for up to 30 s and then returns one last check, so a late success still
    // counts.
    const auto waitFor = [&](const std::function<bool()>& done) {
        const auto limit = Clock::now() + 30s;
        while (!done() && Clock::now() < limit)
            std::this_thread::sleep_for(50ms);
        return done();
    };
    QString out, err;
    // Output is accumulated, because each read drains what the process has written so far.
    const auto read = [&] {
        out += QString::fromUtf8(watch.readAllStandardOutput());
        err += QString::fromUtf8(watch.readAllStandardError());
    };
    for (int n = 1; n <= 2; ++n) {
        plan.model.id[2] = 0xD0000000u + uint32_t(n);
        // One box at a time: each appears, is provisioned, and goes when the loop body ends, and
        // the backlog has to reach n.
        vek::SimStation box(plan);
        box.start();
        ASSERT_TRUE(waitFor([&] {
            watch.waitForReadyRead(50);
            read();
            return out.contains(QString("histórico: %1 visita(s) por enviar").arg(n));
        })) << out.toStdString();
    }
    ::kill(pid_t(watch.processId()), SIGINT);
    ASSERT_TRUE(watch.waitForFinished(10000));

    const ServedHistory server(db);
    Vekctl({hub}).start(watch, {"provision", "--watch", "--profile", profileIn(dir), "--record",
                                journal, "--sync", urlOf(server)});
    // Restarted with the server reachable, it sends the two lines of the backlog.
    ASSERT_TRUE(waitFor([&] { return wholeJournalConfirmed(journal); }));
    const QString moved = dir.filePath("visitas-antigas.jsonl");
    // Renamed while the watch is running.
    ASSERT_TRUE(QFile::rename(journal, moved));
    plan.model.id[2] = 0xD0000003u;
    vek::SimStation third(plan);
    third.start();
    // The third box's visit still reaches the history after the rename.
    ASSERT_TRUE(waitFor([&] { return storedVisits(server).size() == 3; }));
    ::kill(pid_t(watch.processId()), SIGINT);
    ASSERT_TRUE(watch.waitForFinished(10000));
    read();
    EXPECT_TRUE(err.contains("foi movido ou trocado")) << err.toStdString();
    // The station kept writing to the file it opened, now under the new name, and made no new file
    // under the old one.
    EXPECT_EQ(readFile(moved).count('\n'), 3);
    EXPECT_FALSE(QFile::exists(journal));
}

// The history restored from a backup, and a station back on an older copy of its journal: what
// the history lacks goes again, and the station's new visits go under a journal of their own.
class SyncRestoreTest : public OnEachDatabase {
  protected:
    // PostgreSQL lets a stopped server's sessions go a moment after it has gone.
    void onPostgres(const QString& sql) {
        // Up to 50 attempts 100 ms apart, about 5 s, before failing with the last error.
        QString error;
        for (int attempt = 0; attempt < 50; ++attempt) {
            if ((error = cluster->execute("postgres", sql)).isEmpty())
                return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << error.toStdString();
    }
    // The database as it is now, kept aside; the server must be stopped.
    void backUp() {
        // PostgreSQL copies the database as a template, which needs no open sessions on it.
        if (postgres())
            return onPostgres("CREATE DATABASE backup TEMPLATE " + database);
        // SQLite's database file and its write-ahead log, whichever exist.
        for (const char* suffix : {"", "-wal"}) {
            if (QFile::exists(db + suffix)) {
                ASSERT_TRUE(QFile::copy(db + suffix, db + ".backup" + suffix));
            }
        }
    }
    void restore() {
        if (postgres()) {
            onPostgres("DROP DATABASE " + database);
            return onPostgres("CREATE DATABASE " + database + " TEMPLATE backup");
        }
        // The shared-memory file is removed but not restored; SQLite rebuilds it from the database
        // and the log.
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(db + suffix);
        for (const char* suffix : {"", "-wal"}) {
            if (QFile::exists(db + ".backup" + suffix)) {
                ASSERT_TRUE(QFile::copy(db + ".backup" + suffix, db + suffix));
            }
        }
    }

    QString journal = dir.filePath("visitas.jsonl");
};

TEST_P(SyncRestoreTest, AHistoryRestoredFromABackupGetsBackWhatItLost) {
    TestJournal lines("bancada-1");
    for (int i = 0; i < 3; ++i)
        writeFile(journal, lines.next("A1"));
    {
        const ServedHistory server(db);
        // Three lines held, and then the backup is taken.
        ASSERT_TRUE(sync(journal, urlOf(server)).out.contains("Histórico em dia: 3"));
    }
    backUp();
    for (int i = 0; i < 3; ++i)
        writeFile(journal, lines.next("A1"));
    {
        // Three more held after the backup, and lost again when it is restored.
        const ServedHistory server(db);
        const Outcome second = sync(journal, urlOf(server));
        ASSERT_TRUE(second.out.contains("Histórico em dia: 3")) << second.err.toStdString();
    }
    restore();
    const ServedHistory server(db);
    // The station tells what it holds when it asks; the history shows itself behind.
    auto client = server.client();
    // The station's headers say it holds seq 6, more than the restored history's 3, so the history
    // marks itself behind.
    client.Get(("/api/v1/journals/" + lines.id()).toStdString(),
               {{"X-Vek-Station", "bancada-1"},
                {"X-Vek-Journal", lines.id().toStdString()},
                {"X-Vek-Journal-Seq", "6"}});
    EXPECT_TRUE(journalOnServer(server, lines.id())["behind"].toBool());
    const Outcome caughtUp = sync(journal, urlOf(server));
    EXPECT_EQ(caughtUp.exitCode, 0) << caughtUp.err.toStdString();
    EXPECT_TRUE(caughtUp.out.contains("Histórico em dia: 3")) << caughtUp.out.toStdString();
    // The lost lines are sent again, with a note that a backup may have been restored.
    EXPECT_TRUE(caughtUp.err.contains("um backup restaurado?")) << caughtUp.err.toStdString();
    EXPECT_EQ(storedVisits(server).size(), 6);
    const QJsonObject held = journalOnServer(server, lines.id());
    EXPECT_FALSE(held["behind"].toBool());
    EXPECT_TRUE(held["intact"].toBool());
}

TEST_P(SyncRestoreTest, AStationBackOnAnOlderCopyOfItsJournalGoesOnUnderANewOne) {
    const ServedHistory server(db);
    const QString profile = profileIn(dir);
    // Provisions `count` boxes under station bancada-1 and syncs, each run appending to the same
    // journal.
    const auto service = [&](int count, uint32_t first) {
        const Boxes boxes(count, first);
        const Outcome run =
            Vekctl().run(QStringList{"provision", "--profile", profile, "--record", journal,
                                     "--station", "bancada-1", "--sync", urlOf(server)} +
                         boxes.ports());
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    };
    service(1, 0xE0000000u);
    // The journal and its sync record after the first visit, kept as the station's backup.
    const QByteArray copy = readFile(journal), copiedRecord = readFile(journal + ".sync");
    service(2, 0xE0000010u);
    // The station's disk restored from its backup, then two more boxes.
    QFile::remove(journal);
    QFile::remove(journal + ".sync");
    writeFile(journal, copy);
    writeFile(journal + ".sync", copiedRecord);
    service(2, 0xE0000020u);

    // 5 = 1 + 2 + 2: the two lost visits were already sent, and the new ones do not collide with
    // them.
    EXPECT_EQ(storedVisits(server).size(), 5);
    QSet<QString> journals;
    for (const QByteArray& line : readFile(journal).trimmed().split('\n'))
        journals << QJsonDocument::fromJson(line)["journal"].toString();
    // Lines from the old journal and lines from the one begun after the restore.
    EXPECT_EQ(journals.size(), 2) << "the new visits under a journal of their own";
    for (const QString& id : journals) {
        const QJsonObject held = journalOnServer(server, id);
        EXPECT_TRUE(held["intact"].toBool()) << id.toStdString();
        // Both journals intact and free of conflicts: the new visits did not take over the old
        // journal's seqs.
        EXPECT_EQ(held["conflicts"].toInt(), 0);
    }
}

// The parameter strings also serve as the instance names.
INSTANTIATE_TEST_SUITE_P(Databases, SyncRestoreTest, testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

// A visit that could not be recorded is not made: with no room on the journal's disk, the box
// is not touched. A small disk of the test's own, in a mount namespace.
TEST(SyncRoomTest, NoRoomForTheJournalMeansTheBoxIsNotTouched) {
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk");
    QDir().mkpath(disk);
    const QString profile = profileIn(dir);
    vek::SimBox box(vek::fieldBox(36, 100));
    box.start();
    // The box's configuration before the attempt, compared at the end.
    const vek::ConfigBlockBytes before = box.storedConfig();
    // A private mount namespace, so the tmpfs is visible only to the command it runs.
    QStringList unshare{"--mount", "--propagation", "private"};
    // Without root, root is mapped inside the namespace so that mount is allowed.
    if (::geteuid() != 0)
        unshare.prepend("--map-root-user");
    const QString script =
        QString(
            "mount -t tmpfs -o size=256k tmpfs '%1' && head -c 200000 /dev/zero > '%1/full' "
            "&& exec '%2' config set -p '%3' '%4' --record '%1/visitas.jsonl'")
            .arg(disk, VEKCTL_PATH, QString::fromStdString(box.portPath()), profile);
    QProcess run;
    run.start("unshare", unshare + QStringList{"sh", "-c", script});
    run.waitForFinished(60000);
    const QString err = QString::fromUtf8(run.readAllStandardError());
    // A failing unshare or mount means the environment allows no namespace, not that vekctl
    // failed.
    if (err.contains("unshare") || err.contains("mount:"))
        GTEST_SKIP() << "no mount namespace here (a chroot or a container): " << err.toStdString();
    EXPECT_EQ(run.exitCode(), 11) << err.toStdString();
    EXPECT_TRUE(err.contains("KiB livres")) << err.toStdString();
    // The box still holds the configuration it had before.
    EXPECT_EQ(box.storedConfig(), before);
}

}  // namespace
