// What each box should be, through the real vekhistory and vekctl: a manager assigns a profile,
// stations bring the boxes there at their next visit (online, or from what they kept), and the
// drift shows what is left.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <variant>

#include "../cli/Vekctl.h"
#include "OnEachDatabase.h"
#include "Vekhistory.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "config/RemoteCommands.h"
#include "sim/SimBox.h"

namespace {

using vek::testing::Outcome;
using vek::testing::Vekctl;

// An address the station is not expected to reach, used for a visit while the history is away.
const QString kNoServer = "http://127.0.0.1:9";

// Issues a token of the given role through the CLI; the token is the trimmed stdout, and a failure
// is reported but its output is still returned.
QString tokenFor(const QString& db, const QString& role, const QString& name) {
    const ProgramRun run =
        runVekhistory({"token", "add", "--db", db, "--role", role, "--name", name});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return run.out.trimmed();
}

// Writes a named profile built from the preset's panel and returns the same path.
QString profileFile(const QString& path, const char* name, const vek::Preset& preset) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(vek::profileJson({name, std::nullopt, vek::presetPanel(preset)}));
    return path;
}

// Parses the journal as one JSON object per non-blank line; a line that does not parse becomes an
// empty object.
QList<QJsonObject> journalLines(const QString& journal) {
    QFile file(journal);
    file.open(QIODevice::ReadOnly);
    QList<QJsonObject> lines;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    return lines;
}

// Runs once per database backend; db and dir come from OnEachDatabase.
class AssignmentTest : public OnEachDatabase {
  protected:
    void SetUp() override {
        OnEachDatabase::SetUp();
        // When the base fixture skips, for example with no database available, no boxes are
        // started.
        if (IsSkipped())
            return;
        for (int k = 0; k < 5; ++k) {
            vek::SimModel model = vek::fieldBox(36, 100);
            // Only the third identifier word differs, A0000000 through A0000004, so each box is
            // distinct and addressable.
            model.id[2] = 0xA0000000u + uint32_t(k);
            boxes.push_back(std::make_unique<vek::SimBox>(model));
            boxes.back()->start();
        }
    }
    // Builds a "-p path" pair for each index, in the order given.
    QStringList ports(std::initializer_list<int> which) const {
        QStringList named;
        for (const int k : which)
            named << "-p" << QString::fromStdString(boxes[std::size_t(k)]->portPath());
        return named;
    }
    // A visit of the station to the boxes, with the history at server.
    Outcome station(const QString& server, const QStringList& more,
                    std::initializer_list<int> which) {
        // Every visit writes to the same journal and syncs to the given server as station
        // bancada-1.
        return Vekctl().run(QStringList{"provision", "--record", journal, "--sync", server,
                                        "--token", stationToken, "--station", "bancada-1"} +
                            more + ports(which));
    }
    // Drift is read with the reader token.
    QJsonObject drift(const ServedHistory& server, const QString& path) const {
        return server.get(path.toStdString(), readerToken.toStdString());
    }

    // dir is a member of the base class, which is constructed before this initializer runs.
    QString journal = dir.filePath("visitas.jsonl");
    std::vector<std::unique_ptr<vek::SimBox>> boxes;
    QString stationToken, readerToken, managerToken;
};

TEST_P(AssignmentTest,
       AManagersProfileReachesItsBoxesAtTheirNextVisitOnlineOrFromWhatTheStationKept) {
    stationToken = tokenFor(db, "station", "bancada-1");
    readerToken = tokenFor(db, "reader", "auditoria");
    managerToken = tokenFor(db, "manager", "gerente");
    const QString fleet = profileFile(dir.filePath("frota.json"), "frota", vek::trevaloPreset());
    const QString defaults =
        profileFile(dir.filePath("padrao.json"), "padrao", vek::defaultPreset());
    const ServedHistory server(db);
    const QString url = "http://127.0.0.1:" + QString::number(server.port());
    // The first visit provisions all five boxes with the fleet profile and writes the journal's
    // first five lines.
    ASSERT_EQ(station(url, {"--profile", fleet}, {0, 1, 2, 3, 4}).exitCode, 0);
    QStringList ids;  // in the boxes' order
    for (const auto& box : boxes) {
        const auto id = box->model().id;
        // Each word becomes 8 upper-case hex digits with leading zeros, so box 0 is
        // 11111111-22222222-A0000000 style text.
        ids << QString("%1-%2-%3")
                   .arg(id[0], 8, 16, QChar('0'))
                   .arg(id[1], 8, 16, QChar('0'))
                   .arg(id[2], 8, 16, QChar('0'))
                   .toUpper();
    }
    // The default profile is registered in the database directly, so an assignment can name it.
    ASSERT_EQ(runVekhistory({"profile", "add", "padrao", defaults, "--db", db}).exitCode, 0);

    // Three of five by a CSV, through the API; only a manager may.
    const QByteArray asked =
        QJsonDocument(QJsonObject{{"profile", "padrao"},
                                  {"boxes_csv", "identificador\n" + ids.mid(0, 3).join("\n")}})
            .toJson();
    // Reader and station tokens are both refused with 403, and nothing is created.
    for (const QString& other : {readerToken, stationToken})
        EXPECT_EQ(server.client(other.toStdString())
                      .Post("/api/v1/assignments", asked.toStdString(), "application/json")
                      ->status,
                  403);
    const auto made = server.client(managerToken.toStdString())
                          .Post("/api/v1/assignments", asked.toStdString(), "application/json");
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
    // Right after the assignment, the three chosen boxes count as pending.
    EXPECT_EQ(drift(server, "/api/v1/drift")["counts"].toObject()["pending"].toInt(), 3);

    // The station brings the three there and leaves the two, saying so in their lines.
    ASSERT_EQ(station(url, {"--assigned"}, {0, 1, 2, 3, 4}).exitCode, 0);
    // mid(5) drops the first visit's five lines, leaving one line per box for this visit.
    const QList<QJsonObject> lines = journalLines(journal).mid(5);
    ASSERT_EQ(lines.size(), 5);
    int applied = 0, skipped = 0;
    for (const QJsonObject& line : lines) {
        const QJsonObject assignment = line["assignment"].toObject();
        // Booleans add as 0 or 1, so applied counts the boxes that received their profile.
        applied += assignment["applied"].toBool();
        skipped += assignment["action"].toString() == "skip";
    }
    EXPECT_EQ(applied, 3);
    EXPECT_EQ(skipped, 2);
    // After the visit no assigned box is still pending.
    EXPECT_EQ(drift(server, "/api/v1/drift")["counts"].toObject()["pending"].toInt(), 0);
    const auto page = server.client(readerToken.toStdString()).Get("/desvios");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("Nenhuma caixa fora do que lhe foi atribuído"), std::string::npos);
    // The drift page must also show the profile's values, such as speed.limit.
    EXPECT_NE(page->body.find("<dt>speed.limit</dt>"), std::string::npos) << "the profile's values";

    // Assigned while the station is away: it keeps to what it knew and says why; once it
    // reaches the history again the box gets its profile.
    ASSERT_EQ(
        runVekhistory({"assign", "--profile", "padrao", "--boxes", ids[3], "--db", db}).exitCode,
        0);
    // The unreachable server still gives exit 0: the station works from what it kept and notes why
    // it missed the assignment.
    ASSERT_EQ(station(kNoServer, {"--assigned"}, {3}).exitCode, 0);
    // The journal is synced afterwards so the history learns of the missed visit.
    ASSERT_EQ(Vekctl().run({"sync", journal, "--to", url, "--token", stationToken}).exitCode, 0);
    const QJsonObject pending = drift(server, "/api/v1/boxes/" + ids[3] + "/assignment");
    EXPECT_FALSE(pending["reached"].toBool());
    ASSERT_EQ(pending["missed_by"].toArray().size(), 1)
        << QJsonDocument(pending).toJson().toStdString()
        << QJsonDocument(journalLines(journal).last()).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_FALSE(pending["missed_by"][0].toObject()["why"].toString().isEmpty());
    // A visit that reaches the history again brings box 3 to its assignment.
    ASSERT_EQ(station(url, {"--assigned"}, {3}).exitCode, 0);
    EXPECT_TRUE(drift(server, "/api/v1/boxes/" + ids[3] + "/assignment")["reached"].toBool());

    // Changed by nobody's visit, then met by a visit that does not apply assignments: a change
    // from outside, still drifted, with the lines that bring it back over the tracker's link.
    ASSERT_EQ(Vekctl().run(QStringList{"config", "set", fleet} + ports({1})).exitCode, 0);
    // --profile instead of --assigned: this visit does not apply assignments, so the box stays
    // drifted.
    ASSERT_EQ(station(url, {"--profile", fleet}, {1}).exitCode, 0);
    const QJsonObject changed = drift(server, "/api/v1/boxes/" + ids[1] + "/assignment");
    EXPECT_TRUE(changed["changed_outside"].toBool())
        << QJsonDocument(journalLines(journal).last()).toJson().toStdString()
        << QJsonDocument(changed).toJson().toStdString();
    EXPECT_FALSE(changed["reached"].toBool());
    const ProgramRun remote = runVekhistory({"remote-commands", ids[1], "--db", db});
    ASSERT_EQ(remote.exitCode, 0) << remote.err.toStdString();
    // The expected output is the heading followed by each command line that differs between the
    // fleet panel and the default panel.
    QString expected = QString::fromUtf8(vek::kRemoteCommandsHeading) + "\n";
    for (const std::string& line : vek::differingRemoteCommands(
             vek::presetPanel(vek::trevaloPreset()), vek::presetPanel(vek::defaultPreset())))
        expected += QString::fromStdString(line) + "\n";
    EXPECT_EQ(remote.out.toStdString(), expected.toStdString());

    // The drift page's form, for a manager, and never from another site's page.
    const std::string form = "profile=padrao&boxes=" + ids[4].toStdString();
    httplib::Client browser = server.client(managerToken.toStdString());
    // A foreign Origin is refused with 403 even with a manager's token.
    const auto foreign = browser.Post("/atribuicoes", {{"Origin", "https://outro.site"}}, form,
                                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    const auto own = browser.Post("/atribuicoes",
                                  {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}},
                                  form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(own);
    // The page's own Origin succeeds with a 303 redirect.
    EXPECT_EQ(own->status, 303);
    // rfind with position 0 is a prefix test: the Location header must begin with /desvios?feita=.
    EXPECT_EQ(own->get_header_value("Location").rfind("/desvios?feita=", 0), 0u);
}

// One instance per backend, named by the parameter so test names read sqlite and postgresql.
INSTANTIATE_TEST_SUITE_P(Databases, AssignmentTest, testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
