/*
 * Translates a visit's stored codes into Portuguese words through small lookup tables, and turns a
 * profile's JSON fields into a flat, sorted list of readable values. Results share one table with
 * a singular and a plural form, picked by a pointer to member. Reasons and steps use local
 * key-to-words tables scanned in order. A code absent from its table is returned as it is, so an
 * unknown code still shows on the page.
 */
#include "history/VisitWords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <utility>

namespace vek::history {

const std::array<ResultWords, 4> kResultWords{{{"serviced", "atendido", "atendidos"},
                                               {"current", "já em dia", "já em dia"},
                                               {"failed", "falhou", "falharam"},
                                               {"interrupted", "interrompido", "interrompidos"}}};

namespace {

// Linear scan where the first matching key wins; with no match the code itself comes back, and the
// empty code is returned as empty.
template <std::size_t N>
QString wordsOf(const std::array<std::pair<const char*, const char*>, N>& table,
                const QString& code) {
    for (const auto& [key, words] : table)
        if (code == key)
            return QString::fromUtf8(words);
    return code;
}

}  // namespace

namespace {

// form points at the ResultWords member to read, so one loop serves both forms:
// &ResultWords::plural with "failed" gives "falharam".
QString resultForm(const QString& result, const char* ResultWords::*form) {
    for (const ResultWords& words : kResultWords)
        if (result == words.key)
            return QString::fromUtf8(words.*form);
    return result;
}

}  // namespace

QString resultWords(const QString& result) {
    return resultForm(result, &ResultWords::singular);
}

QString resultsWords(const QString& result) {
    return resultForm(result, &ResultWords::plural);
}

QString reasonWords(const QString& reason) {
    static constexpr std::array<std::pair<const char*, const char*>, 14> kReasons{{
        {"link_failed", "a ligação com o Vek falhou"},
        {"port_lost", "o Vek foi desconectado"},
        {"port_unavailable", "a porta não pôde ser aberta"},
        {"port_busy", "a porta está em uso por outro programa"},
        {"no_box", "nenhum Vek respondeu"},
        {"operating_mode", "o Vek estava em modo de operação"},
        {"unknown_hardware", "hardware desconhecido"},
        {"invalid_stored_configuration", "a configuração guardada era inválida"},
        {"invalid_profile", "perfil inválido"},
        {"version_mismatch", "o firmware não ficou na versão esperada"},
        {"no_status_after_update", "o Vek não se apresentou depois da atualização"},
        {"verify_mismatch", "a configuração lida de volta não confere"},
        {"firmware_due", "o firmware precisa ser atualizado antes"},
        {"internal_error", "erro interno"},
    }};
    return wordsOf(kReasons, reason);
}

QString stepWords(const QString& step) {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kSteps{{
        {"identify", "identificação"},
        {"upload", "atualização do firmware"},
        {"read", "leitura"},
        {"write", "gravação"},
        {"verify", "conferência"},
        {"config", "configuração"},
    }};
    return wordsOf(kSteps, step);
}

QString valueWords(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    // 'g' with 15 significant digits prints whole numbers without a decimal part, so 3 prints as
    // "3" and 0.1 as "0.1".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    if (value.isBool())
        return value.toBool() ? "sim" : "não";
    if (value.isUndefined() || value.isNull())
        return "—";
    // Arrays, and objects passed in directly, print as one-line compact JSON; flatFields never
    // hands an object here, since flatten descends into them.
    return QString::fromUtf8(value.isArray()
                                 ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

namespace {

// Depth-first: a nested object adds its key and a dot to the prefix, so {"speed":{"limit":80}}
// gives "speed.limit" mapped to 80. Only non-object values are stored, so an empty nested object
// leaves no entry.
void flatten(const QJsonObject& object, const QString& prefix, std::map<QString, QJsonValue>& out) {
    for (auto field = object.begin(); field != object.end(); ++field) {
        const QString name = prefix.isEmpty() ? field.key() : prefix + '.' + field.key();
        if (field.value().isObject())
            flatten(field.value().toObject(), name, out);
        else
            out[name] = field.value();
    }
}

}  // namespace

std::map<QString, QJsonValue> flatFields(const QJsonObject& fields) {
    std::map<QString, QJsonValue> flat;
    flatten(fields, {}, flat);
    return flat;
}

}  // namespace vek::history
