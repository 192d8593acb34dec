// The window at a station that is set up: its visits in the journal with who did them and what
// the box held before and after, sent to the history once it is back, and each box's past told
// when it is identified, from what the station kept while the history is away.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include "../history/Vekhistory.h"
#include "WindowHarness.h"
#include "journal/StationSettings.h"
#include "sim/SimBox.h"

namespace vek::testing {
namespace {

using namespace std::chrono_literals;

// The configuration folder the window reads its station's settings from, for this test alone.
class StationFolder {
  public:
    explicit StationFolder(const QString& config) : before_(qgetenv("XDG_CONFIG_HOME")) {
        QDir().mkpath(config);
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
    }
    ~StationFolder() { qputenv("XDG_CONFIG_HOME", before_); }

  private:
    QByteArray before_;
};

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

QList<QJsonObject> journalLines(const QString& path) {
    QFile file(path);
    QList<QJsonObject> lines;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
    return lines;
}

// One visit of the box through the window: read, a limit changed and written, the port closed.
void serviceWithAWrite(Window& w, const SimBox& box, const QString& speedLimit) {
    w.connectTo(box.portPath());
    ASSERT_TRUE(
        waitUntil([&] { return w.logHas("Leitura da configuração interna concluída!"); }, 10s));
    w.edit("ED_VMX")->setText(speedLimit);
    w.form->ui.B_SetConfig->click();
    ASSERT_TRUE(waitUntil([&] { return w.logHas("Atualização concluída com sucesso!"); }, 10s))
        << w.form->logLines().join("\n").toStdString();
    w.pressConnection();
    ASSERT_TRUE(waitUntil([&] { return w.logHas("Conexão fechada..."); }));
}

bool logHasStart(const Window& w, const QString& start) {
    for (const QString& line : w.form->logLines())
        if (line.startsWith(start))
            return true;
    return false;
}

TEST(StationWindow, VisitsAreRecordedWithWhoAndWhatTheBoxHeldAndSyncedOnceTheHistoryIsBack) {
    QTemporaryDir dir;
    const StationFolder folder(dir.filePath("config"));
    const QString journal = dir.filePath("visitas.jsonl");
    const int port = freePort();
    const QString url = "http://127.0.0.1:" + QString::number(port);
    journal::StationSettings settings;
    settings.journal = journal.toStdString();
    settings.servers = {url};
    settings.station = "laptop-ana";
    settings.operatorName = "ana";
    ASSERT_TRUE(journal::saveStationSettings(settings));

    SimBox box(fieldBox(36, 100));
    box.start();
    Window w;
    // The history away: the visit goes into the journal all the same.
    serviceWithAWrite(w, box, "100");
    EXPECT_TRUE(logHasStart(w, "Histórico fora do alcance e nada registrado deste Vek"))
        << w.form->logLines().join("\n").toStdString();
    ASSERT_TRUE(waitUntil([&] { return logHasStart(w, "Visita registrada no diário"); }));
    const QList<QJsonObject> first = journalLines(journal);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0]["tool"].toString(), "vektool");
    EXPECT_EQ(first[0]["operator"].toString(), "ana");
    EXPECT_EQ(first[0]["station"].toString(), "laptop-ana");
    EXPECT_EQ(first[0]["result"].toString(), "serviced");
    EXPECT_EQ(first[0]["actions"].toArray(), (QJsonArray{"identify", "read", "write"}));
    EXPECT_EQ(first[0]["config_before"]["speed"]["limit"].toInt(), 120);
    EXPECT_EQ(first[0]["config_after"]["speed"]["limit"].toInt(), 100);
    EXPECT_TRUE(waitUntil([&] { return logHasStart(w, "Histórico: 1 visita(s) por enviar"); }));

    // The next visit, still offline: the box's past from the station's own journal. The history
    // comes back before the port closes, and both lines go.
    w.connectTo(box.portPath());
    ASSERT_TRUE(waitUntil([&] { return logHasStart(w, "Última visita: "); }, 10s))
        << w.form->logLines().join("\n").toStdString();
    EXPECT_TRUE(logHasStart(w, "Última visita: ")) << w.form->logLines().join("\n").toStdString();
    const QString past = w.form->logLines().filter("Última visita: ").value(0);
    EXPECT_TRUE(past.contains("laptop-ana, ana: atendido (sem o histórico")) << past.toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.logHas("Leitura da configuração interna concluída!"); }));
    const ServedHistory server(dir.filePath("history.db"),
                               {"--listen", "127.0.0.1:" + QString::number(port)});
    w.pressConnection();
    ASSERT_TRUE(waitUntil([&] { return w.logHas("Histórico em dia."); }, 20s))
        << w.form->logLines().join("\n").toStdString();
    const QJsonArray visits = server.get("/api/v1/visits").value("visits").toArray();
    ASSERT_EQ(visits.size(), 2);
    for (const QJsonValue& visit : visits) {
        EXPECT_EQ(visit["operator"].toString(), "ana");
        EXPECT_EQ(visit["tool"].toString(), "vektool");
    }
    EXPECT_EQ(journalLines(journal).value(1)["result"].toString(), "current");
}

TEST(StationWindow, WithoutTheStationsSettingsTheWindowWritesNothing) {
    QTemporaryDir dir;
    const StationFolder folder(dir.filePath("config"));
    SimBox box(fieldBox(36, 100));
    box.start();
    Window w;
    serviceWithAWrite(w, box, "90");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{});
    EXPECT_EQ(QDir(dir.filePath("config")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{});
}

}  // namespace
}  // namespace vek::testing
