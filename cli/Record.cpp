/*
 * Reads a visit record, where each non-blank line is a JSON object, into a RecordSummary, and
 * writes that summary's last visits back out as CSV. summarizeRecord counts the visits by result
 * and keeps the latest visit per box, keyed by identifier. A box with no identifier is keyed by
 * its port instead. lastVisitsCsv depends only on lastVisit and emits one row per key, in the
 * map's key order.
 */
#include "cli/Record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "cli/ExitCode.h"
#include "history/CsvField.h"

namespace vek {

namespace {

std::string textOf(const QJsonObject& o, const char* key) {
    // A missing key or a non-string value gives an empty string.
    return o.value(key).toString().toStdString();
}

}  // namespace

RecordSummary summarizeRecord(const QByteArray& contents, const std::string& file) {
    RecordSummary summary;
    for (const QByteArray& line : contents.split('\n')) {
        // Blank lines, including the empty piece after a final newline, are neither visits nor
        // skipped lines.
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
        // A line that parses but has no "result" counts as skipped, just like a line that does not
        // parse.
        if (error.error != QJsonParseError::NoError || !o.contains("result")) {
            ++summary.skippedLines;
            continue;
        }
        VisitRecord v;
        v.time = textOf(o, "time");
        v.toolVersion = textOf(o, "tool_version");
        v.port = textOf(o, "port");
        v.stableName = textOf(o, "stable_name");
        v.identifier = textOf(o, "identifier");
        // -1 marks an absent type, and the CSV then leaves that column empty.
        v.hardwareType = o.value("hardware_type").toInt(-1);
        v.firmwareBefore = textOf(o, "firmware_before");
        v.firmwareAfter = textOf(o, "firmware_after");
        v.profile = textOf(o, "profile");
        v.block = textOf(o, "block");
        for (const QJsonValue& a : o.value("actions").toArray())
            v.actions.push_back(a.toString().toStdString());
        v.result = textOf(o, "result");
        v.reason = textOf(o, "reason");
        v.error = textOf(o, "error");
        v.seconds = o.value("duration_s").toDouble();
        if (const QJsonObject stopped = o.value("stopped_at").toObject(); !stopped.isEmpty())
            v.stoppedAt =
                StoppedAt{textOf(stopped, "step"), uint32_t(stopped.value("packet").toInteger()),
                          uint32_t(stopped.value("packets").toInteger())};
        ++summary.visits;
        ++summary.totals[v.result];
        // Times are ISO 8601 in UTC, so their text order is their order in time.
        const std::string key = v.identifier.empty() ? "port " + v.port : v.identifier;
        const auto known = summary.lastVisit.find(key);
        // With `<=`, a later line with the same time replaces the earlier one, so ties go to the
        // line further down the file.
        if (known == summary.lastVisit.end() || known->second.time <= v.time)
            summary.lastVisit[key] = std::move(v);
    }
    // An empty file, or one with only blank lines, returns an empty summary instead of throwing.
    if (summary.visits == 0 && summary.skippedLines > 0)
        throw CommandFailure(kExitFileError, "not_a_record",
                             file + ": não é um registro de visitas do vekctl (nenhuma das " +
                                 std::to_string(summary.skippedLines) + " linhas é uma visita)");
    return summary;
}

std::string lastVisitsCsv(const RecordSummary& summary) {
    std::string csv =
        "identifier,time,port,stable_name,hardware_type,firmware_before,firmware_after,profile,"
        "block,actions,result,reason,error,duration_s\n";
    for (const auto& [key, v] : summary.lastVisit) {
        std::string actions;
        for (const std::string& a : v.actions) {
            if (!actions.empty())
                actions += ' ';
            actions += a;
        }
        // The order here must match the header columns.
        const std::vector<std::string> fields{
            v.identifier,
            v.time,
            v.port,
            v.stableName,
            v.hardwareType < 0 ? "" : std::to_string(v.hardwareType),
            v.firmwareBefore,
            v.firmwareAfter,
            v.profile,
            v.block,
            actions,
            v.result,
            v.reason,
            v.error,
            QString::number(v.seconds, 'f', 3).toStdString()};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                csv += ',';
            history::appendCsvField(csv, fields[i]);
        }
        csv += "\n";
    }
    return csv;
}

}  // namespace vek
