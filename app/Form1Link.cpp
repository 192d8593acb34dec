// The receive parser and the identification of the box.
#include "app/Form1.h"
#include "app/StationRecorder.h"

#include "config/ConfigRead.h"
#include "transfer/Pacer.h"

namespace vek {

// Runs the next transfer step at once instead of waiting for Timer1, but only while a transfer is
// running.
void TForm1::runTransferStepNow() {
    if (Timer1.isActive())
        Timer1Timer();
}

void TForm1::runReadStepNow() {
    if (Timer3.isActive())
        Timer3Timer();
}

void TForm1::VCPRxChar(int count) {
    processEvents();
    // A close in a nested event loop above ends the connection for the tool at once.
    if (!VCP.Connected() || count <= 0)
        return;
    // Exactly the count the port announced is read; a negative result from Read is treated as zero
    // bytes.
    rxBuffer_.resize(static_cast<std::size_t>(count));
    const int got = VCP.Read(rxBuffer_.data(), count);
    const std::span<const uint8_t> bytes(rxBuffer_.data(),
                                         static_cast<std::size_t>(std::max(got, 0)));

    const DecodedPacket packet = decodePacket(bytes);
    // countReceiveEvent chooses one of three outcomes. StepNow runs a transfer step, and Drop
    // discards the packet and logs only a bad destination. Dispatch hands the packet to the switch
    // below.
    switch (countReceiveEvent(transferState, packet)) {
        case ReceiveAction::StepNow:
            runTransferStepNow();
            return;
        case ReceiveAction::Drop:
            if (packet.outcome == DecodeOutcome::BadDestination)
                addLog(QStringLiteral("Destino inválido!"));
            return;
        case ReceiveAction::Dispatch:
            break;
    }

    switch (packet.type) {
        case Ack:
            handleAck(packet.payload);
            break;
        case Nack:
            // A Nack is counted and the step is repeated without waiting for the timer.
            ++transferState.Nacks;
            runTransferStepNow();
            break;
        case Status:
            // Status is handled only until the box is identified; a payload that is too short
            // returns before the trailing bytes are counted.
            if (deviceInfo.identified)
                break;
            if (packet.payload.size() < kStatusPayloadSize)
                return;
            handleStatus(packet.payload);
            // An operating-mode box gets its notice and nothing more.
            if (deviceInfo.mode == 0)
                return;
            break;
        case ConfigRead:
            // A config reply shorter than 7 bytes is discarded, and its trailing bytes are not
            // counted.
            if (packet.payload.size() < 7)
                return;
            handleConfigReply(packet.payload);
            break;
        case OperatingMode:
            showOperatingModeNotice();
            break;
        default:
            break;
    }
    // Reached only by dispatched packets that did not return early.
    countTrailingBytes(transferState, packet);
    processEvents();
}

void TForm1::handleAck(std::span<const uint8_t> payload) {
    switch (takeAck(transferState, payload)) {
        case AckOutcome::Advanced:
            // The first advance, AckedNo 1, logs which kind of update has started.
            if (transferState.AckedNo == 1) {
                if (transferState.Kind == FwData)
                    addLog(QStringLiteral("Atualizando firmware..."));
                if (transferState.Kind == ConfigData)
                    addLog(QStringLiteral("Atualizando configuração..."));
            }
            runTransferStepNow();
            break;
        case AckOutcome::Completed:
            completeTransfer();
            break;
        case AckOutcome::Ignored:
            break;
    }
}

void TForm1::completeTransfer() {
    Timer1.stop();
    ui.ProgressBar1->setValue(0);
    processEvents();
    addLog(QStringLiteral("Atualização concluída com sucesso!"));
    // A firmware upload is recorded as completed; any other kind is recorded as the written
    // configBlock.
    if (recorder_ && transferState.Kind == FwData)
        recorder_->uploadCompleted();
    else if (recorder_)
        recorder_->configWritten(configBlock);
    if (transferState.Kind == FwData) {
        addLog(QString());
        // After firmware the box must identify itself again, so its next Status packet runs the
        // version check once more.
        deviceInfo.identified = false;
    } else {
        ui.B_SetConfig->setEnabled(true);
    }
}

void TForm1::handleStatus(std::span<const uint8_t> payload) {
    const auto decoded = decodeStatus(payload);
    if (!decoded)
        return;
    // decodeStatus's result replaces deviceInfo, but the identified flag is carried over. It is
    // set only at the end, after the chosen upload or read has been started.
    const bool identified = deviceInfo.identified;
    deviceInfo = *decoded;
    deviceInfo.identified = identified;
    if (recorder_)
        recorder_->boxIdentified(deviceInfo);
    // A box in operating mode gets the notice and stays unidentified.
    if (deviceInfo.mode == 0) {
        showOperatingModeNotice();
        return;
    }
    addLog(QString::fromStdString(versionAndIdText(deviceInfo)));
    switch (decideDeviceAction(deviceInfo.version)) {
        case DeviceAction::DiscontinuedThenRead:
            addLog(QString::fromUtf8(kDiscontinuedWarning), true);
            B_GetConfigClick();
            break;
        case DeviceAction::UploadFirmware:
            B_FwTxClick();
            break;
        case DeviceAction::UpToDateThenRead:
            addLog(QString::fromUtf8(kUpToDateText));
            B_GetConfigClick();
            break;
        case DeviceAction::None:
            break;
    }
    deviceInfo.identified = true;
}

void TForm1::showOperatingModeNotice() {
    for (const char* line : kOperatingModeNotice)
        addLog(QString::fromUtf8(line));
    // Never closed from inside the receive handler: the event thread waits for it to return.
    // A repeated notice leaves a running close timer alone, or a box repeating itself faster
    // than the timer would hold the port open for ever.
    if (!Timer2.isActive())
        Timer2.start();
}

void TForm1::Timer2Timer() {
    // Runs from the event loop, outside the receive handler, so closing the port here does not
    // wait on itself.
    Timer2.stop();
    VCP.Close();
    ButtonVCPState(false);
}

void TForm1::handleConfigReply(std::span<const uint8_t> payload) {
    // Data that would land outside the read-back buffer, or that the frame does not carry, are
    // ignored.
    switch (takeReadReply(transferState, readBackBlock, payload, deviceInfo.configBase)) {
        case ReadReplyOutcome::MoreToRead:
            // The bar shows the acknowledged count plus one; for example, AckedNo 3 shows 4.
            ui.ProgressBar1->setValue(int(transferState.AckedNo + 1));
            runReadStepNow();
            break;
        case ReadReplyOutcome::Complete:
            // The read timer stops first so no further request is sent, then the bar is reset and
            // the block applied.
            Timer3.stop();
            processEvents();
            ui.ProgressBar1->setValue(0);
            applyReadBack();
            break;
        case ReadReplyOutcome::Ignored:
            break;
    }
}

}  // namespace vek
