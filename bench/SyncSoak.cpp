// The stations' sync soaked in faults: several stations (vekctl provision --watch) service
// simulated boxes for a while and send their journals to one vekhistory, each through a proxy
// that spoils its exchanges, while the server is killed, its database restored from a backup,
// a station's position spoiled or its journal replaced, and one station's clock runs a day
// ahead. At the end every journal is synced once more and held against the history. Prints
// visits, faults by kind, losses and duplicates; not a test, it judges nothing.
#include <sys/prctl.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "config/Presets.h"
#include "config/Profile.h"
#include "sim/SimStation.h"
#include "tests/history/SyncCheck.h"
#include "tests/history/TempPostgres.h"
#include "tests/history/faults/FaultProxy.h"
#include "tests/history/faults/HistoryAudit.h"
#include "tests/history/faults/HistoryProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vek::testing::FaultProxy;
using vek::testing::NetFault;

// Also sets how many boxes each station gets: a run of 600 s gives 600000 / 900 = 666, plus one,
// so 667.
constexpr auto kPlugEvery = 900ms;
// Given as a string because it goes into the station's environment as VEKCTL_SYNC_TIMEOUT_MS.
constexpr auto kStationRequestLimit = "2000";  // ms: a lost answer costs the station this long
// Counted once from the moment every fault is healed, not per station, so a slow station shortens
// the wait left for the ones after it.
constexpr auto kCatchUpLimit = 180s;

// Without --seed the seed is random; it is printed at the start, so a run can be repeated by
// passing it back.
struct Options {
    int seconds = 600;
    int stations = 4;
    bool postgres = false;
    unsigned seed = std::random_device{}();
    QString vekctl = VEK_BENCH_VEKCTL;
    QString vekhistory = VEK_BENCH_VEKHISTORY;
};

// Values are raised to at least 10 seconds and 2 stations, and at least two stations are needed
// because spoiling a position copies another station's record. A non-numeric --seconds reads as 0
// and becomes 10. An unknown argument, or one missing its value, prints the usage and exits with
// 2.
Options parse(const QStringList& args) {
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--seconds" && hasValue) {
            o.seconds = std::max(10, args[++i].toInt());
        } else if (arg == "--stations" && hasValue) {
            o.stations = std::max(2, args[++i].toInt());
        } else if (arg == "--seed" && hasValue) {
            o.seed = args[++i].toUInt();
        } else if (arg == "--postgres") {
            o.postgres = true;
        } else if (arg == "--vekctl" && hasValue) {
            o.vekctl = args[++i];
        } else if (arg == "--vekhistory" && hasValue) {
            o.vekhistory = args[++i];
        } else {
            std::fprintf(stderr,
                         "usage: veksync-soak [--seconds N (600)] [--stations N (4)] [--seed N] "
                         "[--postgres] [--vekctl PATH] [--vekhistory PATH]\n");
            std::exit(2);
        }
    }
    return o;
}

// libfaketime, to start a program with its clock moved; empty where it is not installed.
QString fakeTimeLibrary() {
    // Returns the first architecture directory under /usr/lib that holds the library; only
    // estacao-0 is given it.
    for (const QString& arch : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (const QString path = "/usr/lib/" + arch + "/faketime/libfaketime.so.1";
            QFile::exists(path))
            return path;
    return {};
}

// The history's database, with backups an operator takes and restores with the server stopped.
class Database {
  public:
    // The SQLite path is set even with PostgreSQL, where location() ignores it.
    Database(bool postgres, const QTemporaryDir& dir) : file_(dir.filePath("history.db")) {
        if (postgres) {
            cluster_ = std::make_unique<TempPostgres>();
            name_ = cluster_->createDatabase();
        }
    }
    QString location() const { return cluster_ ? cluster_->url(name_) : file_; }
    // Called only with the server stopped. On the first backup there is no database named backup
    // yet, so the drop is skipped. The SQLite copy is removed first because QFile::copy will not
    // overwrite an existing file.
    bool backup() {
        const bool first = backups_++ == 0;
        if (cluster_)
            return (first || cluster_->execute("postgres", "DROP DATABASE backup").isEmpty()) &&
                   cluster_->execute("postgres", "CREATE DATABASE backup TEMPLATE " + name_)
                       .isEmpty();
        QFile::remove(file_ + ".backup");
        return QFile::copy(file_, file_ + ".backup");
    }
    // The -wal and -shm files are removed so SQLite cannot lay a later log over the restored file.
    // The backup itself is kept, so it can be restored again.
    bool restore() {
        if (cluster_)
            return cluster_->execute("postgres", "DROP DATABASE " + name_).isEmpty() &&
                   cluster_->execute("postgres", "CREATE DATABASE " + name_ + " TEMPLATE backup")
                       .isEmpty();
        for (const char* side : {"-wal", "-shm"})
            QFile::remove(file_ + side);
        return QFile::remove(file_) && QFile::copy(file_ + ".backup", file_);
    }
    bool hasBackup() const { return backups_ > 0; }

  private:
    std::unique_ptr<TempPostgres> cluster_;
    QString file_, name_;
    int backups_ = 0;
};

// One station: its hub of simulated boxes, vekctl provision --watch sending through its own
// proxy, and the journals it wrote (those moved aside too).
class Station {
  public:
    // Each station gets a hub directory, a log, a journal path and an environment of its own; only
    // the proxy is reached from outside.
    Station(const Options& o, int index, const QTemporaryDir& dir, int serverPort,
            const QString& profile, const QString& fakeTime)
        : proxy(serverPort),
          name_(QString("estacao-%1").arg(index)),
          hub_(dir.filePath(name_)),
          log_(dir.filePath(name_ + ".log")),
          profile_(profile),
          vekctl_(o.vekctl) {
        journal = dir.filePath(name_ + ".jsonl");
        journals << journal;
        QDir().mkpath(hub_);
        environment_ = QProcessEnvironment::systemEnvironment();
        // Names the same directory that the SimStation below uses as its portDir.
        environment_.insert("VEKTOOL_PORTS", hub_);
        environment_.insert("VEKCTL_SYNC_TIMEOUT_MS", kStationRequestLimit);
        // Moves the station's wall clock a day ahead while monotonic time stays real, so only the
        // times it records are shifted.
        if (!fakeTime.isEmpty()) {
            environment_.insert("LD_PRELOAD", fakeTime);
            environment_.insert("FAKETIME", "+1d");
            environment_.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        }
        vek::SimModel model = vek::fieldBox(36, 50);
        // Adds the station index above bit 16 (index 1 gives 0xE0010000), so no two stations share
        // a box id.
        model.id[0] = 0xE0000000u + uint32_t(index << 16);
        // Enough boxes for one every kPlugEvery across the whole run, plus one.
        boxes_ = std::make_unique<vek::SimStation>(
            vek::StationPlan{.boxes = int(std::chrono::seconds(o.seconds) / kPlugEvery) + 1,
                             .plugEvery = kPlugEvery,
                             .unplugAfter = 1500ms,
                             .portDir = hub_.toStdString(),
                             .model = model});
    }
    ~Station() {
        if (process_.state() != QProcess::NotRunning)
            stop();
    }

    void plugBoxes() { boxes_->start(); }
    // Destroys the simulation; main calls it once every fault is healed, before waiting for the
    // stations to catch up.
    void unplugBoxes() { boxes_.reset(); }
    void start() {
        process_.setProcessEnvironment(environment_);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // Output is appended, so one log keeps every restart of the station.
        process_.setStandardOutputFile(log_, QIODevice::Append);
        // The child gets SIGKILL if this program dies, so no station outlives the soak.
        process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(vekctl_, {"provision", "--watch", "--profile", profile_, "--record", journal,
                                 "--station", name_, "--sync", proxy.url()});
        process_.waitForStarted();
    }
    // Ctrl-C, as a technician closing the station; its exit code.
    int stop() {
        ::kill(pid_t(process_.processId()), SIGINT);
        // After 30 s of no response to SIGINT the process is killed, and the stop is recorded as
        // exit -1.
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished();
            return -1;
        }
        return process_.exitCode();
    }
    // Whether the station's record says the history holds its journal whole (nothing written
    // yet counts as whole).
    bool caughtUp() const {
        // An empty or missing journal counts as caught up, since QFileInfo gives size 0 for both.
        return QFileInfo(journal).size() == 0 || wholeJournalConfirmed(journal);
    }
    // `vekctl sync` of each of its journals; how many ended up to date.
    int syncAll(const QString& url) const {
        // Syncs with the station's own environment, so estacao-0's syncs also run a day ahead. A
        // journal counts only when vekctl exits with 0 and its output contains "Histórico em dia".
        int upToDate = 0;
        for (const QString& file : journals) {
            QProcess sync;
            sync.setProcessEnvironment(environment_);
            sync.setProcessChannelMode(QProcess::MergedChannels);
            sync.start(vekctl_, {"sync", file, "--to", url});
            sync.waitForFinished(120000);
            const QString said = QString::fromUtf8(sync.readAll());
            upToDate += sync.exitCode() == 0 && said.contains("Histórico em dia") ? 1 : 0;
        }
        return upToDate;
    }
    QString syncRecord() const { return journal + ".sync"; }

    // Public, so that the Injector can arm and heal it and main can read its counts.
    FaultProxy proxy;
    QString journal;             // the name it writes under
    // The last entry is always the current journal, because replaceJournal inserts moved files
    // before it; main relies on this to tell the journals moved aside.
    QStringList journals;        // every journal it wrote
    // A default time_point means no lasting fault; injectOne skips a station that has one.
    Clock::time_point healAt{};  // when a lasting fault of its proxy ends

  private:
    const QString name_, hub_, log_, profile_, vekctl_;
    QProcessEnvironment environment_;
    std::unique_ptr<vek::SimStation> boxes_;
    QProcess process_;
};

// What the soak does to the stations and the server.
enum class Action { Network, ServerKilled, BackupRestored, PositionSpoiled, JournalReplaced };
// Entries of kKinds are told apart by address, which is what the Injector's map is keyed on.
struct Kind {
    Action action;
    NetFault net;  // for Network
    const char* name;
};
// Also the order of the report's fault lines.
constexpr Kind kKinds[] = {
    {Action::Network, NetFault::LoseReply, "lost reply"},
    {Action::Network, NetFault::CutRequest, "request cut"},
    {Action::Network, NetFault::ResetMidReply, "reset mid-reply"},
    {Action::Network, NetFault::AnswerLate, "answer after the station's limit"},
    {Action::Network, NetFault::HtmlPage, "HTML page answering 200"},
    {Action::Network, NetFault::FirstLineOnly, "JSON answering line 1 only"},
    {Action::Network, NetFault::Partition, "partition, then healed"},
    {Action::ServerKilled, NetFault::None, "server killed (SIGKILL), restarted"},
    {Action::BackupRestored, NetFault::None, "database restored from a backup"},
    {Action::PositionSpoiled, NetFault::None, "position lost, spoiled or another's"},
    {Action::JournalReplaced, NetFault::None, "journal replaced under its name"},
};

// Injects faults of random kinds at random moments, and heals lasting ones.
class Injector {
  public:
    // Seeded from the options' seed, apart from main's pauses (seed + 1), so a given seed repeats
    // the same sequence of choices.
    Injector(const Options& o, std::vector<std::unique_ptr<Station>>& stations,
             vek::testing::HistoryProcess& server, Database& database)
        : random_(o.seed), stations_(stations), server_(server), database_(database) {}

    // With all set, every lasting fault ends now, whatever its time.
    void healDue(bool all) {
        for (auto& station : stations_)
            if (station->healAt != Clock::time_point{} &&
                (all || Clock::now() >= station->healAt)) {
                station->proxy.heal();
                station->healAt = {};
            }
    }

    void injectOne() {
        // The kind and station are both drawn before any check. If the station already has a
        // lasting fault, the whole injection is skipped and not counted, even when it would only
        // have touched the server.
        const Kind& kind = kKinds[pick(std::size(kKinds))];
        Station& station = *stations_[pick(stations_.size())];
        if (station.healAt != Clock::time_point{})
            return;  // already cut off or answered by a stranger
        switch (kind.action) {
            case Action::Network:
                if (kind.net == NetFault::HtmlPage || kind.net == NetFault::FirstLineOnly ||
                    kind.net == NetFault::Partition) {
                    // These faults stay armed for every exchange, for 3 to 12 s (3 + 0..9). The
                    // others spoil the next 1 to 3 exchanges.
                    station.proxy.arm(kind.net, FaultProxy::kEvery);
                    station.healAt = Clock::now() + std::chrono::seconds(3 + pick(10));
                } else {
                    station.proxy.arm(kind.net, 1 + int(pick(3)));
                }
                break;
            case Action::ServerKilled:
                server_.kill();
                // The server is down for 500 to 2999 ms before it is started again.
                std::this_thread::sleep_for(std::chrono::milliseconds(500 + pick(2500)));
                server_.start();
                break;
            case Action::BackupRestored:
                // No restore happens until the first backup, taken 30 s into the run, and skipped
                // attempts are not counted.
                if (!database_.hasBackup())
                    return;
                server_.stop();
                if (!database_.restore())
                    std::fprintf(stderr, "veksync-soak: the backup could not be restored\n");
                server_.start();
                break;
            case Action::PositionSpoiled:
            case Action::JournalReplaced:
                // The station is stopped before its files are touched, and its exit code is
                // counted like any other stop.
                stopStation(station);
                if (kind.action == Action::PositionSpoiled)
                    spoilPosition(station);
                else
                    replaceJournal(station);
                station.start();
                break;
        }
        ++injected_[&kind];
    }

    // A backup now, the next restore's.
    void takeBackup() {
        // The server is stopped so the copy is taken at rest, the same condition restore()
        // expects.
        server_.stop();
        if (!database_.backup())
            std::fprintf(stderr, "veksync-soak: the backup could not be taken\n");
        server_.start();
    }

    void stopStation(Station& station) { ++stationExits_[station.stop()]; }

    const std::map<const Kind*, int>& injected() const { return injected_; }
    const std::map<int, int>& stationExits() const { return stationExits_; }

  private:
    // Uniform over 0 to n−1; n must be at least 1.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    void spoilPosition(Station& station) {
        const QString record = station.syncRecord();
        // Cycles, across all stations, through removing the record, writing "-1" into it, and
        // copying another station's record over it.
        switch (spoiled_++ % 3) {
            case 0:
                QFile::remove(record);
                break;
            case 1: {
                QFile file(record);
                file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                file.write("-1\n");
                break;
            }
            default: {
                // Uses station 0's record, or station 1's when this is station 0.
                const Station& other = *stations_[(&station == stations_[0].get()) ? 1 : 0];
                QFile::remove(record);
                // If the other station has no record yet, the copy fails and this record is simply
                // gone.
                QFile::copy(other.syncRecord(), record);
            }
        }
    }

    void replaceJournal(Station& station) {
        // replaced_ is shared by all stations: the third replacement overall renames
        // estacao-1.jsonl to estacao-1-3.jsonl. The restarted station then writes a new file under
        // the old name.
        const QString moved =
            QString(station.journal).replace(".jsonl", QString("-%1.jsonl").arg(++replaced_));
        QFile::rename(station.journal, moved);
        station.journals.insert(station.journals.size() - 1, moved);
    }

    std::mt19937 random_;
    std::vector<std::unique_ptr<Station>>& stations_;
    vek::testing::HistoryProcess& server_;
    Database& database_;
    std::map<const Kind*, int> injected_;
    std::map<int, int> stationExits_;
    int spoiled_ = 0, replaced_ = 0;
};

// Groups digits with commas, so 1234567 prints as "1,234,567".
QString thousands(long long n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    QTemporaryDir dir;
    // The database comes first, because the server is started against its location.
    Database database(o.postgres, dir);
    vek::testing::HistoryProcess server(o.vekhistory, database.location(),
                                        dir.filePath("vekhistory.log"));
    const QString profile = dir.filePath("fleet.json");
    {
        QFile file(profile);
        file.open(QIODevice::WriteOnly);
        file.write(
            vek::profileJson({"fleet", std::nullopt, vek::presetPanel(vek::trevaloPreset())}));
    }
    const QString fakeTime = fakeTimeLibrary();
    std::vector<std::unique_ptr<Station>> stations;
    for (int s = 0; s < o.stations; ++s)
        stations.push_back(std::make_unique<Station>(o, s, dir, server.port(), profile,
                                                     s == 0 ? fakeTime : QString()));
    std::printf("Soak: %d stations, %d s, %s, seed %u%s\n", o.stations, o.seconds,
                o.postgres ? "PostgreSQL" : "SQLite", o.seed,
                fakeTime.isEmpty() ? "" : "; estacao-0's clock a day ahead");
    std::fflush(stdout);
    // Each station's vekctl is started before its boxes are plugged.
    for (auto& station : stations) {
        station->start();
        station->plugBoxes();
    }

    Injector injector(o, stations, server, database);
    std::mt19937 pauses(o.seed + 1);
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    // The first backup comes 30 s in; each later one comes 60 s after the previous one ends.
    auto nextBackup = Clock::now() + 30s;
    while (Clock::now() < end) {
        // A fault roughly every 1.5 to 4.5 s, each preceded by lasting faults that have ended
        // being healed.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 4500)(pauses)));
        injector.healDue(false);
        if (Clock::now() >= nextBackup) {
            injector.takeBackup();
            nextBackup = Clock::now() + 60s;
        }
        injector.injectOne();
    }

    // Every fault healed; each station catches up on its own, then the journals go once more.
    injector.healDue(true);
    for (auto& station : stations)
        station->unplugBoxes();
    const auto healed = Clock::now();
    // Stations are waited on in turn, and once the shared limit passes the rest are not waited on.
    for (auto& station : stations)
        while (!station->caughtUp() && Clock::now() - healed < kCatchUpLimit)
            std::this_thread::sleep_for(100ms);
    const double catchUp = std::chrono::duration<double>(Clock::now() - healed).count();
    QStringList journals, movedAside;
    for (auto& station : stations) {
        // Stopping through the injector counts these final exits with the rest. Every journal but
        // the last of each station is one moved aside.
        injector.stopStation(*station);
        journals << station->journals;
        movedAside << station->journals.mid(0, station->journals.size() - 1);
    }
    // Read before the final syncs, so these count what the stations themselves left unsent.
    const int left = vek::testing::auditHistory(server.url(), {}, journals).lost;
    const int leftMovedAside = vek::testing::auditHistory(server.url(), {}, movedAside).lost;
    int upToDate = 0;
    for (auto& station : stations)
        upToDate += station->syncAll(server.url());
    const vek::testing::HistoryAudit audit = vek::testing::auditHistory(server.url(), {}, journals);
    // A failed audit prints only its reason and exits with 1, with no table.
    if (!audit.failure.isEmpty()) {
        std::fprintf(stderr, "veksync-soak: %s\n", qPrintable(audit.failure));
        return 1;
    }

    const auto row = [](const char* what, const QString& value) {
        std::printf("%s %s\n", qPrintable(QString(what).leftJustified(46)), qPrintable(value));
    };
    row("Visits in the journals", thousands(audit.journalVisits));
    row("Visits the history holds", thousands(audit.stored));
    row("Journals (those moved aside included)", QString::number(journals.size()));
    std::printf("Faults injected, by kind (requests spoiled):\n");
    // Shows how often each kind was injected; for network kinds the bracket adds how many requests
    // the proxies actually spoiled.
    for (const Kind& kind : kKinds) {
        const auto count = injector.injected().find(&kind);
        QString shown = QString::number(count == injector.injected().end() ? 0 : count->second);
        if (kind.action == Action::Network) {
            int spoiled = 0;
            for (auto& station : stations)
                spoiled += station->proxy.injected(kind.net);
            shown += QString(" (%1)").arg(spoiled);
        }
        std::printf("  %s %s\n", qPrintable(QString(kind.name).leftJustified(44)),
                    qPrintable(shown));
    }
    QStringList exits;
    // The map gives the exit codes in ascending order.
    for (const auto& [code, times] : injector.stationExits())
        exits << QString("exit %1: %2").arg(code).arg(times);
    row("Station stops", exits.join(", "));
    row("Catch-up after the last fault (own records)", QString::number(catchUp, 'f', 1) + " s");
    row("Left by the stations for the final sync",
        QString("%1 (in journals moved aside: %2)").arg(left).arg(leftMovedAside));
    row("Final syncs saying \"Histórico em dia\"",
        QString("%1 of %2").arg(upToDate).arg(journals.size()));
    row("Losses (journal visits the history lacks)", QString::number(audit.lost));
    row("Duplicates (visits stored twice)", QString::number(audit.duplicates));
    row("Chains intact", audit.brokenChains.isEmpty() ? "all" : audit.brokenChains.join(", "));
    row("Journals the history says are behind", QString::number(audit.behind.size()));
    return 0;
}
