/*
 * Drives the history server end to end, over HTTP through httplib and over raw sockets. Most tests
 * serve through ServedHistory. ServedHere instead runs HistoryServer in this process on a thread
 * of its own, so a test can set timing bounds such as headerTime and stallTime directly. The tests
 * cover per-line answers to posted NDJSON, token roles with rotation and revocation, TLS, bounds
 * on size, headers and content type, slow and stalled clients, CSV filtering and quoting, the HTML
 * pages, import and verification, and two servers sharing one PostgreSQL database.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <array>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "LoopbackClients.h"
#include "TempPostgres.h"
#include "TestJournal.h"
#include "Vekhistory.h"
#include "server/HistoryServer.h"

namespace {

// One line's expected answer: a label, the line's bytes, and the result and reason its entry in
// "results" must carry. An empty reason means the entry's reason must be empty.
struct Answer {
    const char* meaning;
    QByteArray line;
    const char* result;
    const char* reason;
};

// token add prints the new secret on standard output, and trimmed drops the newline. EXPECT rather
// than ASSERT means a failed run still returns whatever it printed.
QString tokenFor(const QString& db, const QString& role, const QString& name) {
    const ProgramRun run =
        runVekhistory({"token", "add", "--db", db, "--role", role, "--name", name});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return run.out.trimmed();
}

// Each test gets its own temporary directory, with the SQLite history inside it.
class ServerTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QString db = dir.path() + "/history.db";
};

// The server run in this process, with bounds its program's options do not set.
class ServedHere {
  public:
    // Members initialise in declaration order: server_ is built from the settings before serving_
    // starts the thread that calls run. Swapping the two members would start the thread on an
    // unbuilt server.
    ServedHere(const QString& db, const std::function<void(vek::history::ServerSettings&)>& bound)
        : server_(settings(db, bound)), serving_([this] { server_.run(); }) {}
    // stop must make run return, or the join would wait for ever.
    ~ServedHere() {
        server_.stop();
        serving_.join();
    }
    int port() const { return server_.port(); }

  private:
    static vek::history::ServerSettings settings(
        const QString& db, const std::function<void(vek::history::ServerSettings&)>& bound) {
        vek::history::ServerSettings settings;
        settings.db = db;
        // Port 0 lets the system choose a free port, and port() reads the chosen one back.
        settings.port = 0;
        // The bounds are applied last, so a test can override any setting, db and port included.
        bound(settings);
        return settings;
    }

    vek::history::HistoryServer server_;
    std::thread serving_;
};

// Whether the server has let go of a connection (its side is no longer established), as the
// kernel's table of loopback TCP sockets tells it.
bool serverLetGo(int serverPort, int client) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    getsockname(client, reinterpret_cast<sockaddr*>(&own), &size);
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // local_address rem_address st: "0100007F:PORT 0100007F:PORT 01" for an established one.
    const QByteArray serverSide =
        QByteArray::number(serverPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray clientSide =
        QByteArray::number(ntohs(own.sin_port), 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& row : table.readAll().split('\n')) {
        // simplified collapses the column padding, so the split gives one column per field. Column
        // 0 is the row's index.
        const QList<QByteArray> columns = row.simplified().split(' ');
        if (columns.size() > 3 && columns[1].endsWith(":" + serverSide) &&
            columns[2].endsWith(":" + clientSide))
            return columns[3] != "01";
    }
    return true;
}

}  // namespace

// All rows go out in one body. Their results are matched by position, and each result's line
// number counts from 1.
TEST_F(ServerTest, AnswersEachLineAndKeepsTextVerbatim) {
    const ServedHistory server(db);
    TestJournal journal("bancada-1");
    // HTML, SQL, comment and LIKE wildcard characters, with a quote and a backslash. All must come
    // back through the API unchanged.
    const QString hostile = "<script>alert(1)</script>'; DROP TABLE visits; -- \"%_\\";
    const QByteArray line = journal.next("0011A2B3-44556677-8899FA0B", {{"error", hostile}});
    // The order matters. The second row is a duplicate, and the third a conflict, only because the
    // first line was stored before them.
    const std::vector<Answer> rows{
        {"a new line", line, "stored", ""},
        {"the same line again", line, "duplicate", ""},
        {"its visit with other bytes", QByteArray(line).replace("serviced", "failed"), "conflict",
         "visit_taken"},
        {"a line cut short", line.left(40) + "\n", "refused", "malformed_json"},
        {"invalid UTF-8", journal.next("A1", {{"error", "x"}}).replace("\"x\"", "\"\xff\""),
         "refused", "invalid_utf8"},
        {"a text where a number goes", journal.next("A1", {{"hardware_type", "3"}}), "refused",
         "wrong_type"},
        {"an unknown result", journal.next("A1", {{"result", "ok"}}), "refused", "unknown_result"},
    };
    QByteArray body;
    for (const Answer& row : rows)
        body += row.line;
    const QJsonObject answer = server.post(body);
    ASSERT_EQ(answer.value("status").toInt(), 200);
    const QJsonArray results = answer.value("results").toArray();
    ASSERT_EQ(results.size(), qsizetype(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QJsonObject result = results[qsizetype(i)].toObject();
        EXPECT_EQ(result.value("line").toInt(), int(i) + 1) << rows[i].meaning;
        EXPECT_EQ(result.value("result").toString(), rows[i].result) << rows[i].meaning;
        EXPECT_EQ(result.value("reason").toString(), rows[i].reason) << rows[i].meaning;
    }

    // The box is asked for in lower case. Finding exactly one visit, with result serviced, shows
    // the conflicting failed bytes were never stored.
    const QJsonObject timeline = server.get("/api/v1/boxes/0011a2b3-44556677-8899fa0b");
    const QJsonArray visits = timeline.value("visits").toArray();
    ASSERT_EQ(visits.size(), 1);
    EXPECT_EQ(visits[0].toObject().value("error").toString(), hostile);
    EXPECT_EQ(visits[0].toObject().value("result").toString(), "serviced");
}

TEST_F(ServerTest, StationTokensPostOnlyTheirOwnLinesAndReaderTokensOnlyRead) {
    // Off the loopback address, no token means no start.
    const ProgramRun exposed = runVekhistory({"serve", "--db", db, "--listen", "192.0.2.1:8470"});
    EXPECT_NE(exposed.exitCode, 0);
    EXPECT_TRUE(exposed.err.contains("vekhistory token add")) << exposed.err.toStdString();

    const std::string station = tokenFor(db, "station", "bancada-1").toStdString();
    const std::string reader = tokenFor(db, "reader", "auditoria").toStdString();
    const ServedHistory server(db);
    const QByteArray own = TestJournal("bancada-1").next("A1");
    const QByteArray forged = TestJournal("bancada-2").next("A2");

    // No token, or an unknown one, gives 401. A known token with the wrong role gives 403.
    EXPECT_EQ(server.post(own).value("status").toInt(), 401);
    EXPECT_EQ(server.post(own, "vkh_guessed").value("status").toInt(), 401);
    EXPECT_EQ(server.post(own, reader).value("status").toInt(), 403);
    // Another station's lines: the token is what is wrong, so the whole request is refused.
    const QJsonObject mixed = server.post(own + forged, station);
    EXPECT_EQ(mixed.value("status").toInt(), 403);
    EXPECT_EQ(mixed.value("error").toString(), "token_of_another_station");
    // Exactly one stored here shows that the refused mixed request stored none of its lines, its
    // own one included.
    EXPECT_EQ(server.post(own, station).value("stored").toInt(), 1);
    // A station token may post but not read, and a reader token may read but not post.
    EXPECT_EQ(server.get("/api/v1/boxes", station).value("status").toInt(), 403);
    const QJsonObject boxes = server.get("/api/v1/boxes", reader);
    EXPECT_EQ(boxes.value("status").toInt(), 200);
    // One box: A1 from the station's own line. The forged A2 line never got in.
    EXPECT_EQ(boxes.value("boxes").toArray().size(), 1);
}

// Tokens are listed without their secret, revoked at once on every server in front of the
// database, and rotated with a grace in which both the old and the new one open it.
TEST_F(ServerTest, ARevokedTokenIsRefusedAtOnceAndARotatedOneAfterItsGrace) {
    // Two servers on one database. Token changes made through the command must reach both,
    // including a server that did nothing to cause them.
    const std::string old = tokenFor(db, "station", "bancada-1").toStdString();
    const ServedHistory first(db), second(db);
    const QByteArray line = TestJournal("bancada-1").next("A1");
    // The same line is posted again and again below. After the first time it is a duplicate, but
    // the status stays 200, so these checks test the token alone.
    EXPECT_EQ(first.post(line, old).value("status").toInt(), 200);
    const ProgramRun rotate =
        runVekhistory({"token", "rotate", "bancada-1", "--grace", "2", "--db", db});
    ASSERT_EQ(rotate.exitCode, 0) << rotate.err.toStdString();
    const std::string fresh = rotate.out.trimmed().toStdString();
    EXPECT_EQ(second.post(line, old).value("status").toInt(), 200) << "within its grace";
    // The grace is 2 seconds, and 2.5 seconds leaves half a second of margin past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(second.post(line, old).value("status").toInt(), 401) << "past its grace";
    EXPECT_EQ(first.post(line, fresh).value("status").toInt(), 200);

    const ProgramRun list = runVekhistory({"token", "list", "--db", db});
    // The listing never shows a token's secret.
    EXPECT_FALSE(list.out.contains(QString::fromStdString(fresh)));
    QString id;
    // The id comes from the last row ending in "válido": the first 12 characters of that row are
    // what revoke takes.
    for (const QString& row : list.out.split('\n'))
        if (row.endsWith("válido"))
            id = row.left(12);
    // "nunca" in the listing would mark a token that was never used. Both the old and the fresh
    // token were used above.
    EXPECT_FALSE(list.out.contains("nunca")) << "both were used: " << list.out.toStdString();
    ASSERT_EQ(runVekhistory({"token", "revoke", id, "--db", db}).exitCode, 0)
        << list.out.toStdString();
    // Revocation takes effect on both servers with no wait, unlike rotation's grace.
    EXPECT_EQ(first.post(line, fresh).value("status").toInt(), 401);
    EXPECT_EQ(second.post(line, fresh).value("status").toInt(), 401);
}

TEST_F(ServerTest, ServesOverTlsWithTheGivenCertificate) {
    const QString cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    // openssl makes a one-day self-signed certificate for 127.0.0.1. -nodes leaves the key
    // unencrypted, so the server can load it without a pass phrase.
    ASSERT_EQ(
        QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                      "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}),
        0);
    const ServedHistory server(db, {"--tls-cert", cert, "--tls-key", key});
    EXPECT_EQ(server.post(TestJournal("bancada-1").next("A1")).value("stored").toInt(), 1);
    // Plain HTTP to the TLS port gets no answer.
    EXPECT_FALSE(httplib::Client("127.0.0.1", server.port()).Get("/healthz"));
}

TEST_F(ServerTest, RefusesRequestsBeyondItsBounds) {
    const ServedHistory server(db);
    auto client = server.client();
    const QByteArray line = TestJournal("bancada-1").next("A1");
    // 9 MiB of bare newlines is refused by its size alone.
    EXPECT_EQ(
        client.Post("/api/v1/visits", std::string(9 * 1024 * 1024, '\n'), "application/x-ndjson")
            ->status,
        413);
    EXPECT_EQ(
        client.Post("/api/v1/visits", line.repeated(2001).toStdString(), "application/x-ndjson")
            ->status,
        413);
    // A line sent with the wrong content type gets 415. Query values that do not parse get 400.
    EXPECT_EQ(client.Post("/api/v1/visits", line.toStdString(), "text/plain")->status, 415);
    EXPECT_EQ(client.Get("/api/v1/visits?after=not-a-key")->status, 400);
    EXPECT_EQ(client.Get("/api/v1/visits?since=yesterday")->status, 400);
}

TEST_F(ServerTest, AClientTricklingItsRequestIsCutOffWhileOthersAreServed) {
    // The whole head must arrive within 1 second. The slow client sends one byte every 300 ms,
    // each gap well under the second, so only a bound on the head's total time can cut it off.
    const ServedHere server(db,
                            [](auto& settings) { settings.headerTime = std::chrono::seconds(1); });

    const int slow = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    send(slow, start.data(), start.size(), MSG_NOSIGNAL);
    // A byte at a time, each well within the wait for one read.
    bool cutOff = false;
    for (int i = 0; i < 50 && !cutOff; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char answer = 0;
        const ssize_t received = recv(slow, &answer, 1, MSG_DONTWAIT);
        // With MSG_DONTWAIT, EAGAIN means the connection still holds. 0, another error, or a
        // failed send means the server cut it off.
        cutOff = received == 0 || (received < 0 && errno != EAGAIN) ||
                 send(slow, "x", 1, MSG_NOSIGNAL) != 1;
        // While the slow client is still connected, another client must be answered, so one
        // trickling request does not hold the server up.
        if (i == 2) {
            httplib::Client other("127.0.0.1", server.port());
            const auto health = other.Get("/healthz");
            EXPECT_TRUE(health && health->status == 200);
        }
    }
    close(slow);
    EXPECT_TRUE(cutOff);
}

TEST_F(ServerTest, ADownloadToAReaderThatTakesNothingIsClosed) {
    // stallTime of 1 second: a download that makes no progress for that long must be dropped.
    const ServedHere server(db,
                            [](auto& settings) { settings.stallTime = std::chrono::seconds(1); });
    // A CSV far larger than what the sockets between the reader and the server hold.
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60);  // a loaded machine under a sanitizer stores slowly
    TestJournal journal("bancada-1");
    // Three batches of 2000 visits make a CSV much larger than the socket buffers hold.
    for (int batch = 0; batch < 3; ++batch) {
        const auto stored = client.Post("/api/v1/visits", journal.batch(2000).toStdString(),
                                        "application/x-ndjson");
        ASSERT_TRUE(stored && stored->status == 200);
    }
    // A reader that takes everything gives the full CSV's size, for comparison below.
    const auto csv = client.Get("/api/v1/visits?format=csv");
    ASSERT_TRUE(csv);
    const std::size_t whole = csv->body.size();

    // A 4096-byte receive buffer, and the reader never reads, so the server's sends stop once the
    // buffers on the way are full.
    const int reader = connectFrom("127.0.0.1", server.port(), 4096);
    const std::string request = "GET /api/v1/visits?format=csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(reader, request.data(), request.size(), MSG_NOSIGNAL);
    // Taking nothing while the server fills the sockets' buffers (seconds under a sanitizer), then
    // while nothing moves for the stall time, until the server lets go.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!serverLetGo(server.port(), reader) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // What the server sent before it gave up, then the end of the connection.
    const timeval wait{20, 0};
    setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<char, 65536> buffer;
    std::size_t taken = 0;
    ssize_t got = 0;
    while ((got = recv(reader, buffer.data(), buffer.size(), 0)) > 0)
        taken += std::size_t(got);
    const int error = errno;
    close(reader);
    EXPECT_TRUE(got == 0 || error == ECONNRESET) << "the download still waits for its reader";
    // Fewer bytes than the whole CSV shows the server gave up mid-download.
    EXPECT_LT(taken, whole) << "the whole CSV went out: nothing was waiting";
}

TEST_F(ServerTest, JudgesABodyByTheHeadersBeforeTakingAnyOfIt) {
    const std::string station = tokenFor(db, "station", "bancada-1").toStdString();
    const std::string reader = tokenFor(db, "reader", "auditoria").toStdString();
    const ServedHistory server(db);
    const std::string ndjson = "Content-Type: application/x-ndjson\r\n";
    // Each row sends only a head, never a body. The server must decide from the headers alone and
    // answer within 5 seconds.
    const struct {
        const char* meaning;
        std::string headers;
        int status;
    } rows[] = {
        {"no token, a chunked body", ndjson + "Transfer-Encoding: chunked\r\n", 401},
        {"a reader's token",
         ndjson + "Authorization: Bearer " + reader + "\r\nContent-Length: 900\r\n", 403},
        {"more than 8 MiB",
         ndjson + "Authorization: Bearer " + station + "\r\nContent-Length: 9000000\r\n", 413},
        {"a compressed body",
         ndjson + "Authorization: Bearer " + station +
             "\r\nContent-Encoding: gzip\r\nContent-Length: 900\r\n",
         415},
    };
    for (const auto& row : rows) {
        const int fd = connectFrom("127.0.0.1", server.port());
        const std::string head =
            "POST /api/v1/visits HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        EXPECT_EQ(readStatus(fd, std::chrono::seconds(5)), row.status) << row.meaning;
        close(fd);
    }

    // A client that sends a body all the same, however long, is cut off near the body's bound.
    const int fd = connectFrom("127.0.0.1", server.port());
    const std::string head = "POST /api/v1/visits HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ndjson +
                             "Transfer-Encoding: chunked\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk = "10000\r\n" + std::string(0x10000, '\n') + "\r\n";
    std::size_t taken = 0;
    for (; taken < 400u << 20; taken += chunk.size())
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size()))
            break;
    close(fd);
    // Sends fail only after the server has closed and the kernel buffers are full, so taken
    // includes bytes that are still buffered. The 32 MiB bound leaves room for them.
    EXPECT_LT(taken, 32u << 20);
}

TEST_F(ServerTest, AHeaderSetPastItsBoundIsRefusedAndTheServerCarriesOn) {
    const ServedHistory server(db);
    const int fd = connectFrom("127.0.0.1", server.port());
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    std::size_t sent = 0;
    // Headers are sent until 2,000,000 of them or 42 MiB have gone, or a send fails.
    for (int i = 0; i < 2000000 && sent < (42u << 20); ++i) {
        const std::string header = "X-Filler-" + std::to_string(i) + ": value\r\n";
        if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size()))
            break;
        sent += header.size();
    }
    const int status = readStatus(fd, std::chrono::seconds(5));
    close(fd);
    // 431 is accepted, and so is 0, for a connection closed before any status line could be read.
    EXPECT_TRUE(status == 431 || status == 0) << status;
    EXPECT_LT(sent, 32u << 20) << "the server went on taking headers";
    // After refusing the oversized head, the server still answers other requests.
    EXPECT_EQ(server.get("/healthz").value("status").toInt(), 200);
}

TEST_F(ServerTest, ASecondServerOnAPortInUseRefusesToStart) {
    const ServedHistory first(db);
    const QString listen = QString("127.0.0.1:%1").arg(first.port());
    // The second server uses another database, so only the port is shared.
    const ProgramRun second =
        runVekhistory({"serve", "--db", dir.path() + "/other.db", "--listen", listen});
    // Exit code 2 signals a port already in use, and the error names the address.
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.err.contains(listen + " já está em uso")) << second.err.toStdString();
    EXPECT_EQ(first.get("/healthz").value("status").toInt(), 200);
}

TEST_F(ServerTest, CsvHoldsExactlyTheFilteredVisits) {
    const ServedHistory server(db);
    TestJournal bench("bancada-1"), other("bancada-2");
    QSet<QString> expected;
    QByteArray batch;
    // 1300 lines spread over 300 box identifiers. Every 13th line is serviced and the rest failed,
    // so 1200 are failed. They are posted in batches of 500, 500 and 300.
    for (int i = 0; i < 1300; ++i) {
        const bool failed = i % 13 != 0;
        const QByteArray line = bench.next(QString("00%1").arg(i % 300, 6, 10, QChar('0')),
                                           {{"result", failed ? "failed" : "serviced"}});
        if (failed)
            expected.insert(vek::history::parseJournalLine(line).line.chain.visit);
        batch += line;
        if (i % 500 == 499 || i == 1299) {
            ASSERT_EQ(server.post(batch).value("stored").toInt(), batch.count('\n'));
            batch.clear();
        }
    }
    batch.clear();
    // Failed lines from another station, which the station filter must leave out.
    for (int i = 0; i < 20; ++i)
        batch += other.next("00000001", {{"result", "failed"}});
    server.post(batch);

    const auto csv =
        server.client().Get("/api/v1/visits?format=csv&station=bancada-1&result=failed");
    ASSERT_EQ(csv->status, 200);
    QSet<QString> rows;
    const QList<QByteArray> lines = QByteArray::fromStdString(csv->body).split('\n');
    ASSERT_TRUE(lines.first().startsWith("visit,time,"));
    for (const QByteArray& row : lines.mid(1))
        if (!row.isEmpty())
            rows.insert(QString::fromUtf8(row.left(row.indexOf(','))));
    // The split gives a header row plus an empty string after the final newline, hence the minus
    // 2. Comparing the count catches a visit listed twice, which the set comparison alone would
    // miss.
    EXPECT_EQ(lines.size() - 2, expected.size()) << "a visit twice or a row too many";
    EXPECT_EQ(rows, expected);
}

TEST_F(ServerTest, CsvFieldsHoldTheLinesTextQuotedWhereTheyMustBe) {
    const ServedHistory server(db);
    QByteArray line =
        TestJournal("bancada-1")
            .next("00AA0001", {{"result", "failed"},
                               {"reason", QString::fromUtf8("tensão, \"baixa\" repita ✓ 𝄞")},
                               {"stopped_at",
                                QJsonObject{{"step", "gravar"}, {"packet", 7}, {"packets", 12}}}});
    // A character beyond the first plane as another writer may escape it.
    line.replace("𝄞", "\\ud834\\udd1e");
    ASSERT_EQ(server.post(line).value("stored").toInt(), 1);

    const auto csv = server.client().Get("/api/v1/visits?format=csv");
    ASSERT_TRUE(csv && csv->status == 200);
    // A field holding a comma and quotes comes out quoted, with each inner quote doubled.
    EXPECT_NE(csv->body.find("\"tensão, \"\"baixa\"\" repita ✓ 𝄞\",,41.5,"), std::string::npos)
        << csv->body;
    EXPECT_NE(csv->body.find(",update,gravar,7,12,"), std::string::npos) << csv->body;
}

TEST_F(ServerTest, CellsASpreadsheetWouldRunAreNeutralisedUnlessAProgramAsksForThemVerbatim) {
    const ServedHistory server(db);
    const QByteArray line = TestJournal("bancada-1")
                                .next("00AA0001", {{"result", "failed"},
                                                   {"error", "=1+2"},
                                                   {"reason", "@SUM(1+1)"},
                                                   {"profile", "+cmd|' /C calc'!A0"}});
    ASSERT_EQ(server.post(line).value("stored").toInt(), 1);
    const auto body = [&](const char* path) {
        const auto res = server.client().Get(path);
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? res->body : std::string();
    };
    const std::string forPeople = body("/api/v1/visits?format=csv");
    // By default, cells starting with =, + or @ are prefixed with an apostrophe. The same holds in
    // /caixas.csv. Only cells=verbatim gives them unchanged.
    for (const char* cell : {",'+cmd|' /C calc'!A0,", ",failed,'@SUM(1+1),'=1+2,", ",-03:00,"})
        EXPECT_NE(forPeople.find(cell), std::string::npos) << cell << " in\n" << forPeople;
    EXPECT_NE(body("/caixas.csv").find(",'+cmd|' /C calc'!A0,"), std::string::npos);
    const std::string verbatim = body("/api/v1/visits?format=csv&cells=verbatim");
    EXPECT_NE(verbatim.find(",failed,@SUM(1+1),=1+2,"), std::string::npos) << verbatim;
}

TEST_F(ServerTest, TheApiNamesWhatItDoesNotTakeAndAMistypedPageAddressGetsAPage) {
    const ServedHistory server(db);
    // Each bad query gets 400, and the body names either the accepted values or the unknown
    // parameter.
    for (const auto& [path, named] :
         {std::pair{"/api/v1/boxes?result=falhou", "serviced ou current ou failed ou interrupted"},
          std::pair{"/api/v1/visits?limti=5", "limti"},
          std::pair{"/api/v1/boxes/00AA0001?order=last", "oldest ou newest"}}) {
        const auto res = server.client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_NE(res->body.find(named), std::string::npos) << path << ": " << res->body;
    }
    // A mistyped page address gets an HTML 404 page, with no menu item marked as the current page.
    const auto missing = server.client().Get("/caixass");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(missing->body.find("<title>Página não encontrada"), std::string::npos);
    EXPECT_EQ(missing->body.find("aria-current"), std::string::npos) << "no menu item is marked";
}

TEST_F(ServerTest, PagesShowAVisitsCodesInWords) {
    const ServedHistory server(db);
    // The visit's time is now rather than a fixed date.
    const QByteArray line =
        TestJournal("bancada-1")
            .next("00AA0001", {{"result", "failed"},
                               {"reason", "link_failed"},
                               {"actions", QJsonArray{"identify", "upload"}},
                               {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    ASSERT_EQ(server.post(line).value("stored").toInt(), 1);
    const std::string boxPage = "/caixa?id=" + TestJournal::identifierOf("00AA0001").toStdString();
    for (const std::string& path : {boxPage, std::string("/")}) {
        const auto page = server.client().Get(path);
        ASSERT_TRUE(page && page->status == 200) << path;
        // The reason code is shown in words on both the box page and "/", and the raw code
        // link_failed never appears on either.
        EXPECT_NE(page->body.find("a ligação com o Vek falhou"), std::string::npos) << path;
        EXPECT_EQ(page->body.find("link_failed"), std::string::npos) << path;
    }
    const auto box = server.client().Get(boxPage);
    // The actions are listed in words too.
    EXPECT_NE(box->body.find("identificação, atualização do firmware"), std::string::npos);
}

TEST_F(ServerTest, TheBoxPageShowsWhoChangedWhichFieldAndTheFiltersFindThem) {
    const ServedHistory server(db);
    TestJournal journal("bancada-1");
    const auto config = [](int limit) {
        return QJsonObject{{"ping", 60}, {"speed", QJsonObject{{"limit", limit}}}};
    };
    const QByteArray lines =
        journal.next("00AA0001", {{"operator", "maria"}, {"config_after", config(100)}}) +
        journal.next("00AA0001", {{"operator", "joão"},
                                  {"tool", "vektool"},
                                  {"config_before", config(100)},
                                  {"config_after", config(80)}}) +
        journal.next("00AA0002", {{"operator", "joão"}});
    ASSERT_EQ(server.post(lines).value("stored").toInt(), 3);
    const auto box =
        server.client().Get(("/caixa?id=" + TestJournal::identifierOf("00AA0001")).toStdString());
    ASSERT_TRUE(box && box->status == 200);
    // The box page lists the field that changed with its old and new value, who changed it and
    // with what, and the last configuration field by field.
    for (const char* shown : {"<li>speed.limit: 100 → 80</li>", "por joão na janela", "por maria",
                              "<dt>ping</dt><dd>60</dd>"})
        EXPECT_NE(box->body.find(shown), std::string::npos) << shown;

    // The operator filter must agree across the API, the boxes page and the CSV.
    EXPECT_EQ(server.get("/api/v1/visits?operator=maria").value("visits").toArray().size(), 1);
    const auto maria = server.client().Get("/caixas?operator=maria");
    ASSERT_TRUE(maria && maria->status == 200);
    EXPECT_NE(maria->body.find(TestJournal::identifierOf("00AA0001").toStdString()),
              std::string::npos);
    EXPECT_EQ(maria->body.find(TestJournal::identifierOf("00AA0002").toStdString()),
              std::string::npos);
    const auto csv = server.client().Get("/api/v1/visits?format=csv&operator=joão");
    ASSERT_TRUE(csv && csv->status == 200);
    EXPECT_NE(csv->body.find(",joão,vektool,"), std::string::npos) << csv->body;
}

TEST_F(ServerTest, TheBoxExportGivesEachBoxOnceWhileBoxesAreServiced) {
    const ServedHistory server(db);
    TestJournal journal("bancada-1");
    // More than the sockets on the way hold, so that the server makes the download's last parts
    // only after the box below has been serviced.
    constexpr int kBoxes = 20000;
    // Long profiles make each row larger, so the export outgrows the socket buffers sooner.
    const QString longProfile(200, QChar('p'));
    QByteArray batch;
    for (int i = 0; i < kBoxes; ++i) {
        batch +=
            journal.next(QString("00BB%1").arg(i, 6, 10, QChar('0')), {{"profile", longProfile}});
        if (i % 2000 == 1999) {
            ASSERT_EQ(server.post(batch).value("stored").toInt(), 2000);
            batch.clear();
        }
    }
    httplib::Client reader = server.client();
    // A small receive buffer on the reader keeps the server from writing the whole export before
    // the callback runs.
    reader.set_socket_options([](int socket) {
        const int small = 4096;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
    std::string csv;
    bool serviced = false;
    const auto res = reader.Get("/caixas.csv", [&](const char* data, size_t length) {
        csv.append(data, length);
        if (!serviced) {
            // The box serviced first is the one a walk from the newest visit reaches last.
            serviced = true;
            EXPECT_EQ(server.post(journal.next("00BB000000")).value("stored").toInt(), 1);
        }
        // Returning true lets the download go on.
        return true;
    });
    ASSERT_TRUE(res && res->status == 200);
    QSet<QString> boxes;
    int rows = 0;
    for (const QByteArray& row : QByteArray::fromStdString(csv).split('\n').mid(1))
        if (!row.isEmpty()) {
            ++rows;
            boxes.insert(QString::fromUtf8(row.left(row.indexOf(','))));
        }
    // Both checks together: exactly one row per box, and no box twice, even though a box was
    // serviced during the download.
    EXPECT_EQ(rows, kBoxes);
    EXPECT_EQ(boxes.size(), kBoxes);
}

TEST(TwoServersTest, ShareOnePostgresAndStoreEachVisitExactlyOnce) {
    if (TempPostgres::serverBinaries().isEmpty())
        GTEST_SKIP() << "no PostgreSQL server here (apt-get install postgresql)";
    TempPostgres postgres;
    const QString db = postgres.url(postgres.createDatabase());
    const ServedHistory first(db), second(db);
    // 4 stations × 5 batches × 50 lines gives 1000 visits. Eight threads post them, each station's
    // batches going to both servers at once.
    constexpr int kStations = 4, kBatches = 5, kLinesPerBatch = 50;
    std::vector<std::vector<QByteArray>> batches(kStations);
    for (int s = 0; s < kStations; ++s) {
        TestJournal journal(QString("bancada-%1").arg(s));
        for (int b = 0; b < kBatches; ++b) {
            QByteArray batch;
            // The stations service the same boxes, so their timelines interleave.
            for (int l = 0; l < kLinesPerBatch; ++l)
                batch += journal.next(QString("00AA%1").arg(l, 4, 10, QChar('0')));
            batches[s].push_back(batch);
        }
    }
    // Each station sends each batch to both servers at once, as a station whose answer was lost
    // and which tries again elsewhere.
    std::atomic<int> stored{0}, duplicates{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kStations; ++s)
        for (const ServedHistory* server : {&first, &second})
            senders.emplace_back([&, s, server] {
                for (const QByteArray& batch : batches[s]) {
                    const QJsonObject answer = server->post(batch);
                    stored += answer.value("stored").toInt();
                    duplicates += answer.value("duplicate").toInt();
                }
            });
    for (std::thread& sender : senders)
        sender.join();
    constexpr int kVisits = kStations * kBatches * kLinesPerBatch;
    // Each visit is stored once by one server and answered as a duplicate by the other, so both
    // counts equal 1000.
    EXPECT_EQ(stored, kVisits);
    EXPECT_EQ(duplicates, kVisits);

    const std::string timeline =
        "/api/v1/boxes/" + TestJournal::identifierOf("00AA0007").toStdString() + "?limit=500";
    // Box 00AA0007 gets one visit per station per batch, 4 × 5 = 20 in all. The limit of 500 is
    // well above that, and both servers must return the same timeline.
    EXPECT_EQ(first.get(timeline), second.get(timeline));
    EXPECT_EQ(first.get(timeline).value("visits").toArray().size(), kStations * kBatches);
    // Every station's chain must be intact, despite the concurrent posts.
    for (const QJsonValue& station : first.get("/api/v1/stations").value("stations").toArray())
        EXPECT_TRUE(station.toObject().value("chains_intact").toBool())
            << QJsonDocument(station.toObject()).toJson().toStdString();

    // Their connections outlive a restart of the database.
    postgres.restart();
    TestJournal late("bancada-9");
    // After the database restart, each server stores a new visit from a new journal, so both have
    // reconnected.
    EXPECT_EQ(first.post(late.next("00AA0001")).value("stored").toInt(), 1);
    EXPECT_EQ(second.post(late.next("00AA0001")).value("stored").toInt(), 1);
}

// A line PostgreSQL could not take (a NUL, an identifier beyond any index) is refused alone, for
// what it holds, and the lines beside it are stored: the station is never held behind it.
TEST(PostgresServerTest, ALineTheDatabaseCouldNotTakeIsRefusedAloneAndNeverBlocksTheRest) {
    if (TempPostgres::serverBinaries().isEmpty())
        GTEST_SKIP() << "no PostgreSQL server here (apt-get install postgresql)";
    TempPostgres postgres;
    const ServedHistory server(postgres.url(postgres.createDatabase()));
    TestJournal journal("bancada-1");
    QByteArray nul = journal.next("A1", {{"profile", "frota"}});
    // The NUL is written as a JSON escape, so the line is valid JSON holding a NUL inside a text.
    nul.replace("\"frota\"", "\"fro\\u0000ta\"");
    const QByteArray batch = journal.next("A1") + nul +
                             journal.next("A1", {{"identifier", QString(4000, 'A')}}) +
                             journal.next("A1");
    const QJsonObject answer = server.post(batch);
    ASSERT_EQ(answer.value("status").toInt(), 200);
    // The first and last lines are stored. The NUL line and the 4000-character identifier, at
    // positions 1 and 2, are refused for their values.
    EXPECT_EQ(answer.value("stored").toInt(), 2);
    const QJsonArray results = answer.value("results").toArray();
    EXPECT_EQ(results[1]["reason"].toString(), "invalid_value");
    EXPECT_EQ(results[2]["reason"].toString(), "invalid_value");
}

TEST_F(ServerTest, ImportTakesJournalsAndSkipsALineACrashCutShort) {
    TestJournal journal("bancada-1");
    QFile file(dir.path() + "/visitas.jsonl");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Five lines: the first and third are chained, the second is cut short, the fourth has no
    // chain, and the fifth has an unknown result.
    file.write(journal.next("A1"));
    file.write(R"({"time":"2024-05-01T10:00:00Z","identifier":"A2","res)"
               "\n");  // cut by a crash, closed off by the station
    file.write(journal.next("A1"));
    file.write(R"({"time":"2023-01-01T10:00:00Z","identifier":"0011A2B3-44C5D6E7-8899FA0B",)"
               R"("result":"failed"})"
               "\n");  // written before the chain
    file.write(journal.next("A1", {{"result", "ok"}}));
    file.close();

    const ProgramRun first =
        runVekhistory({"import", "--db", db, "--station", "bancada-1", file.fileName()});
    EXPECT_EQ(first.exitCode, 1) << "a line refused";
    EXPECT_EQ(first.out.trimmed(),
              "3 guardada(s), 0 já no histórico, 0 em conflito (à parte), 1 recusada(s), 1 "
              "incompleta(s) ignorada(s)");
    const ProgramRun again =
        runVekhistory({"import", "--db", db, "--station", "bancada-1", file.fileName()});
    // Importing the same file again stores nothing and finds the three lines already in the
    // history.
    EXPECT_TRUE(again.out.startsWith("0 guardada(s), 3 já no histórico"))
        << again.out.toStdString();
    const ProgramRun verify = runVekhistory({"verify", "--db", db});
    EXPECT_EQ(verify.exitCode, 0) << verify.out.toStdString();

    // The heads kept elsewhere, and the history checked against them.
    const QString heads = dir.path() + "/cabecas.json";
    ASSERT_EQ(runVekhistory({"heads", "--db", db, "-o", heads}).exitCode, 0);
    const ProgramRun against = runVekhistory({"verify", "--db", db, "--against", heads});
    EXPECT_EQ(against.exitCode, 0) << against.out.toStdString();
    EXPECT_TRUE(against.out.contains("1 cabeças registradas, 0 não conferem"))
        << against.out.toStdString();
    QFile kept(heads);
    ASSERT_TRUE(kept.open(QIODevice::ReadWrite));
    // Putting a 1 in front of the "lines" count changes the recorded number, so verify against the
    // heads must now fail, with exit code 2.
    const QByteArray tampered = kept.readAll().replace("\"lines\": ", "\"lines\": 1");
    kept.resize(0);
    kept.write(tampered);
    kept.close();
    EXPECT_EQ(runVekhistory({"verify", "--db", db, "--against", heads}).exitCode, 2);
}
