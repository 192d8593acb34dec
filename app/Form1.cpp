/*
 * Builds the tool's main window and its application shell. Every timer, button and check box is
 * wired to a TForm1 handler through guarded, which shows any escaping std::exception in a message
 * box and reports it to the station recorder. The constructor fills in default options, limits
 * progress-bar painting to one paint per display frame, sets the timer intervals, connects the
 * handlers and runs FormCreate. FormCreate lists the serial ports, fills the choice boxes, deletes
 * old copies, starts station recording and arms Timer5, whose single tick runs Button1Click.
 * ButtonVCPClick opens or closes the selected port, and ButtonVCPState brings the button, panel
 * and log in line with that. addLog appends one log paragraph per line, with logFresh_ marking a
 * just-cleared log, and logLines reads those paragraphs back.
 */
#include "app/Form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/FormStyle.h"
#include "app/Glyphs.h"
#include "app/StationRecorder.h"
#include "link/BoxLine.h"
#include "serial/EComPort.h"
#include "serial/EnumComPorts.h"
#include "serial/OpenFailure.h"
#include "transfer/Pacer.h"

namespace vek {

namespace {

constexpr int kProgressFrameMs = 16;  // about a display's refresh
constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::CustomizeWindowHint |
                                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowCloseButtonHint;

// Older copies of the tool that a previous installation may have left beside it.
constexpr std::array kOldCopies{"VekTool v2.35.A.exe", "VekTool v2.36.B.exe", "VekTool v2.36.C.exe",
                                "VekTool v2.36.A.exe"};

// The default messageBox handler builds a modal box from the request, relabels whichever of Yes,
// No and Ok it holds, and returns what exec() reports, which for standard buttons is the chosen
// StandardButton.
QMessageBox::StandardButton showRealMessageBox(const MessageBoxRequest& request) {
    QMessageBox box(request.icon, request.title, request.text, request.buttons);
    // Captions as a Brazilian desktop shows them.
    if (auto* b = box.button(QMessageBox::Yes))
        b->setText(QStringLiteral("Sim"));
    if (auto* b = box.button(QMessageBox::No))
        b->setText(QStringLiteral("Não"));
    if (auto* b = box.button(QMessageBox::Ok))
        b->setText(QStringLiteral("OK"));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// Always uses the real QMessageBox with only OK, ignoring any handler in TForm1Options, so it can
// be shown without a window; nothing is recorded.
void showStandardException(const QString& messageText) {
    showRealMessageBox(
        {QStringLiteral("Vek Tool"), messageText, QMessageBox::Critical, QMessageBox::Ok});
}

TForm1::TForm1(TForm1Options options, QWidget* parent)
    // The flags are given before any child exists: set later, they re-parent the window and
    // re-polish every control, which doubled the start-up time.
    : QWidget(parent, kWindowFlags), options_(std::move(options)) {
    // The form is built first, so the ui pointers used below, such as ProgressBar1 and ButtonVCP,
    // already exist.
    buildForm(ui, *this);
    if (options_.executableDir.isEmpty())
        options_.executableDir = QCoreApplication::applicationDirPath();
    if (!options_.messageBox)
        options_.messageBox = showRealMessageBox;
    if (!options_.openUrl)
        options_.openUrl = [](const QString& url) {
            QDesktopServices::openUrl(QUrl(withScheme(url)));
        };
    // The embedded browser shares the same opener, so an openUrl given in the options also
    // receives links opened from it.
    CppWebBrowser1.openExternally = options_.openUrl;

    setFixedSize(557, 742);
    setWindowIcon(applicationIcon());

    setBoxLineSettings(VCP);
    // Received data is handled through guarded, so a failure while reading from the port is shown
    // instead of escaping into the event loop.
    VCP.OnRxChar = [this](QObject*, int count) { guarded([&] { VCPRxChar(count); }); };

    // The bar follows every packet but paints at most once a display frame: a paint for each
    // of an upload's 1,833 positions would cost more than the exchanges themselves. The first
    // change of a frame paints at once, later ones are shown when the frame ends.
    auto* frame = new QTimer(this);
    frame->setSingleShot(true);
    frame->setInterval(kProgressFrameMs);
    QProgressBar* bar = ui.ProgressBar1;
    // A frame's end turns painting back on, which repaints the bar once with whatever value it has
    // by then.
    connect(frame, &QTimer::timeout, bar, [bar] { bar->setUpdatesEnabled(true); });
    // Example: values 1, 2 and 3 arrive within 16 ms. Value 1 paints and starts the timer, 2 and 3
    // switch painting off, and at 16 ms painting resumes and 3 is shown.
    connect(bar, &QProgressBar::valueChanged, frame, [bar, frame] {
        if (frame->isActive())
            bar->setUpdatesEnabled(false);
        else
            frame->start();
    });

    Timer1.setInterval(kTransferStepInterval);
    // Timer2 delays the port close after an operating-mode notice by 50 ms, so the close runs from
    // the event loop and not from the receive handler.
    Timer2.setInterval(50);
    Timer3.setInterval(kReadStepInterval);
    // The repeats fall on whole ticks: a coarse timer's 5% slack would add up over ten of them.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer3.setTimerType(Qt::PreciseTimer);
    // Timer4 ticks every second for the version check; Timer5 is a 10 ms start-up delay that stops
    // itself on its first tick.
    Timer4.setInterval(1000);
    Timer5.setInterval(10);
    // Handlers are connected before FormCreate starts Timer4 and Timer5.
    connectHandlers();
    FormCreate();
}

// underWay is still valid here because the timers have not been destroyed yet, so the record says
// whether a transfer or read was cut off.
TForm1::~TForm1() {
    // A box still connected when the window goes: its visit ends here.
    if (recorder_ && VCP.Connected())
        recorder_->portClosed(underWay());
}

// A problem text is logged in red even when settings still came back. Without settings recorder_
// stays null, and every recorder_ call in the window is then skipped. The three callbacks let the
// recorder add log lines, write an assigned block and start a read.
void TForm1::startStationRecording() {
    const journal::LoadedSettings loaded = journal::loadStationSettings();
    if (!loaded.problem.isEmpty())
        addLog(loaded.problem, true);
    if (!loaded.settings)
        return;
    // What the history assigns a box is written as CONFIGURAR writes, then read back, each
    // once the handler that asks it has returned.
    StationRecorder::Window window{
        [this](const QString& line, bool red) { addLog(line, red); },
        [this](const ConfigBlockBytes& block) {
            // The block is captured by value, so the deferred write keeps its own copy after the
            // callback's argument is gone.
            QTimer::singleShot(0, this, [this, block] { guarded([&] { writeAssigned(block); }); });
        },
        [this] { QTimer::singleShot(0, this, [this] { guarded([&] { B_GetConfigClick(); }); }); }};
    recorder_ = std::make_unique<StationRecorder>(*loaded.settings, std::move(window));
}

// Timer1 is checked first. While it runs, a block transfer is reported as "upload" for FwData and
// as "write" for any other kind, with the next packet number. A running Timer3 reports a config
// read by the acknowledged count, and both are measured against PacketCount.
std::optional<journal::StoppedAt> TForm1::underWay() const {
    if (Timer1.isActive())
        return journal::StoppedAt{transferState.Kind == FwData ? "upload" : "write",
                                  transferState.PacketNo, transferState.PacketCount};
    if (Timer3.isActive())
        return journal::StoppedAt{"read", transferState.AckedNo, transferState.PacketCount};
    return std::nullopt;
}

// Only std::exception is caught; anything else thrown still propagates to the caller.
template <typename F>
void TForm1::guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        showException(QString::fromUtf8(e.what()));
    }
}

// With a recorder, every shown exception is also recorded as a "port_lost" failure, with whatever
// step underWay reports, before the box opens.
void TForm1::showException(const QString& messageText) {
    if (recorder_)
        recorder_->failed("port_lost", messageText.toStdString(), underWay());
    message({QStringLiteral("Vek Tool"), messageText, QMessageBox::Critical, QMessageBox::Ok});
}

// All of the window's messages go through options_.messageBox, so tests can answer them without a
// modal dialog.
QMessageBox::StandardButton TForm1::message(const MessageBoxRequest& request) {
    return options_.messageBox(request);
}

// Runs pending events inline so paints and queued signals get through in the middle of a handler.
// Handlers can therefore be re-entered from inside one another.
void TForm1::processEvents() {
    QCoreApplication::processEvents();
}

void TForm1::connectHandlers() {
    // Binds a timer's timeout to a member handler, wrapped in guarded.
    auto onTick = [this](QTimer& timer, void (TForm1::*handler)()) {
        connect(&timer, &QTimer::timeout, this,
                [this, handler] { guarded([&] { (this->*handler)(); }); });
    };
    onTick(Timer1, &TForm1::Timer1Timer);
    onTick(Timer2, &TForm1::Timer2Timer);
    onTick(Timer3, &TForm1::Timer3Timer);
    onTick(Timer4, &TForm1::Timer4Timer);
    onTick(Timer5, &TForm1::Timer5Timer);

    auto onClick = [this](QAbstractButton* button, void (TForm1::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, handler] { guarded([&] { (this->*handler)(); }); });
    };
    onClick(ui.B_FwTx, &TForm1::B_FwTxClick);
    onClick(ui.B_FwJump, &TForm1::B_FwJumpClick);
    onClick(ui.B_GetConfig, &TForm1::B_GetConfigClick);
    onClick(ui.Button1, &TForm1::Button1Click);
    onClick(ui.B_SetConfig, &TForm1::B_SetConfigClick);
    onClick(ui.B_SetDefaults, &TForm1::B_SetDefaultsClick);
    onClick(ui.B_SetTrevalo, &TForm1::B_SetTrevaloClick);
    onClick(ui.B_RemConfig, &TForm1::B_RemConfigClick);

    // A press while the connection is open must not raise the button: it stays down until the
    // handler has closed the port.
    connect(ui.ButtonVCP, &QToolButton::clicked, this, [this](bool checked) {
        // allowAllUp_ is false only while the port is open. An unchecking press is then undone
        // before ButtonVCPClick runs, and the close path in ButtonVCPState raises the button
        // itself.
        if (!checked && !allowAllUp_)
            ui.ButtonVCP->setChecked(true);
        guarded([&] { ButtonVCPClick(); });
    });

    // The interlocks fire on every change of state, also when code sets it.
    for (AlertGroup group : kAlertGroups)
        for (int box = 0; box < 3; ++box)
            connect(buzzerBox(group, box), &QCheckBox::toggled, this,
                    [this, group, box] { guarded([&] { BuzzerClick(group, box); }); });

    // Every text change moves the caret to the end, keeping the newest line in view.
    connect(ui.Log, &QTextEdit::textChanged, this, [this] { LogChange(); });
    // The filter refreshes the port list just before the combo opens, and lets the labels act as
    // links.
    ui.ComboBox1->installEventFilter(this);
    ui.L_Site->installEventFilter(this);
    ui.L_Msg->installEventFilter(this);
}

// Always returns false, so each watched widget still handles every event itself; the filter only
// observes.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched == ui.ComboBox1) {
        // A mouse press, F4, Space or Alt+Down are the inputs that open a combo's list.
        const bool opensList =
            type == QEvent::MouseButtonPress || (type == QEvent::KeyPress && [&] {
                const auto* key = static_cast<QKeyEvent*>(event);
                return key->key() == Qt::Key_F4 || key->key() == Qt::Key_Space ||
                       (key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier));
            }());
        // ComboBox1 is disabled while the port is open, so the list is not rebuilt then.
        if (opensList && ui.ComboBox1->isEnabled())
            guarded([&] { ComboBox1DropDown(); });
        return false;
    }
    const bool site = watched == ui.L_Site;
    // L_Msg reacts to hover only while msgHoverAttached_ is set and to clicks only while
    // msgClickAttached_ is set; L_Site always reacts.
    if (site || (watched == ui.L_Msg && msgHoverAttached_)) {
        if (type == QEvent::Enter)
            L_SiteMouseEnter();
        if (type == QEvent::Leave)
            L_SiteMouseLeave();
    }
    if (type == QEvent::MouseButtonRelease) {
        if (site)
            guarded([&] { L_SiteClick(); });
        if (watched == ui.L_Msg && msgClickAttached_)
            guarded([&] { L_MsgClick(); });
    }
    return false;
}

void TForm1::FormCreate() {
    ui.ButtonVCP->setIcon(QIcon(usbGlyph(1)));
    // A failed enumeration leaves the combo with no selection instead of aborting start-up.
    try {
        std::vector<std::string> ports;
        EnumComPorts(ports);
        for (const auto& p : ports)
            ui.ComboBox1->addItem(QString::fromStdString(p));
        // Index -1 when no port exists, which ButtonVCPClick treats as nothing to open.
        ui.ComboBox1->setCurrentIndex(ports.empty() ? -1 : 0);
    } catch (const EComPort&) {
        ui.ComboBox1->setCurrentIndex(-1);
    }
    VCP.CustomBaudRate = kBoxBaudRate;
    // For example, major 2, minor 37 and letter 'A' give the title "VekTool v2.37.A".
    setWindowTitle(QString::asprintf("VekTool v%d.%d.%c", kOwnVersion.major, kOwnVersion.minor,
                                     char(kOwnVersion.letter)));
    for (int seconds : kPingChoices)
        ui.CB_PING->addItem(QString::number(seconds));
    // The baud choices are stored in hundreds, so 96 is listed as "9600" in both combos.
    for (int hundreds : kBaudChoicesInHundreds) {
        ui.CB_A232->addItem(QString::number(hundreds * 100));
        ui.CB_B232->addItem(QString::number(hundreds * 100));
    }
    // No choice is selected until a read-back or a preset fills the combos.
    ui.CB_PING->setCurrentIndex(-1);
    ui.CB_A232->setCurrentIndex(-1);
    ui.CB_B232->setCurrentIndex(-1);
    Timer4.start();
    ui.L_Msg->setText(QString());
    deleteOldCopies();
    startStationRecording();
    // Timer5 is started last; it fires only once the event loop runs, after construction has
    // finished.
    Timer5.start();
}

// Each file is removed from the executable's directory; a missing file or a failed removal is
// ignored.
void TForm1::deleteOldCopies() {
    const QDir dir(options_.executableDir);
    for (const char* name : kOldCopies)
        QFile::remove(dir.filePath(QString::fromUtf8(name)));
}

void TForm1::Timer5Timer() {
    // Stopping first makes this a one-time start-up step.
    Timer5.stop();
    Button1Click();
}

// Clears the 16 value edits and moves each of the 16 spin controls 3 pixels up; each call shifts
// them another 3 pixels.
void TForm1::Button1Click() {
    for (const char* name :
         {"ED_ACP", "ED_ACN", "ED_VMX", "ED_TVMX", "ED_VCH", "ED_TVCH", "ED_RPX", "ED_TRPX",
          "ED_VBGL", "ED_TBGL", "ED_RBGL", "ED_TOSC", "ED_XOSC", "ED_VEBK", "ED_TEBK", "ED_REBK"})
        findChild<QLineEdit*>(name)->clear();
    for (const char* name :
         {"UD_VMX", "UD_TVMX", "UD_VCH", "UD_TVCH", "UD_RPX", "UD_TRPX", "UD_ACP", "UD_ACN",
          "UD_VBGL", "UD_TBGL", "UD_RBGL", "UD_TOSC", "UD_XOSC", "UD_VEBK", "UD_REBK", "UD_TEBK"}) {
        QWidget* spin = findChild<QWidget*>(name);
        spin->move(spin->x(), spin->y() - 3);
    }
}

// If enumeration fails, the old list stays. Otherwise the list is rebuilt and the first port
// selected, so an earlier selection is not kept.
void TForm1::ComboBox1DropDown() {
    std::vector<std::string> ports;
    try {
        EnumComPorts(ports);
    } catch (const EComPort&) {
        return;
    }
    ui.ComboBox1->clear();
    for (const auto& p : ports)
        ui.ComboBox1->addItem(QString::fromStdString(p));
    ui.ComboBox1->setCurrentIndex(ports.empty() ? -1 : 0);
}

void TForm1::ButtonVCPClick() {
    // With no port selected, the press is undone: raising is allowed and the button is unchecked.
    if (ui.ComboBox1->currentIndex() < 0) {
        allowAllUp_ = true;
        ui.ButtonVCP->setChecked(false);
        return;
    }
    // The port name is taken from the combo on every press, closing included.
    VCP.Port = ui.ComboBox1->currentText().toStdString();
    // Lets the button's new state paint before the port is opened or closed.
    processEvents();
    if (VCP.Connected()) {
        VCP.Close();
        ButtonVCPState(false);
        ui.ComboBox1->setEnabled(true);
        return;
    }
    // A failed open is reported only on standard error, with no message box. For an EComPort with
    // a positive system code, the line adds strerror's text and, when there is one,
    // openFailureReason's text.
    try {
        VCP.Open();
    } catch (const std::exception& e) {
        const auto* port = dynamic_cast<const EComPort*>(&e);
        std::cerr << "vektool: cannot open " << VCP.Port << ": " << e.what();
        if (port && port->SystemCode() > 0) {
            std::cerr << " (" << std::strerror(port->SystemCode());
            if (const char* reason = openFailureReason(port->SystemCode()))
                std::cerr << "; " << reason;
            std::cerr << ")";
        }
        std::cerr << std::endl;
        allowAllUp_ = true;
        ui.ButtonVCP->setChecked(false);
        return;
    }
    // Both directions are emptied so stale bytes are not parsed as a reply.
    VCP.ClearBuffer(true, true);
    ButtonVCPState(true);
    ui.ComboBox1->setEnabled(false);
}

void TForm1::ButtonVCPState(bool open) {
    // The icon is removed and events processed first, so the button repaints between the two
    // states.
    ui.ButtonVCP->setIcon(QIcon());
    processEvents();
    if (open) {
        allowAllUp_ = false;
        ui.ButtonVCP->setChecked(true);
        // Clearing identified lets the next Status packet be handled again; VCPRxChar skips Status
        // once a box is identified.
        deviceInfo.identified = false;
        clearLog();
        ui.CB_PING->setCurrentIndex(-1);
        ui.CB_A232->setCurrentIndex(-1);
        ui.CB_B232->setCurrentIndex(-1);
        ui.B_RemConfig->setEnabled(false);
        for (const char* name :
             {"ED_ACP",        "CB_EV_ACP",     "CB_BZ_ACP",    "ED_ACN",        "CB_EV_ACN",
              "CB_BZ_ACN",     "ED_VMX",        "ED_TVMX",      "CB_EV_VMX_IN",  "CB_EV_VMX_OUT",
              "CB_BZ_VMX_IN",  "CB_BZ_VMX_OUT", "CB_BZ_VMX_WH", "ED_VCH",        "ED_TVCH",
              "CB_EV_VCH_IN",  "CB_EV_VCH_OUT", "CB_BZ_VCH_IN", "CB_BZ_VCH_OUT", "CB_BZ_VCH_WH",
              "ED_RPX",        "ED_TRPX",       "CB_EV_RPX_IN", "CB_EV_RPX_OUT", "CB_BZ_RPX_IN",
              "CB_BZ_RPX_OUT", "CB_BZ_RPX_WH",  "ED_VBGL",      "ED_TBGL",       "ED_RBGL",
              "CB_EV_BGL_IN",  "CB_EV_BGL_OUT", "CB_BZ_BGL_IN", "CB_BZ_BGL_OUT", "CB_BZ_BGL_WH",
              "ED_TOSC",       "ED_XOSC",       "CB_EV_OSC_IN", "CB_EV_OSC_OUT", "CB_BZ_OSC_IN",
              "CB_BZ_OSC_OUT", "CB_BZ_OSC_WH"}) {
            // Names are tried as line edits first; any name that is not an edit is treated as a
            // check box and unchecked.
            if (auto* edit = findChild<QLineEdit*>(name))
                edit->clear();
            else
                findChild<QCheckBox*>(name)->setChecked(false);
        }
        addLog(QStringLiteral("Conexão aberta..."));
        if (recorder_)
            recorder_->portOpened(VCP.Port);
        ui.ButtonVCP->setIcon(QIcon(usbGlyph(0)));
    } else {
        allowAllUp_ = true;
        ui.ButtonVCP->setChecked(false);
        addLog(QStringLiteral("Conexão fechada..."));
        if (recorder_)
            recorder_->portClosed(underWay());
        ui.ButtonVCP->setIcon(QIcon(usbGlyph(1)));
        // A write needs a fresh read or write on the next connection; the remote command list is
        // offered only while the port is closed.
        ui.B_SetConfig->setEnabled(false);
        ui.B_RemConfig->setEnabled(true);
    }
    processEvents();
}

void TForm1::clearLog() {
    ui.Log->clear();
    logFresh_ = true;
}

// Example: after clearLog, addLog("a\r\nb") writes "a" into the empty first paragraph and "b" into
// a new one; a following addLog("c") first inserts a paragraph break.
void TForm1::addLog(const QString& line, bool red) {
    QTextCursor cursor(ui.Log->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(red ? QColor(Qt::red) : QColor(Qt::black));
    QString text = line;
    // Both "\r\n" and a bare "\n" start a new paragraph; every part gets the same colour.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Every line is a paragraph of its own; only the first line of a cleared log fills the
    // paragraph an empty document already has.
    if (!logFresh_ || !ui.Log->document()->isEmpty())
        cursor.insertBlock();
    logFresh_ = false;
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            cursor.insertBlock();
        cursor.insertText(parts[i], format);
    }
}

QStringList TForm1::logLines() const {
    QStringList lines;
    for (QTextBlock b = ui.Log->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    // A cleared log still holds one empty paragraph, which is reported as no lines.
    if (lines.size() == 1 && lines[0].isEmpty())
        lines.clear();
    return lines;
}

void TForm1::LogChange() {
    QTextCursor cursor = ui.Log->textCursor();
    cursor.movePosition(QTextCursor::End);
    ui.Log->setTextCursor(cursor);
    ui.Log->ensureCursorVisible();
}

void TForm1::L_SiteClick() {
    options_.openUrl(ui.L_Site->text());
}

void TForm1::L_SiteMouseEnter() {
    QApplication::setOverrideCursor(Qt::PointingHandCursor);
}

void TForm1::L_SiteMouseLeave() {
    // Enter pushes a new override cursor each time, so Leave pops all of them; a missed Leave
    // cannot leave the hand cursor stacked.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

}  // namespace vek
