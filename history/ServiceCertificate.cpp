/*
 * Builds a visit's service certificate from one journal line as three sections in a fixed order:
 * the visit itself, the box's configuration after it, and the line's place in the history. It also
 * turns stored UTC times into the text the paper shows. Each section is a list of labelled rows
 * whose Kind tells the layout how to show the value. Absent texts become a dash rather than
 * dropping the row, so every certificate has the same visit rows. The time helpers give back the
 * stored text when it does not parse.
 */
#include "history/ServiceCertificate.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <cstdlib>

#include "history/VisitWords.h"

namespace vek::history {

namespace {

using Kind = PaperRow::Kind;

// Whitespace-only text also counts as absent, but text with content is returned untrimmed.
QString orDash(const QString& text) {
    return text.trimmed().isEmpty() ? QString("—") : text;
}

QString toolWords(const QString& tool) {
    return tool == "vektool" ? QString("VekTool (janela)") : orDash(tool);
}

PaperSection visitSection(const JournalLine& line) {
    const QJsonObject& o = line.fields;
    QStringList steps;
    for (const QJsonValue& step : o.value("actions").toArray())
        steps << stepWords(step.toString());
    // The hardware type is shown only when the JSON holds a number; a string or a missing value
    // gives the dash.
    const QJsonValue hardware = o.value("hardware_type");
    PaperSection section{"A visita", {}, {}, false};
    section.rows = {
        {"Data e hora", line.time, Kind::Time, {}},
        {"Estação", orDash(line.chain.station), Kind::Text, {}},
        {"Porta", orDash(o.value("port").toString()), Kind::Text, {}},
        {"Operador", orDash(line.operatorName), Kind::Text, {}},
        {"Ferramenta", toolWords(line.tool), Kind::Text, {}},
        {"Tipo de hardware",
         hardware.isDouble() ? QString::number(hardware.toInteger()) : QString("—"),
         Kind::Text,
         {}},
        {"Firmware antes", orDash(line.firmwareBefore), Kind::Text, {}},
        {"Firmware depois", orDash(line.firmwareAfter), Kind::Text, {}},
        {"Perfil", orDash(line.profile), Kind::Text, {}},
        {"Ações", orDash(steps.join(", ")), Kind::Text, {}},
        {"Resultado", resultWords(line.result), Kind::Result, line.result},
    };
    // Reason and error rows are added only when the line carries them, so a visit without either
    // ends its section at the result row.
    if (const QString reason = o.value("reason").toString(); !reason.isEmpty())
        section.rows.push_back({"Motivo", reasonWords(reason), Kind::Text, {}});
    if (const QString error = o.value("error").toString(); !error.isEmpty())
        section.rows.push_back({"Erro", error, Kind::Text, {}});
    return section;
}

PaperSection configurationSection(const JournalLine& line) {
    PaperSection section{"Configuração que o Vek guarda depois da visita", {}, {}, true};
    // flatFields turns nested groups of config_after into dotted names in sorted order, one row
    // per leaf value.
    for (const auto& [name, value] : flatFields(line.fields.value("config_after").toObject()))
        section.rows.push_back({name, valueWords(value), Kind::Text, {}});
    // An absent or empty config_after gives no rows, and the note then explains the blank section.
    if (section.rows.empty())
        section.note =
            "A linha desta visita não traz a configuração do Vek (a visita não chegou a lê-la, "
            "ou foi registrada antes de as linhas guardarem os valores).";
    return section;
}

PaperSection recordSection(const JournalLine& line) {
    PaperSection section{"Registro no histórico", {}, {}, false};
    section.rows = {
        {"Visita", line.chain.visit, Kind::Code, {}},
        {"Diário",
         line.legacy ? QString("anterior à cadeia") : line.chain.journal,
         line.legacy ? Kind::Text : Kind::Code,
         {}},
        {"Posição no diário",
         line.legacy ? QString("—") : QString::number(line.chain.seq),
         Kind::Text,
         {}},
        {"SHA-256 da linha", line.hash, Kind::Code, {}},
    };
    section.note =
        "O SHA-256 é o dos bytes da linha desta visita como o diário da estação e o histórico a "
        "guardam (sem o fim de linha): quem tem acesso ao histórico confere que a linha é esta e "
        "que ela está nesta posição da cadeia do diário (vekhistory verify).";
    return section;
}

}  // namespace

ServiceCertificate serviceCertificate(const JournalLine& line) {
    return {"Certificado de serviço",
            "Vek " + orDash(line.identifier),
            line.chain.visit,
            line.hash,
            {visitSection(line), configurationSection(line), recordSection(line)}};
}

QString utcTimeText(const QString& utc) {
    const QDateTime time = QDateTime::fromString(utc, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC().toString("dd/MM/yyyy HH:mm:ss") + " UTC" : utc;
}

QString zonedTimeText(const QString& utc, const QTimeZone& zone) {
    const QDateTime time = QDateTime::fromString(utc, Qt::ISODateWithMs);
    if (!time.isValid())
        return utc;
    const QDateTime there = time.toTimeZone(zone);
    // offsetFromUtc is in seconds east of UTC; for -10800 the sign is '-', 10800 / 3600 = 3 hours
    // and 10800 / 60 % 60 = 0 minutes, giving "(UTC-03:00)". abs keeps the sign out of the padded
    // digits.
    const int offset = there.offsetFromUtc();
    return there.toString("dd/MM/yyyy HH:mm:ss") +
           QString(" (UTC%1%2:%3)")
               .arg(offset < 0 ? '-' : '+')
               .arg(std::abs(offset) / 3600, 2, 10, QChar('0'))
               .arg(std::abs(offset) / 60 % 60, 2, 10, QChar('0'));
}

}  // namespace vek::history
