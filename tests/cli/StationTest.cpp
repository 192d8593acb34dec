// The provisioning station as a bench runs it: vekctl provision against many simulated boxes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <QJsonArray>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "Vekctl.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "history/JournalLine.h"
#include "sim/SimStation.h"
#include "transfer/FirmwareImage.h"

namespace vek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// std::get throws std::bad_variant_access if encoding gave the other alternative, so a panel that
// cannot be encoded fails the test instead of yielding bytes.
ConfigBlockBytes blockOf(const PanelValues& panel) {
    return std::get<EncodedConfig>(encodeConfigBlock(panel)).block;
}

// A station's folder with the profile (the Trevalo preset) and the record.
struct Bench {
    // dir must stay declared first: members are initialized in declaration order, and the two
    // paths below are built from it.
    QTemporaryDir dir;
    QString profile = dir.filePath("fleet.json");
    QString record = dir.filePath("visits.jsonl");
    // Every test starts from the same profile file: the Trevalo preset panel, with the middle
    // field left as std::nullopt.
    Bench() {
        QFile file(profile);
        file.open(QIODevice::WriteOnly);
        file.write(profileJson({"fleet", std::nullopt, presetPanel(trevaloPreset())}));
    }
    // Lines that are not valid JSON become empty objects instead of being dropped, so a cut line
    // keeps its place in the count. When partial is given, it is set to 1 if the record ends
    // without a newline. A record that does not exist yet gives no lines.
    std::vector<QJsonObject> visits(int* partial = nullptr) const {
        QFile file(record);
        file.open(QIODevice::ReadOnly);
        const QByteArray all = file.readAll();
        if (partial)
            *partial = !all.isEmpty() && !all.endsWith('\n');
        std::vector<QJsonObject> lines;
        for (const QByteArray& line : all.split('\n'))
            if (!line.isEmpty())
                lines.push_back(QJsonDocument::fromJson(line).object());
        return lines;
    }
};

// Counts of the running process pid.
struct ProcessCounts {
    int descriptors = 0, threads = 0;
    long rssKiB = 0;
};
// Reads Linux's /proc for pid. The descriptors are the entries of fd. In status, substr(8) and
// substr(6) skip "Threads:" and "VmRSS:". stoi and stol skip the leading blanks and stop at " kB",
// so "VmRSS:   5120 kB" gives 5120.
ProcessCounts countsOf(qint64 pid) {
    ProcessCounts c;
    const std::string proc = "/proc/" + std::to_string(pid);
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(proc + "/fd"))
        ++c.descriptors;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:"))
            c.threads = std::stoi(line.substr(8));
        if (line.starts_with("VmRSS:"))
            c.rssKiB = std::stol(line.substr(6));
    }
    return c;
}

TEST(Station, EightBoxesInParallelWithTwoFaultyOnesEndRecordedAndTheRestHoldTheirBlocks) {
    std::vector<std::unique_ptr<SimBox>> boxes;
    // Slots 2 and 4 are left empty and are filled with the bench's paths once the bench exists.
    QStringList arguments{"provision", "--profile", "", "--record", "", "--timeout", "1.5"};
    Bench bench;
    arguments[2] = bench.profile;
    arguments[4] = bench.record;
    {
        // A crash of an earlier run left half a line.
        QFile record(bench.record);
        record.open(QIODevice::WriteOnly);
        // No newline follows this fragment, so the station has to begin its first visit on a line
        // of its own.
        record.write("{\"time\":\"2026-12-0");
    }
    for (int k = 0; k < 8; ++k) {
        // The model is varied by the index k, so each of the eight boxes is a distinct box.
        SimModel model = SimStation::modelOf({.model = fieldBox(30, 100)}, k);
        SimFaults faults;
        // Box 2 hangs up in the middle of the firmware upload. Its record must show packet 900 of
        // 1833.
        if (k == 2)
            faults.hangUpAtPacket = 900;
        // With a status interval of an hour, box 5 stays silent for the whole run and is recorded
        // as no_box.
        if (k == 5)
            model.statusIntervalMs = 3'600'000;  // never a word
        boxes.push_back(std::make_unique<SimBox>(model, faults));
        boxes.back()->start();
        arguments << "-p" << QString::fromStdString(boxes.back()->portPath());
    }
    const Outcome run = Vekctl().run(arguments);
    // Exit code 9 is what this suite expects when some port's visit fails. The busy-port test
    // expects the same code.
    EXPECT_EQ(run.exitCode, 9) << run.err.toStdString();

    int partial = 0;
    const auto visits = bench.visits(&partial);
    // Nine lines: the fragment, read as an empty object, then one line per box in whatever order
    // the visits ended.
    ASSERT_EQ(visits.size(), 9u) << "the partial line and eight visits";
    EXPECT_TRUE(visits.front().isEmpty()) << "the partial line stays unreadable, on its own";
    // The map is keyed by port because the line order follows which visit ended first. Index 0,
    // the fragment, has no port and is skipped.
    std::map<std::string, std::string> reasons;
    for (std::size_t i = 1; i < visits.size(); ++i)
        reasons[visits[i]["port"].toString().toStdString()] =
            visits[i]["reason"].toString().toStdString();
    EXPECT_EQ(reasons[boxes[2]->portPath()], "port_lost");
    // What was done up to the unplug is recorded, with where it stopped.
    for (const QJsonObject& v : visits)
        if (v["port"].toString().toStdString() == boxes[2]->portPath()) {
            EXPECT_EQ(v["actions"].toArray(), (QJsonArray{"identify", "upload"}));
            EXPECT_EQ(v["stopped_at"].toObject(),
                      (QJsonObject{{"step", "upload"}, {"packet", 900}, {"packets", 1833}}));
            EXPECT_TRUE(v["error"].toString().startsWith("o Vek foi desconectado no pacote 900"))
                << v["error"].toString().toStdString();
        }
    EXPECT_EQ(reasons[boxes[5]->portPath()], "no_box");
    // Each of the six sound boxes must hold this image byte for byte, and the encoded preset block
    // as its stored configuration.
    const auto image = FirmwareImage();
    for (int k : {0, 1, 3, 4, 6, 7}) {
        SCOPED_TRACE(k);
        // A missing reason field reads as "", and so does a port missing from the map, because
        // operator[] inserts an empty string.
        EXPECT_EQ(reasons[boxes[k]->portPath()], "");
        EXPECT_EQ(boxes[k]->firmwareReceived(), std::vector<uint8_t>(image.begin(), image.end()));
        EXPECT_EQ(boxes[k]->storedConfig(), blockOf(presetPanel(trevaloPreset())));
    }
    // The report reads the same record. It counts the fragment as one skipped line, and 6 serviced
    // plus 2 failed make up the eight boxes.
    const Outcome report = Vekctl().run({"--json", "report", bench.record});
    const QJsonObject totals = QJsonDocument::fromJson(report.out.toUtf8()).object();
    EXPECT_EQ(totals["skipped_lines"].toInt(), 1);
    EXPECT_EQ(totals["totals"].toObject()["serviced"].toInt(), 6);
    EXPECT_EQ(totals["totals"].toObject()["failed"].toInt(), 2);
}

TEST(Station, CtrlCMidRunClosesEveryPortAndRecordsEachStartedVisitAsInterrupted) {
    std::vector<std::unique_ptr<SimBox>> boxes;
    Bench bench;
    QStringList arguments{"provision", "--profile", bench.profile, "--record", bench.record};
    for (int k = 0; k < 8; ++k) {
        boxes.push_back(
            std::make_unique<SimBox>(SimStation::modelOf({.model = fieldBox(30, 100)}, k)));
        boxes.back()->start();
        arguments << "-p" << QString::fromStdString(boxes.back()->portPath());
    }
    QProcess process;
    Vekctl().start(process, arguments);
    // Every box's upload under way, however slowly a loaded machine starts them.
    const auto limit = Clock::now() + 20s;
    // The wait lasts until every box has accepted at least 50 firmware packets, or 20 s have
    // passed, so that the SIGINT lands while each visit is uploading.
    while (std::any_of(boxes.begin(), boxes.end(),
                       [](const auto& box) { return box->stats().fwPacketsAccepted < 50; }) &&
           Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ::kill(pid_t(process.processId()), SIGINT);
    // 130 is the shell convention of 128 plus SIGINT's number, 2.
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitCode(), 130);

    int partial = 0;
    const auto visits = bench.visits(&partial);
    // Even after the interrupt, the record ends with a newline: no visit line was left half
    // written.
    EXPECT_EQ(partial, 0);
    ASSERT_EQ(visits.size(), 8u);
    for (const QJsonObject& v : visits) {
        EXPECT_EQ(v["result"].toString(), "interrupted");
        EXPECT_EQ(v["stopped_at"]["step"].toString(), "upload");
    }
    // Every port is free again: each box answers a new visit.
    for (const auto& box : boxes)
        EXPECT_EQ(Vekctl().run({"info", "-p", QString::fromStdString(box->portPath())}).exitCode,
                  0);
}

// A production line must not service boxes it cannot record: a failed append leaves no fragment
// for the next line to be glued onto, and no visit starts after it.
TEST(Station, ALineIsWholeOrAbsentAndAStationThatCannotRecordStops) {
    Bench bench;
    // This complete line must survive byte for byte whatever happens to the next append.
    const QByteArray earlier = R"({"time":"2026-12-09T10:00:00.000Z","result":"current"})"
                               "\n";
    {
        QFile record(bench.record);
        record.open(QIODevice::WriteOnly);
        record.write(earlier);
    }
    std::vector<std::unique_ptr<SimBox>> boxes;
    // With --jobs 1 the visits run one after another, so the second box can only start after the
    // first box's line is written.
    QStringList arguments{"provision", "--profile", bench.profile, "--record", bench.record,
                          "--jobs",    "1"};
    for (int k = 0; k < 2; ++k) {
        boxes.push_back(std::make_unique<SimBox>(fieldBox(36)));
        boxes.back()->start();
        arguments << "-p" << QString::fromStdString(boxes.back()->portPath());
    }
    // Room for a fragment of the next line only, as on a full disk.
    rlimit unlimited{};
    // The current limit is kept so it can be restored for the test process right after the start.
    getrlimit(RLIMIT_FSIZE, &unlimited);
    rlimit full = unlimited;
    // The record can grow by only 40 bytes past the earlier line, so the next visit line cannot be
    // written whole.
    full.rlim_cur = rlim_t(earlier.size() + 40);
    // Resource limits are inherited by the child at fork, so only vekctl runs with the small
    // limit. The test itself is unbounded again right after the start.
    setrlimit(RLIMIT_FSIZE, &full);
    QProcess process;
    Vekctl().start(process, arguments);
    setrlimit(RLIMIT_FSIZE, &unlimited);
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 11) << process.readAllStandardError().toStdString();

    QFile record(bench.record);
    record.open(QIODevice::ReadOnly);
    // The record is exactly the earlier line, so no fragment of the failed append is left.
    EXPECT_EQ(record.readAll(), earlier);
    // The second box's configuration was never read, which proves the station stopped before
    // visiting it.
    EXPECT_EQ(boxes[1]->stats().configReadRequests, 0u) << "a visit began after the failure";
}

// Two stations on one record would interleave anonymous failures; a port that another program
// holds is no box's visit.
TEST(Station, TheRecordBelongsToOneStationAndAPortHeldElsewhereIsNoVisit) {
    Bench bench;
    QProcess first;
    // The first station runs --watch and keeps the record open until it is interrupted.
    Vekctl().start(first,
                   {"provision", "--watch", "--profile", bench.profile, "--record", bench.record});
    // The pause gives the first station time to take the record before the second one tries.
    std::this_thread::sleep_for(500ms);
    const Outcome second =
        Vekctl().run({"provision", "--all", "--profile", bench.profile, "--record", bench.record});
    // The second station is refused with 11, the code also used for a journal that cannot be
    // written or does not exist.
    EXPECT_EQ(second.exitCode, 11);
    EXPECT_TRUE(second.err.contains(bench.record + ": o registro está em uso"))
        << second.err.toStdString();
    ::kill(pid_t(first.processId()), SIGINT);
    ASSERT_TRUE(first.waitForFinished(5000));

    SimBox box(fieldBox(36));
    box.start();
    // The test process holds an exclusive, non-blocking flock on the box's port while vekctl runs.
    const int holder = ::open(box.portPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const Outcome busy = Vekctl().run({"provision", "--profile", bench.profile, "--record",
                                       bench.record, "-p", QString::fromStdString(box.portPath())});
    ::close(holder);
    // The busy port counts as a failed port (code 9), yet the record stays empty: a port held
    // elsewhere is not a visit.
    EXPECT_EQ(busy.exitCode, 9);
    EXPECT_TRUE(busy.err.contains("em uso por outro programa") ||
                busy.out.contains("em uso por outro programa"))
        << busy.out.toStdString() << busy.err.toStdString();
    EXPECT_TRUE(bench.visits().empty());
}

// udev changes a new node's mode just after the plug-in, and a box may be named by its stable
// link as well as by its node: neither makes another visit.
TEST(Station, APortIsKnownByTheDeviceItLeadsToNotByItsNameOrMode) {
    Bench bench;
    SimBox box(fieldBox(36));
    box.start();
    const QString node = QString::fromStdString(box.portPath());
    const QString link = bench.dir.filePath("by-id-vek");
    // The link in the bench folder points to the same node, so the two names reach one device.
    ASSERT_TRUE(QFile::link(node, link));
    const Outcome both = Vekctl({node}).run({"provision", "--profile", bench.profile, "--record",
                                             bench.record, "-p", node, "-p", link});
    // The same box given twice, by node and by link, is visited once.
    EXPECT_EQ(both.exitCode, 0) << both.err.toStdString();
    EXPECT_EQ(bench.visits().size(), 1u);

    QProcess watch;
    // This watch is given only the link.
    Vekctl({node}).start(watch, {"provision", "--watch", "--profile", bench.profile, "--record",
                                 bench.record, "-p", link});
    // visited polls the record every 20 ms, for up to 10 s, until it has n lines, and returns the
    // count it saw.
    const auto visited = [&](std::size_t n) {
        const auto limit = Clock::now() + 10s;
        while (bench.visits().size() < n && Clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        return bench.visits().size();
    };
    EXPECT_EQ(visited(2), 2u) << "the stable name is watched";
    ::chmod(box.portPath().c_str(), 0660);
    // The watch has one second to mistake the chmod for a new plug-in.
    std::this_thread::sleep_for(1s);
    ::kill(pid_t(watch.processId()), SIGINT);
    ASSERT_TRUE(watch.waitForFinished(5000));
    EXPECT_EQ(bench.visits().size(), 2u) << "a change of mode taken for a re-plug";
}

// Sixteen visits ending at once still make one linear chain, which a single command's visit then
// continues; lines written before the chain stay readable.
TEST(Station, TheJournalIsOneChainWhateverWritesToIt) {
    Bench bench;
    const QByteArray legacy = R"({"time":"2026-12-09T10:00:00.000Z","result":"current"})"
                              "\n";
    {
        QFile record(bench.record);
        record.open(QIODevice::WriteOnly);
        // A complete line written before the chain, then a cut line with no newline.
        record.write(legacy + "{\"time\":\"2026-12-0");  // and a line a crash cut short
    }
    std::vector<std::unique_ptr<SimBox>> boxes;
    // Sixteen boxes are provisioned at once under one station name, so their lines compete to be
    // appended.
    QStringList arguments{"provision",  "--profile", bench.profile, "--record",
                          bench.record, "--station", "bancada-3"};
    for (int k = 0; k < 16; ++k) {
        boxes.push_back(std::make_unique<SimBox>(SimStation::modelOf({.model = fieldBox(36)}, k)));
        boxes.back()->start();
        arguments << "-p" << QString::fromStdString(boxes.back()->portPath());
    }
    ASSERT_EQ(Vekctl().run(arguments).exitCode, 0);
    const QString port = QString::fromStdString(boxes[0]->portPath());
    // A single update of box 0 from a separate command must continue the same chain.
    ASSERT_EQ(Vekctl()
                  .run({"update", "--force", "-p", port, "--record", bench.record, "--station",
                        "bancada-3"})
                  .exitCode,
              0);

    QFile record(bench.record);
    record.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = record.readAll().split('\n');
    // The count is 20: the legacy line, the cut line, 16 provision visits plus 1 update, and the
    // empty piece after the final newline.
    ASSERT_EQ(lines.size(), 2 + 17 + 1) << "the legacy line, the cut one, the visits, the end";
    QString journal, prev;
    std::set<QString> visits;
    // Indexes 2 up to the next-to-last are the chained lines. The trailing empty piece is left
    // out.
    for (qsizetype i = 2; i < lines.size() - 1; ++i) {
        const history::ParsedLine parsed = history::parseJournalLine(lines[i]);
        ASSERT_TRUE(parsed.ok()) << parsed.refusal.message.toStdString();
        const history::ChainFields& chain = parsed.line.chain;
        // Sequence numbers start at 1 on the first chained line, so lines[2] has seq 1.
        EXPECT_EQ(chain.seq, i - 1);
        // The first chained line has an empty prev. Each later line's prev is the hash of the line
        // before it.
        EXPECT_EQ(chain.prev, prev);
        EXPECT_EQ(chain.station, "bancada-3");
        if (journal.isEmpty())
            journal = chain.journal;
        EXPECT_EQ(chain.journal, journal);
        visits.insert(chain.visit);
        prev = parsed.line.hash;
    }
    // Seventeen distinct visit ids: no visit was written twice.
    EXPECT_EQ(visits.size(), 17u);
    const QJsonObject first = QJsonDocument::fromJson(lines[2]).object();
    EXPECT_EQ(first["block_after"].toString().size(), 64);
    const Outcome report = Vekctl().run({"--json", "report", bench.record});
    // The report counts 18 visits: the 17 chained lines plus the legacy line. The cut line is not
    // a visit.
    EXPECT_EQ(QJsonDocument::fromJson(report.out.toUtf8())["visits"].toInt(), 18);
}

// A box that failed and was serviced after it was plugged in again is no longer pending.
TEST(Station, AWatchCountsEachBoxByItsLastVisit) {
    Bench bench;
    const QString hub = bench.dir.filePath("hub");
    QProcess box;
    box.setStandardOutputFile(QProcess::nullDevice());
    box.setStandardErrorFile(QProcess::nullDevice());
    // The simulator hangs up at packet 900 and then comes back, as a box that is plugged in again.
    box.start(VEKSIM_PATH, {"--hang-up-at", "900", "--come-back", "300", "--port-dir", hub});
    // The hub is the simulator's to make; a watch started before it would take its name for a
    // port.
    const auto plugged = Clock::now() + 30s;
    // The wait lasts until the simulator has made its port in the hub, for up to 30 s.
    while (QDir(hub).isEmpty() && Clock::now() < plugged)
        std::this_thread::sleep_for(20ms);
    QProcess watch;
    Vekctl({hub}).start(
        watch, {"provision", "--watch", "--profile", bench.profile, "--record", bench.record});
    const auto limit = Clock::now() + 30s;
    // The station waits for two lines, the failed first visit and the visit after the box came
    // back.
    while (bench.visits().size() < 2 && Clock::now() < limit)
        std::this_thread::sleep_for(50ms);
    ::kill(pid_t(watch.processId()), SIGINT);
    ASSERT_TRUE(watch.waitForFinished(5000));
    box.terminate();
    box.waitForFinished();
    const auto visits = bench.visits();
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0]["result"].toString(), "failed");
    EXPECT_EQ(visits[1]["result"].toString(), "serviced");
    EXPECT_EQ(watch.exitCode(), 0);
    // Because the box's last visit was serviced, the summary lists no pending box.
    EXPECT_FALSE(watch.readAllStandardOutput().contains("Pendentes"));
}

// What the table drew on a terminal of columns, as the lines a person sees, escapes left out.
std::vector<std::string> drawnOn(int columns, const QStringList& arguments,
                                 const std::vector<std::string>& environment, bool* coloured) {
    // A 60-by-20 window size is given to the pty, so vekctl sees a terminal that is 60 columns
    // wide.
    winsize size{};
    size.ws_col = uint16_t(columns);
    size.ws_row = 20;
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // argv and envp point into args and env, which must not change until posix_spawn has run.
    std::vector<std::string> args{VEKCTL_PATH};
    for (const QString& a : arguments)
        args.push_back(a.toStdString());
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets exactly this environment and inherits none of the test's.
    std::vector<std::string> env = environment;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The table is drawn on stderr, which goes to the terminal, while stdout is discarded.
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The child does not need the master end, so it is closed there.
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, VEKCTL_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    std::string drawn;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        drawn.append(buffer, std::size_t(n));
    ::close(master);
    // The child is reaped only after all its output has been read.
    waitpid(pid, nullptr, 0);
    *coloured = drawn.find("\033[2m") != std::string::npos;  // the footer, always there
    // Strips CSI sequences such as the dim "\033[2m" used by the footer.
    static const std::regex escape("\033\\[[0-9;]*[A-Za-z]");
    std::vector<std::string> lines;
    std::string line;
    // The pty turns each "\n" into "\r\n", so the '\r' characters are dropped. Text after the last
    // newline is not kept.
    for (const char c : std::regex_replace(drawn, escape, "")) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return lines;
}

TEST(Station, TheTableFitsTheTerminalItIsDrawnOnInColourUnlessAskedNot) {
    Bench bench;
    std::vector<std::unique_ptr<SimBox>> boxes;
    QStringList arguments{"provision", "--profile", bench.profile};
    QStringList ports;
    for (int k = 0; k < 3; ++k) {
        boxes.push_back(std::make_unique<SimBox>(SimStation::modelOf({.model = fieldBox(36)}, k)));
        boxes.back()->start();
        arguments << "-p" << QString::fromStdString(boxes.back()->portPath());
    }
    // Only PATH and TERM are set, so colour depends on the terminal alone until NO_COLOR is added.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "TERM=xterm"};
    bool coloured = false;
    const auto lines = drawnOn(60, arguments, environment, &coloured);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(coloured);
    for (const std::string& line : lines)
        EXPECT_LE(QString::fromStdString(line).size(), 59) << line;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("0011A2B3-44C5D6E7-8899FA0B") != std::string::npos;
    })) << "the identifier is kept whole";
    // With NO_COLOR set, the footer's dim escape must disappear.
    environment.push_back("NO_COLOR=1");
    drawnOn(60, arguments, environment, &coloured);
    EXPECT_FALSE(coloured);
}

TEST(Station, NoBoxOnAnyPortIsNoSuccess) {
    Bench bench;
    const Outcome run = Vekctl().run({"provision", "--all", "--profile", bench.profile});
    // When no port holds a box, the run fails with exit code 5 instead of succeeding with nothing
    // done.
    EXPECT_EQ(run.exitCode, 5) << run.out.toStdString() << run.err.toStdString();
}

// Sanitized builds run several times slower, keep freed memory in quarantine and add threads of
// their own: fewer and longer plug-ins there, and the memory and thread figures unjudged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Station, WatchingServicesEachOfManyPlugInsOnceAndLeavesNothingBehind) {
    // Without sanitizers there are 200 plug-ins. The memory check takes its early count at 50
    // visits.
    constexpr int kPlugIns = kSanitized ? 40 : 200;
    Bench bench;
    const QString folder = bench.dir.filePath("hub");
    std::filesystem::create_directories(folder.toStdString());
    QProcess process;
    // Nothing reads its lines while the boxes come and go: a full pipe would hold the station.
    process.setStandardOutputFile(QProcess::nullDevice());
    Vekctl({folder}).start(
        process, {"provision", "--watch", "--profile", bench.profile, "--record", bench.record});
    // The pause lets the watch settle before the baseline counts are taken.
    std::this_thread::sleep_for(300ms);
    const ProcessCounts before = countsOf(process.processId());

    // A box is plugged every 30 ms and unplugged 800 ms later, so several boxes are present at
    // once.
    SimStation station({.boxes = kPlugIns,
                        .plugEvery = kSanitized ? 100ms : 30ms,
                        .unplugAfter = kSanitized ? 6000ms : 800ms,
                        .portDir = folder.toStdString(),
                        .model = fieldBox(36, 50)});
    station.start();
    const auto visited = [&] { return bench.visits().size(); };
    const auto firstQuarter = Clock::now() + 60s;
    // Up to 60 s are spent waiting for a quarter of the visits, for example 50 of 200, before the
    // early counts are taken.
    while (visited() < std::size_t(kPlugIns / 4) && Clock::now() < firstQuarter)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    const ProcessCounts early = countsOf(process.processId());
    ASSERT_TRUE(station.waitUntilDone(60s));
    const auto limit = Clock::now() + 20s;
    while (visited() < std::size_t(kPlugIns) && Clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    // The last unplugged ports are let go at a rescan, which a loaded machine makes late.
    const auto settled = Clock::now() + 10s;
    // Descriptors are polled for up to 10 s, until they fall back to the baseline.
    ProcessCounts after = countsOf(process.processId());
    while (after.descriptors > before.descriptors && Clock::now() < settled) {
        std::this_thread::sleep_for(100ms);
        after = countsOf(process.processId());
    }
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    const auto visits = bench.visits();
    std::set<QString> identifiers;
    for (const QJsonObject& v : visits) {
        // Every visit must be serviced. Any error text is printed with a failure.
        EXPECT_EQ(v["result"].toString(), "serviced") << v["error"].toString().toStdString();
        identifiers.insert(v["identifier"].toString());
    }
    EXPECT_EQ(visits.size(), std::size_t(kPlugIns));
    // As many distinct identifiers as plug-ins means each box was serviced once and only once.
    EXPECT_EQ(identifiers.size(), std::size_t(kPlugIns));
    // Fewer is no leak: a slow start may still hold a file it reads when the first count is made.
    EXPECT_LE(after.descriptors, before.descriptors);
    if (!kSanitized) {
        // Without sanitizers, the thread count must return to its idle level.
        EXPECT_EQ(after.threads, before.threads);
    }
    std::printf(
        "[ figures  ] resident memory: %ld KiB idle, %ld KiB after %d visits, %ld KiB "
        "after %d\n",
        before.rssKiB, early.rssKiB, kPlugIns / 4, after.rssKiB, kPlugIns);
    if (!kSanitized) {
        // Growth is measured from the first quarter, not from idle, so start-up allocation is left
        // out. 2048 KiB is 2 MiB.
        EXPECT_LT(after.rssKiB - early.rssKiB, 2048) << "memory grows with the visits";
    }
}

}  // namespace
}  // namespace vek::testing
