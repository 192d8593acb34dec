/*
 * Builds the fields of a visit's journal line and the helpers around them. StepClock charges
 * elapsed steady-clock time to the step under way whenever another begins or the visit ends.
 * visitFields turns a VisitRecord into its line's JSON object, passing every text through
 * history::fieldText. The remaining functions hash configuration blocks and pick default station
 * and operator names.
 */
#include "journal/VisitRecord.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSysInfo>
#include <QtGlobal>

#include "config/Profile.h"
#include "history/JournalLine.h"

namespace vek::journal {

StepClock::StepClock() : since_(Clock::now()) {}

// Example: a clock made at 0 ms, then begin("read") at 200 ms, adds 200 to into["identify"]. A
// later begin("write") at 500 ms adds 300 to into["read"].
void StepClock::begin(const std::string& step, std::map<std::string, int64_t>& into) {
    if (step == step_)
        return;
    end(into);
    step_ = step;
}

void StepClock::end(std::map<std::string, int64_t>& into) {
    const auto now = Clock::now();
    // After end the step is empty, so a second end adds nothing and only moves the start time.
    if (!step_.empty())
        into[step_] += std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count();
    since_ = now;
    step_.clear();
}

QJsonObject visitFields(const VisitRecord& v) {
    // Texts from ports, boxes and the system as the history takes them.
    const auto text = [](const char* key, const std::string& value) {
        return std::pair(QString(key),
                         QJsonValue(history::fieldText(QString::fromStdString(value), key)));
    };
    QJsonArray actions;
    for (const std::string& a : v.actions)
        actions.append(history::fieldText(QString::fromStdString(a), "actions"));
    // duration_s is rounded to whole milliseconds, so 12.34567 s becomes 12.346.
    QJsonObject line{text("tool", v.tool),
                     text("operator", v.operatorName),
                     text("time", v.time),
                     text("tool_version", v.toolVersion),
                     text("port", v.port),
                     text("stable_name", v.stableName),
                     text("identifier", v.identifier),
                     {"hardware_type", v.hardwareType},
                     text("firmware_before", v.firmwareBefore),
                     text("firmware_after", v.firmwareAfter),
                     text("profile", v.profile),
                     text("block", v.block),
                     text("block_before", v.blockBefore),
                     text("block_after", v.blockAfter),
                     {"actions", actions},
                     text("result", v.result),
                     text("reason", v.reason),
                     text("error", v.error),
                     {"duration_s", qRound(v.seconds * 1000) / 1000.0}};
    // Optional parts are added only when present, so a line without them has no such keys at all.
    if (!v.stepMs.empty()) {
        QJsonObject steps;
        for (const auto& [step, ms] : v.stepMs)
            steps.insert(history::fieldText(QString::fromStdString(step), "actions"), qint64(ms));
        line.insert("step_ms", steps);
    }
    if (!v.assignment.isEmpty())
        line.insert("assignment", v.assignment);
    if (v.configBefore)
        line.insert("config_before", panelFields(*v.configBefore));
    if (v.configAfter)
        line.insert("config_after", panelFields(*v.configAfter));
    if (v.stoppedAt)
        line.insert(
            "stopped_at",
            QJsonObject{{"step", history::fieldText(QString::fromStdString(v.stoppedAt->step),
                                                    "stopped_at")},
                        {"packet", qint64(v.stoppedAt->packet)},
                        {"packets", qint64(v.stoppedAt->packets)}});
    return line;
}

std::string blockHash(const ConfigBlockBytes& block) {
    return QCryptographicHash::hash(QByteArrayView(block.data(), qsizetype(block.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string defaultStationName() {
    return QSysInfo::machineHostName().toStdString();
}

std::string defaultOperatorName() {
    // The first non-empty variable in this order wins. If none is set, the effective user's
    // account name is used on non-Windows systems, and otherwise the name is empty.
    for (const char* variable : {"USER", "USERNAME", "LOGNAME"})
        if (const QString name = qEnvironmentVariable(variable); !name.isEmpty())
            return name.toStdString();
#ifndef _WIN32
    // A service or a container may set none of them: the account itself still has a name.
    if (const passwd* account = getpwuid(geteuid()))
        return account->pw_name;
#endif
    return {};
}

}  // namespace vek::journal
