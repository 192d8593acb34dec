// The configuration panel: interlocks, write, presets, read-back and remote commands.
#include <QCheckBox>
#include <QLineEdit>

#include "app/Form1.h"
#include "app/StationRecorder.h"
#include "config/ConfigRead.h"
#include "config/RemoteCommands.h"
#include "transfer/Pacer.h"

namespace vek {

namespace {

// The index is the box number used by buzzerBox and eventBox: 0 in, 1 out, 2 during.
const char* const kBuzzerSuffix[3] = {"_IN", "_OUT", "_WH"};

// Example: kind "BZ", a group whose groupCode is "VMX", and suffix "_IN" give "CB_BZ_VMX_IN", one
// of the names ButtonVCPState clears.
QString checkBoxName(const char* kind, AlertGroup group, const char* suffix) {
    return QStringLiteral("CB_%1_%2%3").arg(kind, groupCode(group), suffix);
}

}  // namespace

// The widget is looked up by name on every call; it is null if no such child exists.
QLineEdit* TForm1::editBox(ConfigField field) const {
    return findChild<QLineEdit*>(editBoxName(field));
}

QCheckBox* TForm1::buzzerBox(AlertGroup group, int box) const {
    return findChild<QCheckBox*>(checkBoxName("BZ", group, kBuzzerSuffix[box]));
}

QCheckBox* TForm1::eventBox(AlertGroup group, int box) const {
    return findChild<QCheckBox*>(checkBoxName("EV", group, kBuzzerSuffix[box]));
}

// Only a box that becomes checked acts. Unchecking the others fires BuzzerClick again through
// toggled, but those calls return at the first test, so the interlock does not loop.
void TForm1::BuzzerClick(AlertGroup group, int box) {
    if (!buzzerBox(group, box)->isChecked())
        return;
    // "Durante" excludes "Entrada" and "Saída".
    if (box == 2) {
        buzzerBox(group, 0)->setChecked(false);
        buzzerBox(group, 1)->setChecked(false);
    } else {
        buzzerBox(group, 2)->setChecked(false);
    }
}

// Takes a snapshot of the panel: a combo index is -1 when nothing is chosen, and the edits are
// passed as raw text for the encoder to check.
PanelValues TForm1::panelValues() const {
    PanelValues panel;
    panel.pingIndex = ui.CB_PING->currentIndex();
    panel.a232Index = ui.CB_A232->currentIndex();
    panel.b232Index = ui.CB_B232->currentIndex();
    for (int f = 0; f < kConfigFieldCount; ++f)
        panel.edits[f] = editBox(ConfigField(f))->text().toStdString();
    panel.evAcp = ui.CB_EV_ACP->isChecked();
    panel.bzAcp = ui.CB_BZ_ACP->isChecked();
    panel.evAcn = ui.CB_EV_ACN->isChecked();
    panel.bzAcn = ui.CB_BZ_ACN->isChecked();
    for (AlertGroup g : kAlertGroups) {
        GroupAlerts& a = panel.group(g);
        a.evIn = eventBox(g, 0)->isChecked();
        a.evOut = eventBox(g, 1)->isChecked();
        a.bzIn = buzzerBox(g, 0)->isChecked();
        a.bzOut = buzzerBox(g, 1)->isChecked();
        a.bzWh = buzzerBox(g, 2)->isChecked();
    }
    return panel;
}

// A rejection shows a warning, clears the offending edit if one is named, and sends nothing.
// Otherwise the bytes are kept in configBlock, which transferState points into, so configBlock
// must stay unchanged until the transfer ends; TxInit then starts the paced write.
void TForm1::B_SetConfigClick() {
    const auto encoded = encodeConfigBlock(panelValues());
    if (const auto* rejection = std::get_if<ConfigRejection>(&encoded)) {
        message({QStringLiteral("Erro"), QString::fromStdString(rejection->message),
                 QMessageBox::Warning, QMessageBox::Ok});
        if (rejection->field)
            editBox(*rejection->field)->clear();
        return;
    }
    const auto& config = std::get<EncodedConfig>(encoded);
    if (recorder_)
        recorder_->stepBegun("write");
    configBlock = config.block;
    transferState.Kind = ConfigData;
    transferState.Block = configBlock.data();
    transferState.Length = kConfigBlockSize;
    transferState.Closing = config.closing;
    TxInit();
}

void TForm1::applyPreset(const Preset& preset) {
    ui.CB_PING->setCurrentIndex(preset.pingIndex);
    ui.CB_A232->setCurrentIndex(preset.a232Index);
    ui.CB_B232->setCurrentIndex(preset.b232Index);
    auto setEdit = [&](ConfigField f) {
        editBox(f)->setText(QString::fromUtf8(preset.edits[int(f)]));
    };
    setEdit(ConfigField::ACP);
    ui.CB_EV_ACP->setChecked(preset.evAcp);
    ui.CB_BZ_ACP->setChecked(preset.bzAcp);
    setEdit(ConfigField::ACN);
    ui.CB_EV_ACN->setChecked(preset.evAcn);
    ui.CB_BZ_ACN->setChecked(preset.bzAcn);
    // Each group's values in the order the box lists them, then its check boxes.
    const std::array<std::vector<ConfigField>, 5> groupFields{{
        {ConfigField::VMX, ConfigField::TVMX},
        {ConfigField::VCH, ConfigField::TVCH},
        {ConfigField::RPX, ConfigField::TRPX},
        {ConfigField::TOSC, ConfigField::XOSC},
        {ConfigField::VBGL, ConfigField::RBGL, ConfigField::TBGL},
    }};
    const GroupAlerts& alerts = preset.groupAlerts;
    for (AlertGroup g : kAlertGroups) {
        for (ConfigField f : groupFields[int(g)])
            setEdit(f);
        eventBox(g, 0)->setChecked(alerts.evIn);
        eventBox(g, 1)->setChecked(alerts.evOut);
        buzzerBox(g, 0)->setChecked(alerts.bzIn);
        buzzerBox(g, 1)->setChecked(alerts.bzOut);
        // The "during" box is touched only when the preset sets it. Because each setChecked fires
        // the interlock, later states can clear earlier ones: bzIn true then bzWh true leaves only
        // "during" checked.
        if (preset.setsDuring)
            buzzerBox(g, 2)->setChecked(alerts.bzWh);
    }
}

void TForm1::B_SetDefaultsClick() {
    applyPreset(defaultPreset());
}

void TForm1::B_SetTrevaloClick() {
    applyPreset(trevaloPreset());
}

// The log is replaced by the heading and the generated lines, and the edit of each field the
// generator rejected is cleared.
void TForm1::B_RemConfigClick() {
    const RemoteCommandList list = remoteCommands(panelValues());
    clearLog();
    addLog(QString::fromUtf8(kRemoteCommandsHeading));
    for (const auto& line : list.lines)
        addLog(QString::fromStdString(line));
    for (ConfigField f : list.rejectedFields)
        editBox(f)->clear();
}

// beginConfigRead prepares transferState for a read, and the bar's maximum becomes its packet
// count. Timer3Timer is called directly so the first request goes out at once instead of after one
// interval.
void TForm1::B_GetConfigClick() {
    if (recorder_)
        recorder_->stepBegun("read");
    beginConfigRead(transferState);
    ui.ProgressBar1->setMaximum(int(transferState.PacketCount));
    ui.CB_PING->setCurrentIndex(-1);
    ui.CB_A232->setCurrentIndex(-1);
    ui.CB_B232->setCurrentIndex(-1);
    addLog(QStringLiteral("Buscando configuração interna..."));
    Timer3Timer();
}

void TForm1::RequestPackage() {
    // With the port closed nothing is sent; the pacer's ticks decide about repeats and failure.
    if (!VCP.Connected())
        return;
    const std::size_t size =
        buildConfigReadRequest(deviceInfo.configBase, transferState.PacketNo, txBuffer_);
    VCP.Write(txBuffer_.data(), int(size));
}

void TForm1::Timer3Timer() {
    stepPacer(Timer3, &TForm1::RequestPackage, QString::fromUtf8(kReadNoConnectionTitle), [] {
        return MessageBoxRequest{QString::fromUtf8(kReadFailedTitle),
                                 QString::fromUtf8(kReadFailedText), QMessageBox::Warning,
                                 QMessageBox::Ok};
    });
}

// The recorder receives the raw block even when it does not decode. An invalid block is replaced
// by the default preset, which is written at once.
void TForm1::applyReadBack() {
    if (recorder_)
        recorder_->configRead(readBackBlock);
    if (showBlock(readBackBlock)) {
        addLog(QStringLiteral("Leitura da configuração interna concluída!"));
        ui.B_SetConfig->setEnabled(true);
        return;
    }
    addLog(QStringLiteral("Configuração inválida!"), true);
    addLog(QStringLiteral("Preparando configuração padrão..."));
    B_SetDefaultsClick();
    B_SetConfigClick();
}

// The block's decoded values are shown, and the write then encodes the panel again, so what is
// sent is the block as decoded and re-encoded, whether or not it was valid.
void TForm1::writeAssigned(const ConfigBlockBytes& block) {
    showBlock(block);
    B_SetConfigClick();
}

// Decoded values are shown even when problems is non-zero. A check box whose state the decoder did
// not supply keeps its current state, and the result is true only for a decoded block with no
// problems.
bool TForm1::showBlock(const ConfigBlockBytes& block) {
    const auto display = decodeConfigBlock(block);
    if (display) {
        ui.CB_PING->setCurrentIndex(display->pingIndex);
        ui.CB_A232->setCurrentIndex(display->a232Index);
        ui.CB_B232->setCurrentIndex(display->b232Index);
        for (int f = 0; f < kConfigFieldCount; ++f)
            editBox(ConfigField(f))->setText(QString::fromStdString(display->edits[f]));
        auto set = [](QCheckBox* box, const std::optional<bool>& state) {
            if (state)
                box->setChecked(*state);
        };
        set(ui.CB_BZ_ACP, display->bzAcp);
        set(ui.CB_EV_ACP, display->evAcp);
        set(ui.CB_BZ_ACN, display->bzAcn);
        set(ui.CB_EV_ACN, display->evAcn);
        for (AlertGroup g : kAlertGroups) {
            const ReadBackGroup& shown = display->groups[int(g)];
            // The loop condition also tests whether the group has buzzer data, so a group without
            // it is skipped entirely.
            for (int box = 0; box < 3 && shown.buzzer; ++box)
                buzzerBox(g, box)->setChecked((*shown.buzzer)[box]);
            for (int box = 0; box < 2 && shown.event; ++box)
                eventBox(g, box)->setChecked((*shown.event)[box]);
        }
    }
    return display && display->problems == 0;
}

}  // namespace vek
