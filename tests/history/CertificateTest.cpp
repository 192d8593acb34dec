// A visit's service certificate from the history: its page and vekhistory's PDF, read back.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <tuple>

#include "TestJournal.h"
#include "Vekhistory.h"

namespace {

// The text of a PDF as pdftotext (poppler-utils) reads it.
QString pdfText(const QString& path) {
    // pdftotext with "-layout" and "-" writes the PDF's text to standard output, which is read
    // once the process ends. If it fails to start or runs past 30 seconds, whatever it printed
    // (possibly nothing) is returned, so the contains checks below fail instead of hanging.
    QProcess pdftotext;
    pdftotext.start("pdftotext", {"-layout", path, "-"});
    pdftotext.waitForFinished(30000);
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

// Three ways in to one stored visit: the certificate command writing a PDF with no display, that
// command's exit codes for an unknown visit (4) and an unwritable output (5), and the server's
// HTML pages that link to and show the same visit.
TEST(CertificateTest, VekhistoryWritesTheVisitsPaperAsAPdfWithNoDisplay) {
    QTemporaryDir dir;
    const QString db = dir.filePath("history.db");
    const ServedHistory server(db);
    const QByteArray line =
        TestJournal("oficina-são-paulo")
            .next("00AA0001",
                  {{"operator", "João Araújo"},
                   {"profile", "frota-ônibus"},
                   {"config_after",
                    QJsonObject{{"ping", 180}, {"speed", QJsonObject{{"limit", 110}}}}}});
    // The certificate needs a stored visit, so one line is posted first and exactly one must be
    // stored.
    ASSERT_EQ(server.post(line).value("stored").toInt(), 1);
    // The visit identifier is read back from the line's own JSON, so the command and the pages are
    // asked about the visit that was really stored.
    const QString visit = QJsonDocument::fromJson(line).object().value("visit").toString();

    // No display and no platform named: a server's terminal.
    QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
    // With these three variables removed, anything that needs a windowing platform has none to
    // open. Exit code 0 therefore shows the PDF is made without one.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        headless.remove(name);
    const QString pdf = dir.filePath("certificado.pdf");
    const ProgramRun made = runVekhistory({"certificate", visit, "--db", db, "-o", pdf}, headless);
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QString text = pdfText(pdf);
    // lineHash is taken over the line with its last byte, the newline, chopped off. These are the
    // bytes that a parsed line's hash covers, as JournalLineTest checks.
    for (const QString& shown :
         {TestJournal::identifierOf("00AA0001"), vek::history::lineHash(line.chopped(1)),
          QString("oficina-são-paulo"), QString("João Araújo"), QString("frota-ônibus"),
          QString("Configuração que o Vek guarda depois da visita"), QString("speed.limit"),
          QString("atendido")})
        EXPECT_TRUE(text.contains(shown)) << shown.toStdString() << " in\n" << text.toStdString();

    const QString unknown = "0b6c2f3e-1111-4222-8333-944455556666";
    const ProgramRun missing = runVekhistory({"certificate", unknown, "--db", db, "-o", pdf});
    EXPECT_EQ(missing.exitCode, 4);
    EXPECT_TRUE(missing.err.contains("nenhuma visita " + unknown)) << missing.err.toStdString();
    const ProgramRun unwritable = runVekhistory(
        {"certificate", visit, "--db", db, "-o", dir.filePath("sem-pasta/certificado.pdf")});
    EXPECT_EQ(unwritable.exitCode, 5);
    EXPECT_TRUE(unwritable.err.contains("escolha com -o")) << unwritable.err.toStdString();

    // The box's page links the visit's paper; an address that names no visit gets a page.
    const std::string link = "/visita?id=" + visit.toStdString();
    const auto box =
        server.client().Get(("/caixa?id=" + TestJournal::identifierOf("00AA0001")).toStdString());
    ASSERT_TRUE(box && box->status == 200);
    EXPECT_NE(box->body.find("href=\"" + link + "\""), std::string::npos);
    const auto paper = server.client().Get(link);
    ASSERT_TRUE(paper && paper->status == 200);
    EXPECT_NE(paper->body.find(vek::history::lineHash(line.chopped(1)).toStdString()),
              std::string::npos);
    // Each tuple is a path, its expected status and the page's h1. A well-formed identifier that
    // names no visit gets 404; a malformed one gets 400. Both answers are HTML pages, not bare
    // errors.
    for (const auto& [path, status, title] :
         {std::tuple{"/visita?id=" + unknown.toStdString(), 404, "Página não encontrada"},
          std::tuple{std::string("/visita?id=nada"), 400, "Pedido inválido"}}) {
        const auto refused = server.client().Get(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, status) << path;
        EXPECT_NE(refused->body.find("<h1>" + std::string(title) + "</h1>"), std::string::npos)
            << refused->body;
    }
}

}  // namespace
