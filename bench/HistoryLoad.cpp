/*
 * Runs three loads against a server already listening on loopback and prints what each one
 * measures. The first is kept-alive throughput, set beside a bare libmicrohttpd daemon started in
 * this process. The second times one-a-second /healthz probes and a vekctl sync while groups of
 * slow clients are held open. The third has many stations post batches at once, then reads the
 * stations list back to count the lines and check the chains. The functions share nothing but the
 * constants and the helpers below, and percentile turns each set of timings into the figures
 * printed.
 */
#include "bench/HistoryLoad.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/history/LoopbackClients.h"
#include "tests/history/TestJournal.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sizes both the connection vector and the epoll event buffer, so one epoll_wait can report every
// connection at once.
constexpr int kKeptAlive = 64;
// Nominal window for each rate; the rate is divided by the time actually measured, which can run
// past this by up to one 100 ms wait plus handling.
constexpr auto kRateTime = 5s;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest rank by floor(size × share), clamped to the last index, on a sorted copy so the caller's
// order is kept. With 10 values, 0.5 gives index 5 (the sixth smallest), 0.95 gives index 9, and 1
// gives 10, clamped to 9, the maximum. An empty set gives 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * share))];
}

// The reference: libmicrohttpd with nothing of ours, epoll and as many polling threads as the
// server, answering a fixed body when the request is whole (as ours does, keeping the connection).
class BareServer {
  public:
    // Port 0 is asked for and the bound port is read back by port(); if the start fails, daemon_
    // stays null and port() reports 0.
    BareServer() {
        daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &answer,
                                   nullptr, MHD_OPTION_THREAD_POOL_SIZE, 2u,
                                   MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_END);
    }
    ~BareServer() {
        if (daemon_)
            MHD_stop_daemon(daemon_);
    }
    int port() const {
        return daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port : 0;
    }

  private:
    static MHD_Result answer(void*, MHD_Connection* c, const char*, const char*, const char*,
                             const char*, std::size_t*, void** context) {
        // Called first when a request's headers are in, with *context null. Setting it to any
        // non-null address (one static serves every connection) and returning without a response
        // makes the next call for that request queue the answer.
        static int started;
        if (!*context) {
            *context = &started;
            return MHD_YES;
        }
        static const char body[] = R"({"status":"ok"})";
        // The body is static, so persistent memory lets the response point at it without it being
        // freed.
        MHD_Response* response = MHD_create_response_from_buffer(
            sizeof body - 1, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
        const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, response);
        // Drops this function's reference only; the queued response stays alive until it has been
        // sent.
        MHD_destroy_response(response);
        return queued;
    }

    MHD_Daemon* daemon_ = nullptr;
};

// Answers per second over kept-alive connections, each asking again as soon as its answer is in.
double keptAliveRate(int port, const std::function<std::string()>& path) {
    // received gathers bytes until one whole answer is in; each connection has at most one request
    // outstanding, so at most one answer is ever pending on it.
    struct Connection {
        int fd = -1;
        std::string received;
    };
    std::vector<Connection> connections(kKeptAlive);
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    // Builds a fresh request on every call so that path() can give a different path each time; the
    // result of send is not checked by callers.
    const auto ask = [&path](Connection& connection) {
        const std::string request = "GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               ssize_t(request.size());
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        // All first requests go out before start is taken, so every connection is already in
        // flight when the clock starts, and those answers are counted.
        connections[i].fd = connectFrom(loopbackAddress(50000 + int(i)), port);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poll, EPOLL_CTL_ADD, connections[i].fd, &event);
        ask(connections[i]);
    }
    long answered = 0;
    const Clock::time_point start = Clock::now();
    std::vector<epoll_event> ready(kKeptAlive);
    while (Clock::now() - start < kRateTime) {
        // The 100 ms timeout lets the loop see the end of the window even when no answer arrives.
        const int count = epoll_wait(poll, ready.data(), int(ready.size()), 100);
        for (int i = 0; i < count; ++i) {
            Connection& connection = connections[ready[std::size_t(i)].data.u64];
            char buffer[65536];
            const ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
            // A closed connection is dropped from epoll so it is not reported again, and the run
            // goes on with fewer connections; its fd is still closed at the end.
            if (got <= 0) {
                std::fprintf(stderr, "  a kept-alive connection was closed\n");
                epoll_ctl(poll, EPOLL_CTL_DEL, connection.fd, nullptr);
                continue;
            }
            connection.received.append(buffer, std::size_t(got));
            // answerLength gives npos until the answer's length is known; nothing is counted until
            // all of its bytes are in, and the next request goes out only after the answer is
            // erased.
            const std::size_t whole = answerLength(connection.received);
            if (whole == std::string::npos || connection.received.size() < whole)
                continue;
            ++answered;
            connection.received.erase(0, whole);
            ask(connection);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const Connection& connection : connections)
        close(connection.fd);
    close(poll);
    return double(answered) / seconds;
}

// The empty string covers a value outside the three cases.
const char* kindWords(SlowKind kind) {
    switch (kind) {
        case SlowKind::Headers:
            return "sending headers a byte every 10 s";
        case SlowKind::Body:
            return "sending a POST body a byte every 10 s";
        case SlowKind::Reader:
            return "reading the CSV 32 bytes every 3 s";
    }
    return "";
}

// A station's journal of two lines, synced by the real vekctl from a thread of its own; started
// now, timed to its end.
class TimedSync {
  public:
    // The two-line journal is written before the thread starts, and vekctl runs on that thread so
    // the caller can load the server meanwhile. The lambda captures this, so result() must be
    // called before destruction: a joinable std::thread that is destroyed calls std::terminate.
    TimedSync(int port, const QString& journal) {
        TestJournal lines("estacao-bench");
        QFile file(journal);
        file.open(QIODevice::WriteOnly);
        file.write(lines.next("00EE0001") + lines.next("00EE0002"));
        file.close();
        thread_ = std::thread([this, port, journal] {
            QElapsedTimer timer;
            timer.start();
            QProcess sync;
            sync.start(VEK_BENCH_VEKCTL,
                       {"sync", journal, "--to", QString("http://127.0.0.1:%1").arg(port)});
            // The elapsed time includes starting the vekctl process; after 120 s the result reads
            // "did not end".
            result_ = sync.waitForFinished(120000)
                          ? QString("%1 s (exit %2)")
                                .arg(double(timer.elapsed()) / 1000, 0, 'f', 2)
                                .arg(sync.exitCode())
                          : QString("did not end");
        });
    }
    // Blocks until the sync ends; it can be called once only, since a second join throws.
    QString result() {
        thread_.join();
        return result_;
    }

  private:
    std::thread thread_;
    QString result_;
};

}  // namespace

void keptAliveRates(int port, const std::function<std::string()>& boxPath) {
    // The reference is measured first and the bare server keeps running until the function
    // returns.
    const BareServer bare;
    const double reference = keptAliveRate(bare.port(), [] { return std::string("/healthz"); });
    std::printf("kept-alive, %d connections: bare libmicrohttpd answer %.0f requests/s\n",
                kKeptAlive, reference);
    for (const auto& [what, path] : {std::pair<const char*, std::function<std::string()>>{
                                         "/healthz", [] { return std::string("/healthz"); }},
                                     {"a box's timeline", boxPath}}) {
        const double rate = keptAliveRate(port, path);
        std::printf("kept-alive, %d connections: %-16s %.0f requests/s (%.2f of the bare answer)\n",
                    kKeptAlive, what, rate, rate / reference);
    }
}

void slowClientProbes(int port, const ResidentMemory& resident, int count,
                      std::chrono::seconds each, const QString& folder) {
    // Memory is read before any slow client connects; it is both the "before" figure and the
    // starting peak for each kind.
    const long idle = resident();
    // A baseline sync with nothing else going on; the temporary's result() waits for it to end.
    std::printf("a station's sync of two lines with no slow clients: %s\n",
                TimedSync(port, folder + "/sync-alone.jsonl").result().toUtf8().constData());
    // Advanced by count after each kind, so each group of SlowClients gets its own starting value
    // and each sync journal a distinct name (count, 2·count, 3·count).
    int firstAddress = 0;
    for (const auto& [kind, pace] :
         {std::pair{SlowKind::Headers, 10s}, {SlowKind::Body, 10s}, {SlowKind::Reader, 3s}}) {
        // Flushed so the lines already printed show while this kind runs.
        std::fflush(stdout);
        const SlowClients clients(port, kind, count, pace, firstAddress);
        firstAddress += count;
        TimedSync sync(port, folder + QString("/sync-%1.jsonl").arg(firstAddress));
        std::vector<double> answeredMs;
        int probes = 0;
        long peak = idle;
        const Clock::time_point end = Clock::now() + each;
        // Probes keep to a fixed one-second grid from the start, not one second after each one
        // ends; sleep_until returns at once when a probe ran late. With each = 30 s, 30 probes are
        // made.
        for (Clock::time_point next = Clock::now(); next < end; next += 1s, ++probes) {
            std::this_thread::sleep_until(next);
            const Clock::time_point start = Clock::now();
            // Any answer other than 200, a timeout included, counts as unanswered and adds no
            // time.
            const RawAnswer health = exchange(
                "127.0.0.1", port,
                "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3s);
            if (health.status == 200)
                answeredMs.push_back(millisecondsSince(start));
            peak = std::max(peak, resident());
        }
        // max(1, probes) keeps the share defined when the window allowed no probe; the clients are
        // released only after this line, when the loop body ends.
        std::printf(
            "%d slow clients %s: %zu of %d one-a-second /healthz answered within 3 s (%.0f %%), "
            "median %.1f ms, worst %.1f ms; a station's sync of two lines %s; %d cut off and "
            "connected again, %d connected at the end; server memory %ld MiB before, peak %ld "
            "MiB\n",
            count, kindWords(kind), answeredMs.size(), probes,
            100.0 * double(answeredMs.size()) / std::max(1, probes), percentile(answeredMs, 0.5),
            percentile(answeredMs, 1), sync.result().toUtf8().constData(), clients.reopened(),
            clients.connected(), idle / 1024, peak / 1024);
    }
}

void stationsAfterOutage(int port, int stations, int lines) {
    // Every request is built before any thread starts, so the timings leave out building the
    // bodies.
    std::vector<std::string> requests;
    for (int s = 0; s < stations; ++s) {
        TestJournal journal(QString("apos-%1").arg(s));
        QByteArray body;
        for (int l = 0; l < lines; ++l)
            body += journal.next(
                QString("00AF%1%2").arg(s, 4, 10, QChar('0')).arg(l, 3, 10, QChar('0')));
        requests.push_back(
            "POST /api/v1/visits HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-ndjson\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body.toStdString());
    }
    // Each thread writes only its own element, so the vector needs no lock; the shared counters
    // are atomic.
    std::vector<double> batchMs(std::size_t(stations), 0);
    std::atomic<int> stored{0}, duplicates{0}, attempts{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            // Each thread spins until go is set, so all of them post together once every thread
            // exists.
            while (!go)
                std::this_thread::yield();
            const Clock::time_point start = Clock::now();
            for (;;) {
                ++attempts;
                // Every station posts from its own loopback address and retries after any answer
                // but 200, timeouts included, so attempts counts retries as well.
                const RawAnswer answer =
                    exchange(loopbackAddress(30000 + s), port, requests[std::size_t(s)], 60s);
                if (answer.status == 200) {
                    const QJsonObject counts =
                        QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
                    stored += counts.value("stored").toInt();
                    duplicates += counts.value("duplicate").toInt();
                    break;
                }
                std::this_thread::sleep_for(200ms);  // as a station waits before trying again
            }
            batchMs[std::size_t(s)] = millisecondsSince(start);
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    // Read after every thread has been joined; only stations named with the "apos-" prefix count,
    // their journals' lines are summed, and a single journal not intact marks the whole run
    // broken.
    long held = 0;
    bool intact = true;
    const RawAnswer list = exchange(
        "127.0.0.1", port,
        "GET /api/v1/stations HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 120s);
    for (const QJsonValue station :
         QJsonDocument::fromJson(QByteArray::fromStdString(list.body))["stations"].toArray()) {
        if (!station["station"].toString().startsWith("apos-"))
            continue;
        for (const QJsonValue journal : station["journals"].toArray()) {
            held += journal["lines"].toInteger();
            intact = intact && journal["intact"].toBool();
        }
    }
    std::printf(
        "%d stations posting %d lines each at once after an outage: the history holds %ld of "
        "%d lines, chains %s (answers: %d stored, %d duplicate, in %d requests); per batch median "
        "%.0f ms, p95 %.0f ms, slowest %.0f ms\n",
        stations, lines, held, stations * lines, intact ? "intact" : "BROKEN", stored.load(),
        duplicates.load(), attempts.load(), percentile(batchMs, 0.5), percentile(batchMs, 0.95),
        percentile(batchMs, 1));
}
