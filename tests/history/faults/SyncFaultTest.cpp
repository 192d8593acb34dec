// The stations' sync through the faults a network, a stranger at the server's address, an
// operator and a station's own files bring, with the real vekctl and vekhistory. Each case ends
// the same way: every visit stored once, every chain intact, no journal behind, each journal's
// sync saying the history is up to date, and the servicing's exit codes what they are without a
// server.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "FaultProxy.h"
#include "HistoryAudit.h"
#include "HistoryProcess.h"
#include "SyncCheck.h"
#include "TempPostgres.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "sim/SimBox.h"
#include "sim/SimStation.h"

namespace vek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProgramLimitMs = 120000;
// The station's limit for one request where a case waits it out: short, so the case is quick.
const QString kShortRequestLimit = "VEKCTL_SYNC_TIMEOUT_MS=1500";

struct Outcome {
    int exitCode = -1;
    QString out;  // stdout and stderr together
};

// The machine's environment without a station's settings, with what the case adds; a program
// the test starts dies with it.
void prepare(QProcess& process, const QStringList& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* inherited : {"VEKCTL_SYNC", "VEKCTL_TOKEN", "VEKCTL_PORT"})
        env.remove(inherited);
    for (const QString& setting : environment)
        env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

Outcome runProgram(const QString& program, const QStringList& args,
                   const QStringList& environment = {}) {
    QProcess process;
    prepare(process, environment);
    process.start(program, args);
    const bool ended = process.waitForFinished(kProgramLimitMs);
    Outcome run{ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAll())};
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    return run;
}

// Whether a program said text; all it said when not.
::testing::AssertionResult said(const Outcome& run, const QString& text) {
    if (run.out.contains(text))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "it did not say \"" << text.toStdString() << "\":\n"
                                         << run.out.toStdString();
}

// How a station's programs run: what they add to the environment and the program that runs
// them, if any (faketime, ip netns exec).
struct StationShell {
    QStringList environment;
    QStringList prefix;

    Outcome vekctl(const QStringList& args) const {
        const QStringList command = prefix + QStringList{VEKCTL_PATH} + args;
        return runProgram(command.first(), command.mid(1), environment);
    }
    void startVekctl(QProcess& process, const QStringList& args) const {
        const QStringList command = prefix + QStringList{VEKCTL_PATH} + args;
        prepare(process, environment);
        process.start(command.first(), command.mid(1));
        process.waitForStarted();
    }
};

// A station's bench: its profile, its journal and the boxes it services, each new.
class Bench {
  public:
    explicit Bench(QString station, StationShell shell = {})
        : station(std::move(station)), shell(std::move(shell)) {
        QFile file(profile);
        file.open(QIODevice::WriteOnly);
        file.write(profileJson({"fleet", std::nullopt, presetPanel(trevaloPreset())}));
    }

    // `vekctl provision` of `count` new boxes, recorded, and sent to url when one is given. A
    // slow box takes a whole firmware image, slowly.
    Outcome service(int count, const QString& url = {}, bool slowBox = false) {
        QStringList args{"provision", "--profile", profile, "--record",
                         journal,     "--station", station};
        if (!url.isEmpty())
            args << "--sync" << url;
        std::vector<std::unique_ptr<SimBox>> boxes;
        for (int k = 0; k < count; ++k) {
            const bool slow = slowBox && k == 0;
            SimModel model = fieldBox(slow ? 30 : 36, 50);
            model.id[0] = 0xC0000000u + uint32_t(nextBox_++);
            SimFaults faults;
            faults.delayMs = slow ? 3 : 0;
            boxes.push_back(std::make_unique<SimBox>(model, faults));
            boxes.back()->start();
            args << "-p" << QString::fromStdString(boxes.back()->portPath());
        }
        return shell.vekctl(args);
    }
    Outcome sync(const QString& url) const { return shell.vekctl({"sync", journal, "--to", url}); }
    QString syncRecord() const { return journal + ".sync"; }

    const QString station;
    const StationShell shell;
    QTemporaryDir dir;
    const QString profile = dir.filePath("fleet.json");
    const QString journal = dir.filePath(station + ".jsonl");

  private:
    static inline int nextBox_ = 0;
};

int linesOf(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

// Whether done() came true within a generous limit.
bool waitFor(const std::function<bool()>& done) {
    for (const auto limit = Clock::now() + 40s; !done() && Clock::now() < limit;)
        std::this_thread::sleep_for(50ms);
    return done();
}

// A hub the test plugs new boxes into, for a station that watches its folder.
class Hub {
  public:
    explicit Hub(QString folder) : folder_(std::move(folder)) { QDir().mkpath(folder_); }
    void plug(int count) {
        for (int k = 0; k < count; ++k) {
            SimModel model = fieldBox(36, 50);
            model.id[0] = 0xB0000000u + uint32_t(boxes_.size());
            boxes_.push_back(std::make_unique<SimBox>(model));
            boxes_.back()->start();
            QFile::link(QString::fromStdString(boxes_.back()->portPath()),
                        QString("%1/box%2").arg(folder_).arg(boxes_.size()));
        }
    }
    const QString& folder() const { return folder_; }

  private:
    const QString folder_;
    std::vector<std::unique_ptr<SimBox>> boxes_;
};

// What a station with --sync said of the history at its end.
QString stationEnding(const Outcome& run) {
    const qsizetype at = run.out.lastIndexOf("vekctl: histórico");
    return at < 0 ? QString() : run.out.mid(at).section('\n', 0, 0);
}

// Whether a station with --sync said text of the history at its end.
::testing::AssertionResult endedSaying(const Outcome& run, const QString& text) {
    if (stationEnding(run).contains(text))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "its end did not say \"" << text.toStdString() << "\":\n"
           << run.out.toStdString();
}

// A station that said "histórico em dia" at its end said the truth.
void expectTruthfulEnd(const Outcome& run, const QString& url, const QString& journal) {
    const QString ending = stationEnding(run);
    ASSERT_FALSE(ending.isEmpty()) << run.out.toStdString();
    if (ending.startsWith("vekctl: histórico em dia")) {
        EXPECT_EQ(auditHistory(url, {}, {journal}).lost, 0) << ending.toStdString();
    }
}

// The end of every case: each journal's sync says the history is up to date, and the history
// holds every visit of the journals once, with every chain intact and no journal behind.
void expectWhole(const QString& url, const StationShell& shell, const QStringList& journals,
                 int visits, const std::string& readerToken = {}) {
    for (const QString& journal : journals) {
        const Outcome synced = shell.vekctl({"sync", journal, "--to", url});
        EXPECT_EQ(synced.exitCode, 0) << synced.out.toStdString();
        EXPECT_TRUE(said(synced, "Histórico em dia"));
        EXPECT_TRUE(wholeJournalConfirmed(journal)) << "the position beside it lags";
    }
    const HistoryAudit audit = auditHistory(url, readerToken, journals);
    ASSERT_TRUE(audit.failure.isEmpty()) << audit.failure.toStdString();
    EXPECT_EQ(audit.journalVisits, visits);
    EXPECT_EQ(audit.lost, 0);
    EXPECT_EQ(audit.duplicates, 0);
    EXPECT_EQ(audit.stored, visits);
    EXPECT_TRUE(audit.brokenChains.isEmpty()) << audit.brokenChains.join(", ").toStdString();
    EXPECT_TRUE(audit.behind.isEmpty()) << audit.behind.join(", ").toStdString();
}

// Three boxes serviced by a station sending through proxy with the fault armed: the servicing
// exits as it does without a server, and the fault was met.
Outcome serviceThrough(Bench& bench, FaultProxy& proxy, NetFault fault, int times) {
    proxy.arm(fault, times);
    Outcome servicing = bench.service(3, proxy.url());
    EXPECT_EQ(servicing.exitCode, 0) << servicing.out.toStdString();
    EXPECT_GT(proxy.injected(fault), 0);
    return servicing;
}

// The history's database, SQLite's file or a database of a PostgreSQL the test starts, with a
// backup taken and restored while the server is stopped, as an operator does.
class Database {
  public:
    Database(bool postgres, const QTemporaryDir& dir) : file_(dir.filePath("history.db")) {
        if (!postgres) {
            location = file_;
            return;
        }
        cluster_ = std::make_unique<TempPostgres>();
        name_ = cluster_->createDatabase();
        location = cluster_->url(name_);
    }
    void backup() {
        if (cluster_)
            return expectSql("CREATE DATABASE backup TEMPLATE " + name_);
        QFile::remove(file_ + ".backup");
        ASSERT_TRUE(QFile::copy(file_, file_ + ".backup"));
    }
    void restore() {
        if (cluster_) {
            expectSql("DROP DATABASE " + name_);
            return expectSql("CREATE DATABASE " + name_ + " TEMPLATE backup");
        }
        for (const char* side : {"-wal", "-shm"})
            QFile::remove(file_ + side);
        ASSERT_TRUE(QFile::remove(file_));
        ASSERT_TRUE(QFile::copy(file_ + ".backup", file_));
    }

    QString location;  // for --db

  private:
    void expectSql(const QString& sql) {
        const QString error = cluster_->execute("postgres", sql);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    std::unique_ptr<TempPostgres> cluster_;
    QString file_, name_;
};

// One database's history served on loopback for a case.
struct Served {
    explicit Served(bool postgres = false)
        : database(postgres, dir),
          server(VEKHISTORY_PATH, database.location, dir.filePath("vekhistory.log")) {}
    QTemporaryDir dir;
    Database database;
    HistoryProcess server;
};

class SyncFaultOnEachDatabase : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (postgres() && TempPostgres::serverBinaries().isEmpty())
            GTEST_SKIP() << "no PostgreSQL server here (apt-get install postgresql)";
    }
    bool postgres() const { return std::string(GetParam()) == "postgresql"; }
};

TEST_P(SyncFaultOnEachDatabase, ReplyLostAfterTheServerStoredTheLines) {
    Served history(postgres());
    FaultProxy proxy(history.server.port());
    Bench bench("bancada-1");
    // Every answer to a post is lost, past the retries of the station's HTTP client.
    const Outcome servicing = serviceThrough(bench, proxy, NetFault::LoseReply, FaultProxy::kEvery);
    expectTruthfulEnd(servicing, history.server.url(), bench.journal);
    // The history holds what it was never heard to take: the station learns so from it.
    const Outcome synced = bench.sync(proxy.url());
    EXPECT_TRUE(said(synced, "Histórico em dia: 0 visita(s) enviada(s)"));
    proxy.heal();
    expectWhole(proxy.url(), bench.shell, {bench.journal}, 3);
}

TEST_P(SyncFaultOnEachDatabase, DatabaseRestoredFromAnEarlierBackupBetweenTwoSyncs) {
    Served history(postgres());
    const QString url = history.server.url();
    const auto restart = [&](void (Database::*step)()) {
        history.server.stop();
        (history.database.*step)();
        history.server.start();
    };
    Hub hub(history.dir.filePath("hub"));
    Bench bench("bancada-1", {{"VEKTOOL_PORTS=" + hub.folder()}, {}});
    QProcess station;
    bench.shell.startVekctl(
        station, {"provision", "--watch", "--profile", bench.profile, "--record", bench.journal,
                  "--station", bench.station, "--sync", url});
    const auto synced = [&](int visits) {
        return waitFor([&] {
            return linesOf(bench.journal) == visits && wholeJournalConfirmed(bench.journal);
        });
    };
    hub.plug(3);
    ASSERT_TRUE(synced(3));
    restart(&Database::backup);
    hub.plug(3);
    ASSERT_TRUE(synced(6));
    restart(&Database::restore);
    ASSERT_EQ(auditHistory(url, {}, {bench.journal}).lost, 3) << "the backup held 3 visits of 6";

    // The running station's next line brings the history's word that it lacks three.
    hub.plug(1);
    EXPECT_TRUE(waitFor([&] {
        return linesOf(bench.journal) == 7 && auditHistory(url, {}, {bench.journal}).lost == 0;
    })) << "the running station did not send again what the history lost";
    ::kill(pid_t(station.processId()), SIGINT);
    ASSERT_TRUE(station.waitForFinished(20000));
    EXPECT_EQ(station.exitCode(), 0);
    const Outcome watched{station.exitCode(), QString::fromUtf8(station.readAll())};
    EXPECT_TRUE(said(watched, "backup restaurado"));

    // Restored once more, with no station running: the next sync learns it when it starts.
    restart(&Database::restore);
    const Outcome next = bench.sync(url);
    EXPECT_TRUE(said(next, "backup restaurado"));
    EXPECT_TRUE(said(next, "Histórico em dia: 4 visita(s) enviada(s)"));
    expectWhole(url, bench.shell, {bench.journal}, 7);
}

TEST_P(SyncFaultOnEachDatabase, PositionLostSpoiledOrOfAnotherJournal) {
    Served history(postgres());
    const QString url = history.server.url();
    Bench bench("bancada-1"), other("bancada-2");
    EXPECT_EQ(bench.service(2, url).exitCode, 0);
    EXPECT_EQ(other.service(1, url).exitCode, 0);
    const std::vector<std::pair<const char*, std::function<void()>>> spoilers{
        {"lost", [&] { QFile::remove(bench.syncRecord()); }},
        {"an older program's bare offset",
         [&] {
             QFile record(bench.syncRecord());
             record.open(QIODevice::WriteOnly | QIODevice::Truncate);
             record.write("-1\n");
         }},
        {"another journal's",
         [&] {
             QFile::remove(bench.syncRecord());
             QFile::copy(other.syncRecord(), bench.syncRecord());
         }},
    };
    for (const auto& [spoiled, spoil] : spoilers) {
        SCOPED_TRACE(spoiled);
        // A visit recorded without a server, then the position spoiled.
        EXPECT_EQ(bench.service(1).exitCode, 0);
        spoil();
        const Outcome synced = bench.sync(url);
        EXPECT_EQ(synced.exitCode, 0) << synced.out.toStdString();
        EXPECT_TRUE(said(synced, "Histórico em dia"));
        EXPECT_EQ(auditHistory(url, {}, {bench.journal}).lost, 0);
    }
    expectWhole(url, bench.shell, {bench.journal, other.journal}, 6);
}

INSTANTIATE_TEST_SUITE_P(Databases, SyncFaultOnEachDatabase,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST(SyncFault, RequestCutInTheMiddleStoresNothingAndGoesAgain) {
    Served history;
    FaultProxy proxy(history.server.port());
    Bench bench("bancada-1");
    const Outcome servicing =
        serviceThrough(bench, proxy, NetFault::CutRequest, FaultProxy::kEvery);
    EXPECT_TRUE(endedSaying(servicing, "vekctl: histórico: 3 visita(s) por enviar"));
    const Outcome synced = bench.sync(proxy.url());
    EXPECT_EQ(synced.exitCode, 13) << synced.out.toStdString();
    EXPECT_TRUE(said(synced, "o histórico não recebeu 3 visita(s)"));
    EXPECT_EQ(auditHistory(history.server.url(), {}, {bench.journal}).lost, 3);
    proxy.heal();
    expectWhole(proxy.url(), bench.shell, {bench.journal}, 3);
}

TEST(SyncFault, ResetMidReplyConfirmsNothingAndIsToldAsTheNetwork) {
    Served history;
    FaultProxy proxy(history.server.port());
    Bench bench("bancada-1");
    EXPECT_EQ(bench.service(3).exitCode, 0);
    proxy.arm(NetFault::ResetMidReply);
    const Outcome cut = bench.sync(proxy.url());
    EXPECT_EQ(proxy.injected(NetFault::ResetMidReply), 1);
    EXPECT_EQ(cut.exitCode, 13) << cut.out.toStdString();
    EXPECT_TRUE(said(cut, "a conexão caiu no meio da resposta do servidor"));
    EXPECT_TRUE(said(cut, "rode 'vekctl sync' de novo"));
    EXPECT_FALSE(wholeJournalConfirmed(bench.journal));
    // The server had stored the lines: the next sync learns so from it.
    const Outcome again = bench.sync(proxy.url());
    EXPECT_TRUE(said(again, "Histórico em dia: 0 visita(s) enviada(s)"));
    expectWhole(proxy.url(), bench.shell, {bench.journal}, 3);
}

TEST(SyncFault, AnswerAfterTheStationsTimeLimitIsTakenAsNone) {
    Served history;
    FaultProxy proxy(history.server.port(), 4s);
    Bench bench("bancada-1", {{kShortRequestLimit}, {}});
    const Outcome servicing = serviceThrough(bench, proxy, NetFault::AnswerLate, 1);
    expectTruthfulEnd(servicing, history.server.url(), bench.journal);
    expectWhole(proxy.url(), bench.shell, {bench.journal}, 3);
}

TEST(SyncFault, NonServerAnswering200ConfirmsNothing) {
    Served history;
    FaultProxy stranger(history.server.port());
    Bench bench("bancada-1");
    // A proxy's login page where the server should be.
    const Outcome servicing =
        serviceThrough(bench, stranger, NetFault::HtmlPage, FaultProxy::kEvery);
    EXPECT_TRUE(endedSaying(servicing, "vekctl: histórico: 3 visita(s) por enviar"));
    EXPECT_TRUE(endedSaying(servicing, "não é do servidor do histórico"));
    // JSON in the history's form that answers the first line of three.
    stranger.arm(NetFault::FirstLineOnly, FaultProxy::kEvery);
    const Outcome synced = bench.sync(stranger.url());
    EXPECT_EQ(synced.exitCode, 13) << synced.out.toStdString();
    EXPECT_TRUE(said(synced, "nada foi confirmado"));
    EXPECT_GE(stranger.injected(NetFault::FirstLineOnly), 2) << "asked how far, then posted";
    EXPECT_FALSE(wholeJournalConfirmed(bench.journal));
    stranger.heal();
    const Outcome healed = bench.sync(stranger.url());
    EXPECT_TRUE(said(healed, "Histórico em dia: 3 visita(s) enviada(s)"));
    expectWhole(stranger.url(), bench.shell, {bench.journal}, 3);
}

TEST(SyncFault, JournalReplacedUnderItsName) {
    Served history;
    const QString url = history.server.url();
    Bench bench("bancada-1");
    const QString moved = bench.dir.filePath("bancada-1-2024-05.jsonl");
    // Moved aside while the station runs: two quick boxes are recorded, the slow one after.
    std::thread mover([&] {
        const auto limit = Clock::now() + 60s;
        while (linesOf(bench.journal) < 2 && Clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        QFile::rename(bench.journal, moved);
    });
    const Outcome running = bench.service(3, url, true);
    mover.join();
    EXPECT_EQ(running.exitCode, 0) << running.out.toStdString();
    EXPECT_TRUE(said(running, "foi movido ou trocado"));
    ASSERT_EQ(linesOf(moved), 3) << "the station keeps to the file it opened";
    expectTruthfulEnd(running, url, moved);
    // A new journal under the old name, its position beside it the old one's.
    const Outcome next = bench.service(2, url);
    EXPECT_EQ(next.exitCode, 0) << next.out.toStdString();
    expectTruthfulEnd(next, url, bench.journal);
    expectWhole(url, bench.shell, {moved, bench.journal}, 5);
}

TEST(SyncFault, StationClockADayAheadIsShownAndItsLinesStoredOnce) {
    if (QProcess::execute("faketime", {"-f", "+1d", "true"}) != 0)
        FAIL() << "faketime is missing (scripts/install-deps.sh installs it)";
    Served history;
    const QString url = history.server.url();
    // Under AddressSanitizer, faketime's library is preloaded ahead of the sanitizer's runtime,
    // and the leak check then finds Qt's thread objects at exit now and then, with the clock
    // moved by nothing as well (never without the preload): it is left to the other cases.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    Bench bench("bancada-1", {{"FAKETIME_DONT_FAKE_MONOTONIC=1",
                               "ASAN_OPTIONS=" + asan + (asan.isEmpty() ? "" : ":") +
                                   "verify_asan_link_order=0:detect_leaks=0"},
                              {"faketime", "-f", "+1d"}});
    const Outcome servicing = bench.service(2, url);
    EXPECT_EQ(servicing.exitCode, 0) << servicing.out.toStdString();
    httplib::Client client("127.0.0.1", history.server.port());
    const auto stations = client.Get("/api/v1/stations");
    ASSERT_TRUE(stations && stations->status == 200);
    const QJsonArray known =
        QJsonDocument::fromJson(QByteArray::fromStdString(stations->body))["stations"].toArray();
    ASSERT_EQ(known.size(), 1);
    EXPECT_NEAR(known[0]["clock_offset_s"].toDouble(), 86400.0, 300.0);
    expectWhole(url, bench.shell, {bench.journal}, 2);
}

// Runs a command of the namespaces' setup; its output when it fails, empty on success.
QString setUp(const QStringList& command) {
    const Outcome run = runProgram(command.first(), command.mid(1));
    return run.exitCode == 0 ? QString() : command.join(' ') + ": " + run.out.trimmed();
}

// The test's own network namespace, where the server listens, joined by a veth pair to the
// station's, which a firewall rule in the station's cuts off and its removal heals. Nothing of
// the machine's own network is touched.
class StationNetwork {
  public:
    static constexpr const char* kServerAddress = "10.203.0.1";

    StationNetwork() : name_(QString("vekfault-%1").arg(getpid())) {
        if (unshare(CLONE_NEWNET) != 0) {
            unavailable = QString(
                              "a network namespace cannot be made here (unshare: %1); this "
                              "case needs root outside a container")
                              .arg(strerror(errno));
            return;
        }
        for (const QStringList& step : std::vector<QStringList>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "netns", "add", name_},
                 {"ip", "link", "add", "vekhist0", "type", "veth", "peer", "name", "vekstat0",
                  "netns", name_},
                 {"ip", "addr", "add", QString(kServerAddress) + "/24", "dev", "vekhist0"},
                 {"ip", "link", "set", "vekhist0", "up"},
                 {"ip", "netns", "exec", name_, "ip", "addr", "add", "10.203.0.2/24", "dev",
                  "vekstat0"},
                 {"ip", "netns", "exec", name_, "ip", "link", "set", "vekstat0", "up"},
                 {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
                 {"ip", "netns", "exec", name_, "nft", "add", "table", "inet", "vekprobe"},
                 {"ip", "netns", "exec", name_, "nft", "delete", "table", "inet", "vekprobe"}}) {
            unavailable = setUp(step);
            if (!unavailable.isEmpty())
                return;
        }
    }
    ~StationNetwork() { setUp({"ip", "netns", "delete", name_}); }

    QStringList inStation() const { return {"ip", "netns", "exec", name_}; }
    // Every packet between the station and the server dropped, in both directions.
    QString partition() const {
        return setUp(inStation() +
                     QStringList{"nft", QString("add table inet partition; "
                                                "add chain inet partition out { type filter hook "
                                                "output priority 0; policy accept; }; "
                                                "add chain inet partition in { type filter hook "
                                                "input priority 0; policy accept; }; "
                                                "add rule inet partition out ip daddr %1 drop; "
                                                "add rule inet partition in ip saddr %1 drop")
                                            .arg(kServerAddress)});
    }
    QString heal() const {
        return setUp(inStation() + QStringList{"nft", "delete", "table", "inet", "partition"});
    }

    QString unavailable;  // why the namespaces cannot be made here

  private:
    const QString name_;
};

// Reads a token that `vekhistory token add` prints.
std::string addToken(const QString& db, const QString& role, const QString& name) {
    const Outcome run =
        runProgram(VEKHISTORY_PATH, {"token", "add", "--role", role, "--name", name, "--db", db});
    return run.exitCode == 0 ? run.out.section('\n', 0, 0).trimmed().toStdString() : std::string();
}

TEST(SyncFault, StationPartitionedForAWhileThenHealed) {
    StationNetwork network;
    if (!network.unavailable.isEmpty())
        GTEST_SKIP() << network.unavailable.toStdString();
    QTemporaryDir dir;
    const QString db = dir.filePath("history.db");
    // Off loopback the history opens only with tokens.
    const std::string stationToken = addToken(db, "station", "bancada-rede");
    const std::string readerToken = addToken(db, "reader", "auditoria");
    ASSERT_FALSE(stationToken.empty() || readerToken.empty());
    HistoryProcess server(VEKHISTORY_PATH, db, dir.filePath("vekhistory.log"),
                          StationNetwork::kServerAddress);
    const QString hub = dir.filePath("hub");
    QDir().mkpath(hub);
    Bench bench("bancada-rede",
                {{kShortRequestLimit, "VEKCTL_TOKEN=" + QString::fromStdString(stationToken),
                  "VEKTOOL_PORTS=" + hub},
                 network.inStation()});
    QProcess station;
    bench.shell.startVekctl(
        station, {"provision", "--watch", "--profile", bench.profile, "--record", bench.journal,
                  "--station", bench.station, "--sync", server.url()});
    SimModel model = fieldBox(36, 50);
    model.id[0] = 0xD0000000u;
    SimStation boxes({.boxes = 6,
                      .plugEvery = 700ms,
                      .unplugAfter = 1500ms,
                      .portDir = hub.toStdString(),
                      .model = model});
    boxes.start();
    ASSERT_TRUE(waitFor([&] { return linesOf(bench.journal) >= 2; }));
    ASSERT_EQ(network.partition(), "");
    // The servicing goes on cut off: its lines wait in the journal.
    const int before = linesOf(bench.journal);
    ASSERT_TRUE(boxes.waitUntilDone(40s));
    EXPECT_GT(linesOf(bench.journal), before);
    // Cut off a while longer: the station's requests time out and it waits longer between tries.
    std::this_thread::sleep_for(3s);
    EXPECT_GT(auditHistory(server.url(), readerToken, {bench.journal}).lost, 0);
    ASSERT_EQ(network.heal(), "");
    EXPECT_TRUE(waitFor([&] { return wholeJournalConfirmed(bench.journal); }))
        << "the station did not catch up on its own once healed";
    ::kill(pid_t(station.processId()), SIGINT);
    ASSERT_TRUE(station.waitForFinished(20000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAll().toStdString();
    expectWhole(server.url(), bench.shell, {bench.journal}, 6, readerToken);
}

}  // namespace
}  // namespace vek::testing
