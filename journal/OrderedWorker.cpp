/*
 * Runs posted tasks one at a time on a single thread, in the order they were posted. post queues a
 * task under the mutex and wakes the thread. run takes each task out and runs it with the lock
 * released. finish sets stopping_ and joins the thread once the queue is empty.
 */
#include "journal/OrderedWorker.h"

namespace vek::journal {

OrderedWorker::OrderedWorker() : thread_([this] { run(); }) {}

OrderedWorker::~OrderedWorker() {
    finish();
}

void OrderedWorker::finish() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void OrderedWorker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void OrderedWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // The thread ends only when the queue is empty, so tasks posted before finish still run
        // after stopping_ is set.
        if (tasks_.empty())
            return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace vek::journal
