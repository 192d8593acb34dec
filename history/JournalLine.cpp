/*
 * Parses one journal line from raw bytes into a checked JournalLine, and builds new lines for
 * writers. parseJournalLine strips the line end, then refuses in a fixed order: size, UTF-8, JSON
 * object, field kinds from kFieldRules, required time and result, text bounds and control
 * characters, known result, ISO time with offset, block hashes, and last the chain fields. A line
 * lacking visit, journal and seq is legacy: its visit UUID comes from its own hash, and it joins
 * one shared pseudo-journal. lineHash links the chain, because each chained line's prev is the
 * hash of the line before it.
 */
#include "history/JournalLine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUuid>
#include <algorithm>
#include <array>
#include <cmath>

namespace vek::history {

namespace {

// The name space of the UUIDs derived from the bytes of lines written before the chain.
const QUuid kLegacyNamespace{"6c0f4a3e-2b7d-4d61-9a58-1f3e8c2d7b90"};

// What a field's JSON value must be. hasKind checks each kind, and textsOf reads the Text,
// TextList and StoppedAt kinds for the text bounds.
enum class Kind { Text, Integer, Number, TextList, StoppedAt, Object };

// A key with its kind. Only keys present in the line are checked, so an absent optional key
// passes.
struct FieldRule {
    const char* key;
    Kind kind;
};

// The keys a line may hold and what each must be; other keys are kept as they come.
constexpr std::array kFieldRules{
    FieldRule{"visit", Kind::Text},
    FieldRule{"journal", Kind::Text},
    FieldRule{"seq", Kind::Integer},
    FieldRule{"prev", Kind::Text},
    FieldRule{"station", Kind::Text},
    FieldRule{"tool", Kind::Text},
    FieldRule{"operator", Kind::Text},
    FieldRule{"time", Kind::Text},
    FieldRule{"utc_offset", Kind::Text},
    FieldRule{"tool_version", Kind::Text},
    FieldRule{"port", Kind::Text},
    FieldRule{"stable_name", Kind::Text},
    FieldRule{"identifier", Kind::Text},
    FieldRule{"hardware_type", Kind::Integer},
    FieldRule{"firmware_before", Kind::Text},
    FieldRule{"firmware_after", Kind::Text},
    FieldRule{"profile", Kind::Text},
    FieldRule{"block", Kind::Text},
    FieldRule{"block_before", Kind::Text},
    FieldRule{"block_after", Kind::Text},
    FieldRule{"actions", Kind::TextList},
    FieldRule{"result", Kind::Text},
    FieldRule{"reason", Kind::Text},
    FieldRule{"error", Kind::Text},
    FieldRule{"duration_s", Kind::Number},
    FieldRule{"stopped_at", Kind::StoppedAt},
    FieldRule{"config_before", Kind::Object},
    FieldRule{"config_after", Kind::Object},
    FieldRule{"step_ms", Kind::Object},
    FieldRule{"assignment", Kind::Object},
};

// Any other result, compared by text and case, is refused as unknown_result; "Serviced" is
// refused.
constexpr std::array kResults{"serviced", "current", "failed", "interrupted"};

// The longest text a field takes: every database stores and indexes it the same way. An error's
// text is a sentence or two; every other text is a name, a code or a version.
constexpr qsizetype kLongestText = 256;
// Only the error field gets this bound, through longestText: a 300-character error passes, a
// 300-character tool is refused.
constexpr qsizetype kLongestError = 4096;

// NUL and the other control characters: a database may cut or refuse a text that holds one, and
// no field of a visit needs them.
bool hasControlCharacter(const QString& text) {
    // Tab, newline and carriage return all count as control characters, so a multi-line error is
    // refused rather than kept.
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Every text the line holds where the history reads it, with its name.
std::vector<std::pair<QString, QString>> textsOf(const QJsonObject& o) {
    // A missing key reads as an empty string, which passes every check. Object fields add nothing,
    // and of stopped_at only its step is read, named stopped_at.step in messages.
    std::vector<std::pair<QString, QString>> texts;
    for (const FieldRule& rule : kFieldRules) {
        const QJsonValue value = o.value(rule.key);
        if (rule.kind == Kind::Text)
            texts.emplace_back(rule.key, value.toString());
        else if (rule.kind == Kind::TextList)
            for (const QJsonValue& item : value.toArray())
                texts.emplace_back(rule.key, item.toString());
        else if (rule.kind == Kind::StoppedAt)
            texts.emplace_back("stopped_at.step", value["step"].toString());
    }
    return texts;
}

// Every key but error, including stopped_at.step and each list item, gets the bound of 256.
qsizetype longestText(const QString& key) {
    return key == "error" ? kLongestError : kLongestText;
}

// The first failing text, in kFieldRules order, names the refusal. An empty reason means every
// text passed.
LineRefusal textRefusal(const QJsonObject& o) {
    for (const auto& [key, text] : textsOf(o)) {
        if (hasControlCharacter(text))
            return {"invalid_value", QString("o campo %1 tem caracteres de controle").arg(key)};
        const qsizetype longest = longestText(key);
        if (text.size() > longest)
            return {"invalid_value",
                    QString("o campo %1 passa de %2 caracteres").arg(key).arg(longest)};
    }
    // The identifier is matched after identifierKey, so lower case, dashes and spaces are allowed:
    // "0011a2b3-44c5d6e7-8899fa0b" becomes 24 upper-case hex digits and matches.
    static const QRegularExpression boxIdentifier("^[0-9A-F]{24}$");
    const QString identifier = o.value("identifier").toString();
    // An empty or absent identifier passes; the production figures then leave the visit out of
    // station_boxes.
    if (!identifier.isEmpty() && !boxIdentifier.match(identifierKey(identifier)).hasMatch())
        return {"invalid_value",
                "identifier deve ser o identificador de 96 bits do Vek, 24 "
                "algarismos hexadecimais (0011A2B3-44C5D6E7-8899FA0B)"};
    return {};
}

// Integers up to 2^53 are exact in a JSON number.
bool isInteger(const QJsonValue& v) {
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 9007199254740992.0;
}

// An empty array passes, so "actions": [] is a valid list.
bool isTextList(const QJsonValue& v) {
    if (!v.isArray())
        return false;
    for (const QJsonValue& item : v.toArray())
        if (!item.isString())
            return false;
    return true;
}

// The step must be text and packet and packets integers; other keys inside stopped_at are allowed.
bool isStoppedAt(const QJsonValue& v) {
    if (!v.isObject())
        return false;
    const QJsonObject o = v.toObject();
    return o.value("step").isString() && isInteger(o.value("packet")) &&
           isInteger(o.value("packets"));
}

bool hasKind(const QJsonValue& v, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return v.isString();
        case Kind::Integer:
            return isInteger(v);
        // Any JSON number is accepted here, fractions included, unlike Integer.
        case Kind::Number:
            return v.isDouble();
        case Kind::TextList:
            return isTextList(v);
        case Kind::StoppedAt:
            return isStoppedAt(v);
        case Kind::Object:
            return v.isObject();
    }
    // Reached only when kind holds a value outside the enum.
    return false;
}

// The length of 36 keeps only the plain hyphenated form and refuses braced text. The nil UUID is
// refused, because isNull is true for it.
bool isUuid(const QString& s) {
    return s.size() == 36 && !QUuid::fromString(s).isNull();
}

bool isSha256Hex(const QString& s) {
    // Lower-case hex only, the form that toHex and lineHash produce; an upper-case hash is
    // refused.
    static const QRegularExpression hex("^[0-9a-f]{64}$");
    return hex.match(s).hasMatch();
}

bool isEmptyOrSha256Hex(const QString& s) {
    return s.isEmpty() || isSha256Hex(s);
}

// Only a sign followed by hh:mm is taken; "Z" and "-0300" are refused.
bool isUtcOffset(const QString& s) {
    static const QRegularExpression offset("^[+-]\\d\\d:\\d\\d$");
    return offset.match(s).hasMatch();
}

// The time with its offset ("Z" or "+hh:mm") in UTC with milliseconds, so that text order is
// time order; empty when the text is no time or has no offset.
QString utcTime(const QString& text) {
    // A text without an offset parses as LocalTime and is refused, so the stored time never
    // depends on the reader's zone. For example, T10:15:00-03:00 becomes T13:15:00.000Z on the
    // same day.
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid() || t.timeSpec() == Qt::LocalTime)
        return {};
    return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
}

// Stateless decoding with hasError checked, so any bad or truncated sequence refuses the whole
// line before JSON parsing.
bool isValidUtf8(QByteArrayView bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    return !utf8.hasError();
}

// Holds a default JournalLine, so callers must test ok() and not read the line.
ParsedLine refused(const QString& reason, const QString& message) {
    ParsedLine parsed;
    parsed.refusal = {reason, message};
    return parsed;
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces);
}

// Runs only for chained lines, after every other check. prev must be empty exactly when seq is 1,
// so seq 1 with a hash, or seq 2 with an empty prev, is refused.
LineRefusal chainRefusal(const JournalLine& line) {
    const ChainFields& c = line.chain;
    if (!isUuid(c.visit) || !isUuid(c.journal))
        return {"invalid_value", "visit e journal devem ser UUIDs"};
    if (c.seq < 1)
        return {"invalid_value", "seq deve ser 1 ou maior"};
    if (!isEmptyOrSha256Hex(c.prev) || (c.seq == 1) != c.prev.isEmpty())
        return {"invalid_value",
                "prev deve ser vazio na primeira linha e o SHA-256 da anterior nas demais"};
    // station may be present but empty in the JSON; this check refuses an empty station as
    // missing.
    if (c.station.isEmpty())
        return {"missing_field", "falta o campo station"};
    // utc_offset may be empty or absent, and offsetSeconds then reads the time as UTC.
    if (!c.utcOffset.isEmpty() && !isUtcOffset(c.utcOffset))
        return {"invalid_value", "utc_offset deve ser da forma -03:00"};
    return {};
}

}  // namespace

// The hash covers the bytes exactly as written. Rewriting a line, even only its key order or
// spacing, changes its hash and breaks the next line's prev.
QString lineHash(QByteArrayView bytesWithoutLineEnd) {
    return QString::fromLatin1(
        QCryptographicHash::hash(bytesWithoutLineEnd, QCryptographicHash::Sha256).toHex());
}

// The text is cut first and its control characters replaced after, so the length stays within the
// bound. A 300-character tool holding a newline becomes 256 characters, with a space in place of
// the newline.
QString fieldText(const QString& text, const char* key) {
    QString fitted = text.left(longestText(key));
    for (QChar& c : fitted)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = ' ';
    return fitted;
}

// A name-based v5 UUID, so every call and every run gives the same journal id.
QString legacyJournal() {
    return uuidText(QUuid::createUuidV5(kLegacyNamespace, QString("legacy journal")));
}

// Two lines with identical bytes get the same visit id, and any changed byte gives another.
QString legacyVisitId(QByteArrayView bytesWithoutLineEnd) {
    return uuidText(QUuid::createUuidV5(kLegacyNamespace, lineHash(bytesWithoutLineEnd)));
}

QString canonicalConfig(const QJsonObject& fields) {
    // QJsonObject keeps its keys sorted, and compact JSON has one form.
    return QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact));
}

// Every character other than dashes and spaces is kept, so the key is not always hex; textRefusal
// checks it against 24 hex digits.
QString identifierKey(const QString& identifier) {
    QString key;
    for (const QChar c : identifier)
        if (c != '-' && !c.isSpace())
            key += c.toUpper();
    return key;
}

// At most one \n and then one \r are removed, so lines ending in "\n" and in "\r\n" read alike.
ParsedLine parseJournalLine(QByteArrayView bytes) {
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    // The bound applies after the line end is removed, so a line of exactly kMaxLineBytes plus
    // "\r\n" is taken.
    if (bytes.size() > kMaxLineBytes)
        return refused("line_too_long", QString("a linha passa de %1 bytes").arg(kMaxLineBytes));
    if (!isValidUtf8(bytes))
        return refused("invalid_utf8", "a linha não é UTF-8 válido");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    // Arrays and scalars are refused as well, since only an object can hold fields.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refused("malformed_json", "a linha não é um objeto JSON");

    ParsedLine parsed;
    JournalLine& line = parsed.line;
    // bytes and hash are set before the later checks, but refused() builds a fresh ParsedLine, so
    // a refused line carries neither.
    line.bytes = bytes.toByteArray();
    line.hash = lineHash(bytes);
    line.fields = document.object();
    const QJsonObject& o = line.fields;
    // A key present with the wrong kind is refused even when the key is optional, for example
    // "seq": "1" or a hardware_type of 2.5.
    for (const FieldRule& rule : kFieldRules)
        if (o.contains(rule.key) && !hasKind(o.value(rule.key), rule.kind))
            return refused("wrong_type", QString("o campo %1 tem o tipo errado").arg(rule.key));
    for (const char* key : {"time", "result"})
        if (!o.contains(key))
            return refused("missing_field", QString("falta o campo %1").arg(key));
    if (const LineRefusal why = textRefusal(o); !why.reason.isEmpty())
        return refused(why.reason, why.message);

    line.result = o.value("result").toString();
    if (std::find(kResults.begin(), kResults.end(), line.result) == kResults.end())
        return refused("unknown_result",
                       "result deve ser serviced, current, failed ou interrupted");
    // The normalised UTC text replaces the time as given. Text order on line.time is then time
    // order, which the first, last and failure choices in seeVisit rely on.
    line.time = utcTime(o.value("time").toString());
    if (line.time.isEmpty())
        return refused("invalid_value", "time deve ser uma data e hora ISO 8601 com fuso");
    // Absent block fields read as empty and pass.
    for (const char* key : {"block_before", "block_after"})
        if (!isEmptyOrSha256Hex(o.value(key).toString()))
            return refused("invalid_value",
                           QString("%1 deve ser um SHA-256 em hexadecimal").arg(key));
    line.identifier = o.value("identifier").toString();
    line.firmwareBefore = o.value("firmware_before").toString();
    line.firmwareAfter = o.value("firmware_after").toString();
    line.profile = o.value("profile").toString();
    line.operatorName = o.value("operator").toString();
    line.tool = o.value("tool").toString();
    line.blockBefore = o.value("block_before").toString();
    line.blockAfter = o.value("block_after").toString();
    // configAfter stays empty when config_after is absent; the kind checks have already ensured
    // that a present value is an object.
    if (o.value("config_after").isObject())
        line.configAfter = canonicalConfig(o.value("config_after").toObject());
    // An absent duration reads as 0, which productionFactsOf skips.
    line.durationSeconds = o.value("duration_s").toDouble();

    ChainFields& chain = line.chain;
    chain.station = o.value("station").toString();
    chain.utcOffset = o.value("utc_offset").toString();
    // A line is legacy only when all three keys are absent. Any one of them present makes the line
    // chained, and the others are then required.
    line.legacy = !o.contains("visit") && !o.contains("journal") && !o.contains("seq");
    if (line.legacy) {
        // Legacy lines skip chainRefusal: they have no seq or prev, and their station may be
        // empty.
        chain.visit = legacyVisitId(bytes);
        chain.journal = legacyJournal();
        return parsed;
    }
    // prev must be present even on the first line, where it is empty.
    for (const char* key : {"visit", "journal", "seq", "prev", "station"})
        if (!o.contains(key))
            return refused("missing_field", QString("falta o campo %1").arg(key));
    chain.visit = o.value("visit").toString();
    chain.journal = o.value("journal").toString();
    // seq has already passed isInteger, so the conversion is exact; chainRefusal then refuses 0
    // and negative values.
    chain.seq = qint64(o.value("seq").toDouble());
    chain.prev = o.value("prev").toString();
    parsed.refusal = chainRefusal(line);
    return parsed;
}

// The chain keys are inserted last and replace any visit keys of the same name. QJsonObject sorts
// its keys, so the output order does not follow visitFields. Compact JSON escapes newlines inside
// strings, so the one newline appended is the only line end.
QByteArray buildJournalLine(const QJsonObject& visitFields, const ChainFields& chain) {
    QJsonObject line = visitFields;
    line.insert("visit", chain.visit);
    line.insert("journal", chain.journal);
    line.insert("seq", chain.seq);
    line.insert("prev", chain.prev);
    line.insert("station", chain.station);
    line.insert("utc_offset", chain.utcOffset);
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace vek::history
