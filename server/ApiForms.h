#pragma once

// What the read API takes (filters, pages) and gives (a box), shared with the pages.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "config/Profile.h"
#include "history/CsvField.h"
#include "history/HistoryStore.h"
#include "server/Http.h"

namespace vek::history {

QString param(const Request& req, const char* name);

// The parameters of a list's filters.
extern const QStringList kFilterParams;
// The paging parameters (after, limit).
extern const QStringList kPageParams;
// Throws Refusal (400) naming a parameter of the query that is not among those the route takes, so
// that a mistyped one is not silently ignored.
void requireKnownParams(const Request& req, const QStringList& taken);
// The value of a parameter that takes one of a few words, or fallback when it is absent; throws
// Refusal (400) naming the words it takes.
QString oneOf(const Request& req, const char* name, const QStringList& words,
              const QString& fallback);

// The filters of a list from its query (q, identifier, firmware, profile, result, station,
// operator, tool, since, until); throws Refusal for a date that is none or a result that is not
// one.
HistoryFilter filterOf(const Request& req);

struct Page {
    PageKey after;
    int limit;
};
// The CSV parameters every export takes: sep, tz and cells.
extern const QStringList kCsvParams;
// Who the CSV is for: sep=semicolon (a Brazilian spreadsheet, times in tz, by default this
// server's zone) or a program (cells=verbatim for the bytes as stored). Throws Refusal for a
// word or zone it does not know.
CsvForm csvFormOf(const Request& req);

// The page asked for (after, limit); throws Refusal for a marker or size that is not ours.
Page pageOf(const Request& req);

// A box's latest state as the API and the downloads give it.
QJsonObject boxJson(const BoxState& box);

void sendJson(Response& res, const QJsonObject& body, int status = 200);
// The API's refusals: {"error": reason, "message": text}.
void sendApiRefusal(Response& res, const Refusal& refusal);

QJsonObject assignmentJson(const Assignment& assignment);
// How a box's configuration, as its latest visit left it, differs from the profile assigned to
// it, field by field as the window names them; empty when either is unknown.
std::vector<vek::FieldDifference> driftDifferences(const BoxDrift& drift);
// The remote command lines (the window's own) for the groups whose values differ from the
// assigned profile; nullopt when no visit has read the box's configuration.
std::optional<std::vector<std::string>> driftRemoteCommands(const BoxDrift& drift);
// A box against what it should be: its assignment, what it was last seen with, the fields that
// differ, since when it is pending, and the visits that met it without bringing it there.
QJsonObject driftJson(const BoxDrift& drift);

}  // namespace vek::history
