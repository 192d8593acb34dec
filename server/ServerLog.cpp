#include "server/ServerLog.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vek::history {

namespace {

constexpr std::size_t kMaxWaiting = 10000;
constexpr int kWaitMs = 250;
// A line no longer than a pipe takes whole once it has room at all, so a write never blocks.
constexpr std::size_t kMaxLine = 4095;

enum class Written { Yes, NoRoom, Never };

// One line in one write. Never: nobody reads stderr any more (a closed pipe).
Written writeLine(const std::string& line) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, kWaitMs) <= 0)
        return Written::NoRoom;
    if (::write(STDERR_FILENO, line.data(), line.size()) >= 0)
        return Written::Yes;
    return errno == EAGAIN || errno == EINTR ? Written::NoRoom : Written::Never;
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
        if (broken_)
            return;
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
        const Written written = writeLine(next);
        lock.lock();
        if (written == Written::Never) {
            broken_ = true;  // from now on every line is dropped at once
            lines_.clear();
            return;
        }
        if (written == Written::NoRoom) {
            dropped_ += noted > 0 ? noted : 1;
            // At the stop, a reader that takes nothing is not waited for.
            if (stopping_)
                return;
        }
    }
}

}  // namespace vek::history
