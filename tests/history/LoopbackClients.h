#pragma once

// Clients of the history server on loopback, over plain sockets, each from an address of its own
// in 127.0.0.0/8 (all of it this machine's), as clients on a network come from addresses of
// their own: slow clients by the hundred, and one-off requests that time themselves.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The index-th loopback address other than 127.0.0.1, from 127.1.0.1 up.
std::string loopbackAddress(int index);
// Raises the process's open-file limit as far as it may go: hundreds of sockets need it.
void allowAllDescriptors();
// A connected socket from source to the server's port, or -1; receiveBuffer > 0 sets its
// receive buffer before connecting, to keep an answer from piling up in the kernel.
int connectFrom(const std::string& source, int port, int receiveBuffer = 0);

struct RawAnswer {
    int status = 0;  // 0: no answer within the time
    std::string head, body;
};
// The length of the answer whose start is received (head and body), once its head is in and
// gives its Content-Length; npos until then.
std::size_t answerLength(const std::string& received);
// Sends request whole on a new connection and reads the answer (its Content-Length, or until the
// server closes) within limit.
RawAnswer exchange(const std::string& source, int port, const std::string& request,
                   std::chrono::milliseconds limit);
// The answer's status line as far as it came within limit on a connected socket: its status, or 0.
int readStatus(int fd, std::chrono::milliseconds limit);

enum class SlowKind {
    Headers,  // a request's headers, a byte at a time
    Body,     // a POST's headers at once, then its body a byte at a time
    Reader,   // the whole CSV of visits, read 32 bytes at a time
};

// Clients each holding a connection to the server as slowly as they may, one step every pace,
// driven by one thread. A client the server cuts off connects again.
class SlowClients {
  public:
    SlowClients(int port, SlowKind kind, int count, std::chrono::milliseconds pace,
                int firstAddress);
    ~SlowClients();
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    int connected() const { return connected_; }
    int reopened() const { return reopened_; }  // cut off by the server, connected again
    long long bytesRead() const { return bytesRead_; }

  private:
    struct Client {
        std::string source;
        int fd = -1;
        std::size_t sent = 0;
    };
    void open(Client& client);
    void step(Client& client);
    void drive();

    int port_;
    SlowKind kind_;
    std::chrono::milliseconds pace_;
    std::string request_;  // what a client sends, at once or a byte at a time
    std::vector<Client> clients_;
    std::atomic<int> connected_{0}, reopened_{0};
    std::atomic<long long> bytesRead_{0};
    std::atomic<bool> stop_{false};
    std::thread driver_;
};
