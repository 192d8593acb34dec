#pragma once

// What the read API takes (filters, pages) and gives (a box), shared with the pages.

#include <QJsonObject>
#include <QString>
#include <QStringList>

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
// The page asked for (after, limit); throws Refusal for a marker or size that is not ours.
Page pageOf(const Request& req);

// A box's latest state as the API and the downloads give it.
QJsonObject boxJson(const BoxState& box);

}  // namespace vek::history
