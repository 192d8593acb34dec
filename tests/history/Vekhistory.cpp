/*
 * Runs the vekhistory program for tests. runVekhistory runs it once and gathers its exit code and
 * output. ServedHistory keeps `serve` running, learns the scheme and port from what it prints on
 * standard error, and hands out httplib clients for it. post and get throw when no answer arrives.
 * Otherwise they return the body's JSON object with the HTTP status added under "status".
 */
#include "Vekhistory.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>

ProgramRun runVekhistory(const QStringList& args, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(VEKHISTORY_PATH, args);
    // Waits up to 60 seconds, and the output is read whatever the wait returned.
    process.waitForFinished(60000);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

ServedHistory::ServedHistory(const QString& db, const QStringList& extra) {
    process_.setReadChannel(QProcess::StandardError);
    process_.start(VEKHISTORY_PATH,
                   QStringList{"serve", "--db", db, "--listen", "127.0.0.1:0"} + extra);
    static const QRegularExpression listening("ouvindo em (https?)://127\\.0\\.0\\.\\d+:(\\d+)");
    QString said;
    // Standard error builds up across reads because the line may arrive in pieces. Each wait
    // allows 20 seconds, and the loop ends once a port is matched or the output stops.
    while (port_ == 0 && process_.waitForReadyRead(20000)) {
        said += QString::fromUtf8(process_.readAllStandardError());
        if (const auto match = listening.match(said); match.hasMatch()) {
            scheme_ = match.captured(1).toStdString();
            port_ = match.captured(2).toInt();
        }
    }
    // Without a port the process is killed and reaped before throwing, so no server outlives a
    // failed setup.
    if (port_ == 0) {
        process_.kill();
        process_.waitForFinished();
        throw std::runtime_error(("vekhistory serve did not start: " + said).toStdString());
    }
    // The request log is not read: let it go.
    process_.setStandardErrorFile(QProcess::nullDevice());
}

ServedHistory::~ServedHistory() {
    // SIGTERM comes first so the server can shut down on its own. kill is used only if it is still
    // running after 20 seconds, and that is recorded as a test failure.
    process_.terminate();
    if (!process_.waitForFinished(20000)) {
        ADD_FAILURE() << "vekhistory serve did not stop on SIGTERM";
        process_.kill();
        process_.waitForFinished();
    }
}

httplib::Client ServedHistory::client(const std::string& token) const {
    httplib::Client client(scheme_ + "://127.0.0.1:" + std::to_string(port_));
    client.set_read_timeout(60);
    // The test's certificate is its own, signed by nobody.
    client.enable_server_certificate_verification(false);
    // An empty token sends no Authorization header.
    if (!token.empty())
        client.set_bearer_token_auth(token.c_str());
    return client;
}

QJsonObject ServedHistory::post(const QByteArray& lines, const std::string& token) const {
    const auto res =
        client(token).Post("/api/v1/visits", lines.toStdString(), "application/x-ndjson");
    if (!res)
        throw std::runtime_error("no answer to POST /api/v1/visits");
    QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    // A body that is not a JSON object gives an empty object, so "status" is then its only key.
    answer.insert("status", res->status);
    return answer;
}

QJsonObject ServedHistory::get(const std::string& path, const std::string& token) const {
    const auto res = client(token).Get(path.c_str());
    if (!res)
        throw std::runtime_error("no answer to GET " + path);
    QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    answer.insert("status", res->status);
    return answer;
}
