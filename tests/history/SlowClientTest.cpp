// Hundreds of slow clients of each kind held by vekhistory serve at once, while /healthz answers at
// once and a station's sync goes through: a slow client costs the server memory, never a thread.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <thread>

#include "LoopbackClients.h"
#include "TestJournal.h"
#include "Vekhistory.h"

namespace {

using namespace std::chrono_literals;

TEST(SlowClients, HundredsOfEachKindAreHeldWhileHealthzAnswersAndAStationSyncs) {
    allowAllDescriptors();
    QTemporaryDir dir;
    const ServedHistory server(dir.filePath("history.db"));
    // A CSV of the visits far larger than what the sockets between a reader and the server hold.
    TestJournal filler("bancada-0");
    for (int batch = 0; batch < 3; ++batch)
        ASSERT_EQ(server.post(filler.batch(2000)).value("stored").toInt(), 2000);

    constexpr int kEach = 300;
    const SlowClients headers(server.port(), SlowKind::Headers, kEach, 1s, 0);
    const SlowClients bodies(server.port(), SlowKind::Body, kEach, 1s, kEach);
    const SlowClients readers(server.port(), SlowKind::Reader, kEach, 2s, 2 * kEach);

    const QString journal = dir.filePath("bancada-1.jsonl");
    {
        TestJournal station("bancada-1");
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(station.next("00CD0001") + station.next("00CD0002"));
    }
    QProcess sync;
    sync.start(VEKCTL_PATH,
               {"sync", journal, "--to", QString("http://127.0.0.1:%1").arg(server.port())});
    for (int probe = 0; probe < 8; ++probe) {
        const RawAnswer health =
            exchange("127.0.0.1", server.port(),
                     "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1s);
        EXPECT_EQ(health.status, 200) << "probe " << probe << " not answered within 1 s";
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(sync.waitForFinished(30000));
    EXPECT_EQ(sync.exitCode(), 0) << sync.readAllStandardError().toStdString();

    for (const SlowClients* clients : {&headers, &bodies, &readers}) {
        EXPECT_EQ(clients->connected(), kEach);
        EXPECT_EQ(clients->reopened(), 0) << "the server cut slow clients off before their time";
    }
    EXPECT_GE(readers.bytesRead(), kEach * 32);
}

}  // namespace
