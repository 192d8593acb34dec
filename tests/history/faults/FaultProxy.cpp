/*
 * Runs a loopback TCP proxy that reads each request in full and asks faultFor whether the armed
 * fault applies. It then answers the request itself, holds it, or forwards it to the server on a
 * fresh connection and spoils the reply as told. One acceptor thread runs acceptLoop and starts
 * one thread per client connection. armed_, times_ and injected_ are shared under mutex_, and
 * changed_ wakes threads waiting in hold when the fault changes or the proxy stops. Writing one
 * byte to the wake pipe makes every pending poll return, which is how the destructor ends threads
 * before joining them.
 */
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace vek::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kIoLimit = 30s;  // a peer that stops mid-way never holds the proxy longer
// Caps how much is read while looking for the blank line that ends a head.
constexpr qsizetype kHeadLimit = 64 * 1024;

// Other faults touch only POST /api/v1/visits. These three take over any request, as a login page
// or a dead network would.
bool appliesToEveryRequest(NetFault fault) {
    return fault == NetFault::HtmlPage || fault == NetFault::FirstLineOnly ||
           fault == NetFault::Partition;
}

// Reads what has arrived on fd into to; false at its end, on failure, on waking or after the
// limit.
bool readMore(int fd, int wake, QByteArray& to) {
    // Polling the wake pipe as well lets the destructor end a read that could otherwise wait the
    // full kIoLimit.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, int(std::chrono::milliseconds(kIoLimit).count())) <= 0 || fds[1].revents)
        return false;
    char buffer[16384];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    to.append(buffer, got);
    return true;
}

bool sendAll(int fd, QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return a failure instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t sent = send(fd, bytes.data(), std::size_t(bytes.size()), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        // A partial send is normal, and the rest goes out on the next pass.
        bytes = bytes.sliced(sent);
    }
    return true;
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect gives -1, which forward treats as a server that is down.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset rather than an orderly end.
void reset(int fd) {
    // SO_LINGER on with a zero timeout makes close send RST and drop any unsent data.
    const linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    close(fd);
}

// The head's headers without Connection and Keep-Alive, asking for the connection to close.
QByteArray closingHead(QByteArrayView head) {
    QByteArray out;
    // Splitting on '\n' and trimming handles both CRLF and bare LF. The request line is kept, and
    // the blank line ending the head is dropped and added back after the closing header.
    for (const QByteArray& line : head.toByteArray().split('\n')) {
        const QByteArray lower = line.trimmed().toLower();
        if (lower.isEmpty() || lower.startsWith("connection:") || lower.startsWith("keep-alive:"))
            continue;
        out += line.trimmed() + "\r\n";
    }
    // This asks the server to close once it has answered, which forward relies on to know the
    // reply is complete.
    return out + "Connection: close\r\n\r\n";
}

QByteArray answer(const char* status, const char* type, const QByteArray& body) {
    // Content-Length and Connection: close let the station read the whole body and then see the
    // connection end.
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

struct FaultProxy::Request {
    QByteArray head, body, method, path;
};

FaultProxy::FaultProxy(int serverPort, std::chrono::milliseconds lateBy)
    : serverPort_(serverPort), lateBy_(lateBy) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 lets the system choose a port, and getsockname then reports which one.
    if (pipe2(wake_, O_CLOEXEC) != 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the fault proxy cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    // The thread starts last, once listener_ and wake_ are ready for it.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
    {
        const std::lock_guard lock(mutex_);
        // Setting stopping_ under the lock before notifying means no thread in hold can miss the
        // wakeup.
        stopping_ = true;
        changed_.notify_all();
    }
    // Nothing reads from wake_[0], so this byte stays there and every poll on it, now or later,
    // sees it readable and returns.
    [[maybe_unused]] const ssize_t woken = write(wake_[1], "x", 1);
    acceptor_.join();
    // Only the acceptor touches connections_, and it has been joined, so the list is walked
    // without the lock.
    for (Connection& connection : connections_)
        connection.thread.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

QString FaultProxy::url() const {
    return "http://127.0.0.1:" + QString::number(port_);
}

// With times at kEvery (-1) the count never reaches 0 in faultFor, so the fault stays until heal
// or the next arm.
void FaultProxy::arm(NetFault fault, int times) {
    const std::lock_guard lock(mutex_);
    armed_ = fault;
    times_ = times;
    changed_.notify_all();
}

int FaultProxy::injected(NetFault fault) const {
    const std::lock_guard lock(mutex_);
    const auto found = injected_.find(fault);
    return found == injected_.end() ? 0 : found->second;
}

void FaultProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Returns on the wake byte or a poll error. A failed accept just waits for the next
        // connection.
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Finished threads are joined and dropped as new connections arrive, so the list does not
        // grow over a long test.
        std::erase_if(connections_, [](Connection& connection) {
            if (!*connection.done)
                return false;
            connection.thread.join();
            return true;
        });
        // The flag is shared so the acceptor can tell a thread has ended without blocking on a
        // join.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, client, done] {
                                    serve(client);
                                    *done = true;
                                }),
                                done});
    }
}

NetFault FaultProxy::faultFor(const Request& request) {
    const std::lock_guard lock(mutex_);
    const bool postOfLines = request.method == "POST" && request.path == "/api/v1/visits";
    // No fault applies when none is armed, when the count is used up, or when the request is not a
    // post of lines and the armed fault is not one that meets every request.
    if (armed_ == NetFault::None || times_ == 0 || (!postOfLines && !appliesToEveryRequest(armed_)))
        return NetFault::None;
    // A negative count such as kEvery is never decremented, so it never runs out.
    if (times_ > 0)
        --times_;
    ++injected_[armed_];
    return armed_;
}

bool FaultProxy::hold(std::chrono::milliseconds limit, bool untilHealed) {
    std::unique_lock lock(mutex_);
    // With untilHealed false, only stopping ends the wait early, so AnswerLate waits the whole
    // lateBy. With true, any arm that replaces Partition, heal included, ends it.
    changed_.wait_for(lock, limit,
                      [&] { return stopping_ || (untilHealed && armed_ != NetFault::Partition); });
    return !stopping_;
}

void FaultProxy::serve(int client) {
    Request request;
    QByteArray bytes;
    qsizetype headEnd = -1;
    while ((headEnd = bytes.indexOf("\r\n\r\n")) < 0 && bytes.size() < kHeadLimit)
        if (!readMore(client, wake_[0], bytes)) {
            close(client);
            return;
        }
    request.head = bytes.left(headEnd + 4);
    request.body = bytes.mid(headEnd + 4);
    const QList<QByteArray> first = request.head.left(request.head.indexOf('\r')).split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    qsizetype length = 0;
    // A missing Content-Length leaves length at 0, so the body is only what arrived along with the
    // head.
    for (const QByteArray& line : request.head.split('\n'))
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    while (request.body.size() < length)
        if (!readMore(client, wake_[0], request.body)) {
            close(client);
            return;
        }

    const NetFault fault = faultFor(request);
    if (fault == NetFault::HtmlPage) {
        sendAll(client, answer("200 OK", "text/html; charset=utf-8",
                               "<!doctype html><title>Acesso</title><form>Entre com sua senha "
                               "para usar a rede</form>"));
    } else if (fault == NetFault::FirstLineOnly) {
        QJsonObject body;
        // A GET gets the history's state for the journal named by the path's last segment, as
        // though the journal held nothing.
        if (request.method == "GET") {
            body = {{"journal",
                     QString::fromLatin1(request.path.mid(request.path.lastIndexOf('/') + 1))},
                    {"last_seq", 0},
                    {"last_hash", ""},
                    {"missing", QJsonArray()}};
        } else {
            // A post gets only its first line reported as stored, with that line's visit echoed
            // back.
            const QJsonObject line =
                QJsonDocument::fromJson(request.body.left(request.body.indexOf('\n'))).object();
            body = {{"stored", 1},
                    {"results", QJsonArray{QJsonObject{
                                    {"line", 1}, {"visit", line["visit"]}, {"result", "stored"}}}},
                    {"journals", QJsonArray()}};
        }
        sendAll(client, answer("200 OK", "application/json",
                               QJsonDocument(body).toJson(QJsonDocument::Compact)));
    } else if (fault == NetFault::Partition) {
        // The client gets no answer until the fault is healed, the proxy stops or kIoLimit passes,
        // and is then closed.
        hold(kIoLimit, true);
    } else {
        // forward closes the client on each of its paths, hence the early return.
        forward(client, request, fault);
        return;
    }
    close(client);
}

void FaultProxy::forward(int client, const Request& request, NetFault fault) {
    const int server = connectTo(serverPort_);
    if (server < 0) {
        // As a server that is down: the station's connection is refused, or here closed.
        close(client);
        return;
    }
    const QByteArray head = closingHead(request.head);
    if (fault == NetFault::CutRequest) {
        // The head still carries the full Content-Length, so the server sees a body that ends
        // before its declared size.
        sendAll(server, head + request.body.left(request.body.size() / 2));
        close(server);
        reset(client);
        return;
    }
    QByteArray reply;
    // Reading until the server closes works because closingHead asked it to close after answering.
    if (sendAll(server, head + request.body))
        while (readMore(server, wake_[0], reply)) {
        }
    close(server);
    // The station's connection ends with the answer, whatever the server said of it.
    if (const qsizetype end = reply.indexOf("\r\n\r\n");
        end >= 0 && !reply.left(end).toLower().contains("\nconnection:"))
        reply.insert(end + 2, "Connection: close\r\n");
    switch (fault) {
        case NetFault::LoseReply:
            close(client);
            return;
        case NetFault::ResetMidReply: {
            // For example, a head ending at 100 puts the body at 104, and a 204-byte reply sends
            // 104 + 50 = 154 bytes before the reset.
            const qsizetype body = reply.indexOf("\r\n\r\n") + 4;
            sendAll(client, QByteArrayView(reply).first(body + (reply.size() - body) / 2));
            reset(client);
            return;
        }
        case NetFault::AnswerLate:
            // If the proxy stops during the delay, the client is closed without the answer.
            if (!hold(lateBy_, false)) {
                close(client);
                return;
            }
            break;
        default:
            break;
    }
    sendAll(client, reply);
    close(client);
}

}  // namespace vek::testing
