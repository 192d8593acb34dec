#pragma once

// What every fleet page shares: the frame with its menu, the answer's headers, a refusal as a
// page, and the small pieces of markup the pages repeat.

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrlQuery>
#include <map>

#include "history/VisitWords.h"
#include "server/Http.h"

namespace vek::history {

// The menu's item a page belongs to; None for a page outside the menu (an error).
enum class Section { None, Overview, Boxes, Drift, Production, Stations };

QString utcText(const QDateTime& time);
void sendHtml(Response& res, const QString& html, int status = 200);
// A whole page: its title, the menu with its section marked, the body.
QString page(Section section, const QString& title, const QString& body);
// A refusal as a page titled by its error.
void sendPageRefusal(Response& res, const Refusal& refusal);
// A link to one of our pages with its query; the values are encoded, then escaped for the
// attribute.
QString href(const QString& path, const QUrlQuery& query);
QString boxLink(const QString& identifier);
// The query of an export, asked in a Brazilian spreadsheet's form; the page's script adds the
// reader's zone to links marked data-zone.
QUrlQuery forSpreadsheet(QUrlQuery query);
QString resultBadge(const QString& result);

// Fields as a folded list of names and values.
QString foldedValues(const QString& summary, const std::map<QString, QJsonValue>& fields);

}  // namespace vek::history
