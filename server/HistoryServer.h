#pragma once

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/HttpServer.h"

namespace vek::history {

// Bounds on every request; beyond them a request is refused, never half-taken. The body's bound,
// the time a request may take to arrive and the connections held are the HTTP layer's
// (HttpSettings).
constexpr int kMaxLinesPerRequest = 2000;
constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 500;

struct ServerSettings : HttpSettings {
    QString db;
};

bool isLoopbackHost(const std::string& host);

// The history's HTTP API and pages over the store, one database connection per worker thread.
class HistoryServer {
  public:
    // Opens the database once (creating or migrating it), binds and serves; throws ServerError or
    // StoreError.
    explicit HistoryServer(const ServerSettings& settings);
    ~HistoryServer();
    HistoryServer(const HistoryServer&) = delete;
    HistoryServer& operator=(const HistoryServer&) = delete;

    int port() const { return http_->port(); }
    bool openWithoutTokens() const { return open_; }
    void run();   // waits until stop()
    void stop();  // from any thread

  private:
    bool open_ = false;
    std::unique_ptr<HttpServer> http_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
};

}  // namespace vek::history
