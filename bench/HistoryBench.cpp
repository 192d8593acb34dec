// Measures the service history at scale: a synthetic history stored through the import path,
// then vekhistory serve under ingest from stations at once, the read API's latencies, the whole
// history as CSV with the server's memory, kept-alive requests beside a bare libmicrohttpd answer,
// stations posting at once after an outage, and slow clients by the thousand. Prints its table;
// not a test, it judges nothing.
#include <httplib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/HistoryLoad.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "history/HistoryStore.h"
#include "tests/history/LoopbackClients.h"
#include "tests/history/TempPostgres.h"

using namespace vek::history;
using Clock = std::chrono::steady_clock;

namespace {

// Settings of the run. parse changes only some of them: stations, batch, samples and outageLines
// always keep these defaults.
struct Options {
    bool postgres = false;
    bool ingestOnly = false;  // into the history at --db as it is, nothing else measured
    QString db;
    int boxes = 100000;
    int visits = 1000000;
    int stations = 40;
    int ingestStations = 8;
    int ingestBatches = 10;  // per ingesting station
    int batch = 500;
    int samples = 200;
    int slowClients = 1000;  // of each kind
    int slowSeconds = 30;    // each kind held this long
    int outageStations = 500;
    int outageLines = 50;
};

// Wall-clock seconds, as a fraction, measured on the steady clock from start.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One station's journal: chained lines of synthetic visits.
class SyntheticJournal {
  public:
    // Each journal gets a fresh random identifier, so two runs never share a journal.
    explicit SyntheticJournal(const QString& station)
        : station_(station), journal_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

    // The history spans the 90 days before the run, as the fleet overview shows them.
    static void spread(int visits) {
        // Static, and shared by every journal, so it must run before any next(). With 1,000,000
        // visits, 90 days of 7,776,000,000 ms put the visits 7776 ms apart.
        start_ = QDateTime::currentDateTimeUtc().addDays(-90);
        msApart_ = 90.0 * 86400 * 1000 / visits;
    }

    // Each field comes from box and second, so a visit can be rebuilt from those two numbers. The
    // time is start_ plus second times msApart_. Of the 8 results, 6 are serviced, 1 current and 1
    // failed. Only the failed one, at index 7, carries link_failed. For example, box 3 at second
    // 12 gives (3+12)%8 = 7, which is failed.
    QByteArray next(int box, qint64 second) {
        static const char* const results[] = {"serviced", "serviced", "serviced", "serviced",
                                              "serviced", "serviced", "current",  "failed"};
        const QJsonObject visit{
            {"time",
             start_.addMSecs(qint64(double(second) * msApart_)).toString(Qt::ISODateWithMs)},
            {"tool_version", "2.36"},
            {"port", QString("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.%1:1.0").arg(box % 16)},
            {"identifier", boxIdentifier(box)},
            {"hardware_type", 3},
            {"firmware_before", "2.30"},
            {"firmware_after", QString("2.3%1").arg(box % 7)},
            {"profile", box % 3 ? "frota" : "locadora"},
            {"block_before", QString(64, 'a')},
            {"block_after", QString(64, 'b')},
            {"actions", QJsonArray{"update", "config"}},
            {"result", results[(box + second) % 8]},
            {"reason", (box + second) % 8 == 7 ? "link_failed" : ""},
            {"step_ms", QJsonObject{{"identify", 800 + box % 400},
                                    {"upload", 38000 + second % 4000},
                                    {"write", 1200 + box % 300}}},
            {"duration_s", 41.5 + double(second % 100) / 10}};
        // The line takes the current seq, and seq is then advanced. prev_ links each line to the
        // one before; it is empty for the journal's first line.
        const QByteArray line =
            buildJournalLine(visit, {QUuid::createUuid().toString(QUuid::WithoutBraces), journal_,
                                     seq_++, prev_, station_, "-03:00"});
        // The hash of the line without its last byte becomes the next line's prev.
        prev_ = lineHash(QByteArrayView(line).chopped(1));
        return line;
    }

    // Leaves a seq out, as if its line never arrived: a journal with a gap, which the pages show.
    void skip() { ++seq_; }

    // Three 8-digit uppercase hex fields. Box 1 gives "00000001-00001EEF-0000001F", because 7919
    // is 0x1EEF and 31 is 0x1F.
    static QString boxIdentifier(int box) {
        return QString("%1-%2-%3")
            .arg(box, 8, 16, QChar('0'))
            .arg(box * 7919, 8, 16, QChar('0'))
            .arg(box * 31, 8, 16, QChar('0'))
            .toUpper();
    }

  private:
    static inline QDateTime start_;
    static inline double msApart_ = 1000;
    QString station_, journal_, prev_;
    // Sequence numbers start at 1. skip() moves this on without writing a line.
    qint64 seq_ = 1;
};

// Visit i goes to journal (i / batch) % stations. Each batch therefore comes from a single journal
// with consecutive seqs, and the journals take turns. Its box is i % boxes and its second is i.
void fillThroughImport(const Options& o) {
    HistoryStore store(o.db);
    std::vector<SyntheticJournal> journals;
    for (int s = 0; s < o.stations; ++s)
        journals.emplace_back(QString("bancada-%1").arg(s));
    // Journal 0 then begins at seq 2, a gap that the station list shows.
    journals.front().skip();
    const auto start = Clock::now();
    std::vector<ParsedLine> pending;
    for (int i = 0; i < o.visits; ++i) {
        pending.push_back(
            parseJournalLine(journals[(i / o.batch) % o.stations].next(i % o.boxes, i)));
        // A batch is flushed when it is full, or at the last visit even if partial.
        if (int(pending.size()) == o.batch || i + 1 == o.visits) {
            std::vector<HistoryStore::LineFrom> batch;
            // LineFrom points into pending, so ingest must finish before pending is cleared.
            for (const ParsedLine& p : pending)
                batch.push_back({&p.line, {}});
            store.ingest(batch);
            pending.clear();
        }
        if ((i + 1) % 100000 == 0)
            std::fprintf(stderr, "  %d visits stored\n", i + 1);
    }
    const double s = secondsSince(start);
    std::printf(
        "synthetic history through the import path: %d visits, %d boxes in %.1f s (%.0f "
        "visits/s)\n",
        o.visits, o.boxes, s, o.visits / s);
}

// vekhistory serve on a free loopback port, with its process for its memory.
class Server {
  public:
    // Starts the server on port 0 and reads its stderr until the "ouvindo em" line gives the real
    // port. After 30 s with no output the wait stops, port_ stays 0 and ok() is false.
    explicit Server(const QString& db) {
        process_.setReadChannel(QProcess::StandardError);
        process_.start(VEK_BENCH_VEKHISTORY, {"serve", "--db", db, "--listen", "127.0.0.1:0"});
        static const QRegularExpression listening("ouvindo em https?://[^ ]*:(\\d+)");
        QString said;
        while (port_ == 0 && process_.waitForReadyRead(30000)) {
            said += QString::fromUtf8(process_.readAllStandardError());
            if (const auto match = listening.match(said); match.hasMatch())
                port_ = match.captured(1).toInt();
        }
        process_.setStandardErrorFile(QProcess::nullDevice());
    }
    // Asks the server to stop, then waits up to 20 s for it to exit.
    ~Server() {
        process_.terminate();
        process_.waitForFinished(20000);
    }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // Each call makes a new client. The 300 s read timeout allows for the whole-history CSV.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(300);
        return c;
    }
    // Resident memory in KiB, from the kernel's account of the process.
    long residentKiB() const {
        QFile status(QString("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLong();
        return 0;
    }

  private:
    QProcess process_;
    int port_ = 0;
};

// Each thread has its own journal and client and posts ingestBatches batches. The seconds continue
// from o.visits, so these visits are dated after every imported one. Boxes are picked at random.
// Only batches answered with 200 are counted as stored, and the rate is based on that count.
void ingestOverHttp(const Options& o, const Server& server) {
    std::atomic<int> stored{0};
    const auto start = Clock::now();
    std::vector<std::thread> stations;
    for (int s = 0; s < o.ingestStations; ++s)
        stations.emplace_back([&, s] {
            SyntheticJournal journal(QString("linha-%1").arg(s));
            httplib::Client client = server.client();
            for (int b = 0; b < o.ingestBatches; ++b) {
                std::string body;
                for (int l = 0; l < o.batch; ++l)
                    body += journal
                                .next(QRandomGenerator::global()->bounded(o.boxes),
                                      o.visits + (b * o.batch + l))
                                .toStdString();
                const auto res = client.Post("/api/v1/visits", body, "application/x-ndjson");
                if (res && res->status == 200)
                    stored += o.batch;
            }
        });
    for (std::thread& t : stations)
        t.join();
    const double s = secondsSince(start);
    std::printf(
        "ingest over HTTP, %d stations at once, batches of %d: %d visits in %.1f s = "
        "%.0f visits/s\n",
        o.ingestStations, o.batch, stored.load(), s, stored / s);
}

// What a company's managers decide at scale: ten versions of one profile and a thousand
// assignments of a hundred boxes each, judged against each box's latest visit as they are made.
void assignAtScale(const Options& o) {
    // Opens the history at o.db directly, without the server.
    HistoryStore store(o.db);
    const QJsonObject base = vek::panelFields(vek::presetPanel(vek::defaultPreset()));
    std::vector<ProfileVersion> versions;
    // The ten versions differ only in ping, which runs from 60 to 150 in steps of 10.
    for (int v = 0; v < 10; ++v) {
        QJsonObject fields = base;
        fields["ping"] = 60 + 10 * v;
        bool existed = false;
        versions.push_back(
            store.addProfile("frota", canonicalConfig(fields), "vekhistory-bench", existed));
    }
    const auto start = Clock::now();
    constexpr int kAssignments = 1000, kBoxesEach = 100;
    // Assignment a covers boxes a*100 to a*100+99 modulo o.boxes, and version a % 10. With the
    // default 100,000 boxes, each box is assigned exactly once; with fewer, the ranges wrap and
    // boxes are assigned again.
    for (int a = 0; a < kAssignments; ++a) {
        QStringList boxes;
        for (int k = 0; k < kBoxesEach; ++k)
            boxes << SyntheticJournal::boxIdentifier((a * kBoxesEach + k) % o.boxes);
        store.assign(versions[std::size_t(a) % versions.size()], {}, "vekhistory-bench", boxes,
                     "vekhistory-bench");
    }
    const DriftCounts counts = store.driftCounts();
    std::printf(
        "%d assignments of %d boxes over 10 profile versions in %.1f s; %lld boxes assigned, "
        "%lld pending\n",
        kAssignments, kBoxesEach, secondsSince(start), counts.assigned, counts.pending);
}

// The path is built before the clock starts, so building it is not timed. A request with no
// response, or with a status other than 200, still counts its time but marks the run as having
// failures.
void latencies(const char* what, const Server& server, int samples,
               const std::function<std::string()>& path) {
    std::vector<double> ms;
    httplib::Client client = server.client();
    int failed = 0;
    for (int i = 0; i < samples; ++i) {
        const std::string p = path();
        const auto start = Clock::now();
        const auto res = client.Get(p.c_str());
        ms.push_back(secondsSince(start) * 1000);
        failed += !res || res->status != 200;
    }
    // The first request apart: it may find what the ones after it find ready.
    const double first = ms.front();
    // With 200 samples, the median is element 100 and p95 is element 190 of the sorted times. The
    // min keeps the index in range.
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.1f ms   p95 %7.1f ms   first %7.1f ms   (%d requests%s)\n", what,
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], first,
                samples, failed ? ", some failed" : "");
}

// A sampler reads the server's resident memory every 5 ms and keeps the peak until the download
// ends.
void wholeCsv(const Server& server) {
    const long idle = server.residentKiB();
    std::atomic<long> peak{idle};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), server.residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    long rows = -1;  // the header is no row
    const auto start = Clock::now();
    httplib::Client client = server.client();
    // The body is counted as it streams, one newline per line, so the CSV is never held whole
    // here.
    client.Get("/api/v1/visits?format=csv", [&](const char* data, std::size_t size) {
        rows += std::count(data, data + size, '\n');
        return true;
    });
    const double s = secondsSince(start);
    done = true;
    sampler.join();
    std::printf(
        "whole history as CSV: %ld rows in %.1f s = %.0f rows/s; server memory %ld MiB "
        "before, peak %ld MiB (+%ld MiB)\n",
        rows, s, rows / s, idle / 1024, peak / 1024, (peak - idle) / 1024);
}

// A page's bytes as the server sends them.
void pageBytes(const Server& server, const std::string& path) {
    // The path is shown cut to 40 characters. A missing response shows as size 0 and status 0.
    httplib::Client client = server.client();
    const auto res = client.Get(path.c_str());
    std::printf("bytes of %-40s %8zu (status %d)\n", path.substr(0, 40).c_str(),
                res ? res->body.size() : 0, res ? res->status : 0);
}

// The time to the largest paint of each page, measured by headless Chromium.
void largestPaint(const Server& server, const QStringList& paths) {
    // Flushed first, so this program's own lines come before those of the child, whose output is
    // forwarded. The child gets up to 600 s, and either a timeout or a nonzero exit prints the
    // notice.
    std::fflush(stdout);
    QProcess paint;
    paint.setProcessChannelMode(QProcess::ForwardedChannels);
    paint.start("/usr/bin/python3", QStringList{VEK_BENCH_PAGE_PAINT,
                                                QString("http://127.0.0.1:%1").arg(server.port())} +
                                        paths);
    if (!paint.waitForFinished(600000) || paint.exitCode() != 0)
        std::printf(
            "largest paint not measured (chromium, chromium-driver and python3-selenium "
            "installed?)\n");
}

// Every numeric option is clamped to at least 1, and atoi of text that is not a number gives 0,
// which becomes 1. An unknown option, or one missing its value, prints the usage and exits with 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QString arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--postgres")
            o.postgres = true;
        else if (arg == "--db" && hasValue)
            o.db = argv[++i];
        else if (arg == "--ingest-only")
            o.ingestOnly = true;
        else if (arg == "--boxes" && hasValue)
            o.boxes = std::max(1, atoi(argv[++i]));
        else if (arg == "--visits" && hasValue)
            o.visits = std::max(1, atoi(argv[++i]));
        else if (arg == "--ingest-stations" && hasValue)
            o.ingestStations = std::max(1, atoi(argv[++i]));
        else if (arg == "--ingest-batches" && hasValue)
            o.ingestBatches = std::max(1, atoi(argv[++i]));
        else if (arg == "--slow-clients" && hasValue)
            o.slowClients = std::max(1, atoi(argv[++i]));
        else if (arg == "--slow-seconds" && hasValue)
            o.slowSeconds = std::max(1, atoi(argv[++i]));
        else if (arg == "--outage-stations" && hasValue)
            o.outageStations = std::max(1, atoi(argv[++i]));
        else {
            std::fprintf(
                stderr,
                "uso: vekhistory-bench [--postgres | --db BANCO [--ingest-only]] [--boxes N] "
                "[--visits N] [--ingest-stations N] [--ingest-batches N] [--slow-clients N] "
                "[--slow-seconds N] [--outage-stations N]\n");
            std::exit(2);
        }
    }
    // --ingest-only needs an existing history given by --db, not the temporary PostgreSQL.
    if (o.ingestOnly && (o.db.isEmpty() || o.postgres)) {
        std::fprintf(stderr, "--ingest-only quer --db BANCO, um histórico já preenchido\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

// The store is, in order of choice: a temporary PostgreSQL with its own database, the given --db,
// or an SQLite file in a temporary directory removed at exit.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options o = parse(argc, argv);
    allowAllDescriptors();  // thousands of clients
    QTemporaryDir dir;
    std::unique_ptr<TempPostgres> postgres;
    QString database;
    if (o.postgres) {
        postgres = std::make_unique<TempPostgres>();
        database = postgres->createDatabase();
        o.db = postgres->url(database);
    } else if (o.db.isEmpty()) {
        o.db = dir.path() + "/history.db";
    }
    // A --db that is a PostgreSQL location is also reported as PostgreSQL.
    std::printf("vekhistory on %s\n", o.postgres                               ? "PostgreSQL"
                                      : HistoryStore::isPostgresLocation(o.db) ? "PostgreSQL"
                                                                               : "SQLite");
    // Must come before any journal line is built, including those sent over HTTP by ingestOnly.
    SyntheticJournal::spread(o.visits);
    // With --ingest-only the history is used as it is, and only the HTTP ingest is measured.
    if (!o.ingestOnly) {
        fillThroughImport(o);
        assignAtScale(o);
    }
    if (postgres) {
        // Reads are measured as they run once PostgreSQL's autovacuum has analysed the bulk
        // load (within a minute of it), not on the planner's guesses about tables it has
        // never seen filled.
        postgres->execute(database, "ANALYZE");
        std::printf("statistics taken after the bulk load (ANALYZE)\n");
    }
    // Started only after the filling and ANALYZE, so the server opens the history fully loaded.
    const Server server(o.db);
    if (!server.ok()) {
        std::fprintf(stderr, "vekhistory serve did not start\n");
        return 1;
    }
    ingestOverHttp(o, server);
    if (o.ingestOnly)
        return 0;
    // A box index in [0, boxes), so every request names a box that the import may have stored.
    auto random = [&o] { return QRandomGenerator::global()->bounded(o.boxes); };
    latencies("a box's timeline", server, o.samples, [&] {
        return "/api/v1/boxes/" + SyntheticJournal::boxIdentifier(random()).toStdString() +
               "?limit=500";
    });
    latencies("first page of boxes, failed, by a piece", server, o.samples, [&] {
        return "/api/v1/boxes?result=failed&q=" +
               SyntheticJournal::boxIdentifier(random()).left(6).toStdString();
    });
    latencies("first page of boxes, by firmware", server, o.samples,
              [] { return std::string("/api/v1/boxes?firmware=2.33"); });
    latencies("first page of visits, by a piece", server, o.samples, [&] {
        return "/api/v1/visits?q=" +
               SyntheticJournal::boxIdentifier(random()).left(6).toStdString();
    });
    latencies("first page of visits, by a piece no box has", server, o.samples,
              [] { return std::string("/api/v1/visits?q=ZZZZZZ"); });
    latencies("first page of visits, by firmware", server, o.samples,
              [] { return std::string("/api/v1/visits?firmware=2.33"); });
    latencies("first page of visits, by a firmware no visit has", server, o.samples,
              [] { return std::string("/api/v1/visits?firmware=9.9"); });
    // The station list is sampled less often: with 200 samples it gets max(10, 20) = 20.
    latencies("the station list (a journal with a gap)", server, std::max(10, o.samples / 10),
              [] { return std::string("/api/v1/stations"); });
    // Chosen once, so the byte count and the paint measure the same box page.
    const std::string someBox = SyntheticJournal::boxIdentifier(random()).toStdString();
    latencies("page: overview", server, o.samples / 4, [] { return std::string("/"); });
    latencies("page: boxes, failed, by a piece", server, o.samples, [&] {
        return "/caixas?result=failed&q=" +
               SyntheticJournal::boxIdentifier(random()).left(6).toStdString();
    });
    latencies("page: boxes, by firmware", server, o.samples,
              [] { return std::string("/caixas?firmware=2.33"); });
    latencies("page: a box", server, o.samples, [&] {
        return "/caixa?id=" + SyntheticJournal::boxIdentifier(random()).toStdString();
    });
    latencies("page: stations", server, std::max(10, o.samples / 10),
              [] { return std::string("/estacoes"); });
    latencies("page: drift", server, o.samples, [] { return std::string("/desvios"); });
    latencies("page: production, last 7 days", server, o.samples,
              [] { return std::string("/producao"); });
    latencies("the production by shift, last 7 days", server, o.samples,
              [] { return std::string("/api/v1/production?by=shift"); });
    const std::string quarter =
        "/api/v1/production?from=" +
        QDate::currentDate().addDays(-90).toString(Qt::ISODate).toStdString();
    latencies("the production, 90 days", server, o.samples / 4, [&] { return quarter; });
    latencies("the drift, first page", server, o.samples,
              [] { return std::string("/api/v1/drift"); });
    latencies("a box's assignment", server, o.samples, [&] {
        return "/api/v1/boxes/" + SyntheticJournal::boxIdentifier(random()).toStdString() +
               "/assignment";
    });
    const std::string boxPage = "/caixa?id=" + someBox;
    for (const std::string& path : {std::string("/"), std::string("/caixas?firmware=2.33"), boxPage,
                                    std::string("/estacoes")})
        pageBytes(server, path);
    // The same four pages as the byte counts above.
    largestPaint(server,
                 {"/", "/caixas?firmware=2.33", QString::fromStdString(boxPage), "/estacoes"});
    wholeCsv(server);
    std::fflush(stdout);
    // The kept-alive requests, the outage stations and the slow clients run last, after every read
    // above.
    keptAliveRates(server.port(), [&] {
        return "/api/v1/boxes/" + SyntheticJournal::boxIdentifier(random()).toStdString();
    });
    stationsAfterOutage(server.port(), o.outageStations, o.outageLines);
    slowClientProbes(
        server.port(), [&server] { return server.residentKiB(); }, o.slowClients,
        std::chrono::seconds(o.slowSeconds), dir.path());
    return 0;
}
