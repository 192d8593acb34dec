/*
 * Checks a request to assign a profile, and optionally firmware, to a set of boxes, then hands the
 * accepted set to the store. makeAssignment checks in a fixed order: firmware, how the boxes were
 * chosen, the profile, each listed identifier, the rule, unknown boxes and emptiness. The first
 * check that fails decides the refusal. Each refusal is an AssignmentRefused naming the field at
 * fault. boxesOfCsv turns an uploaded CSV into the identifier list that makeAssignment takes.
 */
#include "server/Assigning.h"

#include <QRegularExpression>

#include "link/DeviceStatus.h"

namespace vek::history {

ProfileVersion namedProfile(HistoryStore& store, const QString& named) {
    // "name@version" splits at the first '@', and without an '@' the version is empty. An empty
    // name is refused without asking the store.
    const QString name = named.section('@', 0, 0), version = named.section('@', 1);
    const auto found = name.isEmpty() ? std::nullopt : store.profile(name, version);
    if (!found)
        throw AssignmentRefused{"profile", "o histórico não tem o perfil " + named +
                                               " (vekhistory profile list mostra os perfis)"};
    return *found;
}

QStringList boxesOfCsv(const QByteArray& csv, const QString& source) {
    // Only the first field of each line matters, and a comma, semicolon or tab ends it.
    static const QRegularExpression separator("[,;\t]");
    QStringList boxes;
    int number = 0;
    for (const QByteArray& line : csv.split('\n')) {
        ++number;
        // trimmed() also drops the carriage return that ends a CRLF line.
        const QString first = QString::fromUtf8(line).section(separator, 0, 0).trimmed();
        const bool identifier = identifierKey(first).size() == 24;
        if (first.isEmpty() || (number == 1 && !identifier))
            continue;
        // Any later line that is not an identifier refuses the whole file, naming the source and
        // the one-based line number.
        if (!identifier)
            throw AssignmentRefused{"boxes", QString("%1, linha %2: \"%3\" não é o identificador "
                                                     "de um Vek")
                                                 .arg(source)
                                                 .arg(number)
                                                 .arg(first)};
        boxes << first;
    }
    return boxes;
}

Assignment makeAssignment(HistoryStore& store, const AssignmentAsked& asked) {
    // The one firmware the tool carries, written major.minor from kCarriedFirmware. An empty asked
    // firmware passes this check.
    const QString carried = QString("%1.%2").arg(kCarriedFirmware[0]).arg(kCarriedFirmware[1]);
    if (!asked.firmware.isEmpty() && asked.firmware != carried)
        throw AssignmentRefused{"firmware", "o VekTool só leva o firmware " + carried +
                                                ": uma atribuição de outro nunca chegaria aos Vek"};
    // Refuses both when neither a list nor a rule is given and when both are.
    if (asked.boxes.isEmpty() == asked.where.isEmpty())
        throw AssignmentRefused{"boxes",
                                "diga as caixas de um jeito: uma lista, um CSV ou uma regra "
                                "(profile=X, firmware=Y ou station=Z)"};
    const ProfileVersion profile = namedProfile(store, asked.profile);
    for (const QString& box : asked.boxes)
        if (identifierKey(box).size() != 24)
            throw AssignmentRefused{"boxes", "\"" + box + "\" não é o identificador de um Vek"};
    QStringList boxes = asked.boxes;
    // chosenBy, when set, replaces the listing of the boxes, and a rule replaces this text either
    // way.
    QString rule = asked.chosenBy.isEmpty() ? "caixas: " + boxes.join(", ") : asked.chosenBy;
    if (!asked.where.isEmpty()) {
        const QString column = asked.where.section('=', 0, 0);
        // The column is the text before the first '=' and the value everything after it, so
        // station=a=b looks for the station "a=b".
        if (!QStringList{"profile", "firmware", "station"}.contains(column) ||
            !asked.where.contains('='))
            throw AssignmentRefused{"where", "a regra é profile=X, firmware=Y ou station=Z"};
        boxes = store.boxesWhere(column, asked.where.section('=', 1));
        rule = "caixas com " + asked.where;
    }
    // Any unknown box refuses the whole assignment, and the message lists at most five of them.
    if (const QStringList unknown = store.unknownBoxes(boxes); !unknown.isEmpty())
        throw AssignmentRefused{"boxes",
                                "o histórico não conhece " + QString::number(unknown.size()) +
                                    " caixa(s): " + unknown.mid(0, 5).join(", ") +
                                    (unknown.size() > 5 ? ", ..." : "") + "; nada foi atribuído"};
    // A rule that matches no box stops here, after the unknown-box check.
    if (boxes.isEmpty())
        throw AssignmentRefused{"boxes", "nenhuma caixa escolhida; nada foi atribuído"};
    return store.assign(profile, asked.firmware, rule, boxes, asked.by);
}

}  // namespace vek::history
