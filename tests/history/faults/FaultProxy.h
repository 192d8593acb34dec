#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vek::testing {

// What the proxy does to an exchange, as a network or a stranger at the server's address would.
enum class NetFault {
    None,
    LoseReply,      // the server takes the lines and answers; the answer never arrives
    CutRequest,     // half the request reaches the server, then both ends are closed
    ResetMidReply,  // half the server's answer arrives, then the connection is reset
    AnswerLate,     // the server's answer is held until the station has given up on it
    HtmlPage,       // a page answers every request with 200, as a proxy's login would
    FirstLineOnly,  // JSON in the history's form, answering only the first line of a post
    Partition,      // every byte is held and nothing answered, until healed
};

// A TCP proxy on loopback in front of a history server, spoiling the exchanges it is told to.
// The posts of lines meet the armed fault; HtmlPage and Partition meet every request. Each
// request goes on a connection of its own, so that a spoiled one leaves nothing behind.
// Thread-safe; its threads end with it.
class FaultProxy {
  public:
    static constexpr int kEvery = -1;  // arm until healed

    explicit FaultProxy(int serverPort, std::chrono::milliseconds lateBy = std::chrono::seconds(3));
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    QString url() const;
    // The next `times` requests the fault applies to meet it.
    void arm(NetFault fault, int times = 1);
    void heal() { arm(NetFault::None, 0); }
    // How many requests met a fault of that kind.
    int injected(NetFault fault) const;

  private:
    struct Request;
    void acceptLoop();
    void serve(int client);
    NetFault faultFor(const Request& request);
    void forward(int client, const Request& request, NetFault fault);
    // Waits until the proxy stops, the fault is healed or the limit passes; false on stopping.
    bool hold(std::chrono::milliseconds limit, bool untilHealed);

    const int serverPort_;
    const std::chrono::milliseconds lateBy_;
    int listener_ = -1, port_ = 0;
    int wake_[2] = {-1, -1};  // written to when the proxy stops
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    NetFault armed_ = NetFault::None;
    int times_ = 0;
    std::map<NetFault, int> injected_;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Connection> connections_;  // the acceptor's alone
    std::thread acceptor_;
};

}  // namespace vek::testing
