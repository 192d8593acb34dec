/*
 * Paces a stop-and-wait transfer through a shared TransferState. beginTransfer resets it, and then
 * each step calls advancePacer; silentStepAction then picks a wait, a repeat or giving up. Receive
 * events go through countReceiveEvent, countTrailingBytes and takeAck, whose ReplyFlag and AckedNo
 * let the next step move on. The counters feed the failure report, which can be built on several
 * lines or on one.
 */
#include "transfer/Pacer.h"

#include <cstdio>

namespace vek {

namespace {
constexpr uint32_t kTransferNumberLimit = 0xFFFF;
}

void beginTransfer(TransferState& t, ShiftCounter& shift) {
    t.PacketCount = transferPacketCount(t.Length);
    t.AckedNo = kNoPacketAcked;
    t.PacketNo = 0;
    t.TransferNo = int32_t(NewTransferNumber(shift, kTransferNumberLimit));
    // RetryTicks and ReplyFlag keep their values: the first step resets them.
    t.Nacks = t.Code10 = t.Code15 = t.Code20 = 0;
}

bool advancePacer(TransferState& t) {
    // A step with no answer since its packet went out only counts. While PacketNo is 0 nothing is
    // out yet, so the first step always sends.
    if (!t.ReplyFlag && t.PacketNo != 0) {
        ++t.RetryTicks;
        return false;
    }
    // PacketNo moves on only when its own packet is acked, and it never passes PacketCount. With 4
    // packets, AckedNo 2 at PacketNo 2 sends 3; otherwise the same packet goes again.
    if ((t.PacketNo == 0 || t.AckedNo == t.PacketNo) && t.PacketNo < t.PacketCount)
        ++t.PacketNo;
    // Cleared before the send, which may let an answer in: one handled then is not forgotten.
    t.ReplyFlag = false;
    t.RetryTicks = 0;
    return true;
}

SilentStepAction silentStepAction(const TransferState& t) {
    // RetryTicks counts silent steps since the last send, and a repeat does not reset it, so ticks
    // 1, 2, 4, 6, 8 and 9 just wait.
    switch (t.RetryTicks) {
        case 3:
        case 5:
        case 7:
            return SilentStepAction::Repeat;
        case 10:
            return SilentStepAction::GiveUp;
        default:
            return SilentStepAction::Wait;
    }
}

ReceiveAction countReceiveEvent(TransferState& t, const DecodedPacket& packet) {
    switch (packet.outcome) {
        case DecodeOutcome::TooShort:
            ++t.Code10;
            return ReceiveAction::StepNow;
        case DecodeOutcome::BadStart:
            ++t.Code15;
            return ReceiveAction::Drop;
        case DecodeOutcome::Accepted:
            return ReceiveAction::Dispatch;
        case DecodeOutcome::TooLong:
        case DecodeOutcome::Incomplete:
        case DecodeOutcome::BadChecksum:
        case DecodeOutcome::BadDestination:
            break;
    }
    return ReceiveAction::Drop;
}

void countTrailingBytes(TransferState& t, const DecodedPacket& packet) {
    if (packet.trailingBytes)
        ++t.Code20;
}

AckOutcome takeAck(TransferState& t, std::span<const uint8_t> payload) {
    // No transfer was ever started in this run: there is nothing an Ack could complete.
    if (payload.size() < 2 || t.PacketCount == 0)
        return AckOutcome::Ignored;
    t.AckedNo = readBE16(payload.data());
    // With 4 packets, an Ack of 4 completes without raising ReplyFlag, while an Ack of 2 is
    // Advanced.
    if (t.AckedNo >= t.PacketCount)
        return AckOutcome::Completed;
    t.ReplyFlag = true;
    return AckOutcome::Advanced;
}

std::string transferFailureText(const TransferState& t) {
    char text[160];
    const int size = std::snprintf(text, sizeof text,
                                   "A operação não foi concluida!\r\nNacks = %d\r\nCode10 = "
                                   "%d\r\nCode15 = %d\r\nCode20 = %d",
                                   t.Nacks, t.Code10, t.Code15, t.Code20);
    return std::string(text, std::size_t(size));
}

std::string reportOnOneLine(const std::string& report) {
    std::string line;
    std::size_t from = 0, at = 0;
    // "A\r\nB\r\nC" becomes "A (B, C)", and a report without "\r\n" comes back unchanged.
    for (int part = 0; (at = report.find("\r\n", from)) != std::string::npos; ++part) {
        line += report.substr(from, at - from) + (part == 0 ? " (" : ", ");
        from = at + 2;
    }
    line += report.substr(from);
    return from > 0 ? line + ")" : line;
}

}  // namespace vek
