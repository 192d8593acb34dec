// The production view through the real vekctl and vekhistory: a station's four slots serve
// simulated boxes in rounds, one slot's boxes failing each time, and the history tells the
// yields, the slot that stands out and the first failures; a spreadsheet's export opens as one.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "../cli/Vekctl.h"
#include "OnEachDatabase.h"
#include "Vekhistory.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "sim/SimBox.h"

namespace {

using vek::testing::Vekctl;

class ProductionTest : public OnEachDatabase {
  protected:
    // One round: a box in each slot, each slot a link of the station's own to the box's port.
    void round(const QString& server, const std::vector<vek::SimBox*>& inSlots) {
        QStringList ports;
        for (std::size_t slot = 0; slot < inSlots.size(); ++slot) {
            const QString link = dir.filePath(QString("slot-%1").arg(slot));
            QFile::remove(link);
            QFile::link(QString::fromStdString(inSlots[slot]->portPath()), link);
            ports << "-p" << link;
        }
        Vekctl().run(QStringList{"provision", "--profile", profile, "--record", journal, "--sync",
                                 server, "--station", "linha-1", "--operator", "=Ação", "--timeout",
                                 "1.5"} +
                     ports);
    }
    vek::SimBox* box(uint32_t serial, bool failing) {
        vek::SimModel model = vek::fieldBox(failing ? 30 : 36, 100);
        model.id[2] = 0xB0000000u + serial;
        vek::SimFaults faults;
        if (failing)
            faults.hangUpAtPacket = 5;
        boxes.push_back(std::make_unique<vek::SimBox>(model, faults));
        boxes.back()->start();
        return boxes.back().get();
    }

    QString journal = dir.filePath("visitas.jsonl");
    QString profile = dir.filePath("perfil.json");
    std::vector<std::unique_ptr<vek::SimBox>> boxes;
};

TEST_P(ProductionTest, YieldsTheSlotThatFailsOftenAndFirstFailuresComeFromTheStationsVisits) {
    {
        QFile file(profile);
        file.open(QIODevice::WriteOnly);
        file.write(
            vek::profileJson({"frota", std::nullopt, vek::presetPanel(vek::trevaloPreset())}));
    }
    const ServedHistory server(db);
    const QString url = "http://127.0.0.1:" + QString::number(server.port());
    // Slots 0 to 2 serve a new good box each round; slot 3 loses its box's cable every time.
    for (uint32_t r = 0; r < 3; ++r)
        round(url, {box(r * 3, false), box(r * 3 + 1, false), box(r * 3 + 2, false),
                    box(100 + (r == 2), true)});
    // The two boxes that failed, serviced in good slots at last.
    round(url, {box(100, false), box(101, false)});

    const QString from = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
    const QString to = QDate::currentDate().addDays(1).toString(Qt::ISODate);
    const std::string asked =
        QString("/api/v1/production?station=linha-1&from=%1&to=%2").arg(from, to).toStdString();
    const QJsonObject answer = server.get(asked);
    ASSERT_EQ(answer["stations"].toArray().size(), 1) << QJsonDocument(answer).toJson().data();
    const QJsonObject station = answer["stations"].toArray()[0].toObject();
    const QJsonObject total = station["total"].toObject();
    EXPECT_EQ(total["visits"].toInt(), 14);
    EXPECT_EQ(total["failed"].toInt(), 3);
    EXPECT_EQ(total["boxes"].toInt(), 11);
    EXPECT_DOUBLE_EQ(total["first_pass_yield"].toDouble(), 0.818);
    EXPECT_DOUBLE_EQ(total["final_yield"].toDouble(), 1.0);
    EXPECT_TRUE(total["cycle_ms"].toObject()["visit"].toObject()["p95"].isDouble());
    QStringList standingOut;
    for (const QJsonValue& port : station["ports"].toArray())
        if (port["stands_out"].toBool())
            standingOut << QFileInfo(port["port"].toString()).fileName();
    EXPECT_EQ(standingOut, QStringList{"slot-3"});
    EXPECT_EQ(station["first_failures"].toArray(),
              (QJsonArray{QJsonObject{{"reason", "port_lost"}, {"step", "upload"}, {"boxes", 2}}}));
    const auto page = server.client().Get(("/producao?station=linha-1&from=" + from).toStdString());
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("falha bem mais que as outras portas"), std::string::npos);

    // The visits in a Brazilian spreadsheet's form, read as one reads it.
    const auto sheet = server.client().Get("/api/v1/visits?format=csv&sep=semicolon");
    ASSERT_TRUE(sheet && sheet->status == 200);
    QFile saved(dir.filePath("visitas.csv"));
    saved.open(QIODevice::WriteOnly);
    saved.write(sheet->body.data(), qint64(sheet->body.size()));
    saved.close();
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import csv, sys\n"
                  "raw = open(sys.argv[1], 'rb').read()\n"
                  "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no byte-order mark'\n"
                  "rows = list(csv.DictReader(open(sys.argv[1], encoding='utf-8-sig', newline=''),"
                  " delimiter=';'))\n"
                  "assert len(rows) == 14, len(rows)\n"
                  "assert {r['operator'] for r in rows} == {\"'=Ação\"}, rows[0]['operator']\n"
                  "assert all(',' in r['duration_s'] or r['duration_s'].isdigit() for r in rows)\n"
                  "assert any(k.startswith('time (') for k in rows[0]), list(rows[0])\n",
                  saved.fileName()});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Databases, ProductionTest, testing::Values("sqlite", "postgresql"));

}  // namespace
