// The flows through the real window, offscreen, driven by its own event loop as the program is.
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include "app/Form1.h"
#include "bench/Flows.h"
#include "config/ConfigRead.h"
#include "journal/StationSettings.h"
#include "sim/SimBox.h"
#include "tests/app/DrivenWindow.h"
#include "transfer/FirmwareImage.h"

namespace vek::bench {

namespace {

using namespace std::chrono_literals;

// Upper bound for each timeBetween call. A single-shot timer quits the loop when it runs out, so a
// flow that never logs its last line is reported as a failure instead of leaving the bench
// hanging.
constexpr auto kFlowLimit = 60s;

// Frame sizes on the wire of the read, for the line-time column.
constexpr uint64_t kReadRequestFrame = kFrameOverhead + 6;

// For each chunk of the block, adds one read request frame and one reply frame, which is the
// overhead plus 6 plus the chunk's payload. The last chunk is trimmed by the min: with a block of
// 100 and chunks of 64, the payloads come out as 64 and then 36.
uint64_t readWireBytes() {
    uint64_t bytes = 0;
    for (uint32_t offset = 0; offset < kConfigBlockSize; offset += kConfigChunk)
        bytes += kReadRequestFrame + kFrameOverhead + 6 +
                 std::min<uint32_t>(kConfigChunk, kConfigBlockSize - offset);
    return bytes;
}

// A window as the program makes it, shown, its message boxes answered and kept.
struct BenchWindow : testing::WindowRecord {
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>(route({}));

    // The window is shown as soon as it is built, so the flows run against a visible window. main
    // picks the offscreen platform unless one is already set.
    BenchWindow() { form->show(); }

    // Runs the event loop until the log shows `last`, timing from the line `first` on; action,
    // if any, starts the flow once the loop runs.
    RunFigures timeBetween(const QString& first, const QString& last,
                           const std::function<void()>& action = {}) {
        // The result starts with ok false and is filled in only after the loop has seen both lines
        // and no message box came up.
        RunFigures run;
        QEventLoop loop;
        Instant start, end;
        bool started = false, ended = false;
        QTextDocument* log = form->ui.Log->document();
        // Looks only at the newest block on each change. The end is accepted only after the start
        // line has been seen once, so a last line that came earlier never ends the timing.
        const auto watch = QObject::connect(form->ui.Log, &QTextEdit::textChanged, &loop, [&] {
            const QString line = log->lastBlock().text();
            if (!started && line == first) {
                started = true;
                start = Instant::now();
            } else if (started && !ended && line == last) {
                ended = true;
                end = Instant::now();
                loop.quit();
            }
        });
        // This timer and the watcher are both tied to the local loop as context. Either one can
        // quit it, and whichever comes first decides between a timing and a failure.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(kFlowLimit);
        // Posted instead of called, so the action runs inside exec(). If the action logged the
        // last line before exec() started, the quit would have no effect and the run would wait
        // out the whole limit.
        if (action)
            QTimer::singleShot(0, &loop, action);
        loop.exec();
        // Cuts the watcher off once the loop returns. Log lines written later, for example by the
        // next timeBetween on the same window, then no longer reach this call's locals through the
        // lambda's references.
        QObject::disconnect(watch);
        // A missing last line is reported first. After that, any message box the window raised
        // counts as a failure even when the flow finished.
        if (!ended) {
            run.failure = "no \"" + last.toStdString() + "\" within the limit";
            return run;
        }
        if (!messages.empty()) {
            run.failure = "message box: " + messages.front().title.toStdString();
            return run;
        }
        run.between(start, end);
        run.ok = true;
        return run;
    }
};

// The configuration folder the window reads the station's settings from, for one run.
class StationFolder {
  public:
    // before_ keeps the earlier XDG_CONFIG_HOME so the destructor can put it back. dir_ is
    // declared first, so it exists before the body points the variable into it. With station
    // false, the folder is left empty.
    explicit StationFolder(bool station) : before_(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
        if (!station)
            return;
        journal::StationSettings settings;
        settings.journal = dir_.filePath("visitas.jsonl").toStdString();
        settings.servers = {"http://127.0.0.1:9"};  // away
        journal::saveStationSettings(settings);
    }
    ~StationFolder() { qputenv("XDG_CONFIG_HOME", before_); }

  private:
    QTemporaryDir dir_;
    QByteArray before_;
};

}  // namespace

// folder comes before the window, so the window is created while XDG_CONFIG_HOME points into the
// temporary folder.
RunFigures windowVisit(bool station) {
    const StationFolder folder(station);
    SimBox box(currentBox());
    box.start();
    BenchWindow w;
    // Each step starts when the one before has shown its line.
    QObject::connect(w.form->ui.Log, &QTextEdit::textChanged, w.form.get(), [&] {
        const QString line = w.form->ui.Log->document()->lastBlock().text();
        if (line == QStringLiteral("Leitura da configuração interna concluída!"))
            QTimer::singleShot(0, w.form.get(), [&] { w.form->ui.B_SetConfig->click(); });
        else if (line == QStringLiteral("Atualização concluída com sucesso!"))
            QTimer::singleShot(0, w.form.get(), [&] { w.form->ui.ButtonVCP->click(); });
    });
    RunFigures run =
        w.timeBetween(QStringLiteral("Conexão aberta..."), QStringLiteral("Conexão fechada..."),
                      [&] { testing::connectTo(*w.form, box.portPath()); });
    // Counts the read's exchanges plus the packets of writing one config block.
    run.exchanges = int(kConfigReadCount + transferPacketCount(kConfigBlockSize));
    return run;
}

// The box is started from outdatedBox. Once the window has connected, the upload is timed from its
// first line to its success line.
RunFigures windowUpload() {
    SimBox box(outdatedBox());
    box.start();
    BenchWindow w;
    RunFigures run = w.timeBetween(QStringLiteral("Iniciando atualização..."),
                                   QStringLiteral("Atualização concluída com sucesso!"),
                                   [&] { testing::connectTo(*w.form, box.portPath()); });
    run.exchanges = int(transferPacketCount(kFirmwareImageSize));
    run.wireBytes = transferWireBytes(kFirmwareImageSize);
    w.form.reset();  // closes the port before the box goes
    // Only a run that succeeded is checked against the box. It is failed unless the box accepted
    // exactly the number of packets the image needs.
    if (run.ok && box.stats().fwPacketsAccepted != run.exchanges) {
        run.ok = false;
        run.failure = "the box accepted " + std::to_string(box.stats().fwPacketsAccepted);
    }
    return run;
}

// Both the read and the write run on one window and one box. The write's click is made only after
// a read that succeeded.
ConfigRunFigures windowConfigReadAndWrite() {
    SimBox box(currentBox());
    box.start();
    BenchWindow w;
    ConfigRunFigures runs;
    runs.read = w.timeBetween(QStringLiteral("Buscando configuração interna..."),
                              QStringLiteral("Leitura da configuração interna concluída!"),
                              [&] { testing::connectTo(*w.form, box.portPath()); });
    runs.read.exchanges = int(kConfigReadCount);
    runs.read.wireBytes = readWireBytes();
    if (runs.read.ok) {
        runs.write = w.timeBetween(QStringLiteral("Iniciando atualização..."),
                                   QStringLiteral("Atualização concluída com sucesso!"),
                                   [&] { w.form->ui.B_SetConfig->click(); });
    } else {
        runs.write.failure = "no read before it";
    }
    // Exchanges and wire bytes are set even on a failed run. Series::add drops that run, so the
    // numbers never reach a table.
    runs.write.exchanges = int(transferPacketCount(kConfigBlockSize));
    runs.write.wireBytes = transferWireBytes(kConfigBlockSize);
    w.form.reset();
    // The box must report exactly one completed config write for the timed write to count.
    if (runs.write.ok && box.stats().configWritesCompleted != 1) {
        runs.write.ok = false;
        runs.write.failure = "the box stored nothing";
    }
    return runs;
}

}  // namespace vek::bench
