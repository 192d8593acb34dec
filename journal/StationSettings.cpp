/*
 * Stores, loads, checks and removes a station's settings in one QSettings store, built fresh by
 * stored() on every call. Loading runs the same check as setup, so a store that no longer passes
 * yields a problem instead of settings. Saving replaces every key and narrows the file to its
 * owner. Clearing empties the store and deletes its file.
 */
#include "journal/StationSettings.h"
#include "files/SystemWords.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "journal/JournalSync.h"
#include "journal/JournalWriter.h"

namespace vek::journal {

namespace {

// On Windows this is the registry under the user scope. Elsewhere it is an INI file whose path is
// rebuilt from the current generic configuration folder.
QSettings stored() {
#ifdef _WIN32
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "VekTool", "station");
#else
    // Named whole each time: Qt keeps the configuration folder it first saw for the process.
    return QSettings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         "/VekTool/station.conf",
                     QSettings::IniFormat);
#endif
}

}  // namespace

QString stationSettingsLocation() {
    return stored().fileName();
}

// Checks in order: a journal is named, it is a regular file or absent, it opens for appending,
// then each server address in turn. The first problem found is returned.
QString stationSettingsProblem(const StationSettings& settings) {
    if (settings.journal.empty())
        return "falta o diário: --record ARQ";
    if (const std::string problem = regularFileProblem(settings.journal, true); !problem.empty())
        return QString::fromStdString(problem);
    QFile journal(QString::fromStdString(settings.journal));
    // Opening in Append mode creates a missing file, so a file that did not exist before this
    // probe is removed again afterwards.
    const bool existed = journal.exists();
    if (!journal.open(QIODevice::Append))
        return QString::fromStdString(settings.journal) + " não pode ser gravado (" +
               inOurWords(journal.errorString()) + "): escolha um diário numa pasta sua";
    journal.close();
    if (!existed)
        journal.remove();
    for (const QString& server : settings.servers)
        if (const QString problem = serverAddressProblem(server); !problem.isEmpty())
            return problem;
    return {};
}

LoadedSettings loadStationSettings() {
    QSettings settings = stored();
    LoadedSettings loaded;
    // The stored file could not be parsed, so nothing is loaded and settings stays empty.
    if (settings.status() == QSettings::FormatError) {
        loaded.problem = stationSettingsLocation() +
                         " não pôde ser lido (alterado à mão?): rode 'vekctl station setup' de "
                         "novo";
        return loaded;
    }
    // No journal key means nothing is set up, so both settings and problem stay empty.
    if (!settings.contains("journal"))
        return loaded;
    StationSettings station;
    station.journal = settings.value("journal").toString().toStdString();
    station.servers = settings.value("servers").toStringList();
    station.token = settings.value("token").toString();
    station.station = settings.value("station").toString().toStdString();
    station.operatorName = settings.value("operator").toString().toStdString();
    station.applyAssigned = settings.value("apply_assigned", false).toBool();
    // Stored settings are checked again, because the journal's file or a server address may no
    // longer pass.
    loaded.problem = stationSettingsProblem(station);
    if (!loaded.problem.isEmpty())
        loaded.problem = "a configuração da estação em " + stationSettingsLocation() +
                         " não vale (" + loaded.problem + "): rode 'vekctl station setup' de novo";
    else
        loaded.settings = station;
    return loaded;
}

bool saveStationSettings(const StationSettings& station) {
#ifndef _WIN32
    // A token is the station's password: the file is its user's alone from its first byte.
    const mode_t umaskBefore = ::umask(077);
#endif
    QSettings settings = stored();
    // Clearing first drops any key that an earlier save wrote and this one does not.
    settings.clear();
    settings.setValue("journal", QString::fromStdString(station.journal));
    settings.setValue("servers", station.servers);
    settings.setValue("token", station.token);
    settings.setValue("station", QString::fromStdString(station.station));
    settings.setValue("operator", QString::fromStdString(station.operatorName));
    settings.setValue("apply_assigned", station.applyAssigned);
    settings.sync();
#ifndef _WIN32
    ::umask(umaskBefore);
#endif
    // The umask affects only a newly created file, so a file that already existed with a wider
    // mode is narrowed here.
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return settings.status() == QSettings::NoError;
}

void clearStationSettings() {
    QSettings settings = stored();
    settings.clear();
    settings.sync();
    QFile::remove(settings.fileName());
}

// A token of 20 characters keeps its first 6 and last 4 around an ellipsis. One shorter than 12
// shows only four asterisks, so no part of a short token appears.
QString maskedToken(const QString& token) {
    if (token.size() < 12)
        return token.isEmpty() ? QString() : QString("****");
    return token.left(6) + "…" + token.right(4);
}

}  // namespace vek::journal
