/*
 * Carries the failures of paced work from one thread to another, and drives paced work on the
 * caller's own thread. caught sorts the exception being handled into one of four kinds, keeping
 * only plain values. raise throws a fresh exception of that kind on whichever thread calls it.
 * paceHere waits on the port until bytes arrive or the next tick, checking the stop signal before
 * and after each wait.
 */
#include "cli/PaceLoop.h"

#include <algorithm>
#include <new>

#include "cli/LinkError.h"
#include "serial/EComPort.h"

namespace vek {

PacedFailure PacedFailure::caught() {
    try {
        // The bare throw rethrows the exception being handled. Interrupted and LinkError derive
        // from std::exception, so they must be caught before it.
        throw;
    } catch (const Interrupted&) {
        return interrupted();
    } catch (const EComPort& error) {
        return portError(error.ErrorCode(), error.SystemCode());
    } catch (const LinkError& error) {
        PacedFailure failure(Kind::Link);
        failure.title_ = error.title();
        failure.text_ = error.what();
        return failure;
    } catch (const std::exception& error) {
        PacedFailure failure(Kind::Other);
        failure.text_ = error.what();
        return failure;
    } catch (...) {
        PacedFailure failure(Kind::Other);
        failure.text_ = "erro desconhecido";
        return failure;
    }
}

PacedFailure PacedFailure::portError(int errorCode, int systemCode) {
    PacedFailure failure(Kind::Port);
    failure.errorCode_ = errorCode;
    failure.systemCode_ = systemCode;
    return failure;
}

void PacedFailure::raise() const {
    switch (kind_) {
        case Kind::Interrupted:
            throw Interrupted();
        case Kind::Port:
            throw EComPort(errorCode_, systemCode_);
        case Kind::Link:
            throw LinkError(title_, text_);
        // Falls out of the switch into a std::runtime_error carrying the saved text: what() is
        // kept, the original type is not.
        case Kind::Other:
            break;
    }
    throw std::runtime_error(text_);
}

int millisecondsUntil(Paced::Clock::time_point when) {
    // Rounding up means a wait never wakes before the tick: 1.2 ms left gives 2. A tick already
    // past gives 0, a wait that returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Paced::Clock::now());
    return int(std::max<int64_t>(left.count(), 0));
}

void paceHere(Paced& work, const TComSignal& stop) {
    for (;;) {
        if (stop.raised())
            throw Interrupted();
        const TComEvents events =
            work.port().WaitForEvent(evRxChar, stop, millisecondsUntil(work.nextTick()));
        if (stop.raised())
            throw Interrupted();
        // False means another round, with the wait sized to the work's new next tick.
        if (work.advance(events != 0))
            return;
    }
}

}  // namespace vek
