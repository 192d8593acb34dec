/*
 * Drives one serial link to a box with blocking waits. The constructor opens the port and clears
 * its buffers. waitForAnnouncement then reads frames until a status or operating-mode packet
 * arrives. transfer and readConfig load state_ and call pace. pace sends the first step and gives
 * control either to a PaceLoop or to paceHere. Both call back advance, which passes each receive
 * event to receive and runs timed steps through step and send. EComPort errors during a wait or a
 * pacing are rethrown by portFailed as CommandFailure.
 */
#include "cli/BoxLink.h"

#include "cli/ExitCode.h"
#include "config/ConfigRead.h"
#include "link/BoxLine.h"
#include "serial/OpenFailure.h"
#include "transfer/Pacer.h"

namespace vek {

namespace {
using Clock = std::chrono::steady_clock;

// Transfers and reads step at different fixed intervals.
Clock::duration intervalOf(bool transfer) {
    return transfer ? kTransferStepInterval : kReadStepInterval;
}
}  // namespace

BoxLink::BoxLink(const std::string& port, const TComSignal& stop, PaceLoop* loop)
    : stop_(stop), loop_(loop) {
    // Line settings are applied to port_ before Port is set and Open is called, so the port opens
    // with them.
    setBoxLineSettings(port_);
    port_.Events = 0;
    port_.Port = port;
    port_.Open();
    // Clears both directions, so bytes left over from before the open are not taken as the box's
    // first frame.
    port_.ClearBuffer(true, true);
}

BoxLink::~BoxLink() = default;

void BoxLink::throwIfStopped() const {
    if (stop_.raised())
        throw Interrupted();
}

std::string BoxLink::atPacket() const {
    return " no pacote " + std::to_string(state_.PacketNo) + " de " +
           std::to_string(state_.PacketCount);
}

// Always throws. When underWay is true, the message adds the packet reached, taken from state_.
// deviceWentAway chooses between "disconnected" and a generic port failure.
void BoxLink::portFailed(const EComPort& error, bool underWay) const {
    const std::string where = underWay ? atPacket() : "";
    const std::string reason = systemErrorText(error.SystemCode());
    throw CommandFailure(kExitLinkFailed, "port_lost",
                         deviceWentAway(error.SystemCode())
                             ? "o Vek foi desconectado" + where + " (" + reason + ")"
                             : "a porta falhou" + where + ": " + reason);
}

// Reads everything that has arrived as one event. If the buffer fills exactly, it doubles and
// reads again. For example, with 5000 bytes waiting: the first read takes 4096, the buffer grows
// to 8192, the second read takes 904, and a 5000-byte span is returned. The span points into rx_
// and is valid only until the next read.
std::span<const uint8_t> BoxLink::readEvent() {
    std::size_t got = 0;
    for (;;) {
        got += std::size_t(port_.ReadArrived(rx_.data() + got, int(rx_.size() - got)));
        if (got < rx_.size())
            return std::span<const uint8_t>(rx_.data(), got);
        rx_.resize(rx_.size() * 2);  // more had arrived than the buffer held: all is one event
    }
}

// A function try block: an EComPort from any wait or read goes to portFailed. portFailed is
// noreturn, so the catch needs no return value.
std::optional<Announcement> BoxLink::waitForAnnouncement(std::chrono::milliseconds limit) try {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The stop is checked before the wait and again after it, so a stop raised during the wait
        // ends the loop even when bytes also arrived.
        throwIfStopped();
        const TComEvents events = port_.WaitForEvent(evRxChar, stop_, millisecondsUntil(deadline));
        throwIfStopped();
        // No event before the deadline means no announcement; millisecondsUntil(deadline) keeps
        // the total wait within limit across loops.
        if (events == 0)
            return std::nullopt;
        const DecodedPacket packet = decodePacket(readEvent());
        // Rejected frames, and Status packets whose payload does not decode, are skipped; the loop
        // waits again within the same deadline.
        if (packet.outcome != DecodeOutcome::Accepted)
            continue;
        if (packet.type == OperatingMode)
            return Announcement{};
        if (packet.type == Status) {
            if (auto info = decodeStatus(packet.payload))
                return Announcement{std::move(info)};
        }
    }
} catch (const EComPort& error) {
    portFailed(error, false);
}

// Only a pointer to block's bytes is kept in state_, so block must stay alive until transfer
// returns. beginTransfer sets up state_ and shift_ before pacing starts.
void BoxLink::transfer(uint8_t kind, std::span<const uint8_t> block,
                       const std::array<uint8_t, 5>& closing, const Progress& progress) {
    state_.Kind = kind;
    state_.Block = block.data();
    state_.Length = uint32_t(block.size());
    state_.Closing = closing;
    beginTransfer(state_, shift_);
    try {
        pace(Pacing::Transfer, progress);
    } catch (const EComPort& error) {
        portFailed(error, true);
    }
}

// base_ is kept for send, which builds each request from it, and for takeReadReply. The returned
// bytes are those gathered in readBack_ during pacing.
ConfigBlockBytes BoxLink::readConfig(uint32_t base, const Progress& progress) {
    base_ = base;
    beginConfigRead(state_);
    try {
        pace(Pacing::Read, progress);
    } catch (const EComPort& error) {
        portFailed(error, true);
    }
    return readBack_;
}

// The packet to send is built from the current state_: a transfer packet, or a config read request
// for the current packet number.
void BoxLink::send(Pacing pacing) {
    const std::size_t size = pacing == Pacing::Transfer
                                 ? buildTransferPacket(state_, tx_)
                                 : buildConfigReadRequest(base_, state_.PacketNo, tx_);
    port_.Write(tx_.data(), int(size));
}

// A packet goes out only when advancePacer says so. silentStepAction then decides, from the
// silence so far, whether to repeat, wait or give up. Giving up throws a LinkError, which differs
// for a transfer and a read and names the packet reached.
void BoxLink::step(Pacing pacing) {
    if (advancePacer(state_))
        send(pacing);
    switch (silentStepAction(state_)) {
        case SilentStepAction::Repeat:
            send(pacing);
            break;
        case SilentStepAction::GiveUp:
            if (pacing == Pacing::Transfer)
                throw LinkError(kTransferFailedTitle,
                                reportOnOneLine(transferFailureText(state_)) + atPacket());
            throw LinkError(kReadFailedTitle, kReadFailedText + atPacket());
        case SilentStepAction::Wait:
            break;
    }
}

// Handles one receive event: countReceiveEvent decides whether to step at once, drop the event, or
// dispatch it by packet type. Acks and Nacks move a transfer on; ConfigRead replies move a read
// on. Each sets stepNow_ only for the pacing it belongs to. The return is true only when the
// pacing under way is complete.
bool BoxLink::receive(Pacing pacing) {
    const DecodedPacket packet = decodePacket(readEvent());
    const bool transfer = pacing == Pacing::Transfer;
    switch (countReceiveEvent(state_, packet)) {
        case ReceiveAction::StepNow:
            stepNow_ = transfer;
            return false;
        case ReceiveAction::Drop:
            return false;
        case ReceiveAction::Dispatch:
            break;
    }
    bool complete = false;
    switch (packet.type) {
        case Ack:
            switch (takeAck(state_, packet.payload)) {
                case AckOutcome::Advanced:
                    stepNow_ = transfer;
                    break;
                case AckOutcome::Completed:
                    complete = transfer;
                    break;
                case AckOutcome::Ignored:
                    break;
            }
            break;
        case Nack:
            ++state_.Nacks;
            stepNow_ = transfer;
            break;
        case ConfigRead:
            // Read replies shorter than seven payload bytes are ignored, and the function returns
            // before countTrailingBytes.
            if (packet.payload.size() < 7)
                return false;
            switch (takeReadReply(state_, readBack_, packet.payload, base_)) {
                case ReadReplyOutcome::MoreToRead:
                    stepNow_ = !transfer;
                    break;
                case ReadReplyOutcome::Complete:
                    complete = !transfer;
                    break;
                case ReadReplyOutcome::Ignored:
                    break;
            }
            break;
        default:
            break;
    }
    countTrailingBytes(state_, packet);
    return complete;
}

void BoxLink::reportProgress() {
    // The whole count is reached only when the box confirms the end.
    const uint32_t done = pacing_ == Pacing::Transfer ? state_.PacketNo : state_.AckedNo;
    // Reports only a changed count that is below the total; the full count is left to advance when
    // completion is confirmed. An empty Progress function is never called.
    if (*progress_ && done != shown_ && done < state_.PacketCount)
        (*progress_)(shown_ = done, state_.PacketCount);
}

// Starts one transfer or read. The progress pointer refers to the caller's Progress, which must
// outlive pace. The loop, when given, drives advance on its own thread; otherwise paceHere does so
// on the calling thread until the pacing completes.
void BoxLink::pace(Pacing pacing, const Progress& progress) {
    pacing_ = pacing;
    progress_ = &progress;
    shown_ = 0;
    // The pacer's timer starts with the first send and keeps its beat: answers run steps in
    // between without moving it.
    step(pacing);
    // The first tick is measured from the step just sent.
    nextTick_ = Clock::now() + intervalOf(pacing == Pacing::Transfer);
    if (loop_)
        loop_->drive(*this);
    else
        paceHere(*this, stop_);
}

// One turn of the pacing. A received event that completes the pacing reports the full count and
// returns true. An answer that asks for the next step runs it at once. The timer's step then runs
// if due, and progress is reported.
bool BoxLink::advance(bool bytesArrived) {
    if (bytesArrived) {
        if (receive(pacing_)) {
            if (*progress_ && shown_ != state_.PacketCount)
                (*progress_)(state_.PacketCount, state_.PacketCount);
            return true;
        }
        // std::exchange reads and clears the flag in one go, so one answer causes at most one
        // extra step.
        if (std::exchange(stepNow_, false))
            step(pacing_);
    }
    if (Clock::now() >= nextTick_) {
        step(pacing_);
        const auto interval = intervalOf(pacing_ == Pacing::Transfer);
        // Advancing from the previous tick keeps a steady beat. If the next tick is still in the
        // past after a stall, the schedule restarts from now instead of firing several steps in a
        // row. For example, with a 100 ms interval and a 350 ms stall, it restarts from now rather
        // than stepping three times to catch up.
        nextTick_ += interval;
        if (nextTick_ <= Clock::now())
            nextTick_ = Clock::now() + interval;
    }
    reportProgress();
    return false;
}

}  // namespace vek
