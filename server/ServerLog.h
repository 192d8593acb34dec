#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vek::history {

// The server's log on standard error, written by a thread of its own so that no thread serving
// clients ever waits on it: when whoever reads it falls behind (a full pipe, a slow journal),
// lines are dropped and the count of them told, rather than the server stopping; when it is gone
// (a closed pipe), the log is dropped whole.
class ServerLog {
  public:
    ServerLog();
    ~ServerLog();  // writes what it can of what is left, without waiting on a reader for long
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    void line(std::string text);

  private:
    void write();

    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool broken_ = false;  // stderr's reader has gone
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread writer_;
};

}  // namespace vek::history
