/*
 * Runs the server's HTTP on libmicrohttpd and moves each request through stages kept in its
 * Exchange. begin reads the headers and finds the route; judge runs the route's admission on a
 * worker; receive gathers any body; answer runs the handler; queue hands the response to the
 * library. While a worker runs, the connection is suspended, and the worker resumes it. The worker
 * publishes the next stage with a release store, and the library thread reads it with an acquire
 * load. Streamed answers are made part by part on workers, and a watcher thread enforces the
 * Connection deadlines and drains connections answered before their body was read. The watcher
 * shares connections_ and lingering_ with the library threads under connectionsMutex_.
 */
#include "server/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vek::history {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection may hold of a request's line and headers; past it the request gets 431.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// The block size the library asks streamRead to fill on each call.
constexpr std::size_t kStreamBlock = 16 * 1024;
// A download's next part is made while less than this is left to send of the one before, so the
// worker's query overlaps the sending and a slow reader holds at most about one part.
constexpr std::size_t kStreamLowWater = 64 * 1024;
// How long, and how many at once, connections answered before their body was read are drained.
constexpr auto kLingerTime = std::chrono::seconds(10);
// Once this many connections are lingering, further ones are not kept and are left for the library
// to close.
constexpr std::size_t kMaxLingering = 256;
// Descriptors kept for those, the database connections, the log and the library's own.
constexpr rlim_t kReservedDescriptors = 64 + kMaxLingering;

// Returns an empty string for a null address or a family other than IPv4 or IPv6, because the
// buffer starts empty and inet_ntop is never called.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The listening socket, made here rather than by the library so that a port already taken is
// told as such, and never shared: no SO_REUSEPORT, so a second server on it is refused.
int listenOn(const std::string& host, int port, int backlog) {
    const std::string where = (host.find(':') == std::string::npos ? host : "[" + host + "]") +
                              ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always a decimal port, so AI_NUMERICSERV stops any lookup of service names.
    // Only the first address returned is tried.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw ServerError("não foi possível ouvir em " + where + ": endereço desconhecido");
    // Frees the address list on every exit from here on, including the throws below.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, freeaddrinfo);
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0)
        throw ServerError("não foi possível abrir um socket para " + where);
    // A restart finds its port free of the last run's closing connections.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
        // errno is saved before close, which may overwrite it, so EADDRINUSE can still be told
        // apart.
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw ServerError(where +
                              " já está em uso: outro programa (outro vekhistory serve?) ouve "
                              "nesse endereço; pare-o ou escolha outra porta com --listen");
        throw ServerError("não foi possível ouvir em " + where +
                          " (o endereço existe nesta máquina?)");
    }
    return fd;
}

// Reads back the bound port, so a configured port of 0 reports the port the kernel chose. Returns
// 0 if getsockname fails.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The connections the process's descriptors leave room for.
unsigned connectionLimit(unsigned wanted) {
    // Example: a soft limit of 1024 with 320 reserved (64 + 256) exceeds 640, so room is 704, and
    // a wanted 1000 becomes 704. A limit of 512 gives 256.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return wanted;
    const rlim_t room = files.rlim_cur > 2 * kReservedDescriptors
                            ? files.rlim_cur - kReservedDescriptors
                            : files.rlim_cur / 2;
    return unsigned(std::min<rlim_t>(wanted, room));
}

// The descriptor is removed from the epoll set before it is closed.
void closeWatched(int poll, int fd) {
    epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

// Yields an empty string for a file that cannot be opened, which the constructor counts as a
// failure to load.
std::string readWhole(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

}  // namespace

// One per socket, made when the library reports the connection and deleted when it closes.
// deadline is a raw clock count, so it can be atomic: the library threads set and clear it, while
// the watcher compares it and clears it to 0 when it expires.
struct HttpServer::Connection {
    int fd = -1;
    std::string address;
    Clock::time_point requestStart;
    std::atomic<Clock::rep> deadline{0};  // 0: none running

    void setDeadline(Clock::time_point when) { deadline = when.time_since_epoch().count(); }
    // The next request may begin: its headers, and all of it, have their time from now.
    void expectRequest(const HttpSettings& settings) {
        // Example: with headerTime 10s and requestTime 30s the first deadline is now+10s. begin
        // later moves it to requestStart+30s when a body follows.
        requestStart = Clock::now();
        setDeadline(requestStart + std::min(settings.headerTime, settings.requestTime));
    }
};

// Shared by the library's reader (through the pair given to the response) and by the worker making
// parts. held grows by each part, and taken marks how much of it has been sent. All fields after
// mutex are read and written under it.
struct HttpServer::Stream {
    StreamPart part;
    MHD_Connection* connection = nullptr;
    std::mutex mutex;
    std::string held;
    std::size_t taken = 0;
    bool more = true;
    bool broken = false;
    bool making = false;   // a worker is making the next part
    bool waiting = false;  // the connection is suspended until it is made
};

// One per request, made on the library's first call for it and deleted in completed. Workers use
// it only while the connection is suspended.
struct HttpServer::Exchange {
    MHD_Connection* mhd = nullptr;
    Connection* connection = nullptr;
    Request request;
    Response response;
    const Router::Route* route = nullptr;
    Handler handler;
    std::shared_ptr<Stream> stream;
    bool expectsBody = false;
    bool bodyRead = false;
    bool queued = false;
    // Written by a worker while the connection is suspended, read once it is resumed.
    std::atomic<Stage> stage{Stage::Judging};
};

struct HttpServer::Callbacks {
    // The library calls this first with a null context, and again as the request advances. After
    // the first call the stored stage decides what to do. Returning MHD_NO makes the library close
    // the connection.
    static MHD_Result request(void* server, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* upload, std::size_t* uploadSize,
                              void** context) {
        auto& self = *static_cast<HttpServer*>(server);
        auto* exchange = static_cast<Exchange*>(*context);
        if (!exchange) {
            exchange = new Exchange;
            *context = exchange;
            return self.begin(c, *exchange, url, method) ? MHD_YES : MHD_NO;
        }
        // Pairs with the release stores in settle and work, so the worker's writes to the exchange
        // are visible here.
        switch (exchange->stage.load(std::memory_order_acquire)) {
            case Stage::Answered:
                return self.queue(c, *exchange) ? MHD_YES : MHD_NO;
            // With no body to come, judge runs both the admission and the handler in one job.
            case Stage::Received:  // the whole of a request without a body
                self.work(c, *exchange, &HttpServer::judge);
                return MHD_YES;
            case Stage::Admitted:  // its body comes next
                // This is the first call after admission. Returning here lets the library go on to
                // read the body.
                exchange->stage = Stage::Receiving;
                return MHD_YES;
            case Stage::Receiving:
                // Body data arrives in pieces. A call with no data left means the body is
                // complete.
                if (*uploadSize > 0)
                    return self.receive(*exchange, upload, uploadSize) ? MHD_YES : MHD_NO;
                // The handler's own running time is not bound by the request deadline.
                exchange->connection->deadline = 0;
                exchange->bodyRead = true;
                self.work(c, *exchange, &HttpServer::answer);
                return MHD_YES;
            default:  // suspended: not called meanwhile
                return MHD_YES;
        }
    }

    // Called once per request, whether it finished or was cut. The log line is written only if an
    // answer was actually queued.
    static void completed(void* server, MHD_Connection*, void** context,
                          MHD_RequestTerminationCode termination) {
        const auto* exchange = static_cast<Exchange*>(*context);
        *context = nullptr;
        if (!exchange)
            return;
        auto& self = *static_cast<HttpServer*>(server);
        const Request& req = exchange->request;
        // Method, path and status only: never a token or a line.
        if (exchange->queued)
            self.log_.line(req.remoteAddress + ' ' + req.method + ' ' + req.path + ' ' +
                           std::to_string(exchange->response.status));
        // An answer went out before the body was read, so the rest of the body is drained rather
        // than reset at close. Example: Content-Length 5000 gives a budget of 5000, while a
        // chunked body gives maxBodyBytes.
        if (exchange->queued && exchange->expectsBody && !exchange->bodyRead &&
            termination == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
            const unsigned long long declared =
                std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
            self.linger(exchange->connection->fd,
                        declared > 0 ? std::size_t(declared) : self.settings_.maxBodyBytes);
        }
        // On a kept-alive connection the next request's header clock starts here.
        exchange->connection->expectRequest(self.settings_);
        delete exchange;
    }

    static void connection(void* server, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode event) {
        auto& self = *static_cast<HttpServer*>(server);
        // Any event other than STARTED is the connection closing.
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* connection = new Connection;
            connection->fd =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
            connection->address = addressText(
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)->client_addr);
            connection->expectRequest(self.settings_);
            *socketContext = connection;
            const std::lock_guard lock(self.connectionsMutex_);
            self.connections_.insert(connection);
            return;
        }
        auto* connection = static_cast<Connection*>(*socketContext);
        {
            // The watcher never shuts a descriptor that the library has closed and may reuse.
            const std::lock_guard lock(self.connectionsMutex_);
            // Removed under the lock the watcher holds, so it never shuts an fd after this point.
            self.connections_.erase(connection);
        }
        delete connection;
    }

    // A map emplace keeps the first value, so a repeated header name (compared without case) keeps
    // its first occurrence.
    static MHD_Result header(void* request, MHD_ValueKind, const char* name, const char* value) {
        static_cast<Request*>(request)->headers.emplace(name, value ? value : "");
        return MHD_YES;
    }

    // The multimap keeps every repeat. A name without a value ("?a") is stored with an empty
    // value, which hasParam still finds.
    static MHD_Result param(void* request, MHD_ValueKind, const char* name, std::size_t nameSize,
                            const char* value, std::size_t valueSize) {
        static_cast<Request*>(request)->params.emplace(
            std::string(name, nameSize), value ? std::string(value, valueSize) : std::string());
        return MHD_YES;
    }

    // The offset argument is ignored because the Stream keeps its own place.
    static ssize_t streamRead(void* stream, std::uint64_t, char* out, std::size_t max) {
        auto& held = *static_cast<std::pair<HttpServer*, std::shared_ptr<Stream>>*>(stream);
        return held.first->readPart(held.second, out, max);
    }

    // Drops the response's reference to the Stream. makePart takes a use count of 1 as a sign that
    // the download is gone.
    static void streamFree(void* stream) {
        delete static_cast<std::pair<HttpServer*, std::shared_ptr<Stream>>*>(stream);
    }

    static void bodyFree(void* body) { delete static_cast<std::string*>(body); }
};

HttpServer::HttpServer(const HttpSettings& settings, Router router)
    : settings_(settings), router_(std::move(router)) {
    // Example: giving only --tls-cert is refused.
    if (settings.tlsCert.empty() != settings.tlsKey.empty())
        throw ServerError("--tls-cert e --tls-key vão juntos");
    const bool tls = !settings.tlsCert.empty();
    const std::string tlsFailure = "não foi possível carregar o certificado " + settings.tlsCert +
                                   " e a chave " + settings.tlsKey;
    if (tls) {
        // Kept as members because the options below pass pointers into them.
        certificate_ = readWhole(settings.tlsCert);
        key_ = readWhole(settings.tlsKey);
        if (certificate_.empty() || key_.empty())
            throw ServerError(tlsFailure);
    }
    // Binding comes first, so a taken port fails before any thread exists.
    const int listening = listenOn(settings.host, settings.port, settings.listenBacklog);
    port_ = localPort(listening);
    workers_ = std::make_unique<Workers>(settings.workerThreads, settings.workerEnd);
    // All that the library's threads reach is made before they start.
    lingerPoll_ = epoll_create1(EPOLL_CLOEXEC);
    // The eventfd lets stop wake the watcher's epoll_wait at once instead of after its interval.
    watcherWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = watcherWake_;
    epoll_ctl(lingerPoll_, EPOLL_CTL_ADD, watcherWake_, &wake);

    // Option values are intptr_t, so the callback function pointers are passed through that type.
    const auto pointer = [](auto function) { return reinterpret_cast<intptr_t>(function); };
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, listening, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, settings.pollingThreads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, connectionLimit(settings.maxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.maxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(kConnectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(settings.stallTime.count()), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, pointer(&Callbacks::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, pointer(&Callbacks::connection), this},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // Suspend and resume are needed for both worker jobs and streamed answers.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | (tls ? MHD_USE_TLS : 0), 0,
        nullptr, nullptr, &Callbacks::request, this, MHD_OPTION_ARRAY, options.data(),
        MHD_OPTION_END);
    // The watcher has not started yet, so only the descriptors and workers need undoing.
    if (!daemon_) {
        ::close(listening);
        ::close(watcherWake_);
        ::close(lingerPoll_);
        workers_->stop();
        throw ServerError(tls ? tlsFailure : "não foi possível iniciar o servidor HTTP");
    }
    // Started last, once everything it reads exists.
    watcher_ = std::thread([this] { watch(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    // A null daemon_ makes a second call, such as the destructor's after an explicit stop, do
    // nothing.
    if (!daemon_)
        return;
    // New connections stop here. The library returns the listening socket for us to close.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET)
        ::close(listening);
    // Every suspended connection waits on a job; once the jobs have run, none is suspended, and
    // the library may close them all.
    workers_->stop();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    {
        const std::lock_guard lock(connectionsMutex_);
        // Set under the watcher's lock so that the watcher sees it as soon as the write below
        // wakes it.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(watcherWake_, &one, sizeof one);
    watcher_.join();
    ::close(watcherWake_);
    ::close(lingerPoll_);
}

// Builds the Request from the library's view of the connection, then either refuses it, marks it
// complete, or hands it to judge before its body. Returning false closes the connection.
bool HttpServer::begin(MHD_Connection* c, Exchange& exchange, const char* url, const char* method) {
    exchange.mhd = c;
    exchange.connection = static_cast<Connection*>(
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    Request& req = exchange.request;
    req.method = method;
    req.path = url;
    req.remoteAddress = exchange.connection->address;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &Callbacks::header, &req);
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &Callbacks::param, &req);
    const std::string length = req.header("Content-Length");
    // Example: a Content-Length of "abc" parses as 0, so only a chunked Transfer-Encoding would
    // still expect a body.
    const unsigned long long declared =
        length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
    exchange.expectsBody =
        declared > 0 || strcasestr(req.header("Transfer-Encoding").c_str(), "chunked");
    try {
        exchange.route = &router_.find(req);
        judgeHeaders(exchange, declared);
    } catch (const Refusal& refusal) {
        // Covers both a missing route and the header checks of judgeHeaders.
        router_.refuse(exchange.request, exchange.response, refusal);
        exchange.stage = Stage::Answered;
        // Before a body the answer goes at once and the body is never read (the connection then
        // closes); with none to come it goes at the request's end, keeping the connection.
        return !exchange.expectsBody || queue(c, exchange);
    }
    if (!exchange.expectsBody) {
        exchange.connection->deadline = 0;
        exchange.stage = Stage::Received;
        return true;
    }
    // declared has passed judgeHeaders, so this reservation is at most maxBodyBytes.
    exchange.request.body.reserve(std::size_t(declared));
    // The whole request, body included, must finish within requestTime of its start.
    exchange.connection->setDeadline(exchange.connection->requestStart + settings_.requestTime);
    // Admission runs before any of the body is read, so it can refuse without receiving it.
    work(c, exchange, &HttpServer::judge);
    return true;
}

// What the headers alone tell against a body: too large, compressed or of the wrong type.
void HttpServer::judgeHeaders(const Exchange& exchange, unsigned long long declared) const {
    // Each check throws a Refusal, which begin turns into the answer.
    const Request& req = exchange.request;
    const std::string encoding = req.header("Content-Encoding");
    if (!encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0)
        throw Refusal{415, "unsupported_encoding",
                      "envie o corpo sem compressão (Content-Encoding: identity)"};
    if (declared > settings_.maxBodyBytes)
        throw Refusal{413, "body_too_large",
                      QString("o pedido passa de %1 bytes").arg(settings_.maxBodyBytes)};
    const std::string& bodyType = exchange.route->bodyType;
    // This is a prefix match: a bodyType of "application/json" accepts "application/json;
    // charset=utf-8".
    if (!bodyType.empty() && req.header("Content-Type").rfind(bodyType, 0) != 0)
        throw Refusal{415, "unsupported_media_type",
                      QString("envie o corpo como %1").arg(QString::fromStdString(bodyType))};
}

bool HttpServer::receive(Exchange& exchange, const char* upload, std::size_t* uploadSize) {
    std::string& body = exchange.request.body;
    // Checked against everything received so far. Example: with a maximum of 1000, 900 already
    // held and a 200-byte piece gives 1100, so the connection is closed.
    if (body.size() + *uploadSize > settings_.maxBodyBytes) {
        // Chunks past the bound: nothing can be answered in the middle of a body, so the
        // connection is closed.
        log_.line(exchange.request.remoteAddress + ' ' + exchange.request.method + ' ' +
                  exchange.request.path + " corpo em partes passou de " +
                  std::to_string(settings_.maxBodyBytes) + " bytes; conexão fechada");
        return false;
    }
    body.append(upload, *uploadSize);
    *uploadSize = 0;
    return true;
}

// The connection is suspended before posting, so the library makes no callback for it while the
// job reads and writes the exchange. The job resumes it when done.
void HttpServer::work(MHD_Connection* c, Exchange& exchange, void (HttpServer::*job)(Exchange&)) {
    MHD_suspend_connection(c);
    const bool posted = workers_->post([this, c, &exchange, job] {
        (this->*job)(exchange);
        MHD_resume_connection(c);
    });
    // If the post fails, the server is stopping: a 503 is answered on this thread, with no worker.
    if (posted)
        return;
    exchange.response = Response();
    router_.refuse(exchange.request, exchange.response,
                   {503, "server_stopping", "o servidor está parando; tente de novo em instantes"});
    exchange.stage.store(Stage::Answered, std::memory_order_release);
    MHD_resume_connection(c);
}

void HttpServer::judge(Exchange& exchange) {
    settle(exchange, [&] {
        // A null handler means admission refused, having set its answer in the response.
        exchange.handler = exchange.route->admission(exchange.request, exchange.response);
        if (exchange.handler && !exchange.expectsBody)
            exchange.handler(exchange.request, exchange.response);
        // Admitted only when a handler exists and a body is still to be read. Every other outcome
        // is a finished answer.
        return exchange.handler && exchange.expectsBody ? Stage::Admitted : Stage::Answered;
    });
}

void HttpServer::answer(Exchange& exchange) {
    settle(exchange, [&] {
        exchange.handler(exchange.request, exchange.response);
        return Stage::Answered;
    });
}

// Runs one stage and turns its exceptions into answers. The response is reset first, so nothing a
// failed handler set survives. A Refusal uses the route's sender, and any other std::exception is
// logged and answered with 500.
void HttpServer::settle(Exchange& exchange, const std::function<Stage()>& step) {
    Stage next = Stage::Answered;
    try {
        next = step();
    } catch (const Refusal& refusal) {
        exchange.response = Response();
        router_.refuse(exchange.request, exchange.response, refusal);
    } catch (const std::exception& error) {
        log_.line(std::string("vekhistory: ") + error.what());
        exchange.response = Response();
        router_.refuse(exchange.request, exchange.response,
                       {500, "internal_error", "erro interno do servidor"});
    }
    // A streamed answer takes its part maker out of the response into a Stream, which queue then
    // detects.
    if (next == Stage::Answered && exchange.response.stream) {
        exchange.stream = std::make_shared<Stream>();
        exchange.stream->part = std::move(exchange.response.stream);
        exchange.stream->connection = exchange.mhd;
    }
    // The release store publishes everything written above before the library thread reads the
    // stage.
    exchange.stage.store(next, std::memory_order_release);
}

// Ownership of the body string, or of the stream pair, passes to the library's response through
// its free callback. If the response cannot be made, it is freed here and false closes the
// connection.
bool HttpServer::queue(MHD_Connection* c, Exchange& exchange) {
    Response& res = exchange.response;
    MHD_Response* response = nullptr;
    if (exchange.stream) {
        auto* held = new std::pair<HttpServer*, std::shared_ptr<Stream>>(this, exchange.stream);
        response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlock, &Callbacks::streamRead, held, &Callbacks::streamFree);
        if (!response)
            delete held;
    } else {
        auto* body = new std::string(std::move(res.body));
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), &Callbacks::bodyFree, body);
        if (!response)
            delete body;
    }
    if (!response)
        return false;
    exchange.connection->deadline = 0;  // the answer may take its time to go
    for (const auto& [name, value] : res.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (!res.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
    const MHD_Result queued = MHD_queue_response(c, unsigned(res.status), response);
    // Drops this function's reference. The queued connection keeps its own.
    MHD_destroy_response(response);
    exchange.queued = queued == MHD_YES;
    return exchange.queued;
}

// Called on a library thread for each block of a streamed answer. It copies what is held, reports
// an error or the end once nothing is held, or suspends until a part arrives.
ssize_t HttpServer::readPart(const std::shared_ptr<Stream>& stream, char* out, std::size_t max) {
    std::unique_lock lock(stream->mutex);
    const std::size_t held = stream->held.size() - stream->taken;
    const std::size_t size = std::min(held, max);
    if (size > 0) {
        std::memcpy(out, stream->held.data() + stream->taken, size);
        stream->taken += size;
    } else if (stream->broken) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    } else if (!stream->more) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    } else {
        // Nothing to send yet: the connection waits for the part, holding no thread. It is
        // suspended under the stream's lock, so the worker that finds it waiting resumes it only
        // after.
        stream->waiting = true;
        // Returning 0 after suspending sends nothing, and the library calls again once the
        // connection is resumed.
        MHD_suspend_connection(stream->connection);
    }
    // The next part is made while what is left of the one before goes out.
    if (held - size < kStreamLowWater && stream->more && !stream->making && !stream->broken) {
        stream->making = true;
        // Unlocked before posting, because the worker's makePart takes this same lock.
        lock.unlock();
        if (!workers_->post([this, stream] { makePart(stream); }, Workers::Kind::DownloadPart)) {
            lock.lock();
            stream->making = false;
            // A refused post breaks the stream. A waiting connection is resumed so that its next
            // read ends with an error.
            stream->broken = true;
            if (std::exchange(stream->waiting, false)) {
                lock.unlock();
                MHD_resume_connection(stream->connection);
            }
        }
    }
    return ssize_t(size);
}

void HttpServer::makePart(const std::shared_ptr<Stream>& stream) {
    std::string part;
    bool more = false, broken = false;
    // Not made for a download whose connection has gone (this job holds its stream alone), nor
    // while the server stops: the download is cut.
    if (stream.use_count() == 1 || workers_->stopping()) {
        broken = true;
    } else {
        try {
            more = stream->part(part);
        } catch (const std::exception& error) {
            log_.line(std::string("vekhistory: transferência interrompida: ") + error.what());
            broken = true;
        }
    }
    bool resume = false;
    {
        const std::lock_guard lock(stream->mutex);
        // Sent bytes are dropped before the new part is appended, so held never keeps what is
        // already sent.
        stream->held.erase(0, stream->taken);
        stream->taken = 0;
        stream->held += part;
        stream->more = more;
        // broken is sticky: once set, later parts cannot clear it.
        stream->broken = stream->broken || broken;
        stream->making = false;
        // Resuming happens outside the lock, and only if the reader suspended.
        std::swap(resume, stream->waiting);
    }
    if (resume)
        MHD_resume_connection(stream->connection);
}

// Keeps at most kMaxLingering sockets. Past that, or while stopping, the library closes the
// connection as usual.
void HttpServer::linger(int socket, std::size_t budget) {
    const std::lock_guard lock(connectionsMutex_);
    if (stopping_ || lingering_.size() >= kMaxLingering)
        return;
    // A descriptor of our own keeps the socket open once the library has closed its one.
    const int fd = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (fd < 0 || epoll_ctl(lingerPoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // budget is how many more bytes of the unread body are accepted before closing.
    lingering_[fd] = {Clock::now() + kLingerTime, budget};
}

void HttpServer::drain(int fd) {
    const auto found = lingering_.find(fd);
    if (found == lingering_.end())
        return;
    // Reads without blocking until the socket is empty, at its end, or over budget. Example: with
    // a budget of 5000, reading 3000 leaves 2000; a following read of 2500 exceeds it and the
    // socket is closed.
    std::array<char, 64 * 1024> sink;
    for (;;) {
        const ssize_t got = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (got > 0 && std::size_t(got) < found->second.budget) {
            found->second.budget -= std::size_t(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        break;  // the client is done, gone, or sends more than it said
    }
    closeWatched(lingerPoll_, fd);
    lingering_.erase(found);
}

// Wakes on drainable sockets, on the stop signal, or on each interval. Example: headerTime 10s and
// requestTime 30s give a quarter of 2.5s, so the interval is 250ms; a header time of 400ms gives
// 100ms.
void HttpServer::watch() {
    const auto interval = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(250), std::min(settings_.headerTime, settings_.requestTime) / 4);
    std::array<epoll_event, 64> events{};
    for (;;) {
        const int ready =
            epoll_wait(lingerPoll_, events.data(), int(events.size()), int(interval.count()));
        const std::lock_guard lock(connectionsMutex_);
        if (stopping_)
            break;
        for (int i = 0; i < ready; ++i)
            if (events[std::size_t(i)].data.fd != watcherWake_)
                drain(events[std::size_t(i)].data.fd);
        const Clock::time_point now = Clock::now();
        for (Connection* connection : connections_) {
            // The compare-exchange only fires if the deadline is still the expired value read
            // here. A deadline the library thread reset meanwhile is left alone.
            Clock::rep deadline = connection->deadline;
            // The library then reads the end of the connection and closes it.
            if (deadline != 0 && deadline < now.time_since_epoch().count() &&
                connection->deadline.compare_exchange_strong(deadline, 0))
                ::shutdown(connection->fd, SHUT_RDWR);
        }
        // Lingering sockets past kLingerTime are closed even if the client is still sending.
        for (auto held = lingering_.begin(); held != lingering_.end();)
            if (held->second.until < now) {
                closeWatched(lingerPoll_, held->first);
                held = lingering_.erase(held);
            } else {
                ++held;
            }
    }
    // Once stopping, any sockets still lingering are closed.
    for (const auto& [fd, held] : lingering_)
        closeWatched(lingerPoll_, fd);
    lingering_.clear();
}

HttpServer::Workers::Workers(int threads, std::function<void()> atEnd)
    : partsAtOnce_(std::max(1, threads - 2)) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, atEnd] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] {
                    return stopping_ || !requests_.empty() ||
                           (!parts_.empty() && partsRunning_ < partsAtOnce_);
                });
                // Request jobs are always taken before parts.
                const bool part = requests_.empty();
                auto& queue = part ? parts_ : requests_;
                // Empty only when stopping with nothing queued, so every queued job runs before a
                // thread exits.
                if (queue.empty())
                    break;
                const std::function<void()> job = std::move(queue.front());
                queue.pop_front();
                // The bool adds 1 only for a part.
                partsRunning_ += part;
                lock.unlock();
                job();
                lock.lock();
                partsRunning_ -= part;
                // A finished part frees a slot under the cap, so a thread waiting on a queued part
                // may proceed.
                if (part)
                    changed_.notify_one();
            }
            lock.unlock();
            // Runs on each worker thread as it exits.
            if (atEnd)
                atEnd();
        });
}

bool HttpServer::Workers::post(std::function<void()> job, Kind kind) {
    {
        const std::lock_guard lock(mutex_);
        // Once stopping, the job is dropped and the caller must answer on its own.
        if (stopping_)
            return false;
        (kind == Kind::Request ? requests_ : parts_).push_back(std::move(job));
    }
    changed_.notify_one();
    return true;
}

bool HttpServer::Workers::stopping() {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void HttpServer::Workers::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Jobs already queued still run, and each one resumes its suspended connection before the
    // threads are joined.
    for (std::thread& thread : threads_)
        if (thread.joinable())
            thread.join();
}

}  // namespace vek::history
