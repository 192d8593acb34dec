// A visit's certificate made by vekctl from the station's own journal, with no server.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "Vekctl.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "history/JournalLine.h"
#include "sim/SimBox.h"

namespace vek::testing {
namespace {

// The visit is made by vekctl itself, so the journal line the certificate reads is written in the
// same format a station writes.
TEST(VekctlCertificate, TheLastVisitOfTheJournalBecomesItsPaperWithNoServer) {
    SimBox box(fieldBox(36));
    box.start();
    QTemporaryDir dir;
    const QString profile = dir.filePath("trevalo.json");
    const QString journal = dir.filePath("visitas.jsonl");
    const Vekctl vekctl;
    ASSERT_EQ(vekctl.run({"preset", "trevalo", "-o", profile}).exitCode, 0);
    // The operator's name has accented letters, so the check on the PDF text also shows they
    // survive into the certificate.
    const Outcome visit = vekctl.run({"config", "set", "-p", QString::fromStdString(box.portPath()),
                                      profile, "--record", journal, "--operator", "João Araújo"});
    ASSERT_EQ(visit.exitCode, 0) << visit.err.toStdString();
    QFile file(journal);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // trimmed() drops the final newline, so the bytes passed to history::lineHash are the single
    // line of this fresh journal.
    const QByteArray line = file.readAll().trimmed();
    const QJsonObject fields = QJsonDocument::fromJson(line).object();

    const QString pdf = dir.filePath("certificado.pdf");
    const Outcome made = vekctl.run({"certificate", "--last", "--journal", journal, "-o", pdf});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    QProcess pdftotext;
    // With "-layout" and "-" as output, pdftotext writes the PDF's text to its standard output;
    // the test needs pdftotext installed.
    pdftotext.start("pdftotext", {"-layout", pdf, "-"});
    ASSERT_TRUE(pdftotext.waitForFinished(30000));
    const QString text = QString::fromUtf8(pdftotext.readAllStandardOutput());
    // Each of these must appear in the text: the box's identifier, the line's hash, the operator
    // and the changed field's name.
    for (const QString& shown : {fields.value("identifier").toString(), history::lineHash(line),
                                 QString("João Araújo"), QString("speed.limit")})
        EXPECT_TRUE(text.contains(shown)) << shown.toStdString() << " in\n" << text.toStdString();

    // A visit id that is not in the journal must fail with exit code 16, which is distinct from
    // the missing-journal code.
    const Outcome unknown =
        vekctl.run({"certificate", "--visit", "0b6c2f3e-1111-4222-8333-944455556666", "--journal",
                    journal, "-o", pdf});
    EXPECT_EQ(unknown.exitCode, 16) << unknown.err.toStdString();
    // A journal path that does not exist fails with 11, and the error names the file.
    const Outcome noJournal =
        vekctl.run({"certificate", "--last", "--journal", dir.filePath("outro.jsonl"), "-o", pdf});
    EXPECT_EQ(noJournal.exitCode, 11);
    EXPECT_TRUE(noJournal.err.contains("outro.jsonl não existe")) << noJournal.err.toStdString();
}

}  // namespace
}  // namespace vek::testing
