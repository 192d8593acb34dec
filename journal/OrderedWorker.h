#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vek::journal {

// One thread running tasks in the order they were given. Its queue is guarded by the standard
// library's own mutex, so that every hand-over is one a thread checker sees (Qt's pool hands
// tasks over through locks it cannot see).
class OrderedWorker {
  public:
    OrderedWorker();
    ~OrderedWorker();
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    void post(std::function<void()> task);
    // Runs what was given, then ends the thread; nothing may be posted after.
    void finish();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vek::journal
