/*
 * Reaches the history server on loopback through raw sockets, each connection bound to its own
 * 127.x.y.z source address. exchange sends a whole request, then reads until one of three things:
 * the length that answerLength finds in the head has arrived, the deadline passes, or the peer
 * closes. readStatus reads only as far as the status line. SlowClients connects all its clients in
 * its constructor; one driver thread then visits them in turn, one step per slice of the pace, and
 * reconnects any client the server cut off. Its counters are atomics, so other threads can read
 * them while it runs.
 */
#include "LoopbackClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

using Clock = std::chrono::steady_clock;

std::string loopbackAddress(int index) {
    return "127." + std::to_string(1 + index / 65000) + '.' + std::to_string(index % 65000 / 250) +
           '.' + std::to_string(1 + index % 250);
}

// Only the soft limit is raised, and only to the hard limit. A failure to read or set it is
// ignored.
void allowAllDescriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The receive buffer is set before connect so that it already applies during the handshake.
int connectFrom(const std::string& source, int port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or connect closes the socket, so callers only ever get a connected descriptor
    // or -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Whatever arrives on fd within the time left, appended; false once the connection has ended.
bool receiveSome(int fd, std::string& into, Clock::time_point until) {
    // The deadline is turned into the milliseconds left. No time left counts the same as a
    // timeout, or as poll reporting an error.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0)
        return false;
    // Each call does one recv of at most 16 KiB, so callers loop until they have what they need.
    char buffer[16384];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    into.append(buffer, std::size_t(got));
    return true;
}

// A status line looks like "HTTP/1.1 413 ...": the code starts at offset 9, and 12 bytes guarantee
// all three digits are present. Anything else gives 0, the "no answer" of RawAnswer.
int statusOf(const std::string& received) {
    return received.rfind("HTTP/1.", 0) == 0 && received.size() >= 12
               ? std::atoi(received.c_str() + 9)
               : 0;
}

}  // namespace

// The head is lowercased so the header name matches in any case. The leading CRLF means the search
// only matches at the start of a line after the status line. 17 is the length of
// "\r\ncontent-length:". For example, a head ending at offset 38 with a length of 5 gives 38 + 4 +
// 5 = 47.
std::size_t answerLength(const std::string& received) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::string::npos;
    std::string head = received.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const std::size_t length = head.find("\r\ncontent-length:");
    return length == std::string::npos
               ? std::string::npos
               : end + 4 + std::strtoull(head.c_str() + length + 17, nullptr, 10);
}

RawAnswer exchange(const std::string& source, int port, const std::string& request,
                   std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    const int fd = connectFrom(source, port);
    if (fd < 0)
        return {};
    std::string received;
    std::size_t whole = std::string::npos;  // the head and body's length, once the head tells it
    // If send does not take the whole request, nothing is read. The result is then an empty
    // RawAnswer.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
        while ((whole == std::string::npos || received.size() < whole) &&
               receiveSome(fd, received, until))
            whole = answerLength(received);
    close(fd);
    // A head that never completed counts as no answer, with status 0.
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos)
        return {};
    return {statusOf(received), received.substr(0, end), received.substr(end + 4)};
}

int readStatus(int fd, std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    std::string received;
    // Reading stops at the first CRLF, the end of the status line. Anything already received after
    // it is ignored.
    while (received.find("\r\n") == std::string::npos && receiveSome(fd, received, until)) {
    }
    return statusOf(received);
}

SlowClients::SlowClients(int port, SlowKind kind, int count, std::chrono::milliseconds pace,
                         int firstAddress)
    : port_(port), kind_(kind), pace_(pace) {
    // Headers mode sends this prefix a byte at a time, then 'x' bytes without end into the X-Slow
    // value, so the head never finishes.
    switch (kind) {
        case SlowKind::Headers:
            request_ = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";  // then x, x, ...
            break;
        case SlowKind::Body:
            // The body announces 100000 bytes and then receives newlines one per step.
            request_ =
                "POST /api/v1/visits HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/x-ndjson\r\nContent-Length: 100000\r\n\r\n";
            break;
        case SlowKind::Reader:
            request_ = "GET /api/v1/visits?format=csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            break;
    }
    // A client whose connect fails keeps fd -1, and drive retries it on its turn.
    clients_.resize(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        clients_[std::size_t(i)].source = loopbackAddress(firstAddress + i);
        open(clients_[std::size_t(i)]);
    }
    // The thread starts last, so clients_ and request_ are complete before drive reads them.
    driver_ = std::thread([this] { drive(); });
}

// stop_ is set and the thread joined before any descriptor is closed, so the driver never touches
// a closed socket.
SlowClients::~SlowClients() {
    stop_ = true;
    driver_.join();
    for (const Client& client : clients_)
        if (client.fd >= 0)
            close(client.fd);
}

// Closing the old socket lowers connected_, keeping it equal to the number of open connections.
void SlowClients::open(Client& client) {
    if (client.fd >= 0) {
        close(client.fd);
        --connected_;
    }
    // The reader's 4096-byte buffer lets the server's CSV fill the sockets after a few sends, so
    // the server must wait on a reader that takes 32 bytes per step.
    client.fd = connectFrom(client.source, port_, kind_ == SlowKind::Reader ? 4096 : 0);
    client.sent = 0;
    if (client.fd < 0)
        return;
    ++connected_;
    // Non-blocking, so a recv with nothing waiting returns EAGAIN instead of stopping the one
    // driver thread for every client.
    fcntl(client.fd, F_SETFL, O_NONBLOCK);
    // The body's client sends its headers whole, the reader its request: only the slow part is
    // slow.
    if (kind_ != SlowKind::Headers) {
        // The send's result is not checked; sent is set to the full length either way.
        send(client.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        client.sent = request_.size();
    }
}

void SlowClients::step(Client& client) {
    char answer[32];
    // Non-reader clients look for at most one byte. This only notices whether the server has
    // answered or closed the connection.
    const ssize_t got = recv(client.fd, answer, kind_ == SlowKind::Reader ? sizeof answer : 1, 0);
    // EAGAIN means nothing has come yet and the connection still holds. 0, or any other error,
    // means the server cut it off.
    bool cut = got == 0 || (got < 0 && errno != EAGAIN);
    if (got > 0)
        bytesRead_ += got;
    if (!cut && kind_ != SlowKind::Reader) {
        // The next byte to send: a newline for Body, or for Headers the next byte of request_,
        // then 'x' once the prefix is used up.
        const char byte = kind_ == SlowKind::Body         ? '\n'
                          : client.sent < request_.size() ? request_[client.sent]
                                                          : 'x';
        cut = send(client.fd, &byte, 1, MSG_NOSIGNAL) != 1;
        ++client.sent;
    }
    // reopened_ counts each cut-off, and the client connects again from the same source address.
    if (cut) {
        ++reopened_;
        open(client);
    }
}

void SlowClients::drive() {
    // The clients' steps spread over each pace, not all at one instant.
    const auto slice = pace_ / std::max<std::size_t>(1, clients_.size());
    std::size_t next = 0;
    while (!stop_) {
        const Clock::time_point start = Clock::now();
        Client& client = clients_[next];
        // A client whose earlier connect failed tries again when its turn comes.
        if (client.fd < 0)
            open(client);
        else
            step(client);
        next = (next + 1) % clients_.size();
        // Sleeping until start plus the slice counts the step's own time within the slice.
        std::this_thread::sleep_until(start + slice);
    }
}
