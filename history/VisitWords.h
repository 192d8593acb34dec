#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <array>
#include <map>

namespace vek::history {

// A visit's codes (kept as they are in the journal, the JSON and the CSV) in the words a person
// reads on a page or a terminal.
struct ResultWords {
    const char* key;
    const char* singular;
    const char* plural;
};
extern const std::array<ResultWords, 4> kResultWords;

// The words for a result, a failure's reason or a step; the code itself when it is none of ours.
QString resultWords(const QString& result);
// As a count's label ("atendidos: 5").
QString resultsWords(const QString& result);
QString reasonWords(const QString& reason);
QString stepWords(const QString& step);

// A profile's field value as a person reads it ("sim", "não", "—" for none).
QString valueWords(const QJsonValue& value);
// A profile's fields with the groups' names before theirs ("speed.limit"), in the names' order.
std::map<QString, QJsonValue> flatFields(const QJsonObject& fields);

}  // namespace vek::history
