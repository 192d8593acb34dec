#include "server/ServerLog.h"

#include <poll.h>
#include <unistd.h>

#include <utility>

namespace vek::history {

namespace {

constexpr std::size_t kMaxWaiting = 10000;
constexpr int kWaitMs = 250;
// A line no longer than a pipe takes whole once it has room at all, so a write never blocks.
constexpr std::size_t kMaxLine = 4095;

// One line in one write; false when stderr had no room for it in the time.
bool writeLine(const std::string& line) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, kWaitMs) <= 0)
        return false;
    return ::write(STDERR_FILENO, line.data(), line.size()) >= 0;
}

}  // namespace

ServerLog::ServerLog() : writer_([this] { write(); }) {}

ServerLog::~ServerLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void ServerLog::line(std::string text) {
    {
        const std::lock_guard lock(mutex_);
        if (lines_.size() >= kMaxWaiting) {
            ++dropped_;
            return;
        }
        if (text.size() > kMaxLine)
            text.resize(kMaxLine);
        lines_.push_back(std::move(text) + '\n');
    }
    changed_.notify_one();
}

void ServerLog::write() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ > 0; });
        if (lines_.empty() && dropped_ == 0)
            return;  // stopping, and all written
        std::string next;
        std::size_t noted = 0;
        if (lines_.empty()) {
            noted = std::exchange(dropped_, 0);
            next = "vekhistory: " + std::to_string(noted) +
                   " linha(s) do registro descartada(s): a saída de erro não dava vazão\n";
        } else {
            next = std::move(lines_.front());
            lines_.pop_front();
        }
        lock.unlock();
        const bool written = writeLine(next);
        lock.lock();
        if (!written) {
            dropped_ += noted > 0 ? noted : 1;
            // At the stop, a reader that takes nothing is not waited for.
            if (stopping_)
                return;
        }
    }
}

}  // namespace vek::history
