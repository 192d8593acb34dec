#pragma once

// The server's HTTP on libmicrohttpd. A few polling threads wait on epoll for every connection, so
// a slow or idle client costs memory, not a thread. Each request is judged by its headers before
// any of its body is read; its route runs on the server's worker threads while its connection is
// suspended, so that a slow database delays nobody else's headers; downloads go out part by part.

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/Http.h"
#include "server/ServerLog.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vek::history {

// Why the server cannot start, in words that say what to do next.
class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HttpSettings {
    std::string host = "127.0.0.1";
    int port = 8470;              // 0: any free port
    std::string tlsCert, tlsKey;  // files, both or neither
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    // A request's headers must arrive within headerTime, and the whole request within requestTime,
    // however slowly its client sends; the time to the next request on a kept-alive connection
    // counts alike.
    std::chrono::milliseconds headerTime = std::chrono::seconds(10);
    std::chrono::milliseconds requestTime = std::chrono::seconds(30);
    // A connection on which nothing moves for this long is closed: a download to a reader that
    // takes nothing, a client that went away.
    std::chrono::seconds stallTime{30};
    unsigned maxConnections = 4096;  // further clients wait in the listen backlog
    unsigned maxPerAddress = 128;
    int listenBacklog = 1024;  // room for hundreds of stations reconnecting at once
    unsigned pollingThreads = 2;
    int workerThreads = 8;
    std::function<void()> workerEnd;  // on each worker thread as it ends
};

class HttpServer {
  public:
    // Binds and serves at once; throws ServerError.
    HttpServer(const HttpSettings& settings, Router router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // Takes no more connections, lets the work under way end, then closes every connection.
    void stop();

  private:
    // Where a request stands: being judged by its headers; whole, with no body; admitted, its
    // body next; its body being read; its answer ready.
    enum class Stage { Judging, Received, Admitted, Receiving, Answered };
    struct Connection;
    struct Exchange;
    struct Stream;

    // The worker threads. A request's work goes before the parts of downloads, and two threads
    // are kept from parts, so that however many downloads are under way a request never waits
    // for one.
    class Workers {
      public:
        enum class Kind { Request, DownloadPart };
        Workers(int threads, std::function<void()> atEnd);
        ~Workers() { stop(); }
        // False once stopping: the job will not run.
        bool post(std::function<void()> job, Kind kind = Kind::Request);
        bool stopping();
        void stop();  // the jobs queued run first

      private:
        std::deque<std::function<void()>> requests_, parts_;
        std::vector<std::thread> threads_;
        int partsAtOnce_;
        int partsRunning_ = 0;
        std::mutex mutex_;
        std::condition_variable changed_;
        bool stopping_ = false;
    };

    // libmicrohttpd's callbacks, in the types it calls them with.
    struct Callbacks;
    friend struct Callbacks;

    bool begin(MHD_Connection* c, Exchange& exchange, const char* url, const char* method);
    void judgeHeaders(const Exchange& exchange, unsigned long long declared) const;
    bool receive(Exchange& exchange, const char* upload, std::size_t* uploadSize);
    // Suspends the connection and runs job on a worker, which resumes it when done; when the
    // workers are stopping, refuses the request instead.
    void work(MHD_Connection* c, Exchange& exchange, void (HttpServer::*job)(Exchange&));
    void judge(Exchange& exchange);
    void answer(Exchange& exchange);
    // Runs a step of the request's work on a worker, taking what it throws for the answer.
    void settle(Exchange& exchange, const std::function<Stage()>& step);
    bool queue(MHD_Connection* c, Exchange& exchange);
    ssize_t readPart(const std::shared_ptr<Stream>& stream, char* out, std::size_t max);
    void makePart(const std::shared_ptr<Stream>& stream);
    // Connections answered before their body was read: what their client still sends is read and
    // dropped for a while, so that closing a socket over unread bytes (a reset) does not take the
    // answer with it before the client has read it.
    void linger(int socket, std::size_t budget);
    void drain(int fd);
    // Cuts the connections past their deadline and ends the lingering ones, every little while.
    void watch();

    ServerLog log_;  // first made, last gone
    HttpSettings settings_;
    Router router_;
    std::string certificate_, key_;
    int port_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<Workers> workers_;
    struct Lingering {
        std::chrono::steady_clock::time_point until;
        std::size_t budget;  // bytes still taken from the client
    };
    std::mutex connectionsMutex_;  // the connections, the lingering ones and stopping_
    std::set<Connection*> connections_;
    std::map<int, Lingering> lingering_;  // by their own descriptor of the socket
    int lingerPoll_ = -1;                 // epoll over them, and watcherWake_
    int watcherWake_ = -1;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace vek::history
